#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "platform/netext/NEVPNConnection.hpp"

namespace orvinta::platform {

class NEVPNSharedManager;

// One saved VPN configuration of the application and its connection.
class NEVPNManager {
public:
    virtual ~NEVPNManager() = default;

    virtual NEVPNConnection& connection() = 0;
    // Reads the saved configuration again; throws a PlatformError when it
    // cannot be read.
    virtual boost::asio::awaitable<void> loadFromPreferences() = 0;

    // The application's one personal VPN configuration (the IKEv2 record),
    // the same object for the whole process (NEVPNSharedManager.hpp).
    static std::shared_ptr<NEVPNSharedManager> shared();
};

}  // namespace orvinta::platform
