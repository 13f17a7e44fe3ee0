#pragma once

#include "platform/netext/NEVPNStatus.hpp"

namespace orvinta::platform {

// The connection of one saved VPN configuration.
class NEVPNConnection {
public:
    virtual ~NEVPNConnection() = default;

    virtual NEVPNStatus status() const = 0;
    // Asks the system to start the tunnel and returns at once; throws a
    // PlatformError (NEVPNErrorDomain) when the request is refused.
    virtual void startVPNTunnel() = 0;
    // Asks the system to stop the tunnel and returns at once.
    virtual void stopVPNTunnel() = 0;
};

}  // namespace orvinta::platform
