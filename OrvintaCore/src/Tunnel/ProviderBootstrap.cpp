#include "OrvintaCore/Tunnel/ProviderBootstrap.hpp"

#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {

std::string ProviderBootstrap::preparedRushlineData(const VPNSession& session, const ServerSample& sample,
                                                    std::string_view environment) const {
    const bool belongs = bootstrap.sessionID == session.id && bootstrap.selectedProtocol &&
                         *bootstrap.selectedProtocol == "orvinta_rushline" && session.protocol == "orvinta_rushline" &&
                         rushLineCredentials.has_value();
    if (!belongs) throw APIProblem("credential_refresh_required", 0, "");
    return rushLineCredentials->bootstrap(session, credentials.user.id, environment, sample.serverTime);
}

}  // namespace orvinta
