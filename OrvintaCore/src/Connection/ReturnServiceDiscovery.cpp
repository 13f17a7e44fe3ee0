/*
 * Asks the API for return services, one protocol after another, and collects them paired with the
 * protocol they were found under. Results keep the order of the protocols and, within each, the
 * order of the reply. A failed request or a single malformed item ends the whole discovery with an
 * exception, so callers never get a partial list.
 */
#include "OrvintaCore/Connection/ReturnServiceDiscovery.hpp"

#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Page.hpp"

namespace orvinta::returnservice {
namespace {

// The protocols discovery asks for a preference, in order.
std::vector<VPNProtocol> askedProtocols(VPNProtocol preference) {
    if (preference == VPNProtocol::auto_) return {VPNProtocol::orvinta_hush, VPNProtocol::wireguard};
    // No request is made for this preference, so discovery returns an empty list.
    if (preference == VPNProtocol::orvinta_rushline) return {};
    return {preference};
}

bool usable(const ReturnService& service, const std::optional<std::string>& serviceID) {
    return text::isUUID(service.service_id) && text::isUUID(service.route_id) && text::isUUID(service.version_id) &&
           service.hasEntryPoint() && (!serviceID || service.service_id == *serviceID);
}

}  // namespace

boost::asio::awaitable<std::vector<std::pair<VPNProtocol, ReturnService>>> discover(
    APIClient& api, VPNProtocol preference, std::optional<std::string> serviceID) {
    // Checked before the first request, so a malformed id never reaches the path.
    if (serviceID && !text::isUUID(*serviceID)) throw APIProblem::local("invalid_request");
    std::vector<std::pair<VPNProtocol, ReturnService>> found;
    for (const VPNProtocol protocol : askedProtocols(preference)) {
        const std::string clientEngine = ReturnService::engine(protocol, api.runtime());
        const std::string path = apipath::returnServices(rawValue(protocol), clientEngine, serviceID);
        Page<ReturnService> page = co_await api.get<Page<ReturnService>>(path);
        // The whole page is checked before its items are moved out. When a service id was
        // requested, an item with another id also counts as an invalid response.
        for (const auto& item : page.items) {
            if (!usable(item, serviceID)) throw APIProblem::local("invalid_response");
        }
        for (auto& item : page.items) found.emplace_back(protocol, std::move(item));
    }
    co_return found;
}

}  // namespace orvinta::returnservice
