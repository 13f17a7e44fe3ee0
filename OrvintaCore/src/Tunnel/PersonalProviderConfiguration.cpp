/*
 * Builds the two-entry dictionary that ties a saved VPN configuration to a profile and an
 * environment, and reads the profile id back out of it. Reading accepts only the exact shapes it
 * knows and throws otherwise.
 */
#include "OrvintaCore/Tunnel/PersonalProviderConfiguration.hpp"

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta::PersonalProviderConfiguration {

std::map<std::string, std::string> values(const UUID& profileID, AppEnvironment environment) {
    return {{std::string(profileIDKey), profileID.uuidString()},
            {std::string(environmentKey), std::string(rawValue(environment))}};
}

UUID profileID(const platform::PropertyValue::Dictionary& configuration, AppEnvironment environment) {
    const auto idEntry = configuration.find(profileIDKey);
    const auto environmentEntry = configuration.find(environmentKey);
    // The size test makes an extra key fail even when both expected keys are present.
    const bool both = configuration.size() == 2 && idEntry != configuration.end() &&
                      environmentEntry != configuration.end();
    // An entry holding just the id passes in the local environment; elsewhere the same dictionary
    // is unsupported.
    const bool idOnly = environment == AppEnvironment::local && configuration.size() == 1 &&
                        idEntry != configuration.end();
    if (!both && !idOnly) throw APIProblem::local("config_unsupported");

    const std::string* idText = idEntry->second.text();
    const auto id = idText ? UUID::parse(*idText) : std::nullopt;
    if (!id) throw APIProblem::local("config_unsupported");

    // In the id-only shape environmentEntry is the end iterator, so it must not be read there.
    if (both) {
        const std::string* environmentText = environmentEntry->second.text();
        if (!environmentText || *environmentText != rawValue(environment)) {
            throw APIProblem::local("vpn_environment_mismatch");
        }
    }
    return *id;
}

}  // namespace orvinta::PersonalProviderConfiguration
