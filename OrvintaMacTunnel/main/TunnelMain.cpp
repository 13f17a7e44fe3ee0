// orvinta-tunnel: the packet-tunnel provider program that orvinta-tunneld
// starts once per tunnel run, with its control socket as descriptor 3.

#include <cstdio>
#include <memory>

#include "CorvaneCore/AppGroup.hpp"
#include "OrvintaMacTunnel/PacketTunnelProvider.hpp"
#include "OrvintaMacTunnel/ServiceStacks.hpp"
#include "platform/netext/NEProvider.hpp"

int main() {
    // Before anything opens a descriptor of its own that would become 3.
    if (!orvinta::platform::NEProvider::hasControlDescriptor()) {
        std::fputs("orvinta-tunnel: the packet-tunnel process of Orvinta. orvinta-tunneld starts it for each tunnel "
                   "run, with the run's control socket as descriptor 3; it does not run by hand.\n",
                   stderr);
        return 2;
    }
    corvane::setAppGroupServices(corvane::makePlatformAppGroupServices());
    orvinta::tunnel::useServiceStacks();
    orvinta::platform::NEProvider::setPrincipalClass([] { return std::make_shared<orvinta::tunnel::PacketTunnelProvider>(); });
    orvinta::platform::NEProvider::startSystemExtensionMode();
}
