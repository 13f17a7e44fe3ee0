/*
 * Decodes the start option handed to the tunnel provider, compares it with the saved
 * configuration, and prepares the rushline start text once a session and server time are known.
 * Failures that call for new credentials have their own code, apart from a configuration mismatch.
 */
#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {

ProviderBootstrap ProviderBootstrap::decodeStartOption(const std::optional<std::string>& option) {
    if (!option || option->size() > maximumBytes) throw APIProblem::local("credential_refresh_required");
    return JSON::decoder().decode<ProviderBootstrap>(*option);
}

void ProviderBootstrap::checkSavedConfiguration(std::string_view savedAPIURL, std::string_view savedSessionID) const {
    // The mismatch is tested first, so it is reported even when the startup session is missing as
    // well.
    if (bootstrap.apiURL != savedAPIURL || bootstrap.sessionID != savedSessionID) {
        throw APIProblem::local("config_unsupported");
    }
    if (!bootstrap.startupSession) throw APIProblem::local("credential_refresh_required");
}

std::string ProviderBootstrap::preparedRushlineData(const VPNSession& session, const ServerSample& sample,
                                                    std::string_view environment) const {
    // The presence tests come before the values are used; the one on rushLineCredentials also
    // covers the dereference in the return below.
    const bool belongs = bootstrap.sessionID == session.id && bootstrap.selectedProtocol &&
                         *bootstrap.selectedProtocol == "orvinta_rushline" && session.protocol == "orvinta_rushline" &&
                         rushLineCredentials.has_value();
    if (!belongs) throw APIProblem::local("credential_refresh_required");
    return rushLineCredentials->bootstrap(session, credentials.user.id, environment, sample.serverTime);
}

}  // namespace orvinta
