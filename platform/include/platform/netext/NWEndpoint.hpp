#pragma once

#include <string>
#include <utility>

namespace orvinta::platform {

// A host and port a provider connection goes to. The host is an address in
// text form (IPv4 dotted quad or IPv6) or a host name; the port is decimal text.
struct NWHostEndpoint {
    std::string hostname;
    std::string port;

    static NWHostEndpoint endpointWithHostname(std::string hostname, std::string port) {
        return {std::move(hostname), std::move(port)};
    }
    // "host:port", IPv6 hosts in brackets.
    std::string description() const {
        return hostname.find(':') != std::string::npos ? "[" + hostname + "]:" + port : hostname + ":" + port;
    }

    bool operator==(const NWHostEndpoint&) const = default;
};

}  // namespace orvinta::platform
