#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta {

// A platform error object: domain, numeric code and user information. The
// form in which failures leave the packet-tunnel provider.
class DomainError : public std::exception {
public:
    // The user-information key of the user-visible description.
    static constexpr std::string_view localizedDescriptionKey = "NSLocalizedDescription";

    DomainError(std::string domain, std::int64_t code, std::map<std::string, std::string> userInfo);

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::map<std::string, std::string>& userInfo() const { return userInfo_; }
    // The entry under `key`, or nothing.
    std::optional<std::string> info(std::string_view key) const;
    // The description entry, or empty.
    std::string localizedDescription() const;
    const char* what() const noexcept override { return message_.c_str(); }

    bool operator==(const DomainError& other) const {
        return domain_ == other.domain_ && code_ == other.code_ && userInfo_ == other.userInfo_;
    }

private:
    std::string domain_;
    std::int64_t code_;
    std::map<std::string, std::string> userInfo_;
    std::string message_;
};

// Turns any failure inside the provider into one sanitized error: only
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
DomainError sanitized(std::exception_ptr error) noexcept;
DomainError sanitized(const std::exception& error) noexcept;

}  // namespace TunnelProviderError
}  // namespace orvinta

template <>
struct std::hash<orvinta::TunnelProviderError::Code> {
    std::size_t operator()(orvinta::TunnelProviderError::Code code) const noexcept {
        return std::hash<std::int64_t>{}(static_cast<std::int64_t>(code));
    }
};
