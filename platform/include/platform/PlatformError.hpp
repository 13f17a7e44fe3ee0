#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvinta::platform {

// The platform's error object: a domain, a numeric code and user information.
// Platform services fail with it (the NetworkExtension errors use the domain
// NEVPNErrorDomain); the kit's crypto, TLS and data-path layers and the
// packet-tunnel provider report in this form too.
class PlatformError : public std::runtime_error {
public:
    using UserInfo = std::map<std::string, std::string>;

    // The user-information key of the user-visible description.
    static constexpr std::string_view localizedDescriptionKey = "NSLocalizedDescription";

    // No user information; the message reads "<domain> error <code>".
    PlatformError(std::string domain, std::int64_t code)
        : PlatformError(domain, code, domain + " error " + std::to_string(code)) {}
    PlatformError(std::string domain, std::int64_t code, const std::string& message, UserInfo userInfo = {})
        : std::runtime_error(message), domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const UserInfo& userInfo() const { return userInfo_; }
    // The entry under `key`, or nothing.
    std::optional<std::string> info(std::string_view key) const {
        const auto found = userInfo_.find(std::string(key));
        if (found == userInfo_.end()) return std::nullopt;
        return found->second;
    }
    // The description entry, or the message when there is none.
    std::string localizedDescription() const { return info(localizedDescriptionKey).value_or(what()); }

    // Same domain, code and user information (the message is not compared).
    bool operator==(const PlatformError& other) const {
        return domain_ == other.domain_ && code_ == other.code_ && userInfo_ == other.userInfo_;
    }

private:
    std::string domain_;
    std::int64_t code_;
    UserInfo userInfo_;
};

}  // namespace orvinta::platform
