#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"

namespace orvinta {

// The signed IPv4 split policy shipped for the local and dev environments: the
// whole IPv4 space split into direct and tunnel blocks.
struct RoutingPolicy {
    using Trust = RoutingTrustEntry;

    static constexpr std::string_view format_tag = "orvinta-cn-ipv4-v1";
    // The largest routing resource file read, in bytes.
    static constexpr std::size_t maxResourceBytes = 2'097'152;

    std::string format;
    std::string environment;
    std::uint64_t version = 0;
    Date issued_at;
    Date expires_at;
    std::string source_sha256;
    std::vector<std::string> direct_ipv4;
    std::vector<std::string> tunnel_ipv4;
    std::string dns;
    std::string ipv6;

    bool operator==(const RoutingPolicy&) const = default;

    // Every key required; dates without a fraction.
    static RoutingPolicy decodeJSON(const JSONReader& reader);
    void encodeJSON(JSONWriter& writer) const;

    // The routing environment ("local", "dev", "prod") of an API origin.
    // APIProblem "routing_mode_unsupported" when it belongs to none.
    static std::string environmentFor(std::string_view apiURL);

    // Loads and verifies the shipped policy of the selection's environment.
    // APIProblem "routing_mode_unsupported" for prod or a disabled selection,
    // "routing_policy_unavailable" for a missing, oversized or refused file;
    // read, JSON and SignatureFormatError errors pass through.
    static RoutingPolicy bundled(const RoutingSelection& selection, Date now);

    // The two lists cover every IPv4 address exactly once; direct blocks are /8
    // or longer and outside the reserved blocks. APIProblem
    // "routing_policy_unavailable" otherwise.
    static void validatePartition(const std::vector<std::string>& direct, const std::vector<std::string>& tunnel);

    // tunnel_ipv4 followed by "<server>/32" for each DNS server, in order.
    std::vector<std::string> protectedIPv4Routes(const std::vector<std::string>& dnsServers) const;
};

}  // namespace orvinta
