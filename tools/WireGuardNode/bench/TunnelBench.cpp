// End-to-end benchmark of the tunnel engine with real packets: one TCP flow
// from the client namespace through its TUN, the host pumps, the engine (C
// interface), UDP over a veth, the test node and the node's TUN to a sink in
// the node namespace. Prints goodput and CPU per side beside OpenSSL's raw
// ChaCha20-Poly1305 rate of 1420-byte packets measured in the same run; then
// the node's handshakes per second under a flood of initiations, with load
// (cookie replies) and without, and how long a legitimate client takes to get
// its handshake answered during the flood.
//
// Usage (root): orvinta-tunnel-bench [seconds] [wireguard|orvinta_hush] [--no-pin] [--no-flood] [--no-offload]
// By default each side runs on one core of its own (client: sender, host and
// engine; node: the node process; the sink on a third core).

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bench/CipherSpeed.hpp"
#include "support/TunnelLab.hpp"
#include "wireguard/Engine.hpp"
#include <OrvintaCoding/Base64.hpp>

namespace wg = orvinta::backend::wireguard;
using namespace wireguard_node::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of one full tunnel packet, used for the raw seal rate and for the packet count in tcpFlow.
// Nothing here passes it to the tunnel, so it has to agree with the MTU the lab configures.
constexpr std::size_t kPacket = 1420;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpu() {
    // RUSAGE_THREAD covers only the calling thread, so both readings of a difference must be taken
    // on the same thread. Seconds and microseconds are summed separately: 1 s + 2 s and 300000 us
    // + 400000 us give 3.7.
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Bits sealed per second of this thread's CPU time: the rate of one core of
// its own, however busy the machine's cores are.
double rawSealGbps(double duration) {
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets cipher and key once. The calls inside the loop pass null for both, which keeps them and
    // changes only the nonce, so the key setup is not paid per packet.
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
    std::vector<std::uint8_t> in(kPacket, 1), out(kPacket + 16);
    std::uint64_t counter = 0;
    const auto start = Clock::now();
    const double cpuBefore = threadCpu();
    while (seconds(Clock::now() - start) < duration) {
        // The wall clock is read once per 1024 packets, which keeps its cost out of the rate. The
        // run may therefore overshoot the duration by up to one batch; the result divides by CPU
        // time actually used, so this does no harm.
        for (int i = 0; i < 1024; ++i, ++counter) {
            std::uint8_t nonce[12] = {};
            // Four zero bytes, then the 64-bit counter, the nonce layout of WireGuard transport
            // messages. The counter goes up with each packet, so no nonce repeats under this key.
            std::memcpy(nonce + 4, &counter, 8);
            int len = 0;
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
            EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
            EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
            // The tag can be fetched only after the final call. It goes behind the ciphertext,
            // into the 16 bytes that `out` has beyond kPacket.
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kPacket);
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    const double cpu = threadCpu() - cpuBefore;
    // Example: 1,000,000 packets in 2 s of CPU time are 1,000,000 * 1420 * 8 / 2 / 1e9 = 5.68
    // Gbit/s.
    return cpu > 0 ? static_cast<double>(counter) * kPacket * 8 / cpu / 1e9 : 0;
}

// CPU seconds (user + system) of a process, from /proc.
double processCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so counting starts behind the last ')'. If there is none, as when the process
    // is gone and the text is empty, the result is 0.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // The first word behind the name is field 3, the state; fields 14 and 15 are user and system
    // time in clock ticks. At 100 ticks per second, 200 + 50 ticks make 2.5 s.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<int> allowedCpus() {
    cpu_set_t set;
    // Cleared first, so that a failed query leaves an empty list, which switches pinning off in
    // the callers. The numbers need not be consecutive: a program started on CPUs 2, 4 and 5 gets
    // {2, 4, 5}, so callers must index this list and not assume CPUs 0 to 2.
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    std::vector<int> out;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) out.push_back(i);
    return out;
}

void pinThisProcess(int cpu) {
    // The affinity call with 0 changes the calling thread only; threads and processes it creates
    // later inherit the set. It therefore has to run before the threads it is meant to cover are
    // made.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

// The sink mode: counts the bytes of one TCP connection on the port.
int sink(std::uint16_t port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = address("0.0.0.0", port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0) return 1;
    // tcpFlow compares the port of this process with 5201 before it connects. The flush is needed
    // because standard output into a pipe is buffered, and the line would otherwise stay here
    // while accept blocks.
    std::printf("ready %u\n", port);
    std::fflush(stdout);
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 18);
    std::uint64_t total = 0;
    Clock::time_point first{};
    for (;;) {
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // 0 is the sender's shutdown, the normal end; an error ends the count in the same way.
        if (n <= 0) break;
        // Time runs from the first bytes and not from accept, so idle time before the data does
        // not lower the goodput.
        if (total == 0) first = Clock::now();
        total += static_cast<std::uint64_t>(n);
    }
    std::printf("received %llu %.6f\n", static_cast<unsigned long long>(total), seconds(Clock::now() - first));
    std::fflush(stdout);
    return 0;
}

// The core figures are CPU seconds divided by wall seconds, so 1.0 is one core kept busy.
// clientCores covers the whole process and already contains senderCores. When the setup fails,
// tcpFlow returns this with every field still zero.
struct FlowResult {
    double gbps = 0;
    double clientCores = 0, senderCores = 0, nodeCores = 0, sinkCores = 0;
    std::uint64_t pushRefused = 0;
    // Context switches of the client process (every thread) per tunnel
    // packet carried.
    double switchesPerPacket = 0;
};

std::uint64_t processSwitches() {
    // Voluntary and involuntary switches of all threads since the process began; only the
    // difference of two readings says something about a run.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// `cpus` is the set the program was given, read before it pinned itself to
// the first: the node gets the second and the sink the third.
FlowResult tcpFlow(const std::string& self, TunnelLab& lab, bool hushveil, double duration,
                   const std::vector<int>& cpus, bool pin, bool offload) {
    FlowResult result;
    // All or nothing: with fewer than three CPUs no side is pinned, since cpus[1] and cpus[2] are
    // used below. main applies the same test before it pins itself.
    const bool canPin = pin && cpus.size() >= 3;
    std::vector<std::string> nodeSwitches;
    if (!offload) nodeSwitches.push_back("--no-offload");
    auto node = lab.startNode(WIREGUARD_TEST_NODE_PROGRAM, hushveil, nodeSwitches);
    if (node->port() == 0) {
        std::fprintf(stderr, "the node did not start\n");
        return result;
    }
    if (canPin) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpus[1], &set);
        // Every thread of the node: the set of the main thread is inherited
        // only by threads made later.
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(node->pid()) + "/task"))
            ::sched_setaffinity(std::stoi(task.path().filename()), sizeof set, &set);
    }
    // The sink is this same program in its sink mode, run inside the node's namespace. The order
    // of the words matters: the namespace command comes first, then the optional taskset, then the
    // program with its own arguments.
    std::vector<std::string> sinkWords = {"ip", "netns", "exec", lab.node.name()};
    if (canPin) sinkWords.insert(sinkWords.end(), {"taskset", "-c", std::to_string(cpus[2])});
    sinkWords.insert(sinkWords.end(), {self, "sink", "5201"});
    NodeProcess sinkProcess(sinkWords);
    if (sinkProcess.port() != 5201) {
        std::fprintf(stderr, "the sink did not start\n");
        return result;
    }

    auto host = lab.clientHost(offload);
    const std::string answer = host->start(lab.startDocument(hushveil, nextSessionID()));
    // The ping makes sure that packets cross before anything is measured, so the handshake and its
    // waiting time fall outside the readings below.
    if (host->handle() == 0 || !ping(lab.client, "10.7.0.1", 10s)) {
        std::fprintf(stderr, "no tunnel: %s\n", answer.c_str());
        return result;
    }

    const int fd = socketIn(lab.client, SOCK_STREAM);
    const sockaddr_in to = address("10.7.0.1", 5201);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "connect through the tunnel failed\n");
        return result;
    }
    // All baselines are taken after the TCP connection stands, so that starting the processes and
    // the tunnel is not charged to the flow.
    const double nodeBefore = processCpu(node->pid());
    const double sinkBefore = processCpu(sinkProcess.pid());
    const double clientBefore = processCpu(::getpid());
    const std::uint64_t switchesBefore = processSwitches();
    double senderCpu = 0;
    const auto began = Clock::now();
    // Sends block when the socket buffer is full, so the tunnel sets the pace. The shutdown at the
    // end makes the sink's recv return 0 and print its result; without it the wait for that line
    // would run to its limit. senderCpu is read only after the join.
    std::thread sender([&] {
        const double before = threadCpu();
        std::vector<char> chunk(1 << 17, 'x');
        while (seconds(Clock::now() - began) < duration)
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        ::shutdown(fd, SHUT_WR);
        senderCpu = threadCpu() - before;
    });
    sender.join();
    const auto received = sinkProcess.waitFor("received ", 30s);
    // Includes the time in which the sink drains what was still queued, because the CPU readings
    // that follow cover that work too. Goodput uses the sink's own time instead.
    const double wall = seconds(Clock::now() - began);
    ::close(fd);
    result.clientCores = (processCpu(::getpid()) - clientBefore) / wall;
    const auto switches = static_cast<double>(processSwitches() - switchesBefore);
    result.senderCores = senderCpu / wall;
    result.nodeCores = (processCpu(node->pid()) - nodeBefore) / wall;
    result.sinkCores = (processCpu(sinkProcess.pid()) - sinkBefore) / wall;
    result.pushRefused = host->pushRefused();
    if (received) {
        // Skips the 9 characters of "received ". From "received 1250000000 1.000000" come 1.25e9
        // bytes in 1 s, which is 10 Gbit/s.
        std::istringstream words(received->substr(9));
        double bytes = 0, took = 0;
        words >> bytes >> took;
        if (took > 0) result.gbps = bytes * 8 / took / 1e9;
        // A full packet carries 1420 - 52 = 1368 bytes of TCP payload: 20 bytes go to IPv4, 20 to
        // TCP and 12 to the timestamp option. 1,368,000 bytes count as 1000 packets, so 500
        // switches give 0.5.
        if (bytes > 0) result.switchesPerPacket = switches / (bytes / (kPacket - 52));  // IPv4, TCP, timestamps
    }
    host->stop();
    return result;
}

// A virtual clock for making initiations ahead of time: each one needs the
// rekey timeout to have passed since the last and a later timestamp.
class SteppedClock final : public wg::Clock {
public:
    wg::Nanos monotonic() const override { return wg::Nanos(now_.load()); }
    // Both clocks are derived from the one counter, so a step moves them together: after two steps
    // monotonic() is at 13 s and wall() at 1,797,000,013 s.
    wg::Nanos wall() const override { return std::chrono::seconds(1'797'000'000) + wg::Nanos(now_.load()); }
    // Six seconds lie just beyond WireGuard's rekey timeout of five.
    void step() { now_ += std::chrono::nanoseconds(std::chrono::seconds(6)).count(); }

private:
    std::atomic<std::int64_t> now_{1'000'000'000};
};

std::string hexOf(const std::string& base64Text) {
    // The text must be valid Base64, since the decoded result is used without a test.
    const auto bytes = orvinta::base64::decode(base64Text);
    std::string out;
    char d[3];
    for (const auto b : *bytes) {
        std::snprintf(d, sizeof d, "%02x", b);
        out += d;
    }
    return out;
}

// Valid initiations of `peers` flood keys to the node, each with a fresh
// ephemeral key and a later timestamp than the one before.
std::vector<std::vector<std::uint8_t>> makeInitiations(const std::vector<orvinta::backend::KeyPair>& peers,
                                                       const std::string& nodePublic, std::size_t each, bool hushveil) {
    // One list per peer, sized before the threads start. Each worker writes only to its own
    // element and the vector never grows meanwhile, so no lock is needed.
    std::vector<std::vector<std::vector<std::uint8_t>>> perPeer(peers.size());
    std::vector<std::thread> workers;
    for (std::size_t p = 0; p < peers.size(); ++p) {
        // `p` is captured by value because the loop changes it while workers run. The rest is
        // captured by reference and outlives them, as they are joined before the function returns.
        workers.emplace_back([&, p] {
            SteppedClock clock;
            wg::EngineOptions options;
            options.clock = &clock;
            options.flavor = hushveil ? wg::Flavor::Hushveil : wg::Flavor::WireGuard;
            auto& out = perPeer[p];
            // Used to pick initiations out of what the engine sends. It must describe the same
            // framing as kHushParameters, which the engine gets below; otherwise nothing is
            // recognised and the loop that fills `out` has no end.
            const wg::Framing framing = [&] {
                wg::HushveilParameters h;
                if (hushveil) h = {4, 40, 70, {20, 30, 10, 12}, {5, 6, 7, 8}};
                return wg::Framing(h);
            }();
            wg::Engine engine(
                options,
                [&](const wg::Endpoint&, wg::ByteView d) {
                    const auto c = framing.classify(d);
                    if (c && c->type == wg::MessageType::Initiation) out.emplace_back(d.begin(), d.end());
                },
                [](wg::ByteView) {});
            engine.set("private_key=" + hexOf(peers[p].privateKey) + "\n" + (hushveil ? std::string(kHushParameters) : "") +
                       "public_key=" + hexOf(nodePublic) + "\nendpoint=10.9.0.1:51820\nallowed_ip=10.7.0.0/24\n");
            // A bare IPv4 header in a 40-byte packet: version 4 with a header of five words, total
            // length 40, destination 10.7.0.1. The destination lies in the allowed prefix set
            // above, which is what routes the packet to the node's peer entry.
            auto packet = std::vector<std::uint8_t>(40, 0);
            packet[0] = 0x45;
            packet[3] = 40;
            packet[16] = 10, packet[17] = 7, packet[18] = 0, packet[19] = 1;
            // No answer ever reaches this engine, so it never gets a session, and a packet sent
            // after each step calls for a new initiation.
            while (out.size() < each) {
                engine.send(packet);
                clock.step();
            }
        });
    }
    for (auto& w : workers) w.join();
    std::vector<std::vector<std::uint8_t>> all;
    // Takes the first of every peer, then the second of every peer, and so on. This keeps each
    // peer's timestamps rising, which WireGuard requires of initiations, and puts the other peers
    // between two of the same one.
    for (std::size_t i = 0; i < each; ++i)
        for (auto& one : perPeer)
            if (i < one.size()) all.push_back(std::move(one[i]));
    return all;
}

struct FloodResult {
    double initiationsPerSecond = 0;
    double responsesPerSecond = 0;
    double cookieRepliesPerSecond = 0;
};

// Keeps up to `window` initiations outstanding from 10.9.0.5 and counts the
// node's answers by their length.
FloodResult flood(const orvinta::lab::Namespace& ns, const std::vector<std::vector<std::uint8_t>>& initiations,
                  double duration, bool hushveil, std::atomic<bool>* stop = nullptr) {
    const int fd = socketIn(ns, SOCK_DGRAM);
    const sockaddr_in from = address("10.9.0.5", 0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    const sockaddr_in to = address("10.9.0.1", 51820);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // 92 and 64 bytes are the lengths of WireGuard's response and cookie reply. The 30 and 10
    // added for Hushveil are the same numbers as in the parameters of makeInitiations and have to
    // change with them, or answers are no longer counted.
    const std::size_t responseSize = hushveil ? 92 + 30 : 92, cookieSize = hushveil ? 64 + 10 : 64;
    constexpr int kWindow = 128;
    std::uint64_t sent = 0, responses = 0, cookies = 0;
    int outstanding = 0;
    std::size_t next = 0;
    auto lastAnswer = Clock::now();
    const auto began = Clock::now();
    std::vector<std::uint8_t> buffer(2048);
    while (seconds(Clock::now() - began) < duration && !(stop && stop->load())) {
        // Tops up the window without blocking; a full socket buffer ends the round early, and the
        // next one goes on with the same message. After the last initiation the list starts again
        // from the first.
        while (outstanding < kWindow) {
            const auto& d = initiations[next];
            next = (next + 1) % initiations.size();
            if (::send(fd, d.data(), d.size(), MSG_DONTWAIT) < 0) break;
            ++sent;
            ++outstanding;
        }
        // The wait is limited to 5 ms so that the duration, the stop flag and the 20 ms check
        // below are still looked at when no answers come.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            for (;;) {
                const auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n < 0) break;
                if (static_cast<std::size_t>(n) == responseSize) ++responses;
                if (static_cast<std::size_t>(n) == cookieSize) ++cookies;
                // Every datagram received frees a place in the window, whatever its length.
                --outstanding;
                lastAnswer = Clock::now();
            }
        }
        // Initiations the node dropped (a full socket buffer, or replays
        // after the first pass) are never answered.
        if (Clock::now() - lastAnswer > std::chrono::milliseconds(20)) {
            outstanding = 0;
            lastAnswer = Clock::now();
        }
    }
    const double took = seconds(Clock::now() - began);
    ::close(fd);
    // Divides by the time that really passed, which is shorter than `duration` when the stop flag
    // ended the run.
    return {static_cast<double>(sent) / took, static_cast<double>(responses) / took, static_cast<double>(cookies) / took};
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the normal arguments and the lab check, because tcpFlow starts this program
    // again in this mode inside the node's namespace.
    if (argc >= 3 && std::string(argv[1]) == "sink") return sink(static_cast<std::uint16_t>(std::atoi(argv[2])));
    double duration = 5;
    std::string protocol = "wireguard";
    bool pin = true, withFlood = true, offload = true;
    // Words that match no switch or protocol are read as the seconds, and the last one wins. Text
    // that is not a number counts as 0.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-pin") pin = false;
        else if (a == "--no-offload") offload = false;
        else if (a == "--no-flood") withFlood = false;
        else if (a == "wireguard" || a == "orvinta_hush") protocol = a;
        else duration = std::atof(a.c_str());
    }
    if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) {
        std::fprintf(stderr, "needs the network lab: %s\n", reason.c_str());
        return 1;
    }
    const bool hushveil = protocol == "orvinta_hush";
    // Resolved to a real path here, because the sink is started through other programs, and for
    // those the link would name themselves.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    // Read before pinning; afterwards the list would hold a single CPU and tcpFlow could not place
    // the other two sides.
    const auto cpus = allowedCpus();
    if (pin && cpus.size() >= 3) pinThisProcess(cpus[0]);

    FlowResult flow;
    {
        // The inner scope takes the lab down before the raw rate is measured and before the second
        // lab is built.
        TunnelLab lab;
        flow = tcpFlow(self, lab, hushveil, duration, cpus, pin, offload);
    }
    const double raw = rawSealGbps(2.0);
    const auto speedTool = orvinta::bench::speedToolRate("chacha20-poly1305", 2.0);
    const double tool = speedTool.gbps;
    std::printf("%s: one TCP flow, client TUN -> host -> ov_push_packet -> engine -> UDP -> test node -> TUN -> sink, MTU %zu, %.0f s%s%s\n",
                protocol.c_str(), kPacket, duration, pin && cpus.size() >= 3 ? ", one core per side" : "",
                offload ? ", TUN segmentation offload on both sides" : ", plain TUNs");
    std::printf("  goodput       %8.3f Gbit/s\n", flow.gbps);
    std::printf("  CPU client    %8.2f cores (of which the TCP sender %.2f; %llu pushes refused by a full queue)\n",
                flow.clientCores, flow.senderCores, static_cast<unsigned long long>(flow.pushRefused));
    std::printf("  switches      %8.2f context switches of the client's threads per tunnel packet\n", flow.switchesPerPacket);
    std::printf("  CPU node      %8.2f cores (the sink %.2f more)\n", flow.nodeCores, flow.sinkCores);
    std::printf("  raw AEAD      %8.3f Gbit/s (OpenSSL ChaCha20-Poly1305 seal of %zu bytes per second of one core's CPU time)\n", raw, kPacket);
    std::printf("  speed tool    %8.3f Gbit/s (%s, per CPU second)\n", tool, orvinta::bench::describe(speedTool).c_str());
    std::printf("  ratio         %8.1f %% of the raw rate (%.1f %% of the speed tool's)\n", raw > 0 ? 100.0 * flow.gbps / raw : 0.0,
                tool > 0 ? 100.0 * flow.gbps / tool : 0.0);
    // Goodput per core each side used: what one core of its own would carry
    // where that side is CPU-bound (the cores here may be shared).
    const double perClientCore = flow.clientCores > 0 ? flow.gbps / flow.clientCores : 0;
    // Example: 4 Gbit/s with 0.8 cores used gives 5 Gbit/s per core. A side without measured CPU
    // time yields 0 instead of a division by zero.
    const double perNodeCore = flow.nodeCores > 0 ? flow.gbps / flow.nodeCores : 0;
    std::printf("  per core      %8.3f Gbit/s per client core (%.1f %% of raw, %.1f %% of the speed tool's), %.3f per node core (%.1f %%, %.1f %%)\n",
                perClientCore, raw > 0 ? 100.0 * perClientCore / raw : 0.0, tool > 0 ? 100.0 * perClientCore / tool : 0.0,
                perNodeCore, raw > 0 ? 100.0 * perNodeCore / raw : 0.0, tool > 0 ? 100.0 * perNodeCore / tool : 0.0);
    std::fflush(stdout);
    if (!withFlood) return 0;

    // The flood: initiations of four peers of the node from another address.
    if (pin && cpus.size() >= 3) {
        cpu_set_t set;
        CPU_ZERO(&set);
        // Gives this thread back the full set from the start, so that the initiation workers, the
        // flooder and the client's threads, all made after this, can spread over the cores.
        for (int c : cpus) CPU_SET(c, &set);
        ::sched_setaffinity(0, sizeof set, &set);
    }
    TunnelLab lab;
    // The flood binds its socket to this second address, so it must be on the interface before
    // flood runs.
    lab.client.ip({"address", "add", "10.9.0.5/24", "dev", "veth-c"});
    std::vector<orvinta::backend::KeyPair> flooders;
    for (int i = 0; i < 4; ++i) flooders.push_back(orvinta::backend::Keygen());
    // 4 peers with 6000 each make 24,000 initiations, prepared ahead so that their cost does not
    // slow the flood.
    const auto initiations = makeInitiations(flooders, lab.nodeKeys.publicKey, 6000, hushveil);
    std::vector<std::string> peers;
    // The node answers only initiators it knows, so each flood key is given to it as a peer.
    for (const auto& f : flooders) peers.insert(peers.end(), {"--peer", f.publicKey});

    std::vector<std::string> noLoad = peers;
    // A threshold of 100 million messages per second is out of reach, so this run measures full
    // handshakes. The second run leaves the switch out and goes under load.
    noLoad.insert(noLoad.end(), {"--under-load", "100000000"});
    FloodResult full;
    {
        auto node = lab.startNode(WIREGUARD_TEST_NODE_PROGRAM, hushveil, noLoad);
        if (pin && cpus.size() >= 3) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpus[1], &set);
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(node->pid()) + "/task"))
                ::sched_setaffinity(std::stoi(task.path().filename()), sizeof set, &set);
        }
        full = flood(lab.client, initiations, 2.0, hushveil);
    }
    FloodResult loaded;
    // Stays negative if the client gets no ping through, which selects the last message below.
    double legitimateSeconds = -1;
    {
        // A new node process has not seen the timestamps of the first run, so the same initiations
        // count as fresh again.
        auto node = lab.startNode(WIREGUARD_TEST_NODE_PROGRAM, hushveil, peers);
        if (pin && cpus.size() >= 3) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpus[1], &set);
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(node->pid()) + "/task"))
                ::sched_setaffinity(std::stoi(task.path().filename()), sizeof set, &set);
        }
        std::atomic<bool> stop{false};
        // The 30 s are only an upper limit, longer than the 1 s lead and the 20 s ping wait
        // together; normally the stop flag ends the flood. `loaded` is written by this thread and
        // may be read only after the join.
        std::thread flooder([&] { loaded = flood(lab.client, initiations, 30.0, hushveil, &stop); });
        // Gives the flood a second to push the node over its threshold before the client makes its
        // first attempt.
        std::this_thread::sleep_for(1s);
        auto host = lab.clientHost();
        // Taken before the host starts, so the printed time contains the client's start as well as
        // the handshake.
        const auto began = Clock::now();
        host->start(lab.startDocument(hushveil, nextSessionID()));
        if (host->handle() != 0 && ping(lab.client, "10.7.0.1", 20s)) legitimateSeconds = seconds(Clock::now() - began);
        std::this_thread::sleep_for(1s);
        stop = true;
        flooder.join();
        host->stop();
    }
    std::printf("%s: handshake initiations flooded at the node from another address (4 peers, %zu distinct initiations)\n",
                protocol.c_str(), initiations.size());
    std::printf("  not under load   %9.0f handshakes/s answered (%.0f initiations/s offered)\n", full.responsesPerSecond,
                full.initiationsPerSecond);
    std::printf("  under load       %9.0f cookie replies/s, %.0f handshakes/s answered (%.0f initiations/s offered)\n",
                loaded.cookieRepliesPerSecond, loaded.responsesPerSecond, loaded.initiationsPerSecond);
    if (legitimateSeconds >= 0)
        std::printf("  a legitimate client's first packet crossed during the flood after %.1f s (cookie round, then the retry)\n",
                    legitimateSeconds);
    else
        std::printf("  a legitimate client got no answer within 20 s during the flood\n");
    return 0;
}
