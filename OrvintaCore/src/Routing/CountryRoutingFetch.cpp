/*
 * Fetches the routing policy for one country and returns it verified. countryRouting reads the
 * stored version floor from the vault, gets the selection and its signed envelope, verifies both
 * against server time and then writes the new floor. Floors are kept per environment and country,
 * and they stop an older policy from being accepted later.
 */
#include "OrvintaCore/Routing/CountryRoutingFetch.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "EnvelopeSteps.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Routing/RoutingPolicy.hpp"

namespace orvinta {
namespace {

using Floor = CountryRoutingPolicy::Floor;

Floor decodeFloor(const Bytes& bytes) {
    return JSON::decoder().decode<Floor>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

boost::asio::awaitable<VerifiedCountryRouting> countryRouting(CountryRoutingSource source, std::string country,
                                                              std::uint64_t minimum) {
    if (!CountryRoutingPolicy::validCountry(country)) throw APIProblem::local("routing_country_unavailable");
    const std::string environment = RoutingPolicy::environmentFor(source.baseURL);
    const std::string key = CountryRoutingPolicy::floorKey(environment, country);
    std::uint64_t floorVersion = 0;
    if (const auto stored = source.vault->read(key)) floorVersion = decodeFloor(*stored).version;

    RoutingSelection selection;
    RoutingEnvelope envelope;
    // Selection and envelope come from separate requests, so a policy published in between gives
    // differing hashes. One more pass fetches both again; if they still differ, verify fails.
    for (int pass = 0; pass < 2; ++pass) {
        selection = co_await source.getSelection("/v1/routing-policy/country?country=" + country);
        routing::require(selection.environment == environment && selection.direct_country_code == country);
        envelope = co_await source.getEnvelope("/v1/routing-policy/country/snapshot?country=" + country);
        if (envelope.sha256 == selection.policy_sha256) break;
    }

    const ServerSample sample = co_await source.sample();
    CountryRoutingPolicy policy =
        CountryRoutingPolicy::verify(envelope, selection, sample.serverTime, std::max(minimum, floorVersion));

    // Checked again inside the update, since the floor may have risen after the read above. With
    // version 7 stored, 6 fails, 7 passes with the same hash alone, and 8 replaces it.
    source.vault->update(key, [&selection](std::optional<Bytes> stored) -> std::optional<Bytes> {
        if (stored) {
            const Floor floor = decodeFloor(*stored);
            routing::require(selection.version >= floor.version);
            routing::require(selection.version != floor.version || selection.policy_sha256 == floor.hash);
        }
        return bytesOf(JSON::encoder().encode(Floor{selection.version, selection.policy_sha256}));
    });

    const std::string encoded = JSON::encoder().encode(envelope);
    // VerifiedCountryRouting::prepared applies the same limit to these bytes.
    routing::require(encoded.size() <= CountryRoutingPolicy::maxBytes);
    co_return VerifiedCountryRouting{std::move(selection), std::move(policy), bytesOf(encoded)};
}

}  // namespace orvinta
