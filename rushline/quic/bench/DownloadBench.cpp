// Bulk transfer benchmark: one proxied TCP stream from the Rushline test node
// (ngtcp2) over loopback into our client connection, read to the end; its
// goodput and CPU time per byte beside the raw OpenSSL AEAD open rate of the
// negotiated cipher (AES-128-GCM, 1,350-byte payloads) in the same run, and
// the ratio of the two, also per client CPU second (the rate one client core
// sustains, whatever the node or other load on the machine leave it). Then
// the same through the other direction (an upload into a TCP sink behind the
// node), each direction with our UDP GSO sends on and off, side by side.
// Usage: rushline-quic-download-bench [MiB] [rounds] [gso]
// (gso: the node sends runs of packets as UDP GSO writes, which the client's
// GRO socket takes as one read.)
// RUSHLINE_BENCH_ROWS=download (or upload) runs only the rows of that
// direction, for a profiler.
#include <sys/resource.h>

#include <openssl/evp.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "NodeHarness.hpp"
#include "BenchSupport.hpp"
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
    std::size_t bytes = 0;
    ConnectionStats stats;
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
    // RunClient's context is run by one thread, as the proxy client's is.
    config.singleThreadedExecutor = true;
    return config;
}

Download download(const NodeFiles& files, const NodeProcess& node, const std::string& source, std::size_t expected,
                  bool clientGSO) {
    const std::uint16_t port = node.port();
    return RunClient([&](asio::any_io_executor ex) -> asio::awaitable<Download> {
        ConnectionConfig config = benchConfig(files, clientGSO);
        Connection connection(ex, "127.0.0.1", port, config);
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, "bench");
        Stream stream = co_await OpenTcp(connection, source);
        Download result;
        std::vector<std::uint8_t> buffer(256 * 1024);
        const double cpuStart = cpuSeconds();
        const double nodeStart = processCpuSeconds(node.pid());
        const auto start = BenchClock::now();
        try {
            while (result.bytes < expected) {
                const std::size_t n = co_await stream.read(buffer);
                result.bytes += n;
            }
        } catch (const EndOfStream&) {
        }
        result.seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
        result.cpu = cpuSeconds() - cpuStart;
        result.nodeCpu = processCpuSeconds(node.pid()) - nodeStart;
        result.stats = co_await connection.stats();
        co_await connection.close(0x100, "");
        co_return result;
    });
}

Download upload(const NodeFiles& files, const NodeProcess& node, TcpSink& sink, std::size_t bytes, bool clientGSO) {
    const std::uint16_t port = node.port();
    sink.reset();
    return RunClient([&](asio::any_io_executor ex) -> asio::awaitable<Download> {
        Connection connection(ex, "127.0.0.1", port, benchConfig(files, clientGSO));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, "bench");
        Stream stream = co_await OpenTcp(connection, sink.address());
        Download result;
        const std::vector<std::uint8_t> chunk(256 * 1024, 'u');
        const double cpuStart = cpuSeconds();
        const double nodeStart = processCpuSeconds(node.pid());
        const auto start = BenchClock::now();
        for (std::size_t sent = 0; sent < bytes;) {
            const std::size_t n = std::min(chunk.size(), bytes - sent);
            co_await stream.write(std::span<const std::uint8_t>(chunk.data(), n));
            sent += n;
        }
        // Done when the sink behind the node has every byte.
        asio::steady_timer timer(ex);
        const auto deadline = start + std::chrono::seconds(120);
        while (sink.received() < bytes && BenchClock::now() < deadline) {
            timer.expires_after(std::chrono::microseconds(200));
            co_await timer.async_wait(asio::use_awaitable);
        }
        result.bytes = sink.received();
        result.seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
        result.cpu = cpuSeconds() - cpuStart;
        result.nodeCpu = processCpuSeconds(node.pid()) - nodeStart;
        result.stats = co_await connection.stats();
        co_await connection.close(0x100, "");
        co_return result;
    });
}

struct Row {
    const char* name;
    bool upload;
    bool clientGSO;
    Download best;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool gso = argc > 3 && std::string(argv[3]) == "gso";
    const std::size_t bytes = mib * 1024 * 1024;
    NodeFiles files("bench");
    // With three CPUs or more: the client on the first, the node on the
    // second, the TCP source and sink on the rest, so that one core is what
    // each side has.
    const std::vector<int> cpus = allowedCpus();
    const bool pinned = cpus.size() >= 3;
    if (pinned) pinTo(0, std::vector<int>(cpus.begin() + 2, cpus.end()));
    TcpSource source(bytes);
    TcpSink sink;
    std::vector<std::string> nodeOptions{"--tls-priority", "-CIPHER-ALL:+AES-128-GCM"};
    if (gso) nodeOptions.push_back("--gso");
    std::vector<std::string> launcher;
    if (pinned) launcher = {"taskset", "-c", std::to_string(cpus[1])};
    if (pinned) pinTo(0, {cpus[0]});
    NodeProcess node(files, nodeOptions, launcher);
    if (node.port() == 0) {
        std::fprintf(stderr, "the test node did not start\n");
        return 1;
    }
    std::vector<Row> rows{{"download, client GSO on", false, true, {}},
                          {"download, client GSO off", false, false, {}},
                          {"upload, client GSO on", true, true, {}},
                          {"upload, client GSO off", true, false, {}}};
    if (const char* only = std::getenv("RUSHLINE_BENCH_ROWS")) {
        const bool uploads = std::string(only) == "upload";
        std::erase_if(rows, [&](const Row& row) { return row.upload != uploads; });
    }
    double bestRaw = 0, bestRawPerCpu = 0;
    // Alternate the rows and raw AEAD rounds; the best of each counts.
    for (int round = 0; round < rounds; ++round) {
        for (Row& row : rows) {
            Download d = row.upload ? upload(files, node, sink, bytes, row.clientGSO)
                                    : download(files, node, source.address(), bytes, row.clientGSO);
            if (d.bytes != bytes) std::fprintf(stderr, "%s, round %d: %zu of %zu bytes\n", row.name, round, d.bytes, bytes);
            if (row.best.seconds == 0 || d.seconds < row.best.seconds) row.best = d;
        }
        double perCpu = 0;
        bestRaw = std::max(bestRaw, rawOpenBytesPerSecond(1.0, &perCpu));
        bestRawPerCpu = std::max(bestRawPerCpu, perCpu);
    }
    if (rows.size() < 4) {
        for (const Row& row : rows)
            std::printf("%s: %.1f MB/s, client %.2f ns/byte (%.0f%% of one core), %llu packets received, "
                        "%llu sent, %llu receive wakeups\n",
                        row.name, static_cast<double>(row.best.bytes) / row.best.seconds / 1e6,
                        row.best.cpu * 1e9 / static_cast<double>(row.best.bytes), 100.0 * row.best.cpu / row.best.seconds,
                        static_cast<unsigned long long>(row.best.stats.packetsReceived),
                        static_cast<unsigned long long>(row.best.stats.packetsSent),
                        static_cast<unsigned long long>(row.best.stats.receiveWakeups));
        return 0;
    }
    const Download& best = rows[0].best;
    const double goodput = static_cast<double>(best.bytes) / best.seconds;
    const double perClientCpu = static_cast<double>(best.bytes) / best.cpu;
    std::printf("bulk download, one stream, loopback, AES-128-GCM, %zu MiB, best of %d%s\n", mib, rounds,
                gso ? ", node sends with GSO" : "");
    if (pinned) std::printf("  client on CPU %d, node on CPU %d\n", cpus[0], cpus[1]);
    else std::printf("  not pinned (fewer than three CPUs allowed)\n");
    printLoadAverage();
    std::printf("  goodput            %10.1f MB/s  (%.1f Mbit/s)\n", goodput / 1e6, goodput * 8 / 1e6);
    std::printf("  client CPU         %10.2f ns/byte  (%.0f%% of one core)\n", best.cpu * 1e9 / static_cast<double>(best.bytes),
                100.0 * best.cpu / best.seconds);
    std::printf("  node CPU           %10.2f ns/byte  (%.0f%% of one core)\n", best.nodeCpu * 1e9 / static_cast<double>(best.bytes),
                100.0 * best.nodeCpu / best.seconds);
    std::printf("  raw AEAD open      %10.1f MB/s  (OpenSSL EVP, 1,350-byte payloads; %.1f MB/s per CPU second)\n",
                bestRaw / 1e6, bestRawPerCpu / 1e6);
    std::printf("  ratio goodput/raw  %10.3f\n", goodput / bestRaw);
    std::printf("  per client core    %10.1f MB/s  (bytes per client CPU second; ratio to raw per CPU second %.3f)\n",
                perClientCpu / 1e6, perClientCpu / bestRawPerCpu);
    const auto speedTool = orvinta::bench::speedToolRate("aes-128-gcm");
    const double speedToolBytes = speedTool.gbps * 1e9 / 8;
    std::printf("  speed tool         %10.1f MB/s  (%s, per CPU second)\n", speedToolBytes / 1e6,
                orvinta::bench::describe(speedTool).c_str());
    std::printf("  per client core / speed tool %.3f (the ratios above use the raw AEAD open of 1,350-byte payloads)\n",
                speedToolBytes > 0 ? perClientCpu / speedToolBytes : 0.0);
    std::printf("  smoothed RTT %.3f ms, packets received %llu, lost (ours) %llu, sent %llu\n",
                static_cast<double>(best.stats.smoothedRTT.count()) / 1e6,
                static_cast<unsigned long long>(best.stats.packetsReceived),
                static_cast<unsigned long long>(best.stats.packetsLost),
                static_cast<unsigned long long>(best.stats.packetsSent));
    std::printf("  receive wakeups %llu (%.1f packets each)\n",
                static_cast<unsigned long long>(best.stats.receiveWakeups),
                best.stats.receiveWakeups
                    ? static_cast<double>(best.stats.packetsReceived) / static_cast<double>(best.stats.receiveWakeups)
                    : 0.0);

    std::printf("\nboth directions, our UDP GSO sends on and off (best of %d each)\n", rounds);
    std::printf("%-26s %10s %10s %12s %12s %10s %12s %10s\n", "transfer", "MB/s", "ratio", "client ns/B",
                "node ns/B", "pkts sent", "GSO writes", "in trains");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Download& d = rows[i].best;
        const Download& pair = rows[i ^ 1].best;  // the same direction with GSO the other way
        const double rate = static_cast<double>(d.bytes) / d.seconds;
        const double other = static_cast<double>(pair.bytes) / pair.seconds;
        std::printf("%-26s %10.1f %10.3f %12.2f %12.2f %10llu %12llu %10llu\n", rows[i].name, rate / 1e6,
                    rate / other, d.cpu * 1e9 / static_cast<double>(d.bytes),
                    d.nodeCpu * 1e9 / static_cast<double>(d.bytes),
                    static_cast<unsigned long long>(d.stats.packetsSent),
                    static_cast<unsigned long long>(d.stats.segmentedSends),
                    static_cast<unsigned long long>(d.stats.segmentedDatagramsSent));
    }
    std::printf("(ratio: to the same direction with GSO the other way)\n");
    return 0;
}
