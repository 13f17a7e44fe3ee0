#pragma once

// The real tunnel service for tests of the application: orvinta-tunneld with
// orvinta-tunnel installed as the provider "com.orvinta.tunnel", in a network
// namespace of its own, and a node namespace behind a veth link
// (10.89.0.1 <-> 10.89.0.2) where the test starts WireGuard test nodes and web
// servers. The constructing thread lives in the service namespace until the
// object goes, so that a backend, a model or a child process it starts in
// between is there too. Needs root.

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "support/ServiceHarness.hpp"

namespace orvinta::testing {

class TunnelLab {
public:
    static constexpr const char* nodeAddress = "10.89.0.2";
    static constexpr const char* serviceAddress = "10.89.0.1";

    // Why the lab cannot run here (not root, no namespaces), or empty.
    static std::string unavailableReason();

    // Waits for this machine's turn of end-to-end runs, then starts the
    // service with `tunnelProgram` as its provider and enters its namespace.
    // ORVINTA_TUNNELD_SOCKET names its socket while the object lives.
    explicit TunnelLab(const std::filesystem::path& tunnelProgram);
    ~TunnelLab();
    TunnelLab(const TunnelLab&) = delete;
    TunnelLab& operator=(const TunnelLab&) = delete;

    tunneld::testing::ServiceUnderTest& service() { return *service_; }
    lab::Namespace& node() { return node_; }
    const std::filesystem::path& folder() const { return folder_.path(); }

    // Routes of every table (link-local ones left out, they come and go by
    // themselves), the rules of both families and the resolver file of the
    // service namespace: what a tunnel changes and must give back.
    std::string networkState();

    // The body of a GET from the service namespace, through the tunnel while
    // one runs; empty when it fails.
    std::string fetch(const std::string& url, int seconds = 5);

    // A WireGuard (or, with Hushveil parameters, Hushveil) test node.
    struct NodeSpec {
        int port = 51820;
        std::string tun = "wgn0";
        // The node's address on its tunnel side (a /24); the client gets .2.
        std::string tunnelSide = "10.64.0.1";
        // Hushveil's parameter text; empty for plain WireGuard.
        std::string hushveilParameters;
    };
    // wireguard-test-node (the program) in the node namespace for one client
    // key; waits for its "ready" line. Returns the connection a backend gives
    // new sessions of the node's protocol.
    nlohmann::json startWireGuardNode(const std::filesystem::path& program, const std::string& clientPublicKey,
                                      const NodeSpec& spec);
    // A web server on address:8080 of the node namespace that serves this
    // page as index.html; waits until it answers.
    void serveWebPage(const std::string& address, const std::string& page);
    // The address the web server saw the last GET of index.html come from.
    std::string lastClient() const;

    // A running program of the test in a namespace: its standard input held
    // open, its output appended to `log`; killed with the lab unless the test
    // ends it first.
    lab::ChildProcess& spawn(const lab::Namespace& ns, std::vector<std::string> argv, const std::filesystem::path& log,
               std::optional<std::vector<std::string>> environment = std::nullopt);

    // Polls the condition every 50 ms until it holds or the time is up.
    static bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds within);
    // The text of a file; empty when it cannot be read.
    static std::string fileText(const std::filesystem::path& path);
    // The first "public_key" text member anywhere in the document (the
    // client's key in a session request); empty when there is none.
    static std::string publicKeyIn(const nlohmann::json& document);
    // A fresh X25519 key pair in Base64: private, public.
    static std::pair<std::string, std::string> x25519KeyPair();

private:
    int turn_ = -1;
    TempFolder folder_;
    std::optional<tunneld::testing::ServiceUnderTest> service_;
    lab::Namespace node_;
    bool entered_ = false;
    std::vector<lab::Fd> inputs_;
    std::list<lab::ChildProcess> programs_;
};

// A base of a fixture that makes the lab before the fixture's own members
// (a backend, a window), so that they live in the service namespace.
struct TunnelLabFirst {
    explicit TunnelLabFirst(const std::filesystem::path& tunnelProgram) : labReason(TunnelLab::unavailableReason()) {
        if (labReason.empty()) lab.emplace(tunnelProgram);
    }
    // Why there is no lab, or empty.
    std::string labReason;
    std::optional<TunnelLab> lab;
};

}  // namespace orvinta::testing
