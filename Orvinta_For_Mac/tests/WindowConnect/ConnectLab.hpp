#pragma once

// The lab for the connection a person makes through the window: the real
// window (offscreen) over the app model with the system tunnel driver, the
// real tunnel service with orvinta-tunnel, the local backend and a node in
// the lab's namespaces (wireguard-test-node, or Debian's openvpn server).
// Needs root; skips otherwise.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "WindowFixture.hpp"
#include "LabNodes.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "lab/NetworkLab.hpp"
#include "support/IKEv2Responder.hpp"
#include "support/ServiceHarness.hpp"

namespace orvinta::testing {

// The routing table of the service's charon: the service's table plus one.
inline constexpr int charonTable = 20523;
// The lines of `after` not in `before` ("+ "), then those of `before` not in
// `after` ("- ").
std::vector<std::string> changedLines(const std::string& before, const std::string& after);

// The lab before the window: the tunnel service with orvinta-tunnel as this
// build's extension in a service namespace, a node namespace behind a veth
// link, and the test's main thread (so the window, the model and the local
// backend) inside the service namespace. A base class, so that all of it
// exists before the window fixture makes its backend.
class LabNamespaces {
protected:
    LabNamespaces();
    ~LabNamespaces();

    std::string reason;
    // The CAs the service's IKEv2 client trusts (read when its charon starts).
    TempFolder ikev2Trust;
    std::optional<tunneld::testing::ServiceUnderTest> service;
    std::optional<lab::Namespace> node;

private:
    int lock_ = -1;
    bool entered_ = false;
};

class ConnectLab : protected LabNamespaces, public WindowTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Routes, rules and the resolver of the service namespace.
    std::string state();
    // The lines of state() that differ from `before` ("+ " new, "- " gone),
    // but for the rule and the TUN that the service's charon holds while it
    // runs (IKEv2); a route in charon's table still counts.
    std::vector<std::string> leftBehind(const Protocol& protocol);
    // The address the node's web server saw the last request come from.
    std::string lastClient();
    // The page at the address from the service namespace; empty on failure.
    std::string fetch(const std::string& url);

    // What the lab's system tunnel driver is made of (its makeDriver).
    SystemTunnelDriver::Dependencies driverDependencies(boost::asio::any_io_executor main);

    void signIn();
    void choose(const Protocol& protocol, const char* region);

    // The node of the protocol for the session that the press of connect
    // asks for: the backend holds the request until the node runs. The page
    // of the node's tunnel side.
    void startNodeForHeldSession(const Protocol& protocol, const std::string& page);
    // wireguard-test-node for the client key in the held request.
    void startWireGuardNode(const Protocol& protocol);
    // Debian's openvpn server with its TUN on the tunnel side; it takes the
    // client certificates of the backend's device CA.
    void startOpenVPNNode(const Protocol& protocol);
    // strongSwan's charon as IKEv2 responder, taking the certificates of the
    // backend's device CA, with a name server on the tunnel side; the service
    // trusts the responder's CA.
    void startIKEv2Node(const Protocol& protocol);
    // The page on the node's tunnel side; then the held request goes on.
    void serveAndRelease(const Protocol& protocol, const std::string& page);

    // Sign in, choose the protocol and its region, connect, fetch a page
    // through the tunnel, disconnect and find the namespace as before.
    void connectAndFetch(const Protocol& protocol);
    // Its first half: signed in, connected through the window, "已连接", a
    // page fetched through the tunnel.
    void connectThroughTheWindow(const Protocol& protocol);
    // Waits until `headline` reads "已连接", asking for `url` through the
    // tunnel about once a second while it reads "正在连接…": the window
    // counts a connection once data came back through it.
    bool askUntilConnected(const std::string& url, const std::function<std::string()>& headline,
                           int timeoutMs = 60000);
    // Its second half: disconnect, "未连接", nothing left behind, the node's
    // page reached outside the tunnel.
    void disconnectThroughTheWindow(const Protocol& protocol);
    // The page the node serves on its tunnel side, and its address.
    static std::string pageOf(const Protocol& protocol);
    static std::string urlOf(const Protocol& protocol);
    // The logs of the IKEv2 responder and of the service's charon, when one ran.
    std::string nodeLogs();
    // Ends the nodes started so far.
    void stopNodes();

    std::string before;
    std::vector<std::unique_ptr<NodeProgram>> programs;
    std::optional<lab::ChildProcess> openvpn;
    std::optional<tunneld::testing::IKEv2Responder> responder;
};

}  // namespace orvinta::testing
