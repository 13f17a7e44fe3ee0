#pragma once

namespace orvinta::platform {

// The status of a VPN connection, with the system's raw values.
enum class NEVPNStatus {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5,
};

}  // namespace orvinta::platform
