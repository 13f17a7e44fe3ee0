#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvintaCore/Core/ReturnService.hpp"
#include "OrvintaCore/Core/VPNProtocol.hpp"

namespace orvinta {

class APIClient;

namespace returnservice {

// The services listed for the preference ("auto": Hushveil, then WireGuard;
// Rushline is never asked), one request per protocol in that order, each
// reading one page. Every item is checked; one that is not usable, or names
// another service than `serviceID`, fails the whole discovery with
// "invalid_response". A `serviceID` that is no UUID fails with
// "invalid_request" before anything is sent. The client's failures pass
// unchanged. The caller keeps `api` alive until this completes.
boost::asio::awaitable<std::vector<std::pair<VPNProtocol, ReturnService>>> discover(
    APIClient& api, VPNProtocol preference, std::optional<std::string> serviceID);

}  // namespace returnservice
}  // namespace orvinta
