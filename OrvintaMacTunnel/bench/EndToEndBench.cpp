// The whole system per protocol, as the end-to-end tests bring it up: the
// local backend's session, the tunnel service with orvinta-tunnel, the engine
// and the protocol's test node in lab namespaces. Prints
//   - connect time: the start request to the first byte of a page from the
//     node's tunnel side (median and worst of several starts, beside the goal);
//   - per round of 1, 2, 4 and 8 concurrent TCP flows through the whole
//     runtime: goodput, the mean and the slowest flow, and orvinta-tunnel's
//     CPU time per packet (TCP segments both ways); the one-flow goodput
//     beside the engine-only figure of the engine's own benchmark run in the
//     same run; per round also the segments the senders sent again (all flows,
//     and the slowest flow's share of its own), the drops of the service
//     namespace's interfaces and the UDP buffer overflows on both sides,
//     orvinta-tunnel's CPU time per thread, the packets per interface (the
//     TUN's sent packets are its reader's reads) and the bytes of each flow;
//   - the rounds of every protocol side by side, with whether CPU per packet
//     stays flat with more flows and no flow falls below half the mean;
//   - VmRSS / VmHWM and Pss (anonymous, file-backed) of the orvinta-tunnel
//     process while the flows run (--mappings: also per mapping).
//
// Usage (root): orvinta-e2e-bench [--runs N] [--seconds S] [--flows 1,2,4,8] [--congestion NAME] [--download] [--mappings]
//                                 [--tunnel-program PATH]... [--server-buffers BYTES,...] [--uplink MBIT,BYTES]
//                                 [--no-engine] [--fail-closed] [--log] [wireguard] [orvinta_hush] [orvinta_rushline] [openvpn]
// (--download: the client still opens each flow, but the node sends and the client receives)
// (--log prints the service's and the node's logs after each protocol; --congestion sets the senders' congestion control)
// (--tunnel-program: each protocol runs once more with that orvinta-tunnel in place of the built one, e.g. a copy
//  of an older build, and the rounds of all of them are printed side by side)
// (--server-buffers: the OpenVPN server runs once with each of these socket buffer sizes; 0 leaves its own default)
// (--uplink MBIT,BYTES: before the flow rounds the service namespace's uplink is shaped to MBIT Mbit/s behind a FIFO
//  of BYTES, so the bottleneck is a plain queue in front of the node rather than the node itself)
// (--fail-closed: WireGuard, Hushveil and OpenVPN tunnels are saved with the application's routing flags, all networks
//  but the local ones through the tunnel and routes enforced, as the application's tunnel driver saves them)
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
#include <cctype>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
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
    long pssKiB = 0;
    long anonKiB = 0;     // Pss of anonymous memory (heap, stacks, arenas)
    long fileKiB = 0;     // Pss of file-backed mappings (the program, libraries)
};

long fieldKiB(const std::string& line, const char* name) {
    const std::size_t n = std::strlen(name);
    return line.compare(0, n, name) == 0 ? std::atol(line.c_str() + n) : -1;
}

Memory memoryOf(pid_t pid) {
    Memory memory;
    std::string line;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (const long v = fieldKiB(line, "VmRSS:"); v >= 0) memory.rssKiB = v;
        if (const long v = fieldKiB(line, "VmHWM:"); v >= 0) memory.hwmKiB = v;
    }
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    while (std::getline(rollup, line)) {
        if (const long v = fieldKiB(line, "Pss:"); v >= 0) memory.pssKiB = v;
        if (const long v = fieldKiB(line, "Pss_Anon:"); v >= 0) memory.anonKiB = v;
        if (const long v = fieldKiB(line, "Pss_File:"); v >= 0) memory.fileKiB = v;
    }
    return memory;
}

// Rss and Pss per mapping name (file, [heap], [stack], or anonymous), the
// largest first: where the process's memory is; then the anonymous mappings
// one by one with their sizes (a thread's stack, a malloc arena, a buffer).
std::string mappingsOf(pid_t pid) {
    struct Use {
        long rss = 0, pss = 0, count = 0;
    };
    std::map<std::string, Use> uses;
    std::vector<std::pair<long, long>> anonymous;  // size and Rss, KiB
    long size = 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, name;
    while (std::getline(in, line)) {
        // A mapping's first line is "start-end perms offset device inode [name]"; its fields are "Name: n kB".
        const std::string first = line.substr(0, line.find(' '));
        if (first.find('-') != std::string::npos && first.back() != ':') {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode;
            fields >> range >> perms >> offset >> device >> inode;
            name.clear();
            std::getline(fields >> std::ws, name);
            if (name.empty()) name = "[anonymous " + perms + "]";
            ++uses[name].count;
            const auto dash = range.find('-');
            size = static_cast<long>((std::stoull(range.substr(dash + 1), nullptr, 16) -
                                      std::stoull(range.substr(0, dash), nullptr, 16)) / 1024);
            continue;
        }
        if (const long v = fieldKiB(line, "Rss:"); v >= 0) {
            uses[name].rss += v;
            if (name.starts_with("[anonymous") && v > 0) anonymous.emplace_back(size, v);
        }
        if (const long v = fieldKiB(line, "Pss:"); v >= 0) uses[name].pss += v;
    }
    std::vector<std::pair<std::string, Use>> sorted(uses.begin(), uses.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    std::string text = "    threads:";
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        text += " " + fileText(task.path() / "comm").substr(0, fileText(task.path() / "comm").find('\n'));
    text += "\n";
    char row[512];
    for (const auto& [mapping, use] : sorted) {
        if (use.rss < 64) continue;
        std::snprintf(row, sizeof row, "    %7ld KiB Rss %7ld KiB Pss %3ld maps  %s\n", use.rss, use.pss, use.count,
                      mapping.c_str());
        text += row;
    }
    std::sort(anonymous.begin(), anonymous.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    text += "    anonymous mappings (KiB Rss of KiB mapped):";
    for (const auto& [mapped, rss] : anonymous) text += " " + std::to_string(rss) + "/" + std::to_string(mapped);
    text += "\n";
    return text;
}

// The kernel's tcp_info as far as its segment counts: the C library's copy
// ends before them (the layout is the kernel's interface, it only grows).
struct SegmentCounts {
    tcp_info known;
    std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
    std::uint32_t segmentsOut, segmentsIn;
};
static_assert(offsetof(SegmentCounts, pacingRate) == 104);

// User and system time so far of a process, or of a thread given its stat path.
double cpuSecondsOfStat(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name = text.rfind(')');  // the program's name may hold spaces
    if (name == std::string::npos) return 0;
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    // Fields 3..13 precede utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpuSecondsOf(pid_t pid) { return cpuSecondsOfStat("/proc/" + std::to_string(pid) + "/stat"); }

// Each thread's user and system time so far, by thread id: its name and seconds.
std::map<std::string, std::pair<std::string, double>> threadSecondsOf(pid_t pid) {
    std::map<std::string, std::pair<std::string, double>> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name = fileText(task.path() / "comm");
        name = name.substr(0, name.find('\n'));
        threads[task.path().filename().string()] = {name, cpuSecondsOfStat(task.path() / "stat")};
    }
    return threads;
}

// The CPU time each thread name took between two samples, the busiest first.
std::string threadSecondsBetween(const std::map<std::string, std::pair<std::string, double>>& before,
                                 const std::map<std::string, std::pair<std::string, double>>& after) {
    std::map<std::string, std::pair<double, int>> byName;
    for (const auto& [tid, now] : after) {
        const auto earlier = before.find(tid);
        auto& [seconds, count] = byName[now.first];
        seconds += now.second - (earlier == before.end() ? 0 : earlier->second.second);
        ++count;
    }
    std::vector<std::pair<std::string, std::pair<double, int>>> sorted(byName.begin(), byName.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    std::string text;
    char part[96];
    for (const auto& [name, use] : sorted) {
        if (use.first < 0.01) continue;
        std::snprintf(part, sizeof part, "%s%s%s %.2f s", text.empty() ? "" : ", ", name.c_str(),
                      use.second > 1 ? (" x" + std::to_string(use.second)).c_str() : "", use.first);
        text += part;
    }
    return text.empty() ? "none" : text;
}

struct Protocol {
    std::string name;     // the backend's protocol name
    std::string label;    // as printed
    double goalMs = 0;    // connect-time goal
};

// The flows run side by side in one round.
struct FlowRound {
    int flows = 0;
    std::uint64_t bytes = 0;
    std::vector<std::uint64_t> flowBytes;  // what the sink received of each flow
    std::uint64_t packets = 0;  // TCP segments out and in, over all flows
    double goodputMbps = 0;     // all bytes over the longest flow's time
    double meanMbps = 0;
    double slowestMbps = 0;
    double cpuSeconds = 0;  // orvinta-tunnel's user and system time during the round
    double wallSeconds = 0;
    std::uint64_t retransmits = 0;         // segments the senders sent again, over all flows
    double slowestRetransmitShare = 0;     // the slowest flow's retransmitted share of its segments out
    std::string congestion;                // the senders' congestion control
    std::string drops;                     // packets the service namespace's interfaces dropped during the round
    std::string threads;                   // orvinta-tunnel's CPU time per thread name during the round
    std::string interfaces;                // packets per interface of the service namespace during the round
};

// Per interface: packets dropped on receive and on transmit, from /proc/net/dev
// as a process in the namespace sees it.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfaceDrops(const std::string& table) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t value[16] = {};
        for (auto& v : value) fields >> v;
        // Receive: bytes packets errs drop ...; transmit from the ninth column on.
        out[name] = {value[3], value[11]};
    }
    return out;
}

// UDP receive and send buffer overflows, from /proc/net/snmp.
std::pair<std::uint64_t, std::uint64_t> udpBufferErrors(const std::string& table) {
    std::istringstream lines(table);
    std::string names, values;
    while (std::getline(lines, names)) {
        if (names.rfind("Udp:", 0) != 0 || !std::getline(lines, values)) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        std::map<std::string, std::uint64_t> fields;
        while (n >> name && v >> value) fields[name] = std::strtoull(value.c_str(), nullptr, 10);
        return {fields["RcvbufErrors"], fields["SndbufErrors"]};
    }
    return {0, 0};
}

std::string udpErrorsBetween(const std::string& before, const std::string& after) {
    const auto first = udpBufferErrors(before), now = udpBufferErrors(after);
    return "UDP receive buffer full " + std::to_string(now.first - first.first) + ", send buffer full " +
           std::to_string(now.second - first.second);
}

// Per interface: packets received and sent, from /proc/net/dev.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfacePackets(const std::string& table) {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        std::istringstream fields(line.substr(colon + 1));
        std::uint64_t value[16] = {};
        for (auto& v : value) fields >> v;
        out[name] = {value[1], value[9]};
    }
    return out;
}

// The packets each interface of the namespace took and gave during a round: a
// TUN's "sent" are the reads its reader got (one per offloaded burst).
std::string packetsBetween(const std::string& before, const std::string& after) {
    const auto first = interfacePackets(before);
    std::string text;
    for (const auto& [name, now] : interfacePackets(after)) {
        const auto earlier = first.count(name) ? first.at(name) : std::pair<std::uint64_t, std::uint64_t>{0, 0};
        const auto rx = now.first - earlier.first, tx = now.second - earlier.second;
        if (rx < 100 && tx < 100) continue;
        text += (text.empty() ? "" : ", ") + name + " received " + std::to_string(rx) + " sent " + std::to_string(tx);
    }
    return text.empty() ? "none" : text;
}

std::string dropsBetween(const std::string& before, const std::string& after) {
    const auto first = interfaceDrops(before);
    std::string text;
    for (const auto& [name, now] : interfaceDrops(after)) {
        const auto earlier = first.count(name) ? first.at(name) : std::pair<std::uint64_t, std::uint64_t>{0, 0};
        const auto rx = now.first - earlier.first, tx = now.second - earlier.second;
        if (rx == 0 && tx == 0) continue;
        text += (text.empty() ? "" : ", ") + name + " rx " + std::to_string(rx) + " tx " + std::to_string(tx);
    }
    return text.empty() ? "none" : text;
}

struct Settings {
    int runs = 7;
    double flowSeconds = 5;
    std::vector<int> flowCounts = {1, 2, 4, 8};
    bool mappings = false;
    std::string congestion;  // the senders' congestion control; the system's when empty
    bool download = false;   // the node sends on the flows, the client receives
    // The OpenVPN server's socket buffers, one measurement each (0: its own default).
    std::vector<int> serverBuffers = {orvinta::tunnel::testing::OpenVPNNodeOptions{}.socketBuffers};
    // The tunnels are saved with the application's routing flags, as its
    // tunnel driver saves them (WireGuard, Hushveil and OpenVPN).
    bool failClosed = false;
    // The service namespace's uplink shaped to a rate behind a FIFO, so that
    // the bottleneck is a plain queue in front of the node; none: not shaped.
    std::optional<orvinta::lab::LinkImpairment> uplink;
};

// One measurement of a protocol: with the built orvinta-tunnel or another
// program, and for OpenVPN with one size of the server's socket buffers.
struct Variant {
    std::string tunnelProgram;  // empty: the built one
    int serverBuffers = 0;

    std::string label(const std::string& protocol, bool openVPN) const {
        std::string text = protocol;
        if (!tunnelProgram.empty()) text += " [" + std::filesystem::path(tunnelProgram).filename().string() + "]";
        if (openVPN) text += serverBuffers > 0 ? " srv buf " + std::to_string(serverBuffers) : " srv buf default";
        return text;
    }
};

struct Figures {
    std::vector<double> connectMs;
    std::vector<double> connectedMs;  // the start request to the status "connected"
    std::vector<double> routedMs;     // the start request to the tunnel's routes
    std::vector<FlowRound> rounds;  // one per count of concurrent flows
    Memory idle;
    Memory peak;          // the highest VmRSS and Pss seen while the flows ran, and VmHWM after them
    std::string mappings;  // the provider's memory per mapping, halfway through a flow (--mappings)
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
    // The service starts `program` for the tunnel's bundle from now on (the
    // built orvinta-tunnel when empty).
    void useTunnelProgram(const std::string& program) {
        if (program.empty()) return;
        const auto link = service().providersFolder() / orvinta::tunnel::testing::kTunnelBundle;
        std::filesystem::remove(link);
        std::filesystem::create_symlink(std::filesystem::absolute(program), link);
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
    // stops the tunnel `runs` times, then runs rounds of concurrent TCP flows
    // of `flowSeconds` each through it.
    Figures measure(const std::function<Manager()>& start, const Settings& settings) {
        const int runs = settings.runs;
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
                if (settings.uplink) {
                    std::string reason;
                    try {
                        reason = service().network().impair("up0", *settings.uplink);
                    } catch (const std::exception& e) {
                        reason = e.what();
                    }
                    if (!reason.empty()) {
                        figures.failure = "the uplink could not be shaped: " + reason;
                        return figures;
                    }
                }
                for (const int count : settings.flowCounts) {
                    flow(figures, settings, count, *manager);
                    if (!figures.failure.empty()) return figures;
                }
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
    Manager startWireGuardFamily(const Protocol& protocol, const std::string& clientPrivate, bool failClosed) {
        const auto session = open(protocol);
        if (!session) return nullptr;
        auto manager = saveServiceConfiguration(session->id, failClosed);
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

    // `count` concurrent TCP flows from the service namespace to a sink on the
    // node's tunnel side (with `download` the node's side sends on them); the
    // provider's memory is sampled while they run, and its CPU time is taken
    // before and after.
    void flow(Figures& figures, const Settings& settings, int count, platform::NETunnelProviderManager& manager) {
        const auto provider = service().providerPid();
        if (!provider) {
            figures.failure = "no provider process";
            return;
        }
        if (figures.idle.rssKiB == 0) figures.idle = memoryOf(*provider);
        const auto flows = static_cast<std::size_t>(count);
        std::vector<std::uint64_t> segments(flows, 0);  // the flow's packets both ways, as its TCP counts them
        std::vector<std::uint64_t> sentOut(flows, 0), sentAgain(flows, 0);
        std::string congestion;
        // Sends for the round's time from `from`, ends its side, waits for the
        // peer's end and takes the flow's segment counts.
        const auto sendOn = [&](int fd, std::size_t i, Clock::time_point from) {
            if (!settings.congestion.empty())
                (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, settings.congestion.data(),
                                   static_cast<socklen_t>(settings.congestion.size()));
            std::vector<char> chunk(1 << 17, 'x');
            while (seconds(Clock::now() - from) < settings.flowSeconds)
                if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
            ::shutdown(fd, SHUT_WR);
            char ignored[64];
            pollfd closing{fd, POLLIN, 0};
            if (::poll(&closing, 1, 10000) == 1) (void)::recv(fd, ignored, sizeof ignored, 0);
            SegmentCounts info{};
            socklen_t size = sizeof info;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && size >= sizeof info) {
                segments[i] = std::uint64_t{info.segmentsOut} + info.segmentsIn;
                sentOut[i] = info.segmentsOut;
                sentAgain[i] = info.known.tcpi_total_retrans;
            }
            if (i == 0) {
                char name[16] = {};
                socklen_t length = sizeof name - 1;
                if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &length) == 0) congestion = name;
            }
        };
        std::atomic<bool> listening{false};
        std::vector<std::uint64_t> received(flows, 0);
        std::vector<double> receiving(flows, 0);
        std::thread sink([&] {
            node().run([&] {
                orvinta::lab::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                const int one = 1;
                ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                const sockaddr_in at = address(kNodeTunnelAddress, kSinkPort);
                if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
                    ::listen(listener.get(), count) != 0)
                    return;
                listening = true;
                std::vector<orvinta::lab::Fd> accepted;
                while (accepted.size() < flows) {
                    pollfd waiting{listener.get(), POLLIN, 0};
                    if (::poll(&waiting, 1, 20000) != 1) return;
                    accepted.emplace_back(::accept(listener.get(), nullptr, nullptr));
                }
                if (settings.download) {
                    // Each flow names its index in its first byte.
                    std::vector<std::thread> sending;
                    for (auto& fd : accepted) {
                        unsigned char index = 0;
                        pollfd named{fd.get(), POLLIN, 0};
                        if (::poll(&named, 1, 5000) != 1 || ::recv(fd.get(), &index, 1, 0) != 1 || index >= flows) continue;
                        sending.emplace_back([&, fd = fd.get(), index] { sendOn(fd, index, Clock::now()); });
                    }
                    for (auto& thread : sending) thread.join();
                    return;
                }
                std::vector<char> buffer(1 << 18);
                std::vector<Clock::time_point> first(flows), last(flows);
                std::vector<pollfd> open;
                for (const auto& fd : accepted) open.push_back({fd.get(), POLLIN, 0});
                std::size_t closed = 0;
                while (closed < flows) {
                    if (::poll(open.data(), open.size(), 10000) <= 0) break;
                    for (std::size_t i = 0; i < flows; ++i) {
                        if (open[i].fd < 0 || open[i].revents == 0) continue;
                        const auto n = ::recv(open[i].fd, buffer.data(), buffer.size(), 0);
                        if (n <= 0) {
                            open[i].fd = -1;
                            ++closed;
                            continue;
                        }
                        if (received[i] == 0) first[i] = Clock::now();
                        received[i] += static_cast<std::uint64_t>(n);
                        last[i] = Clock::now();
                    }
                }
                for (std::size_t i = 0; i < flows; ++i) receiving[i] = seconds(last[i] - first[i]);
            });
        });
        waitFor([&] { return listening.load(); }, 5s);
        std::atomic<int> sending{count};
        const std::string devBefore = service().network().exec({"cat", "/proc/net/dev"});
        const std::string udpBefore = service().network().exec({"cat", "/proc/net/snmp"});
        const std::string nodeUdpBefore = node().exec({"cat", "/proc/net/snmp"});
        const double cpuBefore = cpuSecondsOf(*provider);
        const auto threadsBefore = threadSecondsOf(*provider);
        const auto began = Clock::now();
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < flows; ++i)
            senders.emplace_back([&, i] {
                service().network().run([&] {
                    orvinta::lab::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                    const sockaddr_in to = address(kNodeTunnelAddress, kSinkPort);
                    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
                    if (!settings.download) {
                        sendOn(fd.get(), i, began);
                        return;
                    }
                    const auto index = static_cast<unsigned char>(i);
                    if (::send(fd.get(), &index, 1, MSG_NOSIGNAL) != 1) return;
                    std::vector<char> buffer(1 << 18);
                    Clock::time_point first, last;
                    for (;;) {
                        const auto n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
                        if (n <= 0) break;
                        if (received[i] == 0) first = Clock::now();
                        received[i] += static_cast<std::uint64_t>(n);
                        last = Clock::now();
                    }
                    receiving[i] = seconds(last - first);
                });
                --sending;
            });
        auto nextStats = Clock::now();
        bool mapped = !settings.mappings;
        while (sending > 0) {
            // "stats" every second, as the application asks while it shows a tunnel.
            if (Clock::now() >= nextStats) {
                (void)message(manager, "stats");
                nextStats = Clock::now() + 1s;
            }
            const Memory now = memoryOf(*provider);
            figures.peak.rssKiB = std::max(figures.peak.rssKiB, now.rssKiB);
            figures.peak.hwmKiB = std::max(figures.peak.hwmKiB, now.hwmKiB);
            if (now.pssKiB > figures.peak.pssKiB) {
                figures.peak.pssKiB = now.pssKiB;
                figures.peak.anonKiB = now.anonKiB;
                figures.peak.fileKiB = now.fileKiB;
            }
            if (!mapped && seconds(Clock::now() - began) > settings.flowSeconds / 2) {
                figures.mappings = mappingsOf(*provider);
                mapped = true;
            }
            std::this_thread::sleep_for(100ms);
        }
        for (auto& sender : senders) sender.join();
        const double cpu = cpuSecondsOf(*provider) - cpuBefore;
        const std::string threads = threadSecondsBetween(threadsBefore, threadSecondsOf(*provider));
        sink.join();
        FlowRound round;
        const std::string devAfter = service().network().exec({"cat", "/proc/net/dev"});
        round.interfaces = packetsBetween(devBefore, devAfter);
        round.drops = dropsBetween(devBefore, devAfter) + "; " +
                      udpErrorsBetween(udpBefore, service().network().exec({"cat", "/proc/net/snmp"})) + "; node: " +
                      udpErrorsBetween(nodeUdpBefore, node().exec({"cat", "/proc/net/snmp"}));
        round.congestion = congestion;
        round.threads = threads;
        round.flows = count;
        round.cpuSeconds = cpu;
        round.wallSeconds = seconds(Clock::now() - began);
        double slowest = 0;
        std::size_t slowestFlow = 0;
        for (std::size_t i = 0; i < flows; ++i) {
            if (received[i] == 0 || receiving[i] <= 0) {
                figures.failure = "flow " + std::to_string(i + 1) + " of " + std::to_string(count) + " carried nothing\n" +
                                  service().log();
                return;
            }
            const double mbps = static_cast<double>(received[i]) * 8 / receiving[i] / 1e6;
            if (i == 0 || mbps < slowest) slowestFlow = i;
            slowest = i == 0 ? mbps : std::min(slowest, mbps);
            round.retransmits += sentAgain[i];
            round.bytes += received[i];
            round.flowBytes.push_back(received[i]);
            round.packets += segments[i];
            round.meanMbps += mbps / static_cast<double>(flows);
        }
        round.slowestMbps = slowest;
        round.slowestRetransmitShare =
            sentOut[slowestFlow] ? static_cast<double>(sentAgain[slowestFlow]) / static_cast<double>(sentOut[slowestFlow]) : 0;
        double longest = *std::max_element(receiving.begin(), receiving.end());
        round.goodputMbps = static_cast<double>(round.bytes) * 8 / longest / 1e6;
        figures.rounds.push_back(round);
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
    bool prepare(int socketBuffers) {
        orvinta::tunnel::testing::OpenVPNNodeOptions options;
        options.socketBuffers = socketBuffers;
        startOpenVPNNode(options);
        if (!server_) return false;
        serveWebPage("orvinta bench page\n");
        nameOpenVPNNode("udp");
        return true;
    }
    Manager start(bool failClosed) {
        auto [opened, key] = lab().openOpenVPN();
        auto manager = saveServiceConfiguration(opened.session.id, failClosed);
        startService(*manager, lab().bootstrapFor(opened.session, std::nullopt, key));
        return manager;
    }
    std::string serverLogText() const { return fileText(serverLog()); }
};

Figures measureProtocol(const Protocol& protocol, const Settings& settings, const Variant& variant) {
    Figures figures;
    if (protocol.name == "wireguard" || protocol.name == "orvinta_hush") {
        WireGuardBench lab;
        lab.up();
        lab.useTunnelProgram(variant.tunnelProgram);
        const auto clientPrivate = lab.startNode(protocol);
        lab.serveWebPage("orvinta bench page\n");
        if (!clientPrivate) figures.failure = "the node did not start\n" + fileText(lab.nodeLog());
        else figures = lab.measure([&] { return lab.startWireGuardFamily(protocol, *clientPrivate, settings.failClosed); }, settings);
        lab.down();
    } else if (protocol.name == "orvinta_rushline") {
        RushlineBench lab;
        lab.up();
        lab.blockDirectPath();
        figures = lab.measure([&] { return lab.start(); }, settings);
        lab.down();
    } else if (protocol.name == "openvpn") {
        if (orvinta::lab::runCommand({"openvpn", "--version"}).status == -1) {
            figures.failure = "openvpn is not installed";
            return figures;
        }
        OpenVPNBench lab;
        lab.up();
        lab.useTunnelProgram(variant.tunnelProgram);
        if (!lab.prepare(variant.serverBuffers)) figures.failure = "the OpenVPN server did not start\n" + lab.serverLogText();
        else figures = lab.measure([&] { return lab.start(settings.failClosed); }, settings);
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

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double perPacketUs(const FlowRound& round) {
    return round.packets ? round.cpuSeconds * 1e6 / static_cast<double>(round.packets) : 0;
}

// One row per count of flows, one column group per protocol, and whether
// the goals hold: CPU per packet not above the one-flow round's (5 % for
// noise), the slowest flow at least half the mean.
void printSideBySide(const std::vector<std::pair<std::string, std::vector<FlowRound>>>& measured) {
    if (measured.empty()) return;
    std::printf("Flows side by side (goodput Mbit/s, orvinta-tunnel CPU us/packet, slowest/mean flow):\n");
    for (std::size_t column = 0; column < measured.size(); ++column)
        std::printf("  (%zu) %s\n", column + 1, measured[column].first.c_str());
    std::printf("  flows");
    for (std::size_t column = 0; column < measured.size(); ++column) std::printf("  | (%zu) %-26s", column + 1, "");
    std::printf("\n");
    std::size_t rows = 0;
    for (const auto& entry : measured) rows = std::max(rows, entry.second.size());
    for (std::size_t row = 0; row < rows; ++row) {
        int flows = 0;
        for (const auto& entry : measured)
            if (row < entry.second.size()) flows = entry.second[row].flows;
        std::printf("  %5d", flows);
        for (const auto& [label, rounds] : measured) {
            if (row >= rounds.size()) {
                std::printf("  | %-30s", "");
                continue;
            }
            const FlowRound& round = rounds[row];
            std::printf("  | %8.1f %8.3f us %8.2f    ", round.goodputMbps, perPacketUs(round), round.slowestMbps / round.meanMbps);
        }
        std::printf("\n");
    }
    for (const auto& [label, rounds] : measured) {
        if (rounds.empty()) continue;
        const double first = perPacketUs(rounds.front());
        bool flat = true, fair = true;
        for (const FlowRound& round : rounds) {
            flat = flat && perPacketUs(round) <= first * 1.05;
            fair = fair && round.slowestMbps >= round.meanMbps / 2;
        }
        std::printf("  %s: CPU per packet flat or falling with flows: %s; no flow below half the mean: %s\n", label.c_str(),
                    flat ? "met" : "NOT met", fair ? "met" : "NOT met");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    std::vector<std::string> tunnelPrograms = {""};
    bool withEngine = true;
    bool withLog = false;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--runs" && i + 1 < argc) settings.runs = std::max(1, std::atoi(argv[++i]));
        else if (word == "--seconds" && i + 1 < argc) settings.flowSeconds = std::max(1.0, std::atof(argv[++i]));
        else if (word == "--flows" && i + 1 < argc) {
            settings.flowCounts.clear();
            std::istringstream counts(argv[++i]);
            for (std::string count; std::getline(counts, count, ',');)
                if (const int n = std::atoi(count.c_str()); n >= 1 && n <= 64) settings.flowCounts.push_back(n);
            if (settings.flowCounts.empty()) settings.flowCounts = {1};
        } else if (word == "--congestion" && i + 1 < argc) settings.congestion = argv[++i];
        else if (word == "--download") settings.download = true;
        else if (word == "--mappings") settings.mappings = true;
        else if (word == "--tunnel-program" && i + 1 < argc) tunnelPrograms.push_back(argv[++i]);
        else if (word == "--server-buffers" && i + 1 < argc) {
            settings.serverBuffers.clear();
            std::istringstream sizes(argv[++i]);
            for (std::string size; std::getline(sizes, size, ',');)
                if (const int n = std::atoi(size.c_str()); n >= 0) settings.serverBuffers.push_back(n);
            if (settings.serverBuffers.empty()) settings.serverBuffers = {0};
        }
        else if (word == "--uplink" && i + 1 < argc) {
            unsigned long long megabits = 0, bytes = 0;
            char end = 0;
            if (std::sscanf(argv[++i], "%llu,%llu%c", &megabits, &bytes, &end) != 2 || megabits == 0 || bytes == 0) {
                std::fprintf(stderr, "--uplink wants MBIT,BYTES, e.g. 400,1000000\n");
                return 2;
            }
            settings.uplink.emplace();
            settings.uplink->rateBitsPerSecond = megabits * 1'000'000;
            settings.uplink->queueBytes = bytes;
        }
        else if (word == "--no-engine") withEngine = false;
        else if (word == "--fail-closed") settings.failClosed = true;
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

    std::string counts;
    for (const int count : settings.flowCounts) counts += (counts.empty() ? "" : ",") + std::to_string(count);
    std::printf("End to end per protocol: local backend session -> orvinta-tunneld -> orvinta-tunnel -> engine -> test node,\n"
                "all on this machine in lab namespaces; %d starts each, then rounds of %s concurrent TCP flows of %.0f s,\n"
                "%s.\n",
                settings.runs, counts.c_str(), settings.flowSeconds,
                settings.download ? "download: the node sends, the client receives" : "upload: the client sends, the node receives");
    if (settings.uplink)
        std::printf("the service namespace's uplink shaped to %llu Mbit/s behind a FIFO of %llu bytes\n",
                    *settings.uplink->rateBitsPerSecond / 1'000'000, *settings.uplink->queueBytes);
    std::printf("load average at the start %s\n", loadAverage().c_str());
    int failures = 0;
    std::vector<std::pair<std::string, std::vector<FlowRound>>> measured;
    std::vector<std::pair<const Protocol*, Variant>> variants;
    for (const auto& protocol : protocols) {
        const bool openVPN = protocol.name == "openvpn";
        for (const auto& program : tunnelPrograms)
            for (const int buffers : openVPN ? settings.serverBuffers : std::vector<int>{0})
                variants.emplace_back(&protocol, Variant{program, buffers});
    }
    for (const auto& [protocolPointer, variant] : variants) {
        const Protocol& protocol = *protocolPointer;
        const std::string label = variant.label(protocol.label, protocol.name == "openvpn");
        const Figures figures = measureProtocol(protocol, settings, variant);
        if (figures.failure.empty()) measured.emplace_back(label, figures.rounds);
        std::printf("%s (load average %s)\n", label.c_str(), loadAverage().c_str());
        if (!figures.failure.empty()) {
            ++failures;
            std::printf("  FAILED: %s\n", figures.failure.c_str());
            continue;
        }
        const double worst = *std::max_element(figures.connectMs.begin(), figures.connectMs.end());
        const double med = median(figures.connectMs);
        std::printf("  connect (start -> first page byte) median %7.1f ms, worst %7.1f ms   goal < %.0f ms: %s\n", med, worst,
                    protocol.goalMs, worst < protocol.goalMs ? "met" : (med < protocol.goalMs ? "median met" : "NOT met"));
        std::printf("  connect each start (ms):");
        for (const double each : figures.connectMs) std::printf(" %.1f", each);
        std::printf("\n");
        std::printf("  start -> status connected      median %7.1f ms, worst %7.1f ms\n", median(figures.connectedMs),
                    *std::max_element(figures.connectedMs.begin(), figures.connectedMs.end()));
        if (!figures.routedMs.empty())
            std::printf("  start -> tunnel routes in place median %7.1f ms (the rest is the handshake and the page)\n",
                        median(figures.routedMs));
        std::printf("  flows  goodput Mbit/s  mean/flow  slowest  slowest/mean  packets   client CPU  us/packet\n");
        double firstPerPacket = 0;
        for (const FlowRound& round : figures.rounds) {
            const double perPacket = round.packets ? round.cpuSeconds * 1e6 / static_cast<double>(round.packets) : 0;
            if (firstPerPacket == 0) firstPerPacket = perPacket;
            std::printf("  %5d  %14.1f  %9.1f  %7.1f  %12.2f  %8llu  %7.2f s  %9.3f (%.2f of the first round)\n", round.flows,
                        round.goodputMbps, round.meanMbps, round.slowestMbps, round.slowestMbps / round.meanMbps,
                        static_cast<unsigned long long>(round.packets), round.cpuSeconds, perPacket,
                        firstPerPacket > 0 ? perPacket / firstPerPacket : 0);
        }
        std::printf("  flows  orvinta-tunnel CPU per thread\n");
        for (const FlowRound& round : figures.rounds) std::printf("  %5d  %s\n", round.flows, round.threads.c_str());
        std::printf("  flows  packets per interface of the service namespace\n");
        for (const FlowRound& round : figures.rounds) std::printf("  %5d  %s\n", round.flows, round.interfaces.c_str());
        std::printf("  flows  MB received per flow\n");
        for (const FlowRound& round : figures.rounds) {
            std::printf("  %5d ", round.flows);
            for (const std::uint64_t bytes : round.flowBytes) std::printf(" %.1f", static_cast<double>(bytes) / 1e6);
            std::printf("\n");
        }
        std::printf("  flows  segments sent again  slowest flow: sent again/out  drops (service namespace's interfaces; its UDP; the node's UDP)\n");
        for (const FlowRound& round : figures.rounds)
            std::printf("  %5d  %19llu  %27.2f %%  %s (senders' congestion control %s)\n", round.flows,
                        static_cast<unsigned long long>(round.retransmits), round.slowestRetransmitShare * 100,
                        round.drops.c_str(), round.congestion.c_str());
        if (withEngine && !figures.rounds.empty()) {
            const FlowRound& single = figures.rounds.front();
            std::string described;
            const auto engine = engineGoodput(protocol, settings.flowSeconds, described);
            if (engine)
                std::printf("  goodput, engine only          %9.1f Mbit/s (%s)\n  ratio runtime (%d flow%s) / engine %9.2f\n",
                            *engine, described.c_str(), single.flows, single.flows == 1 ? "" : "s",
                            single.goodputMbps / *engine);
            else
                std::printf("  goodput, engine only          not measured (%s)\n", described.c_str());
        }
        std::printf("  orvinta-tunnel memory: VmRSS %ld KiB idle, %ld KiB at most during the flows; VmHWM %ld KiB\n"
                    "                         Pss %ld KiB at most during the flows (anonymous %ld KiB, file-backed %ld KiB)\n",
                    figures.idle.rssKiB, figures.peak.rssKiB, figures.peak.hwmKiB, figures.peak.pssKiB, figures.peak.anonKiB,
                    figures.peak.fileKiB);
        if (!figures.mappings.empty()) std::printf("  per mapping, halfway through a flow:\n%s", figures.mappings.c_str());
        if (withLog) std::printf("--- logs\n%s---\n", figures.log.c_str());
        std::fflush(stdout);
    }
    printSideBySide(measured);
    std::printf("load average at the end %s\n", loadAverage().c_str());
    return failures == 0 ? 0 : 1;
}
