#pragma once

// The Rushline test node: a QUIC proxy node on libngtcp2 and nghttp3 with
// fault switches for tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rushline_node {

struct NodeOptions {
    std::string listen = "127.0.0.1:0";
    std::string certificateFile;
    std::string keyFile;
    std::string auth;  // read from the --auth-file file
    bool udp = true;
    std::string receiveRate = "auto";        // the "Hysteria-CC-RX" answer
    std::vector<std::string> flowProfiles;   // one response header per value
    bool refuseAuth = false;
    int refuseStatus = 404;
    bool retry = false;
    bool forceVersionNegotiation = false;
    std::vector<std::string> afterAuth;      // control commands run once a client is in
    unsigned dropEvery = 0;
    unsigned delayMs = 0;
    std::string alpn = "h3";
    bool refuseMigration = false;
    std::string keylogFile;
    std::string tlsPriority;                 // appended to the TLS 1.3 base priority
    std::uint64_t maxStreams = 100;
    std::uint64_t streamWindow = 8u << 20;
    std::uint64_t connectionWindow = 16u << 20;
    std::uint64_t idleTimeoutMs = 30000;
    std::uint64_t connectionIDLimit = 0;     // active_connection_id_limit; 0: ngtcp2's default
    bool reportNewConnectionIDs = false;     // an event for each client NEW_CONNECTION_ID
    bool gso = false;                        // send runs of packets as one UDP GSO write
    bool verbose = false;
};

// Fills `options` from the command line; the reason when it is not usable.
std::optional<std::string> parseNodeOptions(const std::vector<std::string>& arguments, NodeOptions& options);

// Serves until SIGINT or SIGTERM; the exit status.
int runNode(const NodeOptions& options);

}  // namespace rushline_node
