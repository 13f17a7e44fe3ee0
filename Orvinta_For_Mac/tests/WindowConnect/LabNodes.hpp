#pragma once

// The lab's nodes for each protocol, apart from any window or backend: what
// runs in the node namespace and the connection a backend hands out for it.
// The window's lab (ConnectLab.hpp) and the installed run's node driver
// (tests/Installed) both start their nodes here.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "lab/NetworkLab.hpp"
#include "support/IKEv2Responder.hpp"

namespace orvinta::testing {

// The node's address on the link from the service namespace.
inline constexpr const char* nodeAddress = "10.89.0.2";
// The name in the openvpn node's server certificate.
inline constexpr const char* openVPNServerName = "vpn.test";

struct KeyPair {
    std::string privateKey;
    std::string publicKey;
};

// A fresh X25519 key pair, both halves in base64.
KeyPair x25519();
// The client's public key anywhere in a session request; empty if none.
std::string publicKeyIn(const nlohmann::json& value);
std::string fileText(const std::filesystem::path& path);

// A program in a namespace with its standard input held open (the test
// node ends when it closes), its output appended to a file.
class NodeProgram {
public:
    NodeProgram(const std::string& ns, std::vector<std::string> argv, const std::filesystem::path& log);
    ~NodeProgram();
    NodeProgram(const NodeProgram&) = delete;
    NodeProgram& operator=(const NodeProgram&) = delete;
    void end();

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

enum class Node { wireguard, hushveil, openvpn, ikev2 };

struct Protocol {
    const char* raw;
    const char* option;
    int port;
    const char* tun;
    const char* tunnelSide;  // the node's address inside the tunnel
    Node node;
    const char* region = "jp-tyo";
};

using NodePrograms = std::vector<std::unique_ptr<NodeProgram>>;

// The protocols the window's lab connects with, each with its option in the
// window and the name the figures print.
struct LabProtocol {
    Protocol protocol;
    const char* label;
};
const std::vector<LabProtocol>& labProtocols();
// Why the protocol's node cannot run on this machine (its server is not
// installed), or empty.
std::string nodeUnavailableReason(const Protocol& protocol);

// Each starts the protocol's node and returns the connection that a backend
// hands out for it; what keeps running goes to the caller's holders. Files
// and logs go to `folder`. They throw when the node does not come up.
//
// wireguard-test-node (with the Hushveil parameters for Node::hushveil) for
// the client key.
nlohmann::json startWireGuardNode(const lab::Namespace& node, const Protocol& protocol, const std::string& clientKey,
                                  const std::filesystem::path& folder, NodePrograms& programs);
// Debian's openvpn server with its TUN on the tunnel side, taking the client
// certificates of the device CA (PEM).
nlohmann::json startOpenVPNNode(const lab::Namespace& node, const Protocol& protocol, const std::string& deviceCAPEM,
                                const std::filesystem::path& folder, std::optional<lab::ChildProcess>& server);
// strongSwan's charon as IKEv2 responder taking the device CA's
// certificates, with a name server on the tunnel side; the responder's CA
// goes to `trustFolder`/responder-ca.pem, for the client's service.
nlohmann::json startIKEv2Node(lab::Namespace& node, const Protocol& protocol, const std::string& deviceCAPEM,
                              const std::filesystem::path& trustFolder, const std::filesystem::path& folder,
                              std::optional<tunneld::testing::IKEv2Responder>& responder, NodePrograms& programs);

}  // namespace orvinta::testing
