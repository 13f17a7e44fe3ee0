#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "OrvintaCoding/Date.hpp"

namespace orvinta {

class Sleeper;

// The labels of a domain name, in order, A to Z lowered.
struct DNSName {
    std::vector<std::string> labels;

    auto operator<=>(const DNSName&) const = default;
};

// An accepted probe: when the reply came, its size and the query's size.
struct DNSProbeResult {
    Date acceptedAt;
    std::size_t replyBytes = 0;
    std::size_t queryBytes = 0;
};

// Proves that DNS works through the tunnel: one A query for the probe name
// over UDP to port 53 of a server, on a socket bound (SO_BINDTODEVICE) to a
// tunnel-type interface (a TUN device, ARPHRD_NONE) that is up and routes to
// the server, and a reply that must answer exactly that query with an IPv4
// address.
namespace TunnelDNSProbe {

// "dns-probe.example".
const DNSName& probeName();

// The query for the name with this identifier (never 0 in a probe).
std::vector<std::uint8_t> queryMessage(std::uint16_t identifier, const DNSName& name);

struct ReadName {
    DNSName name;
    // Just after the name's bytes at the start position.
    std::size_t end = 0;
};
// A name of the message at the offset, compression pointers followed
// backwards only; none for a malformed one.
std::optional<ReadName> readName(std::span<const std::uint8_t> message, std::size_t offset);

// Whether the reply is a well-formed answer to the query for the expected
// name that resolves it (through aliases) to an IPv4 address.
bool parseReply(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query, const DNSName& expected);

// One probe to the server (an IPv4 or IPv6 address or a host name), bounded
// by 3 s on the sleeper (none: the continuous clock). Fails with the
// platform's network error (NSPOSIXErrorDomain, ENETUNREACH when no tunnel
// interface leads to the server), "handshake_timeout" for a reply that does
// not pass or no reply in time, or the cancellation error. `query` selects
// the name; every caller passes false, the probe name, and no other is defined.
boost::asio::awaitable<DNSProbeResult> run(std::string server, bool query, std::shared_ptr<Sleeper> sleeper = nullptr);

}  // namespace TunnelDNSProbe
}  // namespace orvinta
