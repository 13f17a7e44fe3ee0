#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {

// A personal OpenVPN profile inside the supported subset, as read by
// PersonalImport::openVPN: a summary and the normalised configuration text
// that the OpenVPN client kit is given.
struct PersonalOpenVPN {
    // Directive lines in file order, then the inline blocks.
    std::string configuration;
    // Number of "remote" lines, 1-32.
    std::int64_t remoteCount = 0;
    // Seconds, 1-120; 10 when not given.
    std::int64_t serverPollTimeout = 10;
    // Host and port of the first "remote" line (1194 when it has no port).
    std::string endpointHost;
    std::int64_t endpointPort = 1194;
    // "tcp" or "udp".
    std::string transport;
    // The "verify-x509-name" name when given, else the endpoint host.
    std::string peerName;
    // "verify-x509-name" is present, so `peerName` is a certificate name.
    bool commonName = false;
    // "auth-user-pass" is present.
    bool needsCredentials = false;
    // Canonical addresses of the "dhcp-option DNS" lines, in file order.
    std::vector<std::string> dnsServers;

    // The longest wait, in seconds, for the tunnel to come up.
    std::int64_t startupTimeout() const;

    bool operator==(const PersonalOpenVPN&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("configuration", &PersonalOpenVPN::configuration),
                          field("remoteCount", &PersonalOpenVPN::remoteCount),
                          field("serverPollTimeout", &PersonalOpenVPN::serverPollTimeout),
                          field("endpointHost", &PersonalOpenVPN::endpointHost),
                          field("endpointPort", &PersonalOpenVPN::endpointPort),
                          field("transport", &PersonalOpenVPN::transport),
                          field("peerName", &PersonalOpenVPN::peerName),
                          field("commonName", &PersonalOpenVPN::commonName),
                          field("needsCredentials", &PersonalOpenVPN::needsCredentials),
                          field("dnsServers", &PersonalOpenVPN::dnsServers)};
    }
};

}  // namespace orvinta
