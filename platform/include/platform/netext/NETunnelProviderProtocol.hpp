#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/PropertyValue.hpp"

namespace orvinta::platform {

// The configuration of a packet-tunnel provider as the system keeps it: which
// provider runs, the server it names, the credentials reference and the
// provider's own configuration dictionary.
//
// `providerConfiguration` may hold secrets (keys, tokens): a protocol object is
// saved only in the root-only configuration store, never in a file or log that
// others can read.
struct NETunnelProviderProtocol {
    std::optional<std::string> providerBundleIdentifier;
    std::optional<PropertyValue::Dictionary> providerConfiguration;
    std::optional<std::string> serverAddress;
    std::optional<std::string> username;
    // A persistent reference to a keychain item holding the password.
    std::optional<std::vector<std::uint8_t>> passwordReference;
    bool disconnectOnSleep = false;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool enforceRoutes = false;

    bool operator==(const NETunnelProviderProtocol&) const = default;
};

}  // namespace orvinta::platform
