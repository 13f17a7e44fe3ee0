// One TCP flow through the whole Rushline chain: a client namespace whose
// default route leads into a TUN (read as the tunnel process reads its own)
// pumped through OVWrite/OVRead, the packet bridge, our QUIC proxy client and
// the Rushline test node (ngtcp2) on loopback, to a sink. Prints the goodput beside the raw rate of the
// connection's AEAD cipher on 1,200-byte packets, measured in the same run,
// and the bytes per CPU second of the chain in this process (everything but
// the sending and sinking threads; the rate one client core sustains) beside
// the speed tool's rate. Needs root.
//
// Each TUN read goes to the engine as one burst (OVWritePackets);
// RUSHLINE_CHAIN_PER_PACKET=1 hands its packets over one by one (OVWrite).
// Beside the chain, in the same run: the CPU per byte of each of its threads
// (named), the packets written back to the client's TUN per 64 KiB, and the
// chain's parts alone: the same flow from the same TUN into a bridge whose
// proxy client discards (TUN, bridge and private kernel stack, no QUIC), and
// our QUIC client alone writing one stream through the node to the sink.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "bench/CipherSpeed.hpp"
#include "NodeProcess.hpp"
#include "lab/NetworkLab.hpp"
#include "packet/Offload.hpp"
#include "rushline/engine/client/RushlineClient.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"
#include "rushline/ov_rushline.h"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/quic/Errors.hpp"
#include "support/RushlineFixtures.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvinta::rushline;

constexpr std::size_t volume = 256u << 20;

using quic::bench::cpuSeconds;

// CPU time of the bench's own sending and sinking threads, not the chain's.
std::atomic<std::int64_t> harnessCpuMicros{0};
// The CPU seconds of the last push's thread.
std::atomic<double> lastPushCpu{0};
// Connections the sink has read to their end.
std::atomic<int> sunk{0};

void addHarnessCpu(double seconds) { harnessCpuMicros += static_cast<std::int64_t>(seconds * 1e6); }

// CPU time of each thread of this process by id: its name and seconds.
struct threadTime {
    std::string name;
    double seconds = 0;
    double sleeps = 0;  // voluntary context switches
};
std::map<long, threadTime> threadTimes() {
    std::map<long, threadTime> times;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return times;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        threadTime t;
        std::ifstream(base + "/comm") >> t.name;
        double ns = 0;
        std::ifstream(base + "/schedstat") >> ns;
        t.seconds = ns / 1e9;
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) t.sleeps = std::strtod(line.c_str() + 24, nullptr);
        times[std::strtol(e->d_name, nullptr, 10)] = t;
    }
    ::closedir(dir);
    return times;
}

// The chain's threads between two readings, by name, in ns per byte of the
// volume: the harness's sender and sink left out.
void printThreadShares(const char* label, const std::map<long, threadTime>& before,
                       const std::map<long, threadTime>& after) {
    std::map<std::string, double> byName;
    std::map<std::string, double> sleepsByName;
    double total = 0;
    for (const auto& [tid, t] : after) {
        if (t.name == "push" || t.name == "sink") continue;
        const auto it = before.find(tid);
        const double spent = t.seconds - (it == before.end() ? 0.0 : it->second.seconds);
        if (spent <= 0) continue;
        byName[t.name] += spent;
        sleepsByName[t.name] += t.sleeps - (it == before.end() ? 0.0 : it->second.sleeps);
        total += spent;
    }
    // The harness's threads for scale: the kernel's TCP sending the flow
    // into the client's TUN, and receiving it from the node over loopback.
    double harnessSink = 0;
    for (const auto& [tid, t] : after) {
        if (t.name != "sink") continue;
        const auto it = before.find(tid);
        harnessSink += t.seconds - (it == before.end() ? 0.0 : it->second.seconds);
    }
    // The sender's thread has ended by now: it kept its own reading.
    const double harnessPush = lastPushCpu.exchange(0);
    std::vector<std::pair<std::string, double>> rows(byName.begin(), byName.end());
    std::ranges::sort(rows, [](const auto& a, const auto& b) { return a.second > b.second; });
    // Sleeps per 64 KiB: how often a thread waited for work.
    std::printf("  %s threads (ns/byte, share, sleeps per 64 KiB):", label);
    for (const auto& [name, spent] : rows) {
        if (spent < total * 0.01) continue;
        std::printf(" %s %.2f %.0f%% %.1f;", name.c_str(), spent * 1e9 / static_cast<double>(volume), 100 * spent / total,
                    sleepsByName[name] * 65536 / static_cast<double>(volume));
    }
    std::printf("\n    (not in the figure: the sender's thread %.2f, the sink's %.2f ns/byte)\n",
                harnessPush * 1e9 / static_cast<double>(volume), harnessSink * 1e9 / static_cast<double>(volume));
}

int bound(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd, 16);
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Reads everything a connection sends, then closes it.
void sink(int listener, std::atomic<bool>& stop) {
    pthread_setname_np(pthread_self(), "sink");
    while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::vector<char> buffer(1 << 16);
        const double cpuStart = cpuSeconds(RUSAGE_THREAD);
        while (::recv(c, buffer.data(), buffer.size(), 0) > 0) {
        }
        addHarnessCpu(cpuSeconds(RUSAGE_THREAD) - cpuStart);
        ::close(c);
        ++sunk;
    }
}

// Sends the volume and waits for the far end's close; seconds taken.
double push(const char* ip, std::uint16_t port) {
    pthread_setname_np(pthread_self(), "push");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds(RUSAGE_THREAD);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    std::vector<char> buffer(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent < volume) {
        const ssize_t n = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    ::close(fd);
    lastPushCpu = cpuSeconds(RUSAGE_THREAD) - cpuStart;
    addHarnessCpu(lastPushCpu);
    if (sent < volume) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The client's TUN pumped as the tunnel process does: each read cut into
// packets for `write`, and what `read` gives written back; until `stop`.
template <class Write, class Read>
struct tunPump {
    tunPump(int fd, std::atomic<bool>& stop, Write write, Read read)
        : up([fd, &stop, write] {
              pthread_setname_np(pthread_self(), "tun-up");
              std::vector<std::uint8_t> buffer(sizeof(orvinta::packet::VirtioHeader) + 65536);
              std::vector<orvinta::packet::Packet> packets;
              while (!stop) {
                  const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                  if (n > 0) {
                      const std::size_t count =
                          orvinta::packet::split({buffer.data(), static_cast<std::size_t>(n)}, packets);
                      if (count > 0) write(std::span<const orvinta::packet::Packet>(packets.data(), count));
                      continue;
                  }
                  // Reads until the TUN is empty, and polls only then.
                  pollfd p{fd, POLLIN, 0};
                  ::poll(&p, 1, 50);
              }
          }),
          down([this, fd, &stop, read] {
              pthread_setname_np(pthread_self(), "tun-down");
              std::vector<std::uint8_t> buffer(1280);
              orvinta::packet::VirtioHeader none;
              while (!stop) {
                  const int32_t n = read(buffer);
                  if (n > 0) {
                      const iovec parts[2] = {{&none, sizeof none}, {buffer.data(), static_cast<std::size_t>(n)}};
                      (void)!::writev(fd, parts, 2);
                      ++written;
                  }
                  if (n == -1) break;
              }
          }) {}
    // Packets written back to the TUN (for one flow up: its ACKs).
    std::atomic<std::uint64_t> written{0};
    std::thread up;
    std::thread down;
};

// A proxy client whose TCP connections take everything and send nothing:
// the bridge and the private stack without QUIC behind them.
class discardingStream : public proxycore::StreamConn {
public:
    std::size_t Read(std::span<std::uint8_t>) override {
        std::unique_lock lock(mu_);
        closed_.wait(lock, [&] { return done_; });
        throw quic::EndOfStream();
    }
    void Write(std::span<const std::uint8_t>) override {}
    void Close() override {
        std::lock_guard lock(mu_);
        done_ = true;
        closed_.notify_all();
    }
    proxycore::NetworkAddress LocalAddr() const override { return {}; }
    proxycore::NetworkAddress RemoteAddr() const override { return {}; }
    void SetDeadline(quic::TimePoint) override {}
    void SetReadDeadline(quic::TimePoint) override {}
    void SetWriteDeadline(quic::TimePoint) override {}

private:
    std::mutex mu_;
    std::condition_variable closed_;
    bool done_ = false;
};

class discardingClient : public proxycore::Client {
public:
    void Close() override {}
    std::unique_ptr<proxycore::StreamConn> TCP(std::string_view) override { return std::make_unique<discardingStream>(); }
    std::unique_ptr<proxycore::HyUDPConn> UDP() override { throw proxycore::ClosedError(); }
};

// CPU seconds of this process (less the harness) per byte of the volume, in ns.
struct window {
    double cpuStart = cpuSeconds(RUSAGE_SELF);
    double nsPerByte() const {
        const double cpu = cpuSeconds(RUSAGE_SELF) - cpuStart - static_cast<double>(harnessCpuMicros.load()) / 1e6;
        return cpu * 1e9 / static_cast<double>(volume);
    }
};

// The same flow from the same TUN into a bridge of its own whose proxy client
// discards: the TUN, the bridge and its private kernel stack without QUIC.
double bridgeAlone(const orvinta::lab::Namespace& ns, int tun) {
    auto bridge = packetbridge::Bridge::New(std::make_shared<discardingClient>(), "local");
    std::atomic<bool> stop{false};
    auto write = [&bridge](std::span<const orvinta::packet::Packet> burst) {
        thread_local std::vector<std::span<const std::uint8_t>> views;
        views.assign(burst.begin(), burst.end());
        try {
            bridge->WritePackets(views);
        } catch (const std::exception&) {
        }
    };
    auto read = [&bridge](std::vector<std::uint8_t>& buffer) -> int32_t {
        try {
            const auto p = bridge->ReadPacketContext(std::chrono::milliseconds(100));
            if (!p) return -2;
            std::memcpy(buffer.data(), p->data(), std::min(p->size(), buffer.size()));
            return static_cast<int32_t>(p->size());
        } catch (const std::exception&) {
            return -1;
        }
    };
    tunPump pump(tun, stop, write, read);
    const auto acksBefore = pump.written.load();
    harnessCpuMicros = 0;
    const auto threadsBefore = threadTimes();
    const window w;
    const double seconds = ns.run([] { return push("198.18.0.100", 443); });
    const double cost = seconds > 0 ? w.nsPerByte() : -1;
    if (seconds > 0) {
        printThreadShares("no-QUIC part's", threadsBefore, threadTimes());
        std::printf("  no-QUIC part's packets back to the client TUN: %.2f per 64 KiB\n",
                    static_cast<double>(pump.written.load() - acksBefore) * 65536 / static_cast<double>(volume));
    }
    stop = true;
    pump.up.join();
    bridge->Close();
    pump.down.join();
    return cost;
}

// Our QUIC client alone: one proxied stream to the sink through the node,
// written as the bridge's TCP flow writes what it reads (32 KiB at a time).
double quicAlone(const std::string& token, std::span<const std::uint8_t> issuerKey, const std::string& ca,
                 std::uint16_t sinkPort) {
    try {
        auto client = client::Client::newWithFactory(token, issuerKey, ca, nullptr);
        const int before = sunk.load();
        harnessCpuMicros = 0;
        const auto threadsBefore = threadTimes();
        const window w;
        auto stream = client->TCP("127.0.0.1:" + std::to_string(sinkPort));
        std::vector<std::uint8_t> chunk(32768, 'x');
        for (std::size_t sent = 0; sent < volume; sent += chunk.size()) stream->Write(chunk);
        stream->Close();
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (sunk.load() == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        const double cost = sunk.load() != before ? w.nsPerByte() : -1;
        if (cost > 0) printThreadShares("QUIC part's", threadsBefore, threadTimes());
        client->Close();
        return cost;
    } catch (const std::exception& e) {
        std::printf("  QUIC alone failed: %s\n", e.what());
        return -1;
    }
}

// Seals 1,200-byte packets with the cipher for about a second: Mbit/s.
double aeadRate(const EVP_CIPHER* cipher) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> key(32, 7), iv(12, 1), in(1200, 3), out(1200 + 16), tag(16);
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    double seconds = 0;
    std::uint64_t counter = 0;
    while (seconds < 1.0) {
        for (int i = 0; i < 1000; ++i) {
            std::memcpy(iv.data() + 4, &++counter, 8);
            int length = 0;
            EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
            EVP_EncryptUpdate(ctx, nullptr, &length, in.data(), 20);  // header as associated data
            EVP_EncryptUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(in.size()));
            EVP_EncryptFinal_ex(ctx, out.data() + length, &length);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
            bytes += in.size();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<double>(bytes) * 8 / 1e6 / seconds;
}

}  // namespace

int main() {
    const std::string reason = orvinta::lab::unavailableReason();
    if (!reason.empty()) {
        std::printf("chain bench skipped: %s\n", reason.c_str());
        return 0;
    }
    std::atomic<bool> stop{false};
    const int sinkFd = bound(SOCK_STREAM, 0);
    std::thread sinkThread([&] { sink(sinkFd, stop); });
    const int unusedFd = bound(SOCK_DGRAM, 0);
    const std::uint16_t nodePort = [] {
        const int fd = bound(SOCK_DGRAM, 0);
        const std::uint16_t p = portOf(fd);
        ::close(fd);
        return p;
    }();

    testing::TestIssuer issuer;
    const auto grant = testing::proofGrant(testing::wallSeconds(), "127.0.0.1:" + std::to_string(nodePort));
    const std::string token = testing::tokenFor(issuer, grant);
    const auto folder = std::filesystem::temp_directory_path() / ("rushline-chain-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    int status = 0;
    {
        rushline_node::testing::NodeFiles files(folder, token);
        rushline_node::testing::NodeProcess node(files, {"--listen", "127.0.0.1:" + std::to_string(nodePort)});
        if (node.port() != nodePort) {
            std::printf("the test node did not start\n");
            status = 1;
        } else {
            std::string ca;
            {
                std::FILE* f = std::fopen(files.ca.c_str(), "r");
                char buffer[4096];
                std::size_t n = 0;
                while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) ca.append(buffer, n);
                if (f) std::fclose(f);
            }
            nlohmann::json doc = {{"grant", token},
                                  {"issuer_public_key",
                                   testing::base64Std(std::string_view(reinterpret_cast<const char*>(issuer.publicKey.data()), 32))},
                                  {"server_ca", ca},
                                  {"local_fixture_targets",
                                   {{"198.18.0.100:443", "127.0.0.1:" + std::to_string(portOf(sinkFd))},
                                    {"198.18.0.100:42420", "127.0.0.1:" + std::to_string(portOf(unusedFd))}}}};
            const std::string config = doc.dump();
            const uintptr_t handle = OVStart(config.data(), static_cast<int32_t>(config.size()));
            const auto cipherLine = node.waitFor("handshake cipher=");
            if (handle == 0) {
                std::printf("OVStart failed\n");
                status = 1;
            } else {
                orvinta::lab::Namespace ns;
                // The client's TUN as the tunnel process opens its own: with
                // the virtio-net header and TSO on, a read carries a burst of
                // a flow's segments, cut into packets for OVWrite.
                orvinta::lab::Fd tun = ns.run([] { return orvinta::lab::openTun("tun0", IFF_VNET_HDR); });
                orvinta::packet::enableOffloads(tun.get(), false);
                ns.ip({"link", "set", "tun0", "mtu", "1280", "up"});
                ns.ip({"addr", "add", "10.77.0.2/32", "dev", "tun0"});
                ns.ip({"route", "add", "default", "dev", "tun0"});
                ::fcntl(tun.get(), F_SETFL, ::fcntl(tun.get(), F_GETFL) | O_NONBLOCK);
                std::atomic<bool> pumpStop{false};
                tunPump pump(
                    tun.get(), pumpStop,
                    [handle, perPacket = std::getenv("RUSHLINE_CHAIN_PER_PACKET") != nullptr](
                        std::span<const orvinta::packet::Packet> burst) {
                        if (perPacket) {
                            for (const auto& p : burst) OVWrite(handle, p.data(), static_cast<int32_t>(p.size()));
                            return;
                        }
                        // A burst in one call, as the tunnel hands its reads over.
                        thread_local std::vector<const uint8_t*> data;
                        thread_local std::vector<int32_t> lengths;
                        data.clear();
                        lengths.clear();
                        for (const auto& p : burst) {
                            data.push_back(p.data());
                            lengths.push_back(static_cast<int32_t>(p.size()));
                        }
                        OVWritePackets(handle, data.data(), lengths.data(), static_cast<int32_t>(burst.size()));
                    },
                    [handle](std::vector<std::uint8_t>& buffer) {
                        return OVRead(handle, buffer.data(), static_cast<int32_t>(buffer.size()));
                    });
                harnessCpuMicros = 0;
                const auto acksBefore = pump.written.load();
                const auto threadsBefore = threadTimes();
                const double processCpuStart = cpuSeconds(RUSAGE_SELF);
                const double seconds = ns.run([] { return push("198.18.0.100", 443); });
                const auto threadsAfter = threadTimes();
                // The sink's thread adds its time when the flow ends, before the push sees the close.
                const double clientCpu = cpuSeconds(RUSAGE_SELF) - processCpuStart -
                                         static_cast<double>(harnessCpuMicros.load()) / 1e6;
                std::string cipher = cipherLine ? cipherLine->substr(cipherLine->find('=') + 1) : "unknown";
                cipher = cipher.substr(0, cipher.find(' '));
                const bool chacha = cipher.find("CHACHA") != std::string::npos;
                const double aead = aeadRate(chacha ? EVP_chacha20_poly1305()
                                                    : cipher.find("256") != std::string::npos ? EVP_aes_256_gcm()
                                                                                              : EVP_aes_128_gcm());
                const double mbits = static_cast<double>(volume) * 8 / 1e6;
                std::printf("one TCP flow, %zu MiB: client namespace -> TUN -> bridge -> QUIC -> test node -> sink\n",
                            volume >> 20);
                std::printf("  connection cipher: %s\n", cipher.c_str());
                if (seconds > 0) {
                    std::printf("  goodput:           %8.0f Mbit/s\n", mbits / seconds);
                    std::printf("  raw AEAD (1200 B): %8.0f Mbit/s  (goodput ratio %.3f; the ratio uses this figure)\n", aead,
                                mbits / seconds / aead);
                    const auto speedTool = orvinta::bench::speedToolRate(
                        chacha ? "chacha20-poly1305" : cipher.find("256") != std::string::npos ? "aes-256-gcm" : "aes-128-gcm");
                    std::printf("  speed tool:        %8.0f Mbit/s  (%s, per CPU second; goodput ratio %.3f)\n",
                                speedTool.gbps * 1e3, orvinta::bench::describe(speedTool).c_str(),
                                speedTool.gbps > 0 ? mbits / seconds / (speedTool.gbps * 1e3) : 0.0);
                    if (clientCpu > 0) {
                        const double perCore = static_cast<double>(volume) / clientCpu;
                        std::printf("  chain CPU:         %8.2f ns/byte  (%.0f%% of one core); per client core %.1f MB/s, "
                                    "%.3f of the speed tool\n",
                                    clientCpu * 1e9 / static_cast<double>(volume), 100.0 * clientCpu / seconds,
                                    perCore / 1e6, speedTool.gbps > 0 ? perCore * 8 / (speedTool.gbps * 1e9) : 0.0);
                    }
                    printThreadShares("chain", threadsBefore, threadsAfter);
                    std::printf("  chain's packets back to the client TUN: %.2f per 64 KiB\n",
                                static_cast<double>(pump.written.load() - acksBefore) * 65536 /
                                    static_cast<double>(volume));
                    quic::bench::printLoadAverage();
                    std::printf("  counters: tcp_started %llu, tcp_verified_bytes %llu, data_received %llu\n",
                                static_cast<unsigned long long>(OVCounter(handle, 0)),
                                static_cast<unsigned long long>(OVCounter(handle, 22)),
                                static_cast<unsigned long long>(OVCounter(handle, 4)));
                } else {
                    std::printf("  the flow failed\n");
                    status = 1;
                }
                pumpStop = true;
                pump.up.join();
                OVStop(handle);
                pump.down.join();
                if (status == 0) {
                    // The chain's unavoidable parts, in the same run: the TUN
                    // and the private stack without QUIC, and QUIC alone.
                    const double bridgePart = bridgeAlone(ns, tun.get());
                    const double quicPart = quicAlone(token, issuer.publicKey, ca, portOf(sinkFd));
                    std::printf("  parts alone:       TUN + bridge + private stack (no QUIC) %.2f ns/byte; "
                                "QUIC alone (stream writes to the node) %.2f ns/byte; sum %.2f\n",
                                bridgePart, quicPart, bridgePart + quicPart);
                    quic::bench::printLoadAverage();
                }
            }
        }
    }
    stop = true;
    sinkThread.join();
    ::close(sinkFd);
    ::close(unusedFd);
    std::filesystem::remove_all(folder);
    return status;
}
