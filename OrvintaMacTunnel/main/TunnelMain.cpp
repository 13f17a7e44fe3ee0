// orvinta-tunnel: the packet-tunnel provider program that orvinta-tunneld
// starts once per tunnel run, with its control socket as descriptor 3.

#include <memory>

#include "CorvaneCore/AppGroup.hpp"
#include "OrvintaMacTunnel/PacketTunnelProvider.hpp"
#include "platform/netext/NEProvider.hpp"

int main() {
    corvane::setAppGroupServices(corvane::makePlatformAppGroupServices());
    orvinta::platform::NEProvider::setPrincipalClass([] { return std::make_shared<orvinta::tunnel::PacketTunnelProvider>(); });
    orvinta::platform::NEProvider::startSystemExtensionMode();
}
