/*
 * Makes the Rushline packet bridge take its network stacks from the provider's privateStack,
 * passing MTU and loopback choice through.
 */
#include "OrvintaMacTunnel/ServiceStacks.hpp"

#include "platform/netext/NEProvider.hpp"
#include "rushline/engine/packetbridge/KernelStack.hpp"

namespace orvinta::tunnel {

void useServiceStacks() {
    rushline::packetbridge::useStackSource(
        [](unsigned mtu, bool allowLoopback) { return platform::NEProvider::privateStack(mtu, allowLoopback); });
}

}  // namespace orvinta::tunnel
