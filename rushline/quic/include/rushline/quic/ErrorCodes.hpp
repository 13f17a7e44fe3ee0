/*
 * Gives names to the 64-bit error numbers that a QUIC endpoint puts on the wire when it closes a
 * connection, so the values are fixed by the protocol and cannot be renumbered.
 */
#pragma once

#include <cstdint>

namespace orvinta::rushline::quic {

// Transport error codes (RFC 9000, section 20.1). A TLS alert A travels as
// cryptoError + A.
namespace transport_error {
inline constexpr std::uint64_t noError = 0x00;
inline constexpr std::uint64_t internalError = 0x01;
inline constexpr std::uint64_t connectionRefused = 0x02;
inline constexpr std::uint64_t flowControlError = 0x03;
inline constexpr std::uint64_t streamLimitError = 0x04;
inline constexpr std::uint64_t streamStateError = 0x05;
inline constexpr std::uint64_t finalSizeError = 0x06;
inline constexpr std::uint64_t frameEncodingError = 0x07;
inline constexpr std::uint64_t transportParameterError = 0x08;
inline constexpr std::uint64_t connectionIDLimitError = 0x09;
inline constexpr std::uint64_t protocolViolation = 0x0a;
inline constexpr std::uint64_t invalidToken = 0x0b;
inline constexpr std::uint64_t applicationError = 0x0c;
inline constexpr std::uint64_t cryptoBufferExceeded = 0x0d;
inline constexpr std::uint64_t keyUpdateError = 0x0e;
inline constexpr std::uint64_t aeadLimitReached = 0x0f;
inline constexpr std::uint64_t noViablePath = 0x10;
// The base of a range, not one code: an alert is a single byte, so the sums run from 0x0100 to
// 0x01ff. Alert 40 (0x28) becomes 0x0128.
inline constexpr std::uint64_t cryptoError = 0x0100;
}  // namespace transport_error

}  // namespace orvinta::rushline::quic
