#pragma once

#include <cstdint>
#include <system_error>

namespace orvinta::platform {

// Pins a socket of any family to one interface, so that its traffic leaves
// through that interface whatever the routing tables say: SO_BINDTOIFINDEX, or
// SO_BINDTODEVICE with the interface's name on kernels without it. Index 0
// removes the pin. The kernel does not check that the index exists: a socket
// pinned to a missing interface cannot send. Returns the system's error, or none.
std::error_code bindSocketToInterface(int socket, std::uint32_t interfaceIndex) noexcept;

// Pins a socket to the interface of this name (SO_BINDTODEVICE); an empty name
// removes the pin.
std::error_code bindSocketToDevice(int socket, const char* interfaceName) noexcept;

// The index of the interface the socket is pinned to, 0 when it is not pinned.
std::error_code boundInterface(int socket, std::uint32_t& interfaceIndex) noexcept;

}  // namespace orvinta::platform
