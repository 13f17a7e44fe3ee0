#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/Core/Vault.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaCore/Routing/RoutingEnvelope.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"

namespace orvinta {

// What the country policy fetch needs of the API client: its origin, its vault
// and its authorized GET of a path (with query) decoded as the record, and its
// sample of the service's clock. Each call fails as the client's request does.
struct CountryRoutingSource {
    std::string baseURL;
    std::shared_ptr<Vault> vault;
    std::function<boost::asio::awaitable<RoutingSelection>(std::string path)> getSelection;
    std::function<boost::asio::awaitable<RoutingEnvelope>(std::string path)> getEnvelope;
    std::function<boost::asio::awaitable<ServerSample>()> sample;
};

// Fetches the selection and the envelope of the country, verifies them with the
// service's time and the larger of `minimum` and the stored floor, and moves the
// floor forward. APIProblem "routing_country_unavailable" for an invalid code
// (before any request), "routing_mode_unsupported" for an origin of no
// environment, "routing_policy_unavailable" for a refused policy or a
// rolled-back one; errors of the source, the vault and the decoders pass through.
boost::asio::awaitable<VerifiedCountryRouting> countryRouting(CountryRoutingSource source, std::string country,
                                                              std::uint64_t minimum);

}  // namespace orvinta
