#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace orvinta::platform {

// An error of a platform service, told apart by its domain and numeric code
// (the NetworkExtension errors use the domain NEVPNErrorDomain).
class PlatformError : public std::runtime_error {
public:
    PlatformError(std::string domain, long code, const std::string& message)
        : std::runtime_error(message), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }

private:
    std::string domain_;
    long code_;
};

}  // namespace orvinta::platform
