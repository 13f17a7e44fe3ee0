#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/IPSettings.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"

namespace corvane {

// Merges the configuration a session started with and the options the server
// pushed into the tunnel's network settings.
class NetworkSettingsBuilder {
public:
    // The interface address that lets IPv6 routes point into the tunnel when
    // the server gave it no IPv6 address.
    static constexpr const char* ipv6BlockingAddress = "fd7c:41e2:9a3b:5c00::2";

    NetworkSettingsBuilder(std::string remoteAddress, OpenVPN::Configuration localOptions,
                           OpenVPN::Configuration remoteOptions);

    std::string remoteAddress;
    OpenVPN::Configuration localOptions;
    OpenVPN::Configuration remoteOptions;

    // The IPv4 (IPv6) default gateway moves into the tunnel.
    bool isIPv4Gateway() const;
    bool isIPv6Gateway() const;
    // A requested default gateway can be honoured: the server pushed the
    // address settings of a requested family.
    bool hasGateway() const;

    orvinta::platform::NEPacketTunnelNetworkSettings build() const;

    // The merged values the settings are made of.
    std::vector<IPv4Settings::Route> allRoutes4() const;
    std::vector<IPv6Settings::Route> allRoutes6() const;
    std::vector<std::string> allDNSServers() const;
    std::optional<std::string> effectiveDNSDomain() const;
    std::vector<std::string> allSearchDomains() const;
    std::vector<std::string> allProxyBypassDomains() const;
    bool pullsProxy() const;

    std::optional<orvinta::platform::NEIPv4Settings> computedIPv4Settings() const;
    std::optional<orvinta::platform::NEIPv6Settings> computedIPv6Settings() const;
    std::optional<orvinta::platform::NEDNSSettings> computedDNSSettings() const;
    std::optional<orvinta::platform::NEProxySettings> computedProxySettings() const;

    // IPv6 settings that route all IPv6 traffic into the tunnel.
    static orvinta::platform::NEIPv6Settings ipv6BlockingSettings();

private:
    bool isMasked(OpenVPN::PullMask group) const;
    bool isSplitTunnel() const { return !isIPv4Gateway() && !isIPv6Gateway(); }
    std::optional<std::vector<OpenVPN::RoutingPolicy>> routingPolicies() const;
};

}  // namespace corvane
