#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/PlatformError.hpp"

namespace corvane {

// The error domain of the crypto, TLS and data-path layers.
inline constexpr std::string_view OpenVPNErrorDomain = "CorvaneOpenVPN";
// The user-information key under which the peer-verification notification carries its error.
inline constexpr std::string_view OpenVPNErrorKey = "CorvaneErrorKey";

// Codes of that domain: 1xx ciphers, 2xx TLS, 3xx data path. Any other number
// may still arrive in an error object and is kept as it is.
enum OpenVPNErrorCode : std::int64_t {
    OpenVPNErrorCodeRandomSource = 101,
    OpenVPNErrorCodeDigestMismatch = 102,
    OpenVPNErrorCodeCipherOperation = 103,
    OpenVPNErrorCodeUnsupportedCipher = 104,
    OpenVPNErrorCodeCAFile = 202,
    OpenVPNErrorCodePeerRejected = 203,
    OpenVPNErrorCodeClientCertificateParse = 204,
    OpenVPNErrorCodeClientCertificateLoad = 205,
    OpenVPNErrorCodeClientKeyParse = 206,
    OpenVPNErrorCodeClientKeyLoad = 207,
    OpenVPNErrorCodeTLSTransport = 210,
    OpenVPNErrorCodeServerUsage = 212,
    OpenVPNErrorCodeServerName = 213,
    OpenVPNErrorCodePacketIdExhausted = 301,
    OpenVPNErrorCodePeerIdMismatch = 302,
    OpenVPNErrorCodeDataPayload = 303,
};

// An error object of the domain with that code and no user information.
inline orvinta::platform::PlatformError OpenVPNErrorWithCode(OpenVPNErrorCode code) {
    return orvinta::platform::PlatformError(std::string(OpenVPNErrorDomain), static_cast<std::int64_t>(code));
}

}  // namespace corvane
