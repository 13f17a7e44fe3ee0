#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/AppEnvironment.hpp"

namespace orvinta {

// URLs here are absolute URL texts (RFC 3986); two URLs are equal when their
// texts are.

// Whether the URL may be talked to at all: it has a non-empty host and no user,
// password, query or fragment (not even empty ones), and its scheme is exactly
// "https", or exactly "http" to a loopback host.
bool isSafeEndpoint(std::string_view url);

// A build's environment with the API URL it was configured with, and every
// endpoint and ownership rule that follows from the pair.
class AppDeployment {
public:
    // Throws APIProblem "unsafe_endpoint" (status 0) unless the URL is a safe
    // endpoint owned by the environment.
    AppDeployment(AppEnvironment environment, std::string apiURL);

    AppEnvironment environment() const { return environment_; }
    const std::string& defaultAPIURL() const { return defaultAPIURL_; }

    // Safe, owned by the environment, and in dev and prod the default URL itself.
    bool permits(std::string_view url) const;
    // In local, an override that is a safe loopback URL; otherwise (and for a
    // rejected override) the default URL.
    std::string apiURL(const std::optional<std::string>& localOverride) const;
    // Keychain service name of the application's credential vault.
    std::string macVaultServicePrefix() const;
    // "orvinta:<env>:", the start of the IKEv2 user names this build writes.
    std::string ikev2OwnershipPrefix() const;
    bool ownsIKEv2Marker(const std::optional<std::string>& marker) const;
    // Whether a saved tunnel-provider configuration with these "environment"
    // and "api_url" entries belongs to this build.
    bool ownsVPNConfiguration(const std::optional<std::string>& environment,
                              const std::optional<std::string>& apiURL) const;
    // The environment's web origin.
    std::string webOrigin() const { return appenvironments::webOrigin(environment_); }

    bool operator==(const AppDeployment&) const = default;

private:
    AppEnvironment environment_;
    std::string defaultAPIURL_;
};

}  // namespace orvinta
