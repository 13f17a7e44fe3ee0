/*
 * Connects the routing fetches to this client. Each method builds a source whose callbacks read
 * through the client, then hands it to the free function of the same name, run on the client's
 * strand.
 */
#include <utility>

#include "APIClientImpl.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Routing/CountryRoutingFetch.hpp"
#include "OrvintaCore/Routing/RoutingCountryDirectory.hpp"

namespace orvinta {

using boost::asio::awaitable;

awaitable<VerifiedCountryRouting> APIClient::countryRouting(std::string country, std::uint64_t minimum) {
    // Held by the callbacks, so the client lives at least as long as the source that may call
    // them.
    const auto self = shared_from_this();
    CountryRoutingSource source{
        baseURL(), vault(),
        [self](std::string path) { return self->get<RoutingSelection>(std::move(path)); },
        [self](std::string path) { return self->get<RoutingEnvelope>(std::move(path)); },
        [self] { return self->sample(); }};
    co_return co_await impl_->onStrand(
        [&] { return orvinta::countryRouting(std::move(source), std::move(country), minimum); });
}

awaitable<std::vector<std::string>> APIClient::routingCountries() {
    const auto self = shared_from_this();
    RoutingCountrySource source{baseURL(),
                                [self](std::string path) { return self->get<RoutingCountryDirectory>(std::move(path)); }};
    co_return co_await impl_->onStrand([&] { return orvinta::routingCountries(std::move(source)); });
}

}  // namespace orvinta
