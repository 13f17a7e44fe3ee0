/*
 * Turns the local options and the options pushed by the server into the tunnel network settings
 * handed to the platform. build computes the IPv4, IPv6, DNS and proxy parts separately, then adds
 * what depends on several of them, such as routes to DNS servers and the IPv6 block. The pull mask
 * in the local options decides, group by group, whether pushed routes, DNS and proxy values count.
 * Lists from both sides are joined, local entries first, while for single values a pushed one that
 * is allowed replaces the local one.
 */
#include "CorvaneOpenVPNAppExtension/NetworkSettingsBuilder.hpp"

#include <algorithm>
#include <climits>

#include "CorvaneCore/Log.hpp"

namespace corvane {

namespace ne = orvinta::platform;
using OpenVPN::PullMask;
using OpenVPN::RoutingPolicy;

namespace {

// Used for log text: two items a and b give ["a", "b"], and an empty list gives [].
std::string quotedList(const std::vector<std::string>& items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", \"" : "\"") + items[i] + "\"";
    return text + "]";
}

// An absent list counts as empty. Duplicates are kept, so a route present on both sides appears
// twice, the local one first.
template <class T>
std::vector<T> concatenated(const std::optional<std::vector<T>>& first, const std::optional<std::vector<T>>& second,
                            bool takesSecond) {
    std::vector<T> all = first.value_or(std::vector<T>{});
    if (takesSecond && second) all.insert(all.end(), second->begin(), second->end());
    return all;
}

void info(const std::string& message) { CORVANE_LOG(LogLevel::info, message); }

}  // namespace

NetworkSettingsBuilder::NetworkSettingsBuilder(std::string remoteAddress, OpenVPN::Configuration localOptions,
                                               OpenVPN::Configuration remoteOptions)
    : remoteAddress(std::move(remoteAddress)),
      localOptions(std::move(localOptions)),
      remoteOptions(std::move(remoteOptions)) {}

// Without a pull mask nothing is masked, and every pushed group is accepted.
bool NetworkSettingsBuilder::isMasked(PullMask group) const {
    const auto& mask = localOptions.noPullMask();
    return mask && std::find(mask->begin(), mask->end(), group) != mask->end();
}

// Policies are replaced, not merged: a pushed list wins whenever it is present, even if it is
// empty, unless routes are masked. The gateway checks below all go through this choice.
std::optional<std::vector<RoutingPolicy>> NetworkSettingsBuilder::routingPolicies() const {
    if (isMasked(PullMask::routes)) return localOptions.routingPolicies();
    if (remoteOptions.routingPolicies()) return remoteOptions.routingPolicies();
    return localOptions.routingPolicies();
}

bool NetworkSettingsBuilder::isIPv4Gateway() const {
    const auto policies = routingPolicies();
    return policies && std::find(policies->begin(), policies->end(), RoutingPolicy::IPv4) != policies->end();
}

bool NetworkSettingsBuilder::isIPv6Gateway() const {
    const auto policies = routingPolicies();
    return policies && std::find(policies->begin(), policies->end(), RoutingPolicy::IPv6) != policies->end();
}

// One usable family is enough. With both policies set but only an IPv4 address pushed, this is
// true, and the missing IPv6 side is handled by the blocking settings.
bool NetworkSettingsBuilder::hasGateway() const {
    return (isIPv4Gateway() && remoteOptions.ipv4()) || (isIPv6Gateway() && remoteOptions.ipv6());
}

std::vector<IPv4Settings::Route> NetworkSettingsBuilder::allRoutes4() const {
    return concatenated(localOptions.routes4(), remoteOptions.routes4(), !isMasked(PullMask::routes));
}

std::vector<IPv6Settings::Route> NetworkSettingsBuilder::allRoutes6() const {
    return concatenated(localOptions.routes6(), remoteOptions.routes6(), !isMasked(PullMask::routes));
}

std::vector<std::string> NetworkSettingsBuilder::allDNSServers() const {
    return concatenated(localOptions.dnsServers(), remoteOptions.dnsServers(), !isMasked(PullMask::dns));
}

// There is room for one domain only, so the pushed one takes the place of the local one instead of
// being joined to it.
std::optional<std::string> NetworkSettingsBuilder::effectiveDNSDomain() const {
    if (!isMasked(PullMask::dns) && remoteOptions.dnsDomain()) return remoteOptions.dnsDomain();
    return localOptions.dnsDomain();
}

std::vector<std::string> NetworkSettingsBuilder::allSearchDomains() const {
    return concatenated(localOptions.searchDomains(), remoteOptions.searchDomains(), !isMasked(PullMask::dns));
}

std::vector<std::string> NetworkSettingsBuilder::allProxyBypassDomains() const {
    return concatenated(localOptions.proxyBypassDomains(), remoteOptions.proxyBypassDomains(), pullsProxy());
}

bool NetworkSettingsBuilder::pullsProxy() const { return !isMasked(PullMask::proxy); }

// The address comes from the server alone: without a pushed IPv4 block there are no IPv4 settings,
// and local IPv4 routes are left out as well.
std::optional<ne::NEIPv4Settings> NetworkSettingsBuilder::computedIPv4Settings() const {
    const auto& pushed = remoteOptions.ipv4();
    if (!pushed) return std::nullopt;
    ne::NEIPv4Settings settings({pushed->address}, {pushed->addressMask});
    std::vector<ne::NEIPv4Route> routes;
    if (isIPv4Gateway()) {
        auto route = ne::NEIPv4Route::defaultRoute();
        route.gatewayAddress = pushed->defaultGateway;
        routes.push_back(route);
        info("Routing.IPv4: Setting default gateway to " + pushed->defaultGateway);
    }
    for (const auto& item : allRoutes4()) {
        ne::NEIPv4Route route(item.destination, item.mask);
        // A route without a gateway of its own goes through the pushed default gateway. This holds
        // for local routes too, and it means the gateway is set when the log line below
        // dereferences it.
        route.gatewayAddress = item.gateway.value_or(pushed->defaultGateway);
        info("Routing.IPv4: Adding route " + item.destination + "/" + item.mask + " -> " + *route.gatewayAddress);
        routes.push_back(std::move(route));
    }
    settings.includedRoutes = std::move(routes);
    settings.excludedRoutes = std::vector<ne::NEIPv4Route>{};
    return settings;
}

// Claims the IPv6 default route with a single /128 address and no gateway, so that IPv6 traffic is
// drawn into the tunnel instead of leaving beside it.
ne::NEIPv6Settings NetworkSettingsBuilder::ipv6BlockingSettings() {
    ne::NEIPv6Settings settings({ipv6BlockingAddress}, {128});
    settings.includedRoutes = std::vector<ne::NEIPv6Route>{ne::NEIPv6Route::defaultRoute()};
    return settings;
}

std::optional<ne::NEIPv6Settings> NetworkSettingsBuilder::computedIPv6Settings() const {
    const auto& pushed = remoteOptions.ipv6();
    if (!pushed) {
        // IPv6 was to go through the tunnel but the server gave no address for it, so it is
        // blocked. Without that policy IPv6 stays unconfigured here, though build may still block
        // it.
        if (isIPv6Gateway()) return ipv6BlockingSettings();
        return std::nullopt;
    }
    ne::NEIPv6Settings settings({pushed->address}, {pushed->addressPrefixLength});
    std::vector<ne::NEIPv6Route> routes;
    if (isIPv6Gateway()) {
        auto route = ne::NEIPv6Route::defaultRoute();
        route.gatewayAddress = pushed->defaultGateway;
        routes.push_back(route);
        info("Routing.IPv6: Setting default gateway to " + pushed->defaultGateway);
    }
    for (const auto& item : allRoutes6()) {
        ne::NEIPv6Route route(item.destination, item.prefixLength);
        route.gatewayAddress = item.gateway.value_or(pushed->defaultGateway);
        info("Routing.IPv6: Adding route " + item.destination + "/" + std::to_string(item.prefixLength) + " -> " +
             *route.gatewayAddress);
        routes.push_back(std::move(route));
    }
    settings.includedRoutes = std::move(routes);
    settings.excludedRoutes = std::vector<ne::NEIPv6Route>{};
    return settings;
}

// DNS counts as enabled unless the local options say otherwise. The protocol is a local choice as
// well; pushed options can add servers and domains but cannot change it.
std::optional<ne::NEDNSSettings> NetworkSettingsBuilder::computedDNSSettings() const {
    if (!localOptions.isDNSEnabled().value_or(true)) return std::nullopt;

    std::optional<ne::NEDNSSettings> settings;
    const auto protocol = localOptions.dnsProtocol().value_or(DNSProtocol::plain);
    const auto localServers = localOptions.dnsServers().value_or(std::vector<std::string>{});
    // An encrypted protocol needs its URL or server name. If that is missing, the code falls
    // through to plain DNS. The encrypted branches use local servers only, since the URL or name
    // is local too, while the plain branch joins local and pushed servers.
    if (protocol == DNSProtocol::https && localOptions.dnsHTTPSURL()) {
        const auto& url = localOptions.dnsHTTPSURL()->absoluteString();
        settings = ne::NEDNSOverHTTPSSettings(localServers, url);
        info("DNS over HTTPS: Using servers " + quotedList(localServers));
        info("\tHTTPS URL: " + url);
    } else if (protocol == DNSProtocol::tls && localOptions.dnsTLSServerName()) {
        const auto& name = *localOptions.dnsTLSServerName();
        settings = ne::NEDNSOverTLSSettings(localServers, name);
        info("DNS over TLS: Using servers " + quotedList(localServers));
        info("\tTLS server name: " + name);
    } else {
        const auto servers = allDNSServers();
        if (!servers.empty()) {
            settings = ne::NEDNSSettings(servers);
            info("DNS: Using servers " + quotedList(servers));
        } else if (!isSplitTunnel()) {
            CORVANE_LOG(LogLevel::warning, "DNS: No settings provided");
        } else {
            CORVANE_LOG(LogLevel::warning, "DNS: No settings provided, using current network settings");
        }
    }

    // The assignments to matchDomains are ordered, and the last one wins: this value first, then
    // the search domains in a split tunnel, then the masked case at the end.
    if (isSplitTunnel() && settings) settings->matchDomains = std::vector<std::string>{""};
    if (const auto domain = effectiveDNSDomain()) {
        info("DNS: Using domain: " + *domain);
        if (settings) settings->domainName = *domain;
    }
    const auto searchDomains = allSearchDomains();
    if (!searchDomains.empty()) {
        info("DNS: Using search domains: " + quotedList(searchDomains));
        // Domains refine existing settings and never create them: with no servers and no encrypted
        // protocol they are logged, and the result stays empty.
        if (settings) {
            settings->searchDomains = searchDomains;
            if (isSplitTunnel()) settings->matchDomains = searchDomains;
        }
    }
    // Must stay after the search domains, because it overrides them as match domains when pushed
    // DNS is masked, in a split tunnel or not.
    if (isMasked(PullMask::dns) && settings) settings->matchDomains = std::vector<std::string>{""};
    return settings;
}

std::optional<ne::NEProxySettings> NetworkSettingsBuilder::computedProxySettings() const {
    if (!localOptions.isProxyEnabled().value_or(true)) return std::nullopt;

    std::optional<ne::NEProxySettings> settings;
    // Chosen for each proxy kind separately, so a pushed HTTPS proxy can be combined with a local
    // HTTP proxy.
    auto chosen = [this](const auto& pushed, const auto& local) {
        return pullsProxy() && pushed ? pushed : local;
    };
    if (const auto proxy = chosen(remoteOptions.httpsProxy(), localOptions.httpsProxy())) {
        // The settings are created by the first proxy or PAC found. If none is found the result
        // stays empty, and a bypass list alone does not bring it into being.
        if (!settings) settings.emplace();
        settings->httpsServer = ne::NEProxyServer{proxy->address, proxy->port};
        settings->httpsEnabled = true;
        info("Routing: Setting HTTPS proxy " + proxy->address + ":" + std::to_string(proxy->port));
    }
    if (const auto proxy = chosen(remoteOptions.httpProxy(), localOptions.httpProxy())) {
        if (!settings) settings.emplace();
        settings->httpServer = ne::NEProxyServer{proxy->address, proxy->port};
        settings->httpEnabled = true;
        info("Routing: Setting HTTP proxy " + proxy->address + ":" + std::to_string(proxy->port));
    }
    if (const auto url = chosen(remoteOptions.proxyAutoConfigurationURL(), localOptions.proxyAutoConfigurationURL())) {
        if (!settings) settings.emplace();
        settings->proxyAutoConfigurationURL = url->absoluteString();
        settings->autoProxyConfigurationEnabled = true;
        info("Routing: Setting PAC " + url->absoluteString());
    }
    if (settings) {
        const auto bypass = allProxyBypassDomains();
        if (!bypass.empty()) {
            settings->exceptionList = bypass;
            info("Routing: Setting proxy by-pass list: " + quotedList(bypass));
        }
    }
    return settings;
}

ne::NEPacketTunnelNetworkSettings NetworkSettingsBuilder::build() const {
    auto ipv4 = computedIPv4Settings();
    auto ipv6 = computedIPv6Settings();
    const auto dns = computedDNSSettings();
    const auto proxy = computedProxySettings();

    // In a split tunnel the DNS servers may lie outside the included routes, so each gets a host
    // route. A colon marks an IPv6 address, which gets a /128 route; others get an IPv4 route with
    // a full mask. A server whose family has no settings gets no route. This has to happen before
    // the settings are moved below.
    if (isSplitTunnel() && dns) {
        for (const auto& server : dns->servers) {
            if (server.find(':') != std::string::npos) {
                if (ipv6 && ipv6->includedRoutes) ipv6->includedRoutes->emplace_back(server, 128);
            } else {
                if (ipv4 && ipv4->includedRoutes) ipv4->includedRoutes->emplace_back(server, "255.255.255.255");
            }
        }
    }

    ne::NEPacketTunnelNetworkSettings settings(remoteAddress);
    settings.ipv4Settings = std::move(ipv4);
    settings.ipv6Settings = std::move(ipv6);
    // Covers the case computedIPv6Settings leaves open: IPv4 goes through the tunnel, no IPv6
    // settings exist, and IPv6 would otherwise bypass it.
    if (!settings.ipv6Settings && isIPv4Gateway()) settings.ipv6Settings = ipv6BlockingSettings();
    settings.dnsSettings = dns;
    settings.proxySettings = proxy;
    // An absent, zero or negative MTU leaves the platform's value alone. 1500 passes unchanged,
    // and a value above INT_MAX is cut to INT_MAX before the narrowing cast.
    if (const auto& mtu = localOptions.mtu(); mtu && *mtu >= 1) {
        settings.mtu = static_cast<int>(std::min<std::int64_t>(*mtu, INT_MAX));
    }
    return settings;
}

}  // namespace corvane
