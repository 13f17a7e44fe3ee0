#pragma once

#include <string>
#include <string_view>

#include "packet/IPAddress.hpp"

namespace orvinta {

// An address or route text: address, "/", prefix length. The address is kept
// as written; host bits beyond the prefix are neither cleared nor refused.
class IPPrefix {
public:
    // Fails with APIProblem "config_unsupported" (status 0) for anything but a
    // strict dotted-quad IPv4 address with 0...32 bits or an IPv6 address with
    // 0...128 bits. The length may carry a sign or leading zeros.
    explicit IPPrefix(std::string_view text);

    const std::string& address() const { return address_; }
    int bits() const { return parsed_.bits; }
    bool ipv6() const { return parsed_.address.isV6; }
    // The address in bytes, as parsed.
    const packet::IPPrefix& parsed() const { return parsed_; }

    // Whether the other prefix's address lies inside this prefix (same family;
    // the other prefix's length plays no part).
    bool contains(const IPPrefix& other) const { return parsed_.contains(other.parsed_.address); }

    // The dotted-quad netmask of the prefix length; lengths above 32 give
    // "255.255.255.255".
    std::string mask() const;

    bool operator==(const IPPrefix&) const = default;

private:
    std::string address_;
    packet::IPPrefix parsed_;
};

}  // namespace orvinta
