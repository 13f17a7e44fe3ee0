/*
 * Decodes and checks a start request that routes by country. ParseRoutingStart fills a StartConfig
 * and hands it to validateRoutingStart, which can also be called on a config built elsewhere.
 * Malformed descriptors and unsupported protocols raise an Error with a code, while a bad country
 * selection or connection raises RoutingPolicyUnavailable.
 */
#include "backend/RoutingStart.hpp"

#include <algorithm>

#include "OrvintaCoding/ConnectionLimits.hpp"
#include "backend/Error.hpp"
#include "backend/IPAddress.hpp"

namespace orvinta::backend {
namespace {

bool isCountryCode(std::string_view code) {
    return code.size() == 2 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
           code != "ZZ";
}

// packet_bridge must come with neither descriptor; tun_fd needs both, non-negative and different,
// so 5 and 6 pass but 5 and 5 do not. Presence is tested before the values are read.
bool validDescriptors(const StartConfig& config) {
    bool ok = false;
    if (config.mode == "packet_bridge") {
        ok = !config.tun_fd && !config.router_fd;
    } else if (config.mode == "tun_fd") {
        ok = config.tun_fd && config.router_fd && *config.tun_fd >= 0 && *config.router_fd >= 0 &&
             *config.tun_fd != *config.router_fd;
    }
    return ok && config.tun_name.empty() && config.private_key.empty() && config.routing.has_value();
}

void checkSelection(const CountrySelection& selection) {
    const auto& e = selection.environment;
    // 64 characters is the length of a SHA-256 digest in hex.
    if ((e != "local" && e != "dev" && e != "prod") || !isCountryCode(selection.direct_country_code) ||
        selection.policy_fd < 0 || selection.version < countryPolicyVersionFloor ||
        selection.policy_sha256.size() != 64) {
        throw RoutingPolicyUnavailable();
    }
}

void checkConnection(const Connection& c) {
    // Exactly one tunnel address and one to eight DNS servers are required. The allowed range is
    // compared as text, so another spelling of the full IPv4 range is refused.
    if (!connectionlimits::mtuInRange(c.mtu) || c.tunnel_addresses.size() != 1 || c.dns_servers.empty() ||
        c.dns_servers.size() > 8 || c.allowed_ips.size() != 1 || c.allowed_ips.front() != "0.0.0.0/0") {
        throw RoutingPolicyUnavailable();
    }
    const auto tunnel = IPPrefix::parse(c.tunnel_addresses.front());
    if (!tunnel || tunnel->address.isV6 || tunnel->address.isUnspecified()) throw RoutingPolicyUnavailable();
    for (const auto& text : c.dns_servers) {
        const auto dns = IPAddress::parse(text);
        if (!dns || dns->isV6 || dns->isUnspecified() || dns->isMulticast()) throw RoutingPolicyUnavailable();
    }
}

}  // namespace

StartConfig ParseRoutingStart(std::string_view document) {
    StartConfig config;
    if (!DecodeStart(document, config)) throw Error("invalid_config", "Invalid routing configuration");
    validateRoutingStart(config);
    return config;
}

void validateRoutingStart(const StartConfig& config) {
    (void)leaseDuration(config.lease);
    // Must precede checkSelection, which dereferences config.routing; this check establishes that
    // it is present.
    if (!validDescriptors(config)) throw Error("invalid_config", "Invalid routing descriptors");
    const auto& protocol = config.protocol;
    // These two protocols work only with packet_bridge. The three named below are accepted in
    // either mode.
    if (protocol == "wireguard" || protocol == "orvinta_hush") {
        if (config.mode != "packet_bridge") throw Error("routing_mode_unsupported", "Packet adapter required");
    } else if (protocol != "ikev2" && protocol != "openvpn" && protocol != "orvinta_rushline") {
        throw Error("routing_mode_unsupported", "Unsupported routing adapter");
    }
    checkSelection(*config.routing);
    checkConnection(config.connection);
}

}  // namespace orvinta::backend
