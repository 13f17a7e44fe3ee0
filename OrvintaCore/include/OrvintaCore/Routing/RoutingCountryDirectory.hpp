#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Routing/RoutingSelection.hpp"

namespace orvinta {

// The service's directory of country policies in force: one selection per
// country. Not signed.
struct RoutingCountryDirectory {
    std::string environment;
    std::vector<RoutingSelection> items;

    bool operator==(const RoutingCountryDirectory&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{field("environment", &RoutingCountryDirectory::environment),
                          field("items", &RoutingCountryDirectory::items)};
    }

    // The country codes, sorted, when the directory and every item (1 to 300)
    // belong to the environment, are enabled, carry a valid code at
    // minimumVersion or later, and no code repeats. APIProblem
    // "routing_policy_unavailable" otherwise: the directory is taken whole or
    // not at all.
    std::vector<std::string> countries(const std::string& environment) const;
};

// What the directory fetch needs of the API client: its origin and its
// authorized GET of a path decoded as the directory.
struct RoutingCountrySource {
    std::string baseURL;
    std::function<boost::asio::awaitable<RoutingCountryDirectory>(std::string path)> getDirectory;
};

// GET "/v1/routing-policy/countries" and its country codes. APIProblem
// "routing_mode_unsupported", before any request, for an origin of no
// environment; request and decoding errors pass through.
boost::asio::awaitable<std::vector<std::string>> routingCountries(RoutingCountrySource source);

}  // namespace orvinta
