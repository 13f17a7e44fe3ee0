#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/netext/NEVPNConnection.hpp"

namespace orvinta::platform {

// One saved VPN configuration of the application and its connection.
class NEVPNManager {
public:
    virtual ~NEVPNManager() = default;

    virtual NEVPNConnection& connection() = 0;
    // Reads the saved configuration again; throws a PlatformError when it
    // cannot be read.
    virtual boost::asio::awaitable<void> loadFromPreferences() = 0;
};

}  // namespace orvinta::platform
