#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "rushline/proxycore/HeaderMap.hpp"
#include "rushline/proxycore/StreamIO.hpp"

namespace orvinta::rushline::proxycore {

// The authentication request: POST https://hysteria/auth, no body.
namespace authrequest {
inline constexpr std::string_view method = "POST";
inline constexpr std::string_view scheme = "https";
inline constexpr std::string_view authority = "hysteria";
inline constexpr std::string_view path = "/auth";
}  // namespace authrequest

inline constexpr int authStatusOK = 233;

inline constexpr std::string_view headerAuth = "Hysteria-Auth";
inline constexpr std::string_view headerCCRX = "Hysteria-CC-RX";
inline constexpr std::string_view headerPadding = "Hysteria-Padding";
inline constexpr std::string_view headerUDP = "Hysteria-UDP";
inline constexpr std::string_view headerFlowProfile = "Orvinta-Flow-Profile";

// The flow profiles a client accepts: the default (empty) and the bounded one.
inline constexpr std::string_view flowProfileDefault = "";
inline constexpr std::string_view flowProfileBounded = "bounded-v1";
inline constexpr std::string_view ccRXAuto = "auto";

// QUIC application close codes of the client.
inline constexpr std::uint64_t closeErrCodeOK = 0x100;
inline constexpr std::uint64_t closeErrCodeProtocolError = 0x101;
inline constexpr std::string_view unsupportedFlowProfile = "unsupported flow profile";

inline constexpr std::uint64_t frameTypeTCPRequest = 0x401;
inline constexpr std::size_t maxMessageLength = 2048;
inline constexpr std::size_t maxPaddingLength = 4096;
inline constexpr std::size_t maxAddressLength = 2048;

struct AuthResponse {
    std::string FlowProfile;
    bool UDPEnabled = false;
    std::uint64_t Rx = 0;
    bool RxAuto = false;
};

// Sets "Hysteria-Auth", "Hysteria-CC-RX" (rx in bytes per second, 0 =
// unknown) and a fresh "Hysteria-Padding".
void AuthRequestToHeader(HeaderMap& header, std::string_view auth, std::uint64_t rx);

AuthResponse AuthResponseFromHeader(const HeaderMap& header);

// The request that opens a proxied TCP connection, written in one Write.
void WriteTCPRequest(Writer& writer, std::string_view address);

struct TCPResponse {
    bool ok = false;
    std::string message;
};

// Reads exactly the response and nothing after it. Reader errors pass
// through; bad lengths throw ProtocolError.
TCPResponse ReadTCPResponse(Reader& reader);

// Writes the shortest varint; 0 when the buffer is too small. A value above
// 2^62 - 1 throws std::invalid_argument.
std::size_t varintPut(std::span<std::uint8_t> out, std::uint64_t value);

}  // namespace orvinta::rushline::proxycore
