// The connection a person makes through the window, per protocol, in the
// lab of ConnectLab.hpp.

#include "ConnectLab.hpp"

#include "lab/NetworkLab.hpp"

namespace orvinta::testing {
namespace {

TEST_F(ConnectLab, WireGuardThroughTheWindow) {
    connectAndFetch({"wireguard", "vpn-protocol-option-wireguard", 51820, "wgn0", "10.64.0.1", Node::wireguard});
}

TEST_F(ConnectLab, HushveilThroughTheWindow) {
    connectAndFetch({"orvinta_hush", "vpn-protocol-option-orvinta_hush", 51821, "wgh0", "10.65.0.1", Node::hushveil});
}

TEST_F(ConnectLab, OpenVPNThroughTheWindow) {
    if (lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
    connectAndFetch({"openvpn", "vpn-protocol-option-openvpn", 1194, "tun0", "10.66.0.1", Node::openvpn});
}

}  // namespace
}  // namespace orvinta::testing
