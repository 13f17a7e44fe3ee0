#pragma once

#include <chrono>
#include <cstdint>

namespace orvinta::rushline::quic {

// The connection's monotonic clock. Every time that the recovery code and the
// congestion controllers see is given to them as an argument, so tests can run
// them on virtual time.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Byte counts are signed so that differences stay plain arithmetic.
using ByteCount = std::int64_t;

// Full packet numbers, 0 to 2^62 - 1; invalidPacketNumber marks none.
using PacketNumber = std::int64_t;
inline constexpr PacketNumber invalidPacketNumber = -1;

// The four packet-protection levels of RFC 9001, section 4.
enum class EncryptionLevel { Initial, EarlyData, Handshake, Application };

// The TLS 1.3 cipher suites QUIC packet protection runs with.
enum class CipherSuite { AES128GCMSHA256, AES256GCMSHA384, ChaCha20Poly1305SHA256 };

}  // namespace orvinta::rushline::quic
