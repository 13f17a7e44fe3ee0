#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneUtils/Data.hpp"
#include "CorvaneUtils/Dictionary.hpp"
#include "platform/PropertyValue.hpp"
#include "platform/netext/NETunnelProviderProtocol.hpp"

namespace corvane {

// Extra settings for a tunnel-protocol object.
struct NetworkExtensionExtra {
    // A persistent reference to the keychain item that holds the password.
    std::optional<Data> passwordReference;
    // Installed on the system configuration; on-demand connection is on
    // exactly when there is a rule. Each rule as the platform saves it.
    std::vector<orvinta::platform::PropertyValue> onDemandRules;
    bool disconnectsOnSleep = false;
    bool killSwitch = false;
    std::optional<PropertyDictionary> userData;
};

// A configuration that can be installed as a tunnel-protocol object.
class NetworkExtensionConfiguration {
public:
    virtual ~NetworkExtensionConfiguration() = default;
    virtual const std::string& title() const = 0;
    virtual orvinta::platform::NETunnelProviderProtocol asTunnelProtocol(
        std::string_view bundleIdentifier, const std::optional<NetworkExtensionExtra>& extra) const = 0;
};

}  // namespace corvane
