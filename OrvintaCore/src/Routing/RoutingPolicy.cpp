/*
 * Loads the split routing policy from the local resources and proves that its direct and tunnel
 * blocks cover the IPv4 space exactly once. bundled reads the trust list and the environment's
 * envelope, checks hash and signature, decodes the payload and hands both lists to
 * validatePartition. IPv4Range does the block arithmetic there and for the DNS routes that
 * protectedIPv4Routes adds. environmentFor maps an API URL to the environment name against which
 * fetched country data is compared.
 */
#include "OrvintaCore/Routing/RoutingPolicy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "EnvelopeSteps.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/AppDeployment.hpp"
#include "OrvintaCore/Core/AppEnvironment.hpp"
#include "OrvintaCore/Routing/RoutingEnvelope.hpp"

namespace orvinta {
namespace {

using routing::require;
using routing::unavailable;

struct IPv4Range {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t bits = 0;

    explicit IPv4Range(std::string_view cidr);
};

// Direct blocks may not touch these. As the two lists must cover the whole space, these addresses
// have to be in the tunnel list.
constexpr std::array<std::string_view, 13> reservedBlocks{
    "0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",  "127.0.0.0/8",   "169.254.0.0/16",
    "172.16.0.0/12",  "192.0.0.0/24",   "192.0.2.0/24",   "192.168.0.0/16", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/3",
};

// Empty pieces are kept: "1..2" gives "1", "" and "2", so callers catch stray separators by the
// count or in plainNumber. The views point into text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// A decimal number up to `max` written in its plain form (no sign, no leading zero).
std::int64_t plainNumber(std::string_view piece, std::int64_t max) {
    // Three characters are enough for both limits in use, 32 and 255, and rule out overflow.
    require(!piece.empty() && piece.size() <= 3);
    require(piece.size() == 1 || piece[0] != '0');
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    require(error == std::errc() && end == piece.data() + piece.size() && value >= 0 && value <= max);
    require(std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }));
    return value;
}

IPv4Range::IPv4Range(std::string_view cidr) {
    const auto pieces = split(cidr, '/');
    require(pieces.size() == 2);
    const std::int64_t prefix = plainNumber(pieces[1], 32);
    const auto octets = split(pieces[0], '.');
    require(octets.size() == 4);
    std::int64_t address = 0;
    for (const auto octet : octets) address = address * 256 + plainNumber(octet, 255);
    // A /8 gives 2^24 = 16'777'216 addresses and a /0 gives 2^32, which is why the shift is done
    // in 64 bits.
    const std::int64_t size = std::int64_t{1} << (32 - prefix);
    require(address % size == 0);
    start = address;
    end = address + size;
    bits = prefix;
}

std::string_view text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A missing or oversized file becomes routing_policy_unavailable, while a file that cannot be
// opened or read throws std::system_error.
Bytes loadRoutingResource(std::string_view name) {
    const auto file = routingresources::locate(name);
    require(file.has_value());
    auto bytes = routingresources::readAtMost(*file, RoutingPolicy::maxResourceBytes);
    require(bytes.has_value());
    return std::move(*bytes);
}

}  // namespace

RoutingPolicy RoutingPolicy::decodeJSON(const JSONReader& reader) {
    if (reader.type() != JSONReader::Type::object) reader.typeMismatch("an object");
    RoutingPolicy policy;
    policy.format = json::read<std::string>(reader.required("format"));
    policy.environment = json::read<std::string>(reader.required("environment"));
    policy.version = json::read<std::uint64_t>(reader.required("version"));
    policy.issued_at = routing::policyDate(reader.required("issued_at"));
    policy.expires_at = routing::policyDate(reader.required("expires_at"));
    policy.source_sha256 = json::read<std::string>(reader.required("source_sha256"));
    policy.direct_ipv4 = json::read<std::vector<std::string>>(reader.required("direct_ipv4"));
    policy.tunnel_ipv4 = json::read<std::vector<std::string>>(reader.required("tunnel_ipv4"));
    policy.dns = json::read<std::string>(reader.required("dns"));
    policy.ipv6 = json::read<std::string>(reader.required("ipv6"));
    return policy;
}

void RoutingPolicy::encodeJSON(JSONWriter& writer) const {
    writer.emptyObject();
    writer.member("format").string(format);
    writer.member("environment").string(environment);
    writer.member("version").uint64(version);
    writer.member("issued_at").date(issued_at);
    writer.member("expires_at").date(expires_at);
    writer.member("source_sha256").string(source_sha256);
    JSONWriter direct = writer.member("direct_ipv4");
    json::write(direct, direct_ipv4);
    JSONWriter tunnel = writer.member("tunnel_ipv4");
    json::write(tunnel, tunnel_ipv4);
    writer.member("dns").string(dns);
    writer.member("ipv6").string(ipv6);
}

// A URL refused by isSafeEndpoint and one that no environment owns end in the same error.
std::string RoutingPolicy::environmentFor(std::string_view apiURL) {
    if (isSafeEndpoint(apiURL)) {
        for (const AppEnvironment candidate : appenvironments::allCases()) {
            if (appenvironments::owns(candidate, apiURL)) return std::string(rawValue(candidate));
        }
    }
    throw APIProblem::local("routing_mode_unsupported");
}

RoutingPolicy RoutingPolicy::bundled(const RoutingSelection& selection, Date now) {
    if ((selection.environment != "local" && selection.environment != "dev") || !selection.enabled) {
        throw APIProblem::local("routing_mode_unsupported");
    }
    const Trust trust = routing::trustEntry(loadRoutingResource("trust"), selection.environment);
    const Bytes publicKey = routing::decodeBase64(trust.public_key_der);
    // The file name is built from the environment, which the test above limits to local or dev.
    // The loaded bytes are a temporary that lives to the end of this statement, long enough for
    // the view passed to the decoder.
    const auto envelope =
        JSON::decoder().decode<RoutingEnvelope>(text(loadRoutingResource(selection.environment + "-policy")));
    require(envelope.key_id == trust.key_id);
    require(envelope.sha256 == selection.policy_sha256);
    const Bytes payload = routing::decodeBase64(envelope.payload);
    const Bytes signature = routing::decodeBase64(envelope.signature);
    // Hash and signature are settled before the payload is parsed, so the JSON parser sees just
    // bytes that the trusted key has signed.
    require(routing::sha256Hex(payload) == envelope.sha256);
    require(policysignature::verify(publicKey, signature, payload));

    const JSONDocument document = JSONDocument::parse(text(payload));
    RoutingPolicy policy = decodeJSON(document.reader());
    require(policy.environment == selection.environment && policy.version == selection.version);
    require(policy.version >= trust.minimum_version);
    require(policy.format == format_tag);
    require(policy.dns == "tunnel" && policy.ipv6 == "block");
    routing::checkValidity(policy.issued_at, policy.expires_at, now);
    require(routing::isLowerHexDigest(policy.source_sha256));
    validatePartition(policy.direct_ipv4, policy.tunnel_ipv4);
    return policy;
}

void RoutingPolicy::validatePartition(const std::vector<std::string>& direct, const std::vector<std::string>& tunnel) {
    require(!direct.empty() && direct.size() <= 16'384);
    require(!tunnel.empty() && tunnel.size() <= 16'384);
    std::vector<IPv4Range> reserved;
    for (const auto block : reservedBlocks) reserved.emplace_back(block);
    std::vector<IPv4Range> ranges;
    ranges.reserve(direct.size() + tunnel.size());
    for (const auto& entry : direct) ranges.emplace_back(entry);
    // Runs while ranges holds the direct blocks alone. After the tunnel loop it would also test
    // tunnel entries, which have to contain the reserved blocks.
    for (const auto& range : ranges) {
        require(range.bits >= 8);
        for (const auto& block : reserved) require(!(block.start < range.end && range.start < block.end));
    }
    for (const auto& entry : tunnel) {
        const IPv4Range range(entry);
        require(range.bits >= 1);
        ranges.push_back(range);
    }
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const IPv4Range& a, const IPv4Range& b) { return a.start < b.start; });
    std::int64_t expected = 0;
    for (const auto& range : ranges) {
        require(range.start == expected);
        expected = range.end;
    }
    // Without this, lists that stop before the last address would pass.
    require(expected == 4'294'967'296);
}

// The server routes come on top of the tunnel blocks, so the result can overlap itself and is no
// longer a partition.
std::vector<std::string> RoutingPolicy::protectedIPv4Routes(const std::vector<std::string>& dnsServers) const {
    std::vector<std::string> routes = tunnel_ipv4;
    for (const auto& server : dnsServers) {
        std::string route = server + "/32";
        const IPv4Range range(route);
        if (range.start == 0) unavailable();
        routes.push_back(std::move(route));
    }
    return routes;
}

}  // namespace orvinta
