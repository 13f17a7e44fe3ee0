// The whole system per protocol, as the end-to-end tests bring it up: the
// local backend's session, the tunnel service with orvinta-tunnel, the engine
// and the protocol's test node in lab namespaces. Prints
//   - connect time: the start request to the first byte of a page from the
//     node's tunnel side (median and worst of several starts, beside the goal);
//   - goodput of one TCP flow through the whole runtime, beside the
//     engine-only figure of the engine's own benchmark run in the same run;
//   - VmRSS / VmHWM of the orvinta-tunnel process while that flow runs.
//
// Usage (root): orvinta-e2e-bench [--runs N] [--seconds S] [--no-engine] [--log] [wireguard] [orvinta_hush] [orvinta_rushline] [openvpn]
// (--log prints the service's and the node's logs after each protocol)
// (all protocols it knows when none is named).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include "OrvintaCore/Core/BuildInfo.hpp"
#include "support/EndToEndLab.hpp"
#include "support/EndToEndOpenVPN.hpp"
#include "support/EndToEndRushline.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvinta::tunnel::testing::fileText;
using orvinta::tunnel::testing::kNodeAddress;
using orvinta::tunnel::testing::kNodeTunnelAddress;
using orvinta::tunnel::testing::kWireGuardPort;
using orvinta::tunnel::testing::waitFor;
using Clock = std::chrono::steady_clock;
namespace platform = orvinta::platform;

constexpr std::uint16_t kPagePort = 8080;
constexpr std::uint16_t kSinkPort = 5201;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sockaddr_in address(const char* host, std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &at.sin_addr);
    return at;
}

// Tries to fetch the page until the first byte of an answer arrives or the
// time is up; each try gives the SYN a short while, so that a SYN lost before
// the tunnel was up costs a retry instead of TCP's one-second retransmit.
// `routed` is when the first SYN could leave (a route to the node's side).
std::optional<Clock::time_point> firstPageByte(const std::atomic<bool>& stop, Clock::time_point until,
                                               std::optional<Clock::time_point>& routed) {
    const sockaddr_in to = address(kNodeTunnelAddress, kPagePort);
    const std::string request = "GET /index.html HTTP/1.0\r\nHost: node\r\n\r\n";
    while (!stop && Clock::now() < until) {
        orvinta::lab::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            std::this_thread::sleep_for(2ms);  // no route yet
            continue;
        }
        if (!routed) routed = Clock::now();
        pollfd writable{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&writable, 1, 50) != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            if (error != 0) std::this_thread::sleep_for(2ms);
            continue;
        }
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) continue;
        pollfd readable{fd.get(), POLLIN, 0};
        if (::poll(&readable, 1, 2000) != 1) continue;
        char byte = 0;
        if (::recv(fd.get(), &byte, 1, 0) == 1) return Clock::now();
    }
    return std::nullopt;
}

struct Memory {
    long rssKiB = 0;
    long hwmKiB = 0;
};

Memory memoryOf(pid_t pid) {
    Memory memory;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) memory.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) memory.hwmKiB = std::atol(line.c_str() + 6);
    }
    return memory;
}

struct Protocol {
    std::string name;     // the backend's protocol name
    std::string label;    // as printed
    double goalMs = 0;    // connect-time goal
};

struct Figures {
    std::vector<double> connectMs;
    std::vector<double> connectedMs;  // the start request to the status "connected"
    std::vector<double> routedMs;     // the start request to the tunnel's routes
    double goodputMbps = 0;
    std::uint64_t flowBytes = 0;
    Memory idle;
    Memory peak;  // the highest VmRSS seen while the flow ran, and VmHWM after it
    std::string failure;
    std::string log;  // the service's and the node's, for --log
};

// The end-to-end fixture as a plain object: its set-up and tear-down run by
// hand, outside any test.
template <class Fixture>
class BenchLab : public Fixture {
public:
    using Manager = std::shared_ptr<platform::NETunnelProviderManager>;
    void TestBody() override {}
    using Fixture::backend;
    using Fixture::folder_;
    using Fixture::keyPair;
    using Fixture::lab;
    using Fixture::message;
    using Fixture::node;
    using Fixture::nodeLog;
    using Fixture::programs_;
    using Fixture::saveServiceConfiguration;
    using Fixture::serveWebPage;
    using Fixture::service;
    using Fixture::startService;
    using Fixture::startWireGuardNode;
    using Fixture::waitStatus;
    void up() {
        this->SetUp();
        // The backend is on the service namespace's loopback: so is this client.
        service().network().run([this] {
            io_ = std::make_unique<orvinta::tunnel::testing::IOThread>();
            transport_ = std::make_unique<orvinta::URLTransport>(io_->executor(), false);
        });
    }
    void down() {
        transport_.reset();
        io_.reset();
        this->TearDown();
    }

    // The node for the protocol, and the backend's sessions pointed at it.
    // Returns the client's private key, or nothing when the node did not come up.
    std::optional<std::string> startNode(const Protocol& protocol) {
        if (protocol.name == "wireguard") {
            const auto keys = startWireGuardNode();
            if (fileText(nodeLog()).find("ready ") == std::string::npos) return std::nullopt;
            pointBackendAt("wireguard", keys.nodePublic);
            return keys.clientPrivate;
        }
        if (protocol.name == "orvinta_hush") return startHushveilNode();
        return std::nullopt;
    }

    // A session of the protocol as the connection controller opens it.
    std::optional<orvinta::VPNSession> open(const Protocol& protocol, json* raw = nullptr) {
        try {
            if (protocol.name != "orvinta_hush") {
                auto opened = lab().open(protocol.name);
                if (raw) *raw = opened.raw;
                return opened.session;
            }
            const json body = {{"device_id", lab().deviceID},
                               {"region_code", "jp-tyo"},
                               {"client_auth",
                                {{"protocol", "orvinta_hush"},
                                 {"capability",
                                  {{"engine", "amneziawg"},
                                   {"engine_version", std::string(orvinta::BuildInfo::hushEngine)},
                                   {"supported_config_versions", {std::string(orvinta::BuildInfo::hushConfig)}}}}}}};
            orvinta::HTTPRequest request;
            request.url = lab().origin() + "/v1/vpn-sessions";
            request.method = "POST";
            request.body = body.dump();
            request.setHeader("Content-Type", "application/json");
            request.setHeader("Authorization", "Bearer " + lab().credentials.access_token);
            request.setHeader("Idempotency-Key", "bench-" + std::to_string(++sessions_));
            const orvinta::HTTPExchange exchange = io_->run(transport_->send(std::move(request)));
            if (exchange.response.statusCode >= 300) {
                std::fprintf(stderr, "session refused: %s\n", exchange.body.c_str());
                return std::nullopt;
            }
            if (raw) *raw = json::parse(exchange.body);
            return orvinta::JSON::decoder().decode<orvinta::VPNSession>(exchange.body);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "no session: %s\n", error.what());
            return std::nullopt;
        }
    }

    // Starts (with `start`, which opens a session and starts its tunnel) and
    // stops the tunnel `runs` times, then runs one TCP flow of `flowSeconds`
    // through it.
    Figures measure(const std::function<Manager()>& start, int runs, double flowSeconds) {
        Figures figures;
        for (int run = 0; run < runs; ++run) {
            std::atomic<bool> stop{false};
            std::optional<Clock::time_point> firstByte, routed;
            const Clock::time_point began = Clock::now();
            std::thread probe([&] {
                service().network().run([&] { firstByte = firstPageByte(stop, began + 20s, routed); });
            });
            const Manager manager = start();
            if (!manager) {
                stop = true;
                probe.join();
                figures.failure = "no session or no start\n" + service().log();
                return figures;
            }
            waitFor([&] { return manager->connection().status() == platform::NEVPNStatus::connected; }, 20s);
            const Clock::time_point connected = Clock::now();
            probe.join();
            const bool up = manager->connection().status() == platform::NEVPNStatus::connected;
            if (!firstByte || !up) {
                figures.failure = std::string(up ? "no page through the tunnel" : "the tunnel did not connect") + "\n" +
                                  service().log() + fileText(nodeLog());
                return figures;
            }
            figures.connectMs.push_back(milliseconds(*firstByte - began));
            figures.connectedMs.push_back(milliseconds(connected - began));
            if (routed) figures.routedMs.push_back(milliseconds(*routed - began));
            if (run + 1 == runs) {
                flow(figures, flowSeconds, *manager);
                if (!figures.failure.empty()) return figures;
            }
            manager->session()->stopTunnel();
            if (!waitStatus(*manager, platform::NEVPNStatus::disconnected) ||
                !waitFor([&] { return !service().providerPid(); }, 20s)) {
                figures.failure = "the tunnel did not stop\n" + service().log();
                return figures;
            }
        }
        figures.log = service().log() + fileText(nodeLog());
        return figures;
    }

    // Opens a WireGuard or Hushveil session and starts it as the connection
    // controller does.
    Manager startWireGuardFamily(const Protocol& protocol, const std::string& clientPrivate) {
        const auto session = open(protocol);
        if (!session) return nullptr;
        auto manager = saveServiceConfiguration(session->id);
        startService(*manager, lab().bootstrapFor(*session, std::nullopt, clientPrivate));
        return manager;
    }

private:
    void pointBackendAt(const std::string& protocol, const std::string& nodePublic) {
        using orvinta::tunnel::testing::kNodeAddress;
        using orvinta::tunnel::testing::kNodeTunnelAddress;
        using orvinta::tunnel::testing::kWireGuardPort;
        backend().setNodeConnection(protocol, json{{"endpoint_host", kNodeAddress},
                                                   {"endpoint_port", kWireGuardPort},
                                                   {"server_public_key", nodePublic},
                                                   {"tunnel_addresses", json::array({"10.64.0.2/32"})},
                                                   {"allowed_ips", json::array({"0.0.0.0/0"})},
                                                   {"dns_servers", json::array({kNodeTunnelAddress})}}
                                                  .dump());
    }

    // wireguard-test-node with the Hushveil parameters of the backend's sessions.
    std::optional<std::string> startHushveilNode() {
        const auto [clientPrivate, clientPublic] = keyPair();
        const auto [nodePrivate, nodePublic] = keyPair();
        pointBackendAt("orvinta_hush", nodePublic);
        json raw;
        if (!open({"orvinta_hush", "", 0}, &raw)) return std::nullopt;
        const std::string parameters = raw["connection"]["engine_config"].value("parameters_text", "");
        const auto keyFile = folder_ / "hush-node.key";
        std::ofstream(keyFile) << nodePrivate << "\n";
        ::chmod(keyFile.c_str(), 0600);
        const auto parametersFile = folder_ / "hush.txt";
        std::ofstream(parametersFile) << parameters;
        programs_.push_back(std::make_unique<orvinta::tunnel::testing::NamespaceProgram>(
            node(),
            std::vector<std::string>{WIREGUARD_TEST_NODE_PROGRAM, "--key-file", keyFile.string(), "--peer", clientPublic,
                                     "--allowed-ip", "10.64.0.2/32", "--listen-port", std::to_string(kWireGuardPort), "--tun",
                                     "wgn0", "--tun-address", std::string(kNodeTunnelAddress) + "/24", "--hushveil-file",
                                     parametersFile.string()},
            nodeLog()));
        if (!waitFor([&] { return fileText(nodeLog()).find("ready ") != std::string::npos; }, 20s)) return std::nullopt;
        return clientPrivate;
    }

    // One TCP flow from the service namespace to a sink on the node's tunnel
    // side; the provider's memory is sampled while it runs.
    void flow(Figures& figures, double flowSeconds, platform::NETunnelProviderManager& manager) {
        const auto provider = service().providerPid();
        if (!provider) {
            figures.failure = "no provider process";
            return;
        }
        figures.idle = memoryOf(*provider);
        std::atomic<bool> listening{false};
        std::uint64_t received = 0;
        double receiving = 0;
        std::thread sink([&] {
            node().run([&] {
                orvinta::lab::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                const int one = 1;
                ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                const sockaddr_in at = address(kNodeTunnelAddress, kSinkPort);
                if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
                    ::listen(listener.get(), 1) != 0)
                    return;
                listening = true;
                pollfd waiting{listener.get(), POLLIN, 0};
                if (::poll(&waiting, 1, 20000) != 1) return;
                orvinta::lab::Fd fd(::accept(listener.get(), nullptr, nullptr));
                std::vector<char> buffer(1 << 18);
                Clock::time_point first{};
                for (;;) {
                    pollfd readable{fd.get(), POLLIN, 0};
                    if (::poll(&readable, 1, 10000) != 1) break;
                    const auto n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    if (received == 0) first = Clock::now();
                    received += static_cast<std::uint64_t>(n);
                }
                receiving = seconds(Clock::now() - first);
            });
        });
        waitFor([&] { return listening.load(); }, 5s);
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            service().network().run([&] {
                orvinta::lab::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                const sockaddr_in to = address(kNodeTunnelAddress, kSinkPort);
                if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                    std::vector<char> chunk(1 << 17, 'x');
                    const auto began = Clock::now();
                    while (seconds(Clock::now() - began) < flowSeconds)
                        if (::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
                    ::shutdown(fd.get(), SHUT_WR);
                    char ignored[64];
                    pollfd closed{fd.get(), POLLIN, 0};
                    if (::poll(&closed, 1, 10000) == 1) (void)::recv(fd.get(), ignored, sizeof ignored, 0);
                }
            });
            sending = false;
        });
        auto nextStats = Clock::now();
        while (sending) {
            // "stats" every second, as the application asks while it shows a tunnel.
            if (Clock::now() >= nextStats) {
                (void)message(manager, "stats");
                nextStats = Clock::now() + 1s;
            }
            const Memory now = memoryOf(*provider);
            figures.peak.rssKiB = std::max(figures.peak.rssKiB, now.rssKiB);
            figures.peak.hwmKiB = std::max(figures.peak.hwmKiB, now.hwmKiB);
            std::this_thread::sleep_for(100ms);
        }
        sender.join();
        sink.join();
        figures.flowBytes = received;
        if (received == 0 || receiving <= 0) {
            figures.failure = "the flow carried nothing\n" + service().log();
            return;
        }
        figures.goodputMbps = static_cast<double>(received) * 8 / receiving / 1e6;
    }

    std::unique_ptr<orvinta::tunnel::testing::IOThread> io_;
    std::unique_ptr<orvinta::URLTransport> transport_;
    int sessions_ = 0;
};

using WireGuardBench = BenchLab<orvinta::tunnel::testing::EndToEndLab>;

// The Rushline lab of the end-to-end tests: the node and the page come with
// its set-up; its tunnels run the provider built for "dev", where the grants
// of the local backend are valid.
class RushlineBench : public BenchLab<orvinta::tunnel::testing::RushlineEndToEndLab> {
public:
    // The uplink's default route reaches the node's side directly: the page
    // is made unreachable outside the tunnel, so that its first byte came
    // through the tunnel.
    void blockDirectPath() {
        service().network().ip({"route", "add", "unreachable", std::string(kNodeTunnelAddress) + "/32"});
    }
    Manager start() { return startRushline(openRushlineSession()); }
};

// Debian's openvpn server in the node namespace (UDP), the page on its TUN.
class OpenVPNBench : public BenchLab<orvinta::tunnel::testing::OpenVPNEndToEndLab> {
public:
    bool prepare() {
        startOpenVPNNode({});
        if (!server_) return false;
        serveWebPage("orvinta bench page\n");
        nameOpenVPNNode("udp");
        return true;
    }
    Manager start() {
        auto [opened, key] = lab().openOpenVPN();
        auto manager = saveServiceConfiguration(opened.session.id);
        startService(*manager, lab().bootstrapFor(opened.session, std::nullopt, key));
        return manager;
    }
    std::string serverLogText() const { return fileText(serverLog()); }
};

Figures measureProtocol(const Protocol& protocol, int runs, double flowSeconds) {
    Figures figures;
    if (protocol.name == "wireguard" || protocol.name == "orvinta_hush") {
        WireGuardBench lab;
        lab.up();
        const auto clientPrivate = lab.startNode(protocol);
        lab.serveWebPage("orvinta bench page\n");
        if (!clientPrivate) figures.failure = "the node did not start\n" + fileText(lab.nodeLog());
        else figures = lab.measure([&] { return lab.startWireGuardFamily(protocol, *clientPrivate); }, runs, flowSeconds);
        lab.down();
    } else if (protocol.name == "orvinta_rushline") {
        RushlineBench lab;
        lab.up();
        lab.blockDirectPath();
        figures = lab.measure([&] { return lab.start(); }, runs, flowSeconds);
        lab.down();
    } else if (protocol.name == "openvpn") {
        if (orvinta::lab::runCommand({"openvpn", "--version"}).status == -1) {
            figures.failure = "openvpn is not installed";
            return figures;
        }
        OpenVPNBench lab;
        lab.up();
        if (!lab.prepare()) figures.failure = "the OpenVPN server did not start\n" + lab.serverLogText();
        else figures = lab.measure([&] { return lab.start(); }, runs, flowSeconds);
        lab.down();
    }
    return figures;
}

// The engine-only goodput from the engine's own benchmark, run now: Mbit/s,
// or nothing when it could not run.
std::optional<double> engineGoodput(const Protocol& protocol, double flowSeconds, std::string& described) {
    std::vector<std::string> argv;
    std::regex figure;
    double scale = 1;
    if (protocol.name == "wireguard" || protocol.name == "orvinta_hush") {
        argv = {ORVINTA_ENGINE_TUNNEL_BENCH, std::to_string(static_cast<int>(flowSeconds)), protocol.name, "--no-pin",
                "--no-flood"};
        figure = std::regex(R"(goodput\s+([0-9.]+) Gbit/s)");
        scale = 1000;
        described = "orvinta-tunnel-bench: client TUN -> host -> engine C interface -> node, no pinning";
    } else if (protocol.name == "orvinta_rushline") {
        argv = {ORVINTA_RUSHLINE_CHAIN_BENCH};
        figure = std::regex(R"(goodput:\s+([0-9.]+) Mbit/s)");
        described = "rushline-chain-bench: client TUN -> bridge -> QUIC -> test node, in-process engine";
    } else if (protocol.name == "openvpn") {
        argv = {ORVINTA_OPENVPN_SESSION_BENCH, std::to_string(static_cast<int>(flowSeconds)), "1"};
        figure = std::regex(R"(through the tunnel over UDP\s+([0-9.]+) Mbit/s)");
        described = "corvane-session-bench: client TUN -> session -> UDP -> Debian openvpn server";
    } else {
        return std::nullopt;
    }
    const auto result = orvinta::lab::runCommand(argv);
    std::smatch match;
    if (result.status != 0 || !std::regex_search(result.output, match, figure)) {
        described += " (failed: " + result.output.substr(0, 400) + ")";
        return std::nullopt;
    }
    return std::stod(match[1].str()) * scale;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    double flowSeconds = 5;
    bool withEngine = true;
    bool withLog = false;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (word == "--seconds" && i + 1 < argc) flowSeconds = std::max(1.0, std::atof(argv[++i]));
        else if (word == "--no-engine") withEngine = false;
        else if (word == "--log") withLog = true;
        else wanted.push_back(word);
    }
    if (const auto reason = orvinta::tunneld::testing::ServiceUnderTest::unavailableReason(); !reason.empty()) {
        std::printf("end-to-end bench skipped: %s\n", reason.c_str());
        return 0;
    }
    const std::vector<Protocol> known = {
        {"wireguard", "WireGuard", 300},
        {"orvinta_hush", "Hushveil", 300},
        {"orvinta_rushline", "Rushline", 500},
        {"openvpn", "OpenVPN (UDP)", 1000},
    };
    std::vector<Protocol> protocols;
    for (const auto& protocol : known)
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), protocol.name) != wanted.end()) protocols.push_back(protocol);
    for (const auto& name : wanted)
        if (std::none_of(known.begin(), known.end(), [&](const Protocol& p) { return p.name == name; }))
            std::fprintf(stderr, "unknown protocol %s\n", name.c_str());

    std::printf("End to end per protocol: local backend session -> orvinta-tunneld -> orvinta-tunnel -> engine -> test node,\n"
                "all on this machine in lab namespaces; %d starts each, one TCP flow of %.0f s.\n",
                runs, flowSeconds);
    int failures = 0;
    for (const auto& protocol : protocols) {
        const Figures figures = measureProtocol(protocol, runs, flowSeconds);
        std::printf("%s\n", protocol.label.c_str());
        if (!figures.failure.empty()) {
            ++failures;
            std::printf("  FAILED: %s\n", figures.failure.c_str());
            continue;
        }
        const double worst = *std::max_element(figures.connectMs.begin(), figures.connectMs.end());
        const double med = median(figures.connectMs);
        std::printf("  connect (start -> first page byte) median %7.1f ms, worst %7.1f ms   goal < %.0f ms: %s\n", med, worst,
                    protocol.goalMs, worst < protocol.goalMs ? "met" : (med < protocol.goalMs ? "median met" : "NOT met"));
        std::printf("  start -> status connected      median %7.1f ms, worst %7.1f ms\n", median(figures.connectedMs),
                    *std::max_element(figures.connectedMs.begin(), figures.connectedMs.end()));
        if (!figures.routedMs.empty())
            std::printf("  start -> tunnel routes in place median %7.1f ms (the rest is the handshake and the page)\n",
                        median(figures.routedMs));
        std::printf("  goodput, whole runtime        %9.1f Mbit/s (%.1f MiB in one TCP flow)\n", figures.goodputMbps,
                    static_cast<double>(figures.flowBytes) / (1 << 20));
        if (withEngine) {
            std::string described;
            const auto engine = engineGoodput(protocol, flowSeconds, described);
            if (engine)
                std::printf("  goodput, engine only          %9.1f Mbit/s (%s)\n  ratio runtime / engine        %9.2f\n", *engine,
                            described.c_str(), figures.goodputMbps / *engine);
            else
                std::printf("  goodput, engine only          not measured (%s)\n", described.c_str());
        }
        std::printf("  orvinta-tunnel memory: VmRSS %ld KiB idle, %ld KiB at most during the flow; VmHWM %ld KiB\n",
                    figures.idle.rssKiB, figures.peak.rssKiB, figures.peak.hwmKiB);
        if (withLog) std::printf("--- logs\n%s---\n", figures.log.c_str());
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
