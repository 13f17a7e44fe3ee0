#pragma once

#include <chrono>
#include <optional>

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
    // When the tunnel last became connected, while it is connected.
    virtual std::optional<std::chrono::system_clock::time_point> connectedDate() const { return std::nullopt; }
    // Whether the machine's traffic stays blocked after this tunnel ended
    // without the user's stop (it includes all networks): blocked until the
    // user stops it or another tunnel starts.
    virtual bool isBlockingTraffic() const { return false; }
};

}  // namespace orvinta::platform
