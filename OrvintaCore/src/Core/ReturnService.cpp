/*
 * Checks return paths, names the engine for each protocol and picks a service for reaching the
 * mainland. A path is validated against the service and regions the caller asked for before use,
 * and a mismatch throws instead of returning a flag. Service selection depends on the eligible
 * regions for the preferred protocol and on the order of the service list.
 */
#include "OrvintaCore/Core/ReturnService.hpp"

#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/Connection/IKEv2EAP.hpp"
#include "OrvintaCore/Connection/RegionRecommendation.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Core/UUID.hpp"

namespace orvinta {
namespace {

bool isEntryNode(std::string_view text) {
    const auto uuid = UUID::parse(text);
    // The all-zero UUID parses correctly but names no node, so it is refused.
    return uuid && *uuid != UUID();
}

}  // namespace

void ReturnSessionPath::validate(const std::optional<std::string>& serviceID, std::string_view entry,
                                 const std::optional<std::string>& exit) const {
    // A missing exit accepts whatever exit the path has, yet the path's own exit code must still
    // be non-empty.
    const bool ready = serviceID && *serviceID == service_id && entry == entry_region_code &&
                       (!exit || *exit == exit_region_code) && text::isUUID(route_id) && text::isUUID(version_id) &&
                       !exit_region_code.empty();
    if (!ready) throw APIProblem::local("return_path_not_ready");
}

// Joins the three fields that tell services apart, so two entries differing just in exit region
// get different ids.
std::string ReturnService::id() const { return service_id + ":" + entry_region_code + ":" + exit_region_code; }

bool ReturnService::hasEntryPoint() const {
    return isEntryNode(entry_node_id) && !entry_region_code.empty() && !exit_region_code.empty();
}

std::string ReturnService::engine(VPNProtocol protocol, AppleClientRuntime runtime) {
    switch (protocol) {
    case VPNProtocol::orvinta_hush: return std::string(BuildInfo::hushEngine);
    case VPNProtocol::wireguard: return std::string(BuildInfo::wireGuardEngine);
    case VPNProtocol::openvpn: return "apple-openvpn-adapter-v1";
    case VPNProtocol::ikev2:
        return runtime == AppleClientRuntime::iosOnMac ? std::string(IKEv2EAP::clientEngine)
                                                       : "apple-native-ikev2-adapter-v1";
    // These have no engine here and leave the switch to reach the throw.
    case VPNProtocol::auto_:
    case VPNProtocol::orvinta_rushline: break;
    }
    throw APIProblem::local("protocol_incompatible");
}

std::optional<ReturnService> ReturnService::mainlandDestination(const std::vector<ReturnService>& services,
                                                                const std::vector<Region>& regions,
                                                                VPNProtocol preference) {
    // If "cn" is itself eligible, no return service is offered. Otherwise the first service in
    // list order with a usable entry point wins.
    for (const auto& region : RegionRecommendation::eligibleRegions(regions, preference)) {
        if (region.code == "cn") return std::nullopt;
    }
    for (const auto& service : services) {
        if (service.hasEntryPoint()) return service;
    }
    return std::nullopt;
}

}  // namespace orvinta
