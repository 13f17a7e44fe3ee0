#pragma once

// The whole system in lab namespaces: the tunnel service with orvinta-tunnel
// installed and the local backend on the service namespace's loopback (the
// service lab), a node namespace behind the veth link with a protocol's test
// node and a web server on the node's tunnel side, and the client library of
// this process driving the tunnel as the application's drivers do.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaMacTunnel/EngineReply.hpp"
#include "backend/ov_engine.h"
#include "lab/NetworkLab.hpp"
#include "support/ServiceLab.hpp"
#include "support/StartLab.hpp"

namespace orvinta::tunnel::testing {

inline constexpr const char* kNodeAddress = "10.89.0.2";
inline constexpr int kWireGuardPort = 51820;
// The node's address on its tunnel side, where the web server listens.
inline constexpr const char* kNodeTunnelAddress = "10.64.0.1";

struct NodeKeys {
    std::string clientPrivate;
    std::string clientPublic;
    std::string nodePrivate;
    std::string nodePublic;
};

// A program in a namespace (through `ip netns exec`) with its standard input
// held open and its output appended to a file; ended with SIGTERM.
class NamespaceProgram {
public:
    NamespaceProgram(const lab::Namespace& ns, std::vector<std::string> argv, const std::filesystem::path& log) {
        std::vector<std::string> words = {"ip", "netns", "exec", ns.name()};
        words.insert(words.end(), argv.begin(), argv.end());
        std::vector<char*> pointers;
        for (auto& word : words) pointers.push_back(word.data());
        pointers.push_back(nullptr);
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
            ::execvp(pointers[0], pointers.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output);
        input_ = input[1];
    }
    ~NamespaceProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (input_ >= 0) ::close(input_);
    }
    NamespaceProgram(const NamespaceProgram&) = delete;
    NamespaceProgram& operator=(const NamespaceProgram&) = delete;

    pid_t pid() const { return pid_; }
    // Sends the signal and reaps the program (a program killed on purpose).
    void end(int signalNumber) {
        if (pid_ <= 0) return;
        ::kill(pid_, signalNumber);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // A line on the program's standard input (control commands).
    bool writeLine(const std::string& line) {
        const std::string text = line + "\n";
        return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// The end-to-end tests of all processes on this machine take turns: side by
// side on a loaded machine, their starts outlast the freshness of the start
// hand-over.
class EndToEndTurn {
public:
    EndToEndTurn() : fd_(::open("/tmp/orvinta-end-to-end.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~EndToEndTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    EndToEndTurn(const EndToEndTurn&) = delete;
    EndToEndTurn& operator=(const EndToEndTurn&) = delete;

private:
    int fd_;
};

class EndToEndLab : public ServiceLab {
protected:
    void SetUp() override {
        turn_.emplace();
        ServiceLab::SetUp();
        if (IsSkipped()) return;
        // The backend listens on the service namespace's loopback, where the
        // provider reaches it; its threads and this lab's client live there.
        service().network().ip({"link", "set", "lo", "up"});
        service().network().run([this] { lab_ = std::make_unique<StartLab>(); });
    }

    void TearDown() override {
        programs_.clear();
        ServiceLab::TearDown();
    }

    StartLab& lab() { return *lab_; }
    tools::LocalBackend& backend() { return lab_->backend; }
    std::filesystem::path nodeLog() const { return folder_ / "node.log"; }

    static std::pair<std::string, std::string> keyPair() {
        const EngineReply reply = parseEngineReply(ov_keygen());
        return {reply.at("private_key").get<std::string>(), reply.at("public_key").get<std::string>()};
    }

    // wireguard-test-node in the node namespace for one client key, its TUN
    // at 10.64.0.1/24; waits for its "ready" line.
    NodeKeys startWireGuardNode() {
        NodeKeys keys = newNodeKeys();
        startWireGuardNode(keys);
        return keys;
    }

    static NodeKeys newNodeKeys() {
        NodeKeys keys;
        std::tie(keys.clientPrivate, keys.clientPublic) = keyPair();
        std::tie(keys.nodePrivate, keys.nodePublic) = keyPair();
        return keys;
    }

    // The node for these keys, with switches of the test's own after the
    // usual ones (--hushveil-file ...).
    void startWireGuardNode(const NodeKeys& keys, const std::vector<std::string>& extra = {}) {
        const auto keyFile = folder_ / "node.key";
        {
            std::ofstream out(keyFile);
            out << keys.nodePrivate << "\n";
        }
        ::chmod(keyFile.c_str(), 0600);
        std::vector<std::string> argv{WIREGUARD_TEST_NODE_PROGRAM, "--key-file", keyFile.string(), "--peer", keys.clientPublic,
                                      "--allowed-ip", "10.64.0.2/32", "--listen-port", std::to_string(kWireGuardPort), "--tun",
                                      "wgn0", "--tun-address", std::string(kNodeTunnelAddress) + "/24"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        programs_.push_back(std::make_unique<NamespaceProgram>(node(), std::move(argv), nodeLog()));
        EXPECT_TRUE(waitFor([&] { return fileText(nodeLog()).find("ready ") != std::string::npos; }, std::chrono::seconds(20)))
            << fileText(nodeLog());
    }

    // A web server on the node's tunnel side that serves `index.html`.
    void serveWebPage(const std::string& page) { serveWebPage(node(), kNodeTunnelAddress, page, "www"); }

    // A web server in a namespace on one address (port 8080) that serves
    // `index.html`; its folder and its log (one line per request, with the
    // client's address) are named after `name`.
    void serveWebPage(const lab::Namespace& ns, const std::string& address, const std::string& page, const std::string& name) {
        const auto root = folder_ / name;
        std::filesystem::create_directories(root);
        std::ofstream(root / "index.html") << page;
        const auto log = folder_ / (name + ".log");
        programs_.push_back(std::make_unique<NamespaceProgram>(
            ns, std::vector<std::string>{"python3", "-m", "http.server", "--bind", address, "--directory", root.string(), "8080"},
            log));
        // Ready once it answers in its own namespace.
        EXPECT_TRUE(waitFor(
            [&] {
                return lab::runCommand({"ip", "netns", "exec", ns.name(), "curl", "-s", "--max-time", "1",
                                        "http://" + address + ":8080/index.html"})
                           .output == page;
            },
            std::chrono::seconds(20)))
            << fileText(log);
    }

    // The body of a GET from the service namespace (through the tunnel while
    // it runs); empty when it fails.
    std::string fetchThroughTunnel(const std::string& url, int seconds = 10) {
        const auto result = lab::runCommand(
            {"ip", "netns", "exec", service().network().name(), "curl", "-s", "--max-time", std::to_string(seconds), url});
        return result.status == 0 ? result.output : std::string();
    }

    // The configuration that the application's tunnel driver saves for a
    // service session, for orvinta-tunnel; `failClosed` with the driver's
    // routing flags too (all networks but the local ones, routes enforced),
    // whose kill switch holds after a tunnel that failed.
    std::shared_ptr<platform::NETunnelProviderManager> saveServiceConfiguration(const std::string& sessionID,
                                                                                bool failClosed = false) {
        platform::NETunnelProviderProtocol protocol = lab().savedFor(sessionID);
        protocol.providerBundleIdentifier = std::string(kTunnelBundle);
        protocol.serverAddress = "Orvinta";
        protocol.includeAllNetworks = failClosed;
        protocol.excludeLocalNetworks = failClosed;
        protocol.enforceRoutes = failClosed;
        return save(protocol);
    }

    static void startService(platform::NETunnelProviderManager& manager, const ProviderBootstrap& record,
                             const std::optional<std::string>& countryRules = std::nullopt) {
        platform::PropertyValue::Dictionary options;
        options["bootstrap"] = platform::PropertyValue(StartLab::encode(record));
        if (countryRules) {
            options["country_rules"] = platform::PropertyValue(platform::PropertyValue::Data(countryRules->begin(), countryRules->end()));
        }
        manager.session()->startTunnel(options);
    }

    // New sessions of the protocol ("wireguard", "orvinta_hush") go to the
    // WireGuard node at this endpoint, all IPv4 through the tunnel.
    void offerWireGuardNode(const std::string& protocol, const NodeKeys& keys, const std::string& endpoint = kNodeAddress) {
        backend().setNodeConnection(protocol, nlohmann::json{{"endpoint_host", endpoint},
                                                             {"endpoint_port", kWireGuardPort},
                                                             {"server_public_key", keys.nodePublic},
                                                             {"tunnel_addresses", nlohmann::json::array({"10.64.0.2/32"})},
                                                             {"allowed_ips", nlohmann::json::array({"0.0.0.0/0"})},
                                                             {"dns_servers", nlohmann::json::array({kNodeTunnelAddress})}}
                                                  .dump());
    }

    // Starts a service session as the app's connection controller does: a
    // hand-over that went stale before the provider read it (a loaded
    // machine can take longer than its freshness allows;
    // "credential_refresh_required") is made afresh and started again. True
    // once the tunnel is connected.
    bool startServiceConnected(platform::NETunnelProviderManager& manager, const std::function<ProviderBootstrap()>& record,
                               const std::optional<std::string>& countryRules = std::nullopt, int attempts = 3) {
        using platform::NEVPNStatus;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            startService(manager, record(), countryRules);
            waitFor([&] { return manager.connection().status() != NEVPNStatus::disconnected; }, std::chrono::seconds(10));
            waitFor(
                [&] {
                    const NEVPNStatus status = manager.connection().status();
                    return status == NEVPNStatus::connected || status == NEVPNStatus::disconnected;
                },
                std::chrono::seconds(60));
            if (manager.connection().status() == NEVPNStatus::connected) return true;
            if (problemCode(lastError(manager)) != "credential_refresh_required") return false;
        }
        return false;
    }

    std::optional<EndToEndTurn> turn_;
    std::unique_ptr<StartLab> lab_;
    std::vector<std::unique_ptr<NamespaceProgram>> programs_;
};

}  // namespace orvinta::tunnel::testing
