#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/Connection.hpp"
#include "OrvintaCore/Tunnel/PersonalDNS.hpp"

namespace orvinta {

// A personal WireGuard profile as read from its configuration file
// (PersonalImport::wireGuard): one interface, one peer, full tunnel.
struct PersonalWireGuard {
    // The interface's private key, exactly as written.
    std::string privateKey;
    // The peer's public key, exactly as written.
    std::string publicKey;
    std::optional<std::string> presharedKey;
    // Without brackets.
    std::string endpointHost;
    std::int64_t endpointPort = 0;
    // Canonical "address/length", in file order.
    std::vector<std::string> addresses;
    // Canonical network prefixes (host bits cleared), in file order.
    std::vector<std::string> routes;
    // Canonical addresses, in file order.
    std::vector<std::string> dnsServers;
    std::int64_t mtu = 1420;
    // Persistent keep-alive in seconds; 0 is off.
    std::int64_t keepalive = 0;

    // The connection record from which the extension starts its engine. The
    // private key, preshared key and keep-alive travel beside it.
    Connection connection(PersonalDNS dns) const;

    bool operator==(const PersonalWireGuard&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("privateKey", &PersonalWireGuard::privateKey),
                          field("publicKey", &PersonalWireGuard::publicKey),
                          field("presharedKey", &PersonalWireGuard::presharedKey),
                          field("endpointHost", &PersonalWireGuard::endpointHost),
                          field("endpointPort", &PersonalWireGuard::endpointPort),
                          field("addresses", &PersonalWireGuard::addresses),
                          field("routes", &PersonalWireGuard::routes),
                          field("dnsServers", &PersonalWireGuard::dnsServers),
                          field("mtu", &PersonalWireGuard::mtu),
                          field("keepalive", &PersonalWireGuard::keepalive)};
    }
};

}  // namespace orvinta
