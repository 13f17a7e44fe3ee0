/*
 * Verifies a signed country policy and answers whether an IPv4 address lies in its direct ranges.
 * verify checks the selection, sizes, hash and signature before it parses the payload, and then
 * compares the parsed fields with the selection and the trust entry. contains relies on the
 * sorted, disjoint ranges that these checks leave. VerifiedCountryRouting::prepared applies the
 * same path to an envelope given as JSON bytes.
 */
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "EnvelopeSteps.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {
namespace {

using routing::require;

constexpr std::uint64_t maxAddress = 4'294'967'295;

constexpr std::array<std::pair<std::uint64_t, std::uint64_t>, 13> reserved{{
    {0, 16'777'215},
    {167'772'160, 184'549'375},
    {1'681'915'904, 1'686'110'207},
    {2'130'706'432, 2'147'483'647},
    {2'851'995'648, 2'852'061'183},
    {2'886'729'728, 2'887'778'303},
    {3'221'225'472, 3'221'225'727},
    {3'221'225'984, 3'221'226'239},
    {3'232'235'520, 3'232'301'055},
    {3'323'068'416, 3'323'199'487},
    {3'325'256'704, 3'325'256'959},
    {3'405'803'776, 3'405'804'031},
    {3'758'096'384, 4'294'967'295},
}};

void checkRanges(const std::vector<std::vector<std::uint64_t>>& ranges) {
    require(!ranges.empty() && ranges.size() <= 65'536);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto& range = ranges[i];
        require(range.size() == 2);
        const std::uint64_t first = range[0];
        const std::uint64_t last = range[1];
        require(first <= last && last <= maxAddress);
        // Demands ascending order and a gap of at least one address: after a range ending at
        // 16'777'300, the next may start at 16'777'302 but not at 16'777'301. The addition cannot
        // wrap, as the previous end is already known to be within maxAddress.
        if (i > 0) require(first > ranges[i - 1][1] + 1);
        for (const auto& [low, high] : reserved) require(!(first <= high && last >= low));
    }
}

std::string_view text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Checks the shape alone; verify judges the values.
CountryRoutingPolicy CountryRoutingPolicy::decodeJSON(const JSONReader& reader) {
    if (reader.type() != JSONReader::Type::object) reader.typeMismatch("an object");
    CountryRoutingPolicy policy;
    policy.format = json::read<std::string>(reader.required("format"));
    policy.environment = json::read<std::string>(reader.required("environment"));
    policy.direct_country_code = json::read<std::string>(reader.required("direct_country_code"));
    policy.version = json::read<std::uint64_t>(reader.required("version"));
    policy.issued_at = routing::policyDate(reader.required("issued_at"));
    policy.expires_at = routing::policyDate(reader.required("expires_at"));
    policy.source_sha256 = json::read<std::string>(reader.required("source_sha256"));
    policy.direct_ipv4_ranges = json::read<std::vector<std::vector<std::uint64_t>>>(reader.required("direct_ipv4_ranges"));
    policy.dns = json::read<std::string>(reader.required("dns"));
    policy.ipv6 = json::read<std::string>(reader.required("ipv6"));
    policy.attribution = json::read<std::string>(reader.required("attribution"));
    policy.attribution_url = json::read<std::string>(reader.required("attribution_url"));
    return policy;
}

// Lower case is refused, not converted. The size test comes first, so an empty code is never
// indexed.
bool CountryRoutingPolicy::validCountry(std::string_view code) {
    return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z' && code != "ZZ";
}

// For prod and DE the key is the prefix followed by "prod:DE", so raising one floor leaves those
// of other countries and environments alone.
std::string CountryRoutingPolicy::floorKey(std::string_view environment, std::string_view country) {
    return std::string(floorKeyPrefix) + std::string(environment) + ":" + std::string(country);
}

CountryRoutingPolicy CountryRoutingPolicy::verify(const RoutingEnvelope& envelope, const RoutingSelection& selection,
                                                  Date now, std::uint64_t minimum) {
    require(selection.environment == "local" || selection.environment == "dev" || selection.environment == "prod");
    require(selection.enabled);
    require(selection.direct_country_code && validCountry(*selection.direct_country_code));

    // The limits hold for the base64 text as well as the decoded bytes, so oversized input is
    // refused before it is decoded.
    require(envelope.payload.size() <= maxBytes && envelope.signature.size() <= 144);
    const Bytes payload = routing::decodeBase64(envelope.payload);
    require(payload.size() <= maxBytes);
    const Bytes signature = routing::decodeBase64(envelope.signature);
    require(signature.size() <= 72);

    // Ties the payload to the selection in two steps: the envelope repeats the selected hash, and
    // the decoded bytes must produce it.
    require(envelope.sha256 == selection.policy_sha256);
    require(routing::sha256Hex(payload) == envelope.sha256);

    const auto trustFile = routingresources::locate("trust");
    require(trustFile.has_value());
    const Anchor anchor = routing::trustEntry(routingresources::read(*trustFile), selection.environment);

    // The key is looked up by environment in the local trust list; the envelope's key_id must
    // match it and cannot choose another.
    require(envelope.key_id == anchor.key_id);
    const Bytes publicKey = routing::decodeBase64(anchor.public_key_der);
    // A malformed key or signature throws SignatureFormatError, which passes through here; a
    // mismatch becomes routing_policy_unavailable.
    require(policysignature::verify(publicKey, signature, payload));

    const JSONDocument document = JSONDocument::parse(text(payload));
    CountryRoutingPolicy policy = decodeJSON(document.reader());

    require(policy.format == format_tag);
    require(policy.environment == selection.environment);
    require(policy.direct_country_code == *selection.direct_country_code);
    // The highest of the three floors applies: 3, 5 and 4 would give 5.
    const std::uint64_t floor = std::max({minimumVersion, anchor.minimum_version, minimum});
    require(policy.version <= 9'223'372'036'854'775'807ULL && policy.version == selection.version &&
            policy.version >= floor);
    require(policy.dns == "tunnel" && policy.ipv6 == "block");
    require(policy.attribution == attributionText && policy.attribution_url == attributionURL);
    require(routing::isLowerHexDigest(policy.source_sha256));
    routing::checkValidity(policy.issued_at, policy.expires_at, now);
    checkRanges(policy.direct_ipv4_ranges);
    return policy;
}

bool CountryRoutingPolicy::contains(std::uint64_t address) const {
    // Finds the first range whose end is not below the address; the start is checked afterwards.
    // With {100, 200} and {300, 400}, address 250 lands on the second range and fails because 300
    // is above it. This needs the order that checkRanges enforces.
    const auto found = std::lower_bound(direct_ipv4_ranges.begin(), direct_ipv4_ranges.end(), address,
                                        [](const std::vector<std::uint64_t>& range, std::uint64_t value) {
                                            return range.back() < value;
                                        });
    if (found == direct_ipv4_ranges.end()) return false;
    return address <= maxAddress && found->front() <= address;
}

// The bytes are kept unchanged in the result. The stored floor is not read here, so the caller has
// to pass it as the minimum.
VerifiedCountryRouting VerifiedCountryRouting::prepared(const Bytes& data, const RoutingSelection& selection, Date now,
                                                        std::uint64_t minimum) {
    require(!data.empty() && data.size() <= CountryRoutingPolicy::maxBytes);
    const auto envelope = JSON::decoder().decode<RoutingEnvelope>(text(data));
    auto policy = CountryRoutingPolicy::verify(envelope, selection, now, minimum);
    return {selection, std::move(policy), data};
}

}  // namespace orvinta
