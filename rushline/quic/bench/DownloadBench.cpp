// Bulk transfer benchmark: one proxied TCP stream from the Rushline test node
// (ngtcp2) into our client connection, read to the end, over two links: loopback,
// and a veth pair between a client and a node namespace set up as a client
// host's NIC (GRO into our UDP_GRO socket, that receive in a NAPI thread counted
// apart, the node's receive steered to the node's CPU; see VethLink.hpp). Its
// goodput and CPU time per byte beside the raw OpenSSL AEAD open rate of the
// negotiated cipher (AES-128-GCM, 1,350-byte payloads) in the same run, and
// the ratio of the two, also per client CPU second (the rate one client core
// sustains, whatever the node or other load on the machine leave it). Then
// the same through the other direction (an upload into a TCP sink behind the
// node), each direction with our UDP GSO sends on and off, side by side.
// The client connection has path MTU discovery on, as the proxy client has
// it by default (RUSHLINE_BENCH_PMTU=off: the 1,200-byte packets of the first
// flight throughout).
// Usage: rushline-quic-download-bench [MiB] [rounds] [gso]
// (gso: the node sends runs of packets as UDP GSO writes, which the client's
// GRO socket takes as one read.)
// RUSHLINE_BENCH_ROWS=download (or upload) runs only the rows of that
// direction, RUSHLINE_BENCH_LINK=loopback (or veth) only that link, for a
// profiler; RUSHLINE_BENCH_NODE_RX=napi takes the node end's receive off our
// CPU with a NAPI thread instead of RPS. The veth link needs root; without the lab only loopback runs.
#include <sys/resource.h>

#include <openssl/evp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "NodeHarness.hpp"
#include "BenchSupport.hpp"
#include "VethLink.hpp"
#include "bench/CipherSpeed.hpp"
#include "rushline/quic/Errors.hpp"

using namespace orvinta::rushline::quic;
using namespace orvinta::rushline::quic::interop;
using namespace orvinta::rushline::quic::bench;
namespace asio = boost::asio;
using BenchClock = std::chrono::steady_clock;

namespace {

// OpenSSL AES-128-GCM open (decrypt + tag check) of 1,350-byte payloads.
// The rate by wall-clock time; *perCpu gets it by this thread's CPU time.
double rawOpenBytesPerSecond(double seconds, double* perCpu) {
    unsigned char key[16] = {1}, iv[12] = {2}, tag[16];
    std::vector<unsigned char> plain(1350, 7), sealed(1350), out(1350);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, sealed.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
    std::uint64_t count = 0;
    const double cpuStart = cpuSeconds();
    const auto start = BenchClock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (BenchClock::now() < end) {
        for (int i = 0; i < 256; ++i) {
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
            EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
            if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) std::abort();
        }
        count += 256;
    }
    const double elapsed = std::chrono::duration<double>(BenchClock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    EVP_CIPHER_CTX_free(ctx);
    if (perCpu) *perCpu = static_cast<double>(count * 1350) / cpu;
    return static_cast<double>(count * 1350) / elapsed;
}

struct Download {
    double seconds = 0;
    double cpu = 0;
    double nodeCpu = 0;
    double receiveThreadCpu = 0;  // the client veth end's NAPI thread
    std::size_t bytes = 0;
    std::size_t packetSize = 0;  // our packets' size at the end
    ConnectionStats stats;
};

// Where the client finds the node and the TCP ends behind it.
struct Link {
    const char* name;
    std::string host;
    std::uint16_t port = 0;
    pid_t nodePid = 0;
    std::string sourceAddress;
    TcpSink* sink = nullptr;
    orvinta::lab::Namespace* clientNamespace = nullptr;  // none: the calling thread's
    pid_t receiveThread = 0;
};

ConnectionConfig benchConfig(const NodeFiles& files, bool clientGSO) {
    ConnectionConfig config;
    config.tls.ServerName = "localhost";
    config.tls.RootCAs = {files.caDER};
    config.initialStreamReceiveWindow = 8 * 1024 * 1024;
    config.maxStreamReceiveWindow = 8 * 1024 * 1024;
    config.initialConnectionReceiveWindow = 20 * 1024 * 1024;
    config.maxConnectionReceiveWindow = 20 * 1024 * 1024;
    config.disableGSO = !clientGSO;
    // Path MTU discovery on, as the proxy client has it unless its profile
    // turns it off; RUSHLINE_BENCH_PMTU=off keeps the first flight's 1,200 bytes.
    const char* pmtu = std::getenv("RUSHLINE_BENCH_PMTU");
    config.disablePathMTUDiscovery = pmtu && std::string(pmtu) == "off";
    // RunClient's context is run by one thread, as the proxy client's is.
    config.singleThreadedExecutor = true;
    return config;
}

struct Meters {
    const Link& link;
    double cpu = cpuSeconds();
    double node = processCpuSeconds(link.nodePid);
    double receive = link.receiveThread ? processCpuSeconds(link.receiveThread) : 0;
    BenchClock::time_point start = BenchClock::now();

    void read(Download& result) const {
        result.seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
        result.cpu = cpuSeconds() - cpu;
        result.nodeCpu = processCpuSeconds(link.nodePid) - node;
        if (link.receiveThread) result.receiveThreadCpu = processCpuSeconds(link.receiveThread) - receive;
    }
};

Download download(const NodeFiles& files, const Link& link, std::size_t expected, bool clientGSO) {
    return RunClient([&](asio::any_io_executor ex) -> asio::awaitable<Download> {
        ConnectionConfig config = benchConfig(files, clientGSO);
        Connection connection(ex, link.host, link.port, config);
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, "bench");
        Stream stream = co_await OpenTcp(connection, link.sourceAddress);
        Download result;
        std::vector<std::uint8_t> buffer(256 * 1024);
        const Meters meters{link};
        try {
            while (result.bytes < expected) {
                const std::size_t n = co_await stream.read(buffer);
                result.bytes += n;
            }
        } catch (const EndOfStream&) {
        }
        meters.read(result);
        result.stats = co_await connection.stats();
        result.packetSize = (co_await connection.info()).maxPacketSize;
        co_await connection.close(0x100, "");
        co_return result;
    });
}

Download upload(const NodeFiles& files, const Link& link, std::size_t bytes, bool clientGSO) {
    TcpSink& sink = *link.sink;
    sink.reset();
    return RunClient([&](asio::any_io_executor ex) -> asio::awaitable<Download> {
        Connection connection(ex, link.host, link.port, benchConfig(files, clientGSO));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, "bench");
        Stream stream = co_await OpenTcp(connection, sink.address());
        Download result;
        const std::vector<std::uint8_t> chunk(256 * 1024, 'u');
        const Meters meters{link};
        for (std::size_t sent = 0; sent < bytes;) {
            const std::size_t n = std::min(chunk.size(), bytes - sent);
            co_await stream.write(std::span<const std::uint8_t>(chunk.data(), n));
            sent += n;
        }
        // Done when the sink behind the node has every byte.
        asio::steady_timer timer(ex);
        const auto deadline = meters.start + std::chrono::seconds(120);
        while (sink.received() < bytes && BenchClock::now() < deadline) {
            timer.expires_after(std::chrono::microseconds(200));
            co_await timer.async_wait(asio::use_awaitable);
        }
        result.bytes = sink.received();
        meters.read(result);
        result.stats = co_await connection.stats();
        result.packetSize = (co_await connection.info()).maxPacketSize;
        co_await connection.close(0x100, "");
        co_return result;
    });
}

// One transfer on the link, its client in the link's client namespace.
Download transfer(const NodeFiles& files, const Link& link, bool upload_, bool clientGSO, std::size_t bytes) {
    const auto run = [&] {
        return upload_ ? upload(files, link, bytes, clientGSO) : download(files, link, bytes, clientGSO);
    };
    return link.clientNamespace ? link.clientNamespace->run(run) : run();
}

struct Row {
    const char* name;
    bool upload;
    bool clientGSO;
    Download best;
};

double rate(const Download& d) { return d.seconds > 0 ? static_cast<double>(d.bytes) / d.seconds : 0; }
double perCpu(const Download& d) { return d.cpu > 0 ? static_cast<double>(d.bytes) / d.cpu : 0; }
double nsPerByte(double seconds, const Download& d) { return d.bytes ? seconds * 1e9 / static_cast<double>(d.bytes) : 0; }

// One link's rows beside one another, then its best download in detail.
void printLink(const Link& link, const std::vector<Row>& rows, int rounds, double bestRaw, double bestRawPerCpu,
               double speedToolBytes) {
    std::printf("\n[%s] both directions, our UDP GSO sends on and off (best of %d each)\n", link.name, rounds);
    std::printf("%-26s %9s %9s %11s %11s %10s %10s %9s %10s %10s %9s %9s\n", "transfer", "MB/s", "ratio", "client ns/B",
                "rx thr ns/B", "node ns/B", "core/tool", "pkts sent", "GSO writes", "in trains", "pkts/wake", "coalesced");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Download& d = rows[i].best;
        const bool paired = rows.size() % 2 == 0;
        const double other = paired ? rate(rows[i ^ 1].best) : 0;  // the same direction with GSO the other way
        const double wakeups = static_cast<double>(d.stats.receiveWakeups);
        const double received = static_cast<double>(d.stats.packetsReceived);
        std::printf("%-26s %9.1f %9.3f %11.2f %11.2f %10.2f %10.3f %9llu %10llu %10llu %9.1f %8.0f%%\n", rows[i].name,
                    rate(d) / 1e6, other > 0 ? rate(d) / other : 0.0, nsPerByte(d.cpu, d),
                    nsPerByte(d.receiveThreadCpu, d), nsPerByte(d.nodeCpu, d),
                    speedToolBytes > 0 ? perCpu(d) / speedToolBytes : 0.0,
                    static_cast<unsigned long long>(d.stats.packetsSent),
                    static_cast<unsigned long long>(d.stats.segmentedSends),
                    static_cast<unsigned long long>(d.stats.segmentedDatagramsSent), wakeups > 0 ? received / wakeups : 0.0,
                    received > 0 ? 100.0 * static_cast<double>(d.stats.coalescedDatagramsReceived) / received : 0.0);
    }
    std::printf("(ratio: to the same direction with GSO the other way; core/tool: bytes per client-thread CPU second "
                "over the speed tool's rate; rx thr: the client veth end's NAPI thread; pkts/wake: datagrams per "
                "receive wakeup; coalesced: datagrams that came in a GRO read of several)\n");
    const auto found = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return !r.upload && r.clientGSO; });
    if (found == rows.end()) return;
    const Download& best = found->best;
    std::printf("[%s] %s in detail\n", link.name, found->name);
    std::printf("  goodput            %10.1f MB/s  (%.1f Mbit/s)\n", rate(best) / 1e6, rate(best) * 8 / 1e6);
    std::printf("  client CPU         %10.2f ns/byte  (%.0f%% of one core)\n", nsPerByte(best.cpu, best),
                100.0 * best.cpu / best.seconds);
    if (link.receiveThread)
        std::printf("  client rx thread   %10.2f ns/byte  (%.0f%% of one core; GRO and UDP receive, not in the ratio)\n",
                    nsPerByte(best.receiveThreadCpu, best), 100.0 * best.receiveThreadCpu / best.seconds);
    std::printf("  node CPU           %10.2f ns/byte  (%.0f%% of one core)\n", nsPerByte(best.nodeCpu, best),
                100.0 * best.nodeCpu / best.seconds);
    std::printf("  ratio goodput/raw  %10.3f\n", rate(best) / bestRaw);
    std::printf("  per client core    %10.1f MB/s  (bytes per client CPU second; ratio to raw per CPU second %.3f)\n",
                perCpu(best) / 1e6, perCpu(best) / bestRawPerCpu);
    std::printf("  per client core / speed tool %.3f\n", speedToolBytes > 0 ? perCpu(best) / speedToolBytes : 0.0);
    std::printf("  smoothed RTT %.3f ms, packets received %llu, lost (ours) %llu, sent %llu\n",
                static_cast<double>(best.stats.smoothedRTT.count()) / 1e6,
                static_cast<unsigned long long>(best.stats.packetsReceived),
                static_cast<unsigned long long>(best.stats.packetsLost),
                static_cast<unsigned long long>(best.stats.packetsSent));
    std::printf("  our packets %zu bytes at the end (path MTU discovery %s)\n", best.packetSize,
                best.packetSize > 1200 ? "raised them" : "off or not past 1,200");
    std::printf("  receive wakeups %llu (%.1f packets each), %llu datagrams in coalesced reads\n",
                static_cast<unsigned long long>(best.stats.receiveWakeups),
                best.stats.receiveWakeups
                    ? static_cast<double>(best.stats.packetsReceived) / static_cast<double>(best.stats.receiveWakeups)
                    : 0.0,
                static_cast<unsigned long long>(best.stats.coalescedDatagramsReceived));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool gso = argc > 3 && std::string(argv[3]) == "gso";
    const std::size_t bytes = mib * 1024 * 1024;
    const char* onlyLink = std::getenv("RUSHLINE_BENCH_LINK");
    const bool wantLoopback = !onlyLink || std::string(onlyLink) == "loopback";
    const bool wantVeth = !onlyLink || std::string(onlyLink) == "veth";
    NodeFiles files("bench");
    // With three CPUs or more: the client on the first, the node on the
    // second, the TCP source and sink (and the veth receive thread) on the
    // rest, so that one core is what each side has.
    const std::vector<int> cpus = allowedCpus();
    const bool pinned = cpus.size() >= 3;
    const std::vector<int> rest = pinned ? std::vector<int>(cpus.begin() + 2, cpus.end()) : cpus;
    if (pinned) pinTo(0, rest);
    std::vector<std::string> nodeOptions{"--tls-priority", "-CIPHER-ALL:+AES-128-GCM"};
    if (gso) nodeOptions.push_back("--gso");
    std::vector<std::string> taskset;
    if (pinned) taskset = {"taskset", "-c", std::to_string(cpus[1])};
    std::vector<Link> links;

    // Loopback: the node on 127.0.0.1.
    std::optional<TcpSource> source;
    std::optional<TcpSink> sink;
    std::optional<NodeProcess> node;
    if (wantLoopback) {
        source.emplace(bytes);
        sink.emplace();
        node.emplace(files, nodeOptions, taskset);
        if (node->port() == 0) {
            std::fprintf(stderr, "the test node did not start\n");
            return 1;
        }
        links.push_back({"loopback", "127.0.0.1", node->port(), node->pid(), source->address(), &*sink, nullptr, 0});
    }

    // The veth link: the node, its TCP source and sink in a namespace of their own.
    const std::string labMissing = wantVeth ? orvinta::lab::unavailableReason() : "";
    std::optional<orvinta::lab::Namespace> clientNamespace, nodeNamespace;
    VethLink veth;
    std::unique_ptr<TcpSource> vethSource;
    std::unique_ptr<TcpSink> vethSink;
    std::optional<NodeProcess> vethNode;
    if (wantVeth && labMissing.empty()) {
        clientNamespace.emplace();
        nodeNamespace.emplace();
        const char* nodeReceive = std::getenv("RUSHLINE_BENCH_NODE_RX");
        veth = makeVethLink(*clientNamespace, *nodeNamespace, pinned ? cpus[1] : -1, rest,
                            nodeReceive && std::string(nodeReceive) == "napi");
        nodeNamespace->run([&] {
            vethSource = std::make_unique<TcpSource>(bytes);
            vethSink = std::make_unique<TcpSink>();
        });
        std::vector<std::string> launcher = taskset;
        launcher.insert(launcher.end(), {"/bin/ip", "netns", "exec", nodeNamespace->name()});
        std::vector<std::string> options = nodeOptions;
        options.insert(options.end(), {"--listen", std::string(kVethNodeAddress) + ":4433"});
        vethNode.emplace(files, options, launcher);
        if (vethNode->port() == 0) {
            std::fprintf(stderr, "the test node did not start in its namespace\n");
            return 1;
        }
        links.push_back({"veth", kVethNodeAddress, vethNode->port(), vethNode->pid(), vethSource->address(),
                         vethSink.get(), &*clientNamespace, veth.receiveThread});
    } else if (wantVeth) {
        std::fprintf(stderr, "no veth link: %s\n", labMissing.c_str());
    }
    if (pinned) pinTo(0, {cpus[0]});
    if (links.empty()) return 1;

    std::vector<Row> rowsOfALink{{"download, client GSO on", false, true, {}},
                                 {"download, client GSO off", false, false, {}},
                                 {"upload, client GSO on", true, true, {}},
                                 {"upload, client GSO off", true, false, {}}};
    if (const char* only = std::getenv("RUSHLINE_BENCH_ROWS")) {
        const bool uploads = std::string(only) == "upload";
        std::erase_if(rowsOfALink, [&](const Row& row) { return row.upload != uploads; });
    }
    std::vector<std::vector<Row>> rows(links.size(), rowsOfALink);
    double bestRaw = 0, bestRawPerCpu = 0;
    orvinta::bench::CipherSpeed speedTool;
    // Alternate the links, rows, raw AEAD and speed tool rounds; the best of each counts.
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t l = 0; l < links.size(); ++l) {
            for (Row& row : rows[l]) {
                Download d = transfer(files, links[l], row.upload, row.clientGSO, bytes);
                if (d.bytes != bytes)
                    std::fprintf(stderr, "%s, %s, round %d: %zu of %zu bytes\n", links[l].name, row.name, round, d.bytes,
                                 bytes);
                if (row.best.seconds == 0 || d.seconds < row.best.seconds) row.best = d;
            }
        }
        double perCpuSecond = 0;
        bestRaw = std::max(bestRaw, rawOpenBytesPerSecond(1.0, &perCpuSecond));
        bestRawPerCpu = std::max(bestRawPerCpu, perCpuSecond);
        const auto tool = orvinta::bench::speedToolRate("aes-128-gcm");
        if (tool.gbps > speedTool.gbps) speedTool = tool;
    }
    if (rowsOfALink.size() < 4) {
        for (std::size_t l = 0; l < links.size(); ++l)
            for (const Row& row : rows[l])
                std::printf("[%s] %s: %.1f MB/s, client %.2f ns/byte (%.0f%% of one core), rx thread %.2f ns/byte, "
                            "%llu packets received, %llu sent, %llu receive wakeups, %llu coalesced, our packets %zu bytes\n",
                            links[l].name, row.name, rate(row.best) / 1e6, nsPerByte(row.best.cpu, row.best),
                            100.0 * row.best.cpu / row.best.seconds, nsPerByte(row.best.receiveThreadCpu, row.best),
                            static_cast<unsigned long long>(row.best.stats.packetsReceived),
                            static_cast<unsigned long long>(row.best.stats.packetsSent),
                            static_cast<unsigned long long>(row.best.stats.receiveWakeups),
                            static_cast<unsigned long long>(row.best.stats.coalescedDatagramsReceived),
                            row.best.packetSize);
        return 0;
    }
    const double speedToolBytes = speedTool.gbps * 1e9 / 8;

    std::printf("bulk transfer, one stream, AES-128-GCM, %zu MiB, best of %d%s\n", mib, rounds,
                gso ? ", node sends with GSO" : ", node sends without GSO (its default)");
    if (pinned) std::printf("  client on CPU %d, node on CPU %d\n", cpus[0], cpus[1]);
    else std::printf("  not pinned (fewer than three CPUs allowed)\n");
    printLoadAverage();
    for (const Link& link : links) {
        if (link.clientNamespace)
            std::printf("  [veth] client and node in namespaces of their own, joined by a veth pair (%s, %s); GRO on "
                        "the client's end: %s; its receive in NAPI thread %d (%s); the node end's receive on the "
                        "node's CPU by: %s\n",
                        veth.clientInterface.c_str(), veth.nodeInterface.c_str(), veth.gro ? "yes" : "NO",
                        static_cast<int>(veth.receiveThread),
                        veth.receiveThread ? "its own CPU time, shown apart" : "none: softirq of the sender",
                        veth.nodeReceive.empty() ? "NOTHING (softirq of our sends)" : veth.nodeReceive.c_str());
        else
            std::printf("  [loopback] node on 127.0.0.1: no GRO, each datagram a read of its own; the node's receive "
                        "runs in softirq inside our sends and is charged to the client thread\n");
    }
    std::printf("  raw AEAD open      %10.1f MB/s  (OpenSSL EVP, 1,350-byte payloads; %.1f MB/s per CPU second)\n",
                bestRaw / 1e6, bestRawPerCpu / 1e6);
    std::printf("  speed tool         %10.1f MB/s  (%s, per CPU second, best round)\n", speedToolBytes / 1e6,
                orvinta::bench::describe(speedTool).c_str());
    for (std::size_t l = 0; l < links.size(); ++l)
        printLink(links[l], rows[l], rounds, bestRaw, bestRawPerCpu, speedToolBytes);

    // The goal's figures: bytes per client-thread CPU second over the speed tool, GSO on.
    std::printf("\nper client core / speed tool, client GSO on (client thread CPU only)\n");
    std::printf("%-10s %10s %10s %14s\n", "link", "download", "upload", "download+rx");
    for (std::size_t l = 0; l < links.size(); ++l) {
        const Download& down = rows[l][0].best;
        const Download& up = rows[l][2].best;
        const double withReceive = static_cast<double>(down.bytes) / (down.cpu + down.receiveThreadCpu);
        std::printf("%-10s %10.3f %10.3f %14.3f\n", links[l].name, perCpu(down) / speedToolBytes,
                    perCpu(up) / speedToolBytes, withReceive / speedToolBytes);
    }
    std::printf("(the goal, 0.25 each way, is read on the %s link; download+rx adds the client veth end's NAPI "
                "thread, the kernel receive a NIC's softirq would do)\n",
                links.back().name);
    return 0;
}
