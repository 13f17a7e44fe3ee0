/*
 * Turns the server's country directory into a sorted list of codes, refusing the whole list when
 * one item fails a check. routingCountries derives the expected environment from the base URL,
 * fetches the directory and passes it to countries, so a directory for another environment is not
 * accepted.
 */
#include "OrvintaCore/Routing/RoutingCountryDirectory.hpp"

#include <algorithm>

#include "EnvelopeSteps.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaCore/Routing/RoutingPolicy.hpp"

namespace orvinta {

std::vector<std::string> RoutingCountryDirectory::countries(const std::string& expected) const {
    using routing::require;
    require(environment == expected);
    require(!items.empty() && items.size() <= 300);
    std::vector<std::string> codes;
    codes.reserve(items.size());
    for (const auto& item : items) {
        require(item.environment == expected && item.enabled);
        require(item.direct_country_code && CountryRoutingPolicy::validCountry(*item.direct_country_code));
        require(item.version >= CountryRoutingPolicy::minimumVersion);
        codes.push_back(*item.direct_country_code);
    }
    std::sort(codes.begin(), codes.end());
    // Sorting has put equal codes side by side: DE, FR, DE becomes DE, DE, FR and fails.
    require(std::adjacent_find(codes.begin(), codes.end()) == codes.end());
    return codes;
}

boost::asio::awaitable<std::vector<std::string>> routingCountries(RoutingCountrySource source) {
    const std::string environment = RoutingPolicy::environmentFor(source.baseURL);
    const RoutingCountryDirectory directory = co_await source.getDirectory("/v1/routing-policy/countries");
    co_return directory.countries(environment);
}

}  // namespace orvinta
