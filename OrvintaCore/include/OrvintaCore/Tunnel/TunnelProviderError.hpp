#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "platform/PlatformError.hpp"

namespace orvinta {

// Turns any failure inside the provider into one sanitized platform error
// object, the form in which failures leave the packet-tunnel provider: only
// allow-listed problem codes pass, with the user text of the code and nothing
// of the incoming error's status, request identifier or text.
namespace TunnelProviderError {

// The product's reverse-DNS prefix followed by ".tunnel".
inline constexpr std::string_view domain = "com.orvinta.tunnel";
inline constexpr std::string_view problemCodeKey = "OrvintaProblemCode";

enum class Code : std::int64_t {
    unavailable = 1,
    cancelled = 2,
    decoding = 3,
    configuration = 4,
    credentials = 5,
    keychain = 6,
    leaseExpired = 7,
    handshakeTimeout = 8,
    startTimeout = 9,
    responseTimeout = 10,
    stopPending = 11,
    protocolUnavailable = 12,
    deviceUnavailable = 13,
    entitlementUnavailable = 14,
    acknowledgementTimeout = 15,
    networkUnavailable = 16,
};

// The code of a number 1...16, or nothing.
std::optional<Code> codeFromRawValue(std::int64_t number);

// The code an allow-listed problem code is reported with, or nothing.
std::optional<Code> allowedCode(std::string_view problemCode);

// The user text used for cancelled operations.
inline constexpr std::string_view cancelledDescription = "The operation was cancelled.";

// Classifies the error: task cancellation, decoding error, allow-listed
// APIProblem, URL-loading error, anything else. Never fails.
platform::PlatformError sanitized(std::exception_ptr error) noexcept;
platform::PlatformError sanitized(const std::exception& error) noexcept;

}  // namespace TunnelProviderError
}  // namespace orvinta

template <>
struct std::hash<orvinta::TunnelProviderError::Code> {
    std::size_t operator()(orvinta::TunnelProviderError::Code code) const noexcept {
        return std::hash<std::int64_t>{}(static_cast<std::int64_t>(code));
    }
};
