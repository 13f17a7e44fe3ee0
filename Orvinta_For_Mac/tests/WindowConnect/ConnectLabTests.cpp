// The connection a person makes through the window, per protocol, in the
// lab of ConnectLab.hpp.

#include "ConnectLab.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ConnectShots.hpp"
#include "Orvinta_For_Mac/AppModel.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"

#include "lab/NetworkLab.hpp"
#include "support/IKEv2Responder.hpp"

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

TEST_F(ConnectLab, IKEv2ThroughTheWindow) {
    if (const auto why = tunneld::testing::IKEv2Responder::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    const Protocol ikev2{"ikev2", "vpn-protocol-option-ikev2", 4500, "ipsec0", "10.67.0.1", Node::ikev2, "de-fra"};
    connectAndFetch(ikev2);
    if (HasFatalFailure()) return;
    // The connection was proven by a name lookup through the tunnel, from
    // the tunnel's address.
    EXPECT_NE(fileText(folder / "dns.log").find("answered 10.67.0.2"), std::string::npos) << fileText(folder / "dns.log");
    // With the service gone, its charon has gone too, and with it the last
    // of what it held.
    service->stop();
    EXPECT_TRUE(waitFor([&] { return changedLines(before, state()).empty(); }, 10000)) << [&] {
        std::string lines;
        for (const auto& line : changedLines(before, state())) lines += line + "\n";
        return lines;
    }();
}

}  // namespace
}  // namespace orvinta::testing
