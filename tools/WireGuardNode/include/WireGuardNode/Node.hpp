#pragma once

// The WireGuard/Hushveil test node: the engine's responder side over a TUN
// device, with switches for faults (drop handshakes, cookie replies, silence,
// a new endpoint) for tests of the client.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wireguard_node {

struct PeerOption {
    std::string publicKey;               // Base64
    std::vector<std::string> allowedIps;  // prefixes routed to this peer
};

struct NodeOptions {
    std::string keyFile;          // the node's private key, Base64 (one line)
    std::uint16_t listenPort = 0;  // 0: any free port
    std::string tunName = "wgn0";
    std::string tunAddress;        // e.g. 10.7.0.1/24, set on the TUN when given
    int mtu = 1420;
    std::vector<PeerOption> peers;
    std::string hushveilFile;      // the eleven Hushveil lines; plain WireGuard without
    unsigned dropInitiations = 0;  // the first N initiations are dropped unanswered
    bool cookies = false;          // every handshake message needs a cookie (as under load)
    unsigned underLoadThreshold = 200;  // handshake messages per second that mean load
    bool silent = false;           // neither receive nor send
    bool offload = true;           // TUN with TCP segmentation offload (segments joined on write)
};

// Fills `options` from the command line; the reason when it is not usable.
std::optional<std::string> parseNodeOptions(const std::vector<std::string>& arguments, NodeOptions& options);

// Serves until SIGINT, SIGTERM or the end of standard input; the exit status.
int runNode(const NodeOptions& options);

}  // namespace wireguard_node
