#include "OrvintaCore/Core/ReturnService.hpp"

#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Connection/IKEv2EAP.hpp"
#include "OrvintaCore/Connection/RegionRecommendation.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Core/Page.hpp"
#include "OrvintaCore/Core/UUID.hpp"

namespace orvinta {
namespace {

APIProblem problem(const char* code) { return APIProblem(code, 0, ""); }

bool isEntryNode(std::string_view text) {
    const auto uuid = UUID::parse(text);
    return uuid && *uuid != UUID();
}

// The protocols discovery asks for a preference, in order.
std::vector<VPNProtocol> askedProtocols(VPNProtocol preference) {
    if (preference == VPNProtocol::auto_) return {VPNProtocol::orvinta_hush, VPNProtocol::wireguard};
    if (preference == VPNProtocol::orvinta_rushline) return {};
    return {preference};
}

bool usable(const ReturnService& service, const std::optional<std::string>& serviceID) {
    return text::isUUID(service.service_id) && text::isUUID(service.route_id) && text::isUUID(service.version_id) &&
           isEntryNode(service.entry_node_id) && !service.entry_region_code.empty() &&
           !service.exit_region_code.empty() && (!serviceID || service.service_id == *serviceID);
}

}  // namespace

void ReturnSessionPath::validate(const std::optional<std::string>& serviceID, std::string_view entry,
                                 const std::optional<std::string>& exit) const {
    const bool ready = serviceID && *serviceID == service_id && entry == entry_region_code &&
                       (!exit || *exit == exit_region_code) && text::isUUID(route_id) && text::isUUID(version_id) &&
                       !exit_region_code.empty();
    if (!ready) throw problem("return_path_not_ready");
}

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
    case VPNProtocol::auto_:
    case VPNProtocol::orvinta_rushline: break;
    }
    throw problem("protocol_incompatible");
}

boost::asio::awaitable<std::vector<std::pair<VPNProtocol, ReturnService>>> ReturnService::discover(
    APIClient& api, VPNProtocol preference, std::optional<std::string> serviceID) {
    if (serviceID && !text::isUUID(*serviceID)) throw problem("invalid_request");
    std::vector<std::pair<VPNProtocol, ReturnService>> found;
    for (const VPNProtocol protocol : askedProtocols(preference)) {
        const std::string clientEngine = engine(protocol, api.runtime());
        const std::string path = APIPath::returnServices(rawValue(protocol), clientEngine, serviceID);
        Page<ReturnService> page = co_await api.get<Page<ReturnService>>(path);
        for (const auto& item : page.items) {
            if (!usable(item, serviceID)) throw problem("invalid_response");
        }
        for (auto& item : page.items) found.emplace_back(protocol, std::move(item));
    }
    co_return found;
}

std::optional<ReturnService> ReturnService::mainlandDestination(const std::vector<ReturnService>& services,
                                                                const std::vector<Region>& regions,
                                                                VPNProtocol preference) {
    for (const auto& region : RegionRecommendation::eligibleRegions(regions, preference)) {
        if (region.code == "cn") return std::nullopt;
    }
    for (const auto& service : services) {
        if (service.hasEntryPoint()) return service;
    }
    return std::nullopt;
}

}  // namespace orvinta
