// orvinta-lab-nodes: the lab's node namespace and its nodes for a run of the
// installed programs, with the node set-up of the window's lab
// (WindowConnect/LabNodes.hpp). A test tool, never installed.
//
//   orvinta-lab-nodes FOLDER
//
// Makes the node namespace and prints "namespace NAME"; then reads commands,
// one a line, and answers each with one line:
//
//   start PROTOCOL CLIENT_KEY DEVICE_CA TRUST   the protocol's node (wireguard,
//       orvinta_hush, openvpn, ikev2, or personal: a WireGuard node of its
//       own for a personal profile); CLIENT_KEY is the client's WireGuard
//       key, DEVICE_CA a file with the backend's device CA (PEM), TRUST the
//       folder the client's IKEv2 trusts ("-" where a protocol needs none).
//       Answers "connection JSON" (the backend's node connection) and the
//       node's address inside the tunnel as "side ADDRESS" before it.
//   stop                                        ends the nodes started so far
//   lose                                        the nodes go away without a word
//       (charon and openvpn are killed, the WireGuard node ends)
//
// Failures are answered "error WHY". At the end of input every node ends
// and the namespace goes.

#include <csignal>

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "LabNodes.hpp"

namespace {

using namespace orvinta;
using namespace orvinta::testing;

const Protocol* protocolNamed(const std::string& raw) {
    // The ports, devices and tunnel sides of the window's lab tests.
    static const Protocol protocols[] = {
        {"wireguard", "", 51820, "wgn0", "10.64.0.1", Node::wireguard},
        {"orvinta_hush", "", 51821, "wgh0", "10.65.0.1", Node::hushveil},
        {"openvpn", "", 1194, "tun0", "10.66.0.1", Node::openvpn},
        {"ikev2", "", 4500, "ipsec0", "10.67.0.1", Node::ikev2},
        {"personal", "", 51830, "wgp0", "10.70.0.1", Node::wireguard},
    };
    for (const auto& protocol : protocols) {
        if (raw == protocol.raw) return &protocol;
    }
    return nullptr;
}

struct Nodes {
    lab::Namespace& node;
    // The IKEv2 node's address inside the tunnel, which it puts on loopback.
    std::string ikev2Side;
    NodePrograms programs;
    std::optional<lab::ChildProcess> openvpn;
    std::optional<tunneld::testing::IKEv2Responder> responder;

    void lose() {
        if (responder) responder->kill();
        if (openvpn) {
            openvpn->signal(SIGKILL);
            openvpn->wait();
            openvpn.reset();
        }
        if (!responder) programs.clear();
    }

    void stop() {
        programs.clear();
        if (openvpn) {
            openvpn->signal(SIGTERM);
            openvpn->wait();
            openvpn.reset();
        }
        responder.reset();
        if (!ikev2Side.empty()) node.ip({"addr", "del", ikev2Side + "/32", "dev", "lo"});
        ikev2Side.clear();
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: orvinta-lab-nodes FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::signal(SIGPIPE, SIG_IGN);
    lab::Namespace node;
    node.ip({"link", "set", "lo", "up"});
    std::cout << "namespace " << node.name() << std::endl;
    Nodes nodes{node, {}, {}, {}, {}};
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        try {
            if (verb == "stop") {
                nodes.stop();
                std::cout << "stopped" << std::endl;
                continue;
            }
            if (verb == "lose") {
                nodes.lose();
                std::cout << "lost" << std::endl;
                continue;
            }
            if (verb != "start") throw std::runtime_error("unknown command: " + verb);
            std::string raw, clientKey, deviceCA, trust;
            words >> raw >> clientKey >> deviceCA >> trust;
            const Protocol* protocol = protocolNamed(raw);
            if (protocol == nullptr) throw std::runtime_error("unknown protocol: " + raw);
            nlohmann::json connection;
            if (protocol->node == Node::openvpn) {
                connection = startOpenVPNNode(node, *protocol, fileText(deviceCA), folder, nodes.openvpn);
            } else if (protocol->node == Node::ikev2) {
                connection = startIKEv2Node(node, *protocol, fileText(deviceCA), trust, folder, nodes.responder,
                                            nodes.programs);
                nodes.ikev2Side = protocol->tunnelSide;
            } else {
                connection = startWireGuardNode(node, *protocol, clientKey, folder, nodes.programs);
            }
            std::cout << "side " << protocol->tunnelSide << "\nconnection " << connection.dump() << std::endl;
        } catch (const std::exception& error) {
            std::string why = error.what();
            for (char& c : why) {
                if (c == '\n') c = ' ';
            }
            std::cout << "error " << why << std::endl;
        }
    }
    nodes.stop();
    return 0;
}
