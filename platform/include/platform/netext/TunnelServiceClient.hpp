#pragma once

#include <chrono>
#include <filesystem>

namespace orvinta::platform {

// The client library reaches the tunnel service (orvinta-tunneld) over one
// connection per process, kept by a thread of its own; the managers, sessions
// and notifications of this folder all go through it. Completion handlers run
// on that thread. When the service cannot be reached, goes away before it
// answers or does not answer in time, calls fail with NEVPNErrorDomain
// configurationReadWriteFailed; after a lost connection the library connects
// again by itself and refreshes the status of the connections it holds.

// $ORVINTA_TUNNELD_SOCKET when set, else /run/orvinta/tunneld.sock; read at
// every connection attempt.
std::filesystem::path tunnelServiceSocketPath();

// How long a request waits for the service's answer (60 s unless set).
void setTunnelServiceRequestTimeout(std::chrono::milliseconds timeout);

// Closes the connection now (requests waiting fail as above); the next call
// connects again. Waits until it is closed unless called on the library's own
// thread.
void disconnectFromTunnelService();

}  // namespace orvinta::platform
