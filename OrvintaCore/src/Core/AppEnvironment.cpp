/*
 * Ties each environment to the hosts it may talk to and to its web origin. Local is matched by
 * loopback host with no look at scheme or port, so callers such as AppDeployment check the scheme
 * themselves through isSafeEndpoint.
 */
#include "OrvintaCore/Core/AppEnvironment.hpp"

#include "Endpoint.hpp"
#include "OrvintaCoding/Unicode.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"

namespace orvinta::appenvironments {

std::array<AppEnvironment, 3> allCases() { return {AppEnvironment::local, AppEnvironment::dev, AppEnvironment::prod}; }

bool owns(AppEnvironment environment, std::string_view url) {
    const auto parts = endpoint::parse(url);
    if (!parts) return false;
    if (environment == AppEnvironment::local) return endpoint::isLoopbackHost(parts->host);
    const std::string_view apiHost =
        environment == AppEnvironment::dev ? BuildSettings::developmentAPIHost : BuildSettings::productionAPIHost;
    return parts->scheme == "https" && parts->host && text::asciiLowercased(*parts->host) == apiHost &&
           (!parts->hasPort || parts->port == 443) && (parts->path.empty() || parts->path == "/");
}

std::string webOrigin(AppEnvironment environment) {
    switch (environment) {
    case AppEnvironment::local: return "http://127.0.0.1:15173/";
    case AppEnvironment::dev: return "https://" + std::string(BuildSettings::developmentWebHost) + "/";
    case AppEnvironment::prod: return "https://" + std::string(BuildSettings::productionWebHost) + "/";
    }
    return {};
}

}  // namespace orvinta::appenvironments
