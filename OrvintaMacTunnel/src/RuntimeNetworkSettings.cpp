// The tunnel network settings of a connection that the runtime drives itself.

#include <vector>

#include "OrvintaCore/Tunnel/IPPrefix.hpp"
#include "OrvintaMacTunnel/CountryRoutingPipe.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"

namespace orvinta::tunnel {

using platform::NEPacketTunnelNetworkSettings;

// Builds the address and route lists of each family from one parse of the connection. IPv4 entries
// carry masks, IPv6 entries prefix lengths.
platform::NEPacketTunnelNetworkSettings TunnelRuntime::makeNetworkSettings(const Connection& connection) {
    NEPacketTunnelNetworkSettings settings(connection.endpoint_host);

    std::vector<IPPrefix> addresses;
    for (const std::string& text : connection.tunnel_addresses) addresses.emplace_back(text);
    std::vector<IPPrefix> routes;
    for (const std::string& text : connection.allowed_ips) routes.emplace_back(text);

    platform::NEIPv4Settings v4;
    std::vector<platform::NEIPv4Route> v4Routes;
    bool fullIPv4 = false;
    for (const IPPrefix& address : addresses) {
        if (address.ipv6()) continue;
        v4.addresses.push_back(address.address());
        v4.subnetMasks.push_back(address.mask());
    }
    for (const IPPrefix& route : routes) {
        if (route.ipv6()) continue;
        v4Routes.emplace_back(route.address(), route.mask());
        fullIPv4 = fullIPv4 || route.bits() == 0;
    }
    v4.includedRoutes = std::move(v4Routes);
    settings.ipv4Settings = std::move(v4);

    platform::NEIPv6Settings v6;
    for (const IPPrefix& address : addresses) {
        if (!address.ipv6()) continue;
        v6.addresses.push_back(address.address());
        v6.networkPrefixLengths.push_back(address.bits());
    }
    // A connection with an IPv6 address uses its own routes. Without one, its IPv6 routes are not
    // used: either the placeholder below takes over, or, with split IPv4 routes and no policy,
    // ipv6Settings stays unset.
    if (!v6.addresses.empty()) {
        std::vector<platform::NEIPv6Route> v6Routes;
        for (const IPPrefix& route : routes) {
            if (route.ipv6()) v6Routes.emplace_back(route.address(), route.bits());
        }
        v6.includedRoutes = std::move(v6Routes);
        settings.ipv6Settings = std::move(v6);
    } else if (policy_.policy() || fullIPv4) {
        // A placeholder address lets IPv6 routes point into the tunnel.
        platform::NEIPv6Settings placeholder({"fd7c:41e2:9a3b:5c00::2"}, {128});
        if (policy_.policy()) {
            // ::/1 and 8000::/1 together cover all of IPv6, and each is more specific than a
            // default route ::/0, so they win over one on another interface.
            placeholder.includedRoutes = std::vector<platform::NEIPv6Route>{{"::", 1}, {"8000::", 1}};
        } else {
            placeholder.includedRoutes = std::vector<platform::NEIPv6Route>{platform::NEIPv6Route::defaultRoute()};
        }
        settings.ipv6Settings = std::move(placeholder);
    }

    platform::NEDNSSettings dns(connection.dns_servers);
    dns.matchDomains = std::vector<std::string>{""};
    settings.dnsSettings = std::move(dns);
    settings.mtu = static_cast<int>(connection.mtu);

    // Comes last so that the pipe rewrites the complete settings, with DNS and MTU already in
    // place.
    if (countryPipe) return countryPipe->rewriteNetworkSettings(std::move(settings));
    return settings;
}

}  // namespace orvinta::tunnel
