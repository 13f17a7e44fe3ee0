#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvinta::platform {

// The network settings a packet-tunnel provider asks the system to apply to its
// tunnel: addresses, routes into and around the tunnel, DNS, proxies and MTU.
// Plain values; the tunnel service applies them to the kernel.

struct NEIPv4Route {
    std::string destinationAddress;
    std::string destinationSubnetMask;
    std::optional<std::string> gatewayAddress;

    NEIPv4Route() = default;
    NEIPv4Route(std::string destination, std::string subnetMask)
        : destinationAddress(std::move(destination)), destinationSubnetMask(std::move(subnetMask)) {}
    // 0.0.0.0/0.
    static NEIPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }

    bool operator==(const NEIPv4Route&) const = default;
};

struct NEIPv6Route {
    std::string destinationAddress;
    int destinationNetworkPrefixLength = 0;
    std::optional<std::string> gatewayAddress;

    NEIPv6Route() = default;
    NEIPv6Route(std::string destination, int prefixLength)
        : destinationAddress(std::move(destination)), destinationNetworkPrefixLength(prefixLength) {}
    // ::/0.
    static NEIPv6Route defaultRoute() { return {"::", 0}; }

    bool operator==(const NEIPv6Route&) const = default;
};

struct NEIPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;  // one per address
    std::optional<std::vector<NEIPv4Route>> includedRoutes;
    std::optional<std::vector<NEIPv4Route>> excludedRoutes;

    NEIPv4Settings() = default;
    NEIPv4Settings(std::vector<std::string> addresses_, std::vector<std::string> subnetMasks_)
        : addresses(std::move(addresses_)), subnetMasks(std::move(subnetMasks_)) {}

    bool operator==(const NEIPv4Settings&) const = default;
};

struct NEIPv6Settings {
    std::vector<std::string> addresses;
    std::vector<int> networkPrefixLengths;  // one per address
    std::optional<std::vector<NEIPv6Route>> includedRoutes;
    std::optional<std::vector<NEIPv6Route>> excludedRoutes;

    NEIPv6Settings() = default;
    NEIPv6Settings(std::vector<std::string> addresses_, std::vector<int> prefixLengths)
        : addresses(std::move(addresses_)), networkPrefixLengths(std::move(prefixLengths)) {}

    bool operator==(const NEIPv6Settings&) const = default;
};

enum class NEDNSProtocol { cleartext = 1, tls = 2, https = 3 };

// Plain DNS; the two kinds below are the same record with their protocol and
// server URL or name set, so a settings object holds any of them by value.
struct NEDNSSettings {
    std::vector<std::string> servers;
    std::optional<std::vector<std::string>> searchDomains;
    std::optional<std::vector<std::string>> matchDomains;
    bool matchDomainsNoSearch = false;
    std::optional<std::string> domainName;
    NEDNSProtocol dnsProtocol = NEDNSProtocol::cleartext;
    std::optional<std::string> serverURL;   // https
    std::optional<std::string> serverName;  // tls

    NEDNSSettings() = default;
    explicit NEDNSSettings(std::vector<std::string> servers_) : servers(std::move(servers_)) {}

    bool operator==(const NEDNSSettings&) const = default;
};

struct NEDNSOverHTTPSSettings : NEDNSSettings {
    NEDNSOverHTTPSSettings(std::vector<std::string> servers_, std::string url) : NEDNSSettings(std::move(servers_)) {
        dnsProtocol = NEDNSProtocol::https;
        serverURL = std::move(url);
    }
};

struct NEDNSOverTLSSettings : NEDNSSettings {
    NEDNSOverTLSSettings(std::vector<std::string> servers_, std::string name) : NEDNSSettings(std::move(servers_)) {
        dnsProtocol = NEDNSProtocol::tls;
        serverName = std::move(name);
    }
};

struct NEProxyServer {
    std::string address;
    int port = 0;

    bool operator==(const NEProxyServer&) const = default;
};

struct NEProxySettings {
    bool autoProxyConfigurationEnabled = false;
    std::optional<std::string> proxyAutoConfigurationURL;
    bool httpEnabled = false;
    std::optional<NEProxyServer> httpServer;
    bool httpsEnabled = false;
    std::optional<NEProxyServer> httpsServer;
    bool excludeSimpleHostnames = false;
    std::optional<std::vector<std::string>> exceptionList;
    std::optional<std::vector<std::string>> matchDomains;

    bool operator==(const NEProxySettings&) const = default;
};

struct NEPacketTunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<NEIPv4Settings> ipv4Settings;
    std::optional<NEIPv6Settings> ipv6Settings;
    std::optional<NEDNSSettings> dnsSettings;
    std::optional<NEProxySettings> proxySettings;
    std::optional<int> mtu;
    std::optional<int> tunnelOverheadBytes;

    NEPacketTunnelNetworkSettings() = default;
    explicit NEPacketTunnelNetworkSettings(std::string remoteAddress) : tunnelRemoteAddress(std::move(remoteAddress)) {}

    bool operator==(const NEPacketTunnelNetworkSettings&) const = default;
};

// The settings as JSON text, as they travel from the provider to the tunnel
// service, and back. Decoding throws a PlatformError (NEVPNErrorDomain,
// configurationInvalid) for text that is not such a document; it checks the
// form of every field, not whether the addresses parse (the service does).
std::string encodeNetworkSettings(const NEPacketTunnelNetworkSettings& settings);
NEPacketTunnelNetworkSettings decodeNetworkSettings(std::string_view text);

}  // namespace orvinta::platform
