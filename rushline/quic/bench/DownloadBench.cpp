// Bulk download benchmark: one proxied TCP stream from the Rushline test node
// (ngtcp2) over loopback into our client connection, read to the end; its
// goodput and CPU time per byte beside the raw OpenSSL AEAD open rate of the
// negotiated cipher (AES-128-GCM, 1,350-byte payloads) in the same run, and
// the ratio of the two, also per client CPU second (the rate one client core
// sustains, whatever the node or other load on the machine leave it).
// Usage: rushline-quic-download-bench [MiB] [rounds] [gso]
// (gso: the node sends runs of packets as UDP GSO writes, which the client's
// GRO socket takes as one read.)
#include <sys/resource.h>

#include <openssl/evp.h>

#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../tests/Interop/NodeHarness.hpp"
#include "rushline/quic/Errors.hpp"

using namespace orvinta::rushline::quic;
using namespace orvinta::rushline::quic::interop;
namespace asio = boost::asio;
using BenchClock = std::chrono::steady_clock;

namespace {

// Sends `bytes` to every TCP connection, then closes it.
class TcpSource {
public:
    explicit TcpSource(std::size_t bytes) : bytes_(bytes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([fd, total = bytes_] {
                    std::vector<char> chunk(65536, 'x');
                    for (std::size_t sent = 0; sent < total;) {
                        const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), total - sent));
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~TcpSource() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::size_t bytes_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// User plus system CPU time of a process, from /proc.
double processCpuSeconds(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const char* p = std::strrchr(text, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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

Download download(const NodeFiles& files, const NodeProcess& node, const std::string& source, std::size_t expected) {
    const std::uint16_t port = node.port();
    return RunClient([&](asio::any_io_executor ex) -> asio::awaitable<Download> {
        ConnectionConfig config;
        config.tls.ServerName = "localhost";
        config.tls.RootCAs = {files.caDER};
        config.initialStreamReceiveWindow = 8 * 1024 * 1024;
        config.maxStreamReceiveWindow = 8 * 1024 * 1024;
        config.initialConnectionReceiveWindow = 20 * 1024 * 1024;
        config.maxConnectionReceiveWindow = 20 * 1024 * 1024;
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

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool gso = argc > 3 && std::string(argv[3]) == "gso";
    const std::size_t bytes = mib * 1024 * 1024;
    NodeFiles files("bench");
    TcpSource source(bytes);
    std::vector<std::string> nodeOptions{"--tls-priority", "-CIPHER-ALL:+AES-128-GCM"};
    if (gso) nodeOptions.push_back("--gso");
    NodeProcess node(files, nodeOptions);
    if (node.port() == 0) {
        std::fprintf(stderr, "the test node did not start\n");
        return 1;
    }
    Download best;
    double bestRaw = 0, bestRawPerCpu = 0;
    // Alternate download and raw AEAD rounds; the best of each counts.
    for (int round = 0; round < rounds; ++round) {
        Download d = download(files, node, source.address(), bytes);
        if (d.bytes != bytes) std::fprintf(stderr, "round %d: %zu of %zu bytes\n", round, d.bytes, bytes);
        if (best.seconds == 0 || d.seconds < best.seconds) best = d;
        double perCpu = 0;
        bestRaw = std::max(bestRaw, rawOpenBytesPerSecond(1.0, &perCpu));
        bestRawPerCpu = std::max(bestRawPerCpu, perCpu);
    }
    const double goodput = static_cast<double>(best.bytes) / best.seconds;
    const double perClientCpu = static_cast<double>(best.bytes) / best.cpu;
    std::printf("bulk download, one stream, loopback, AES-128-GCM, %zu MiB, best of %d%s\n", mib, rounds,
                gso ? ", node sends with GSO" : "");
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
    std::printf("  smoothed RTT %.3f ms, packets received %llu, lost (ours) %llu\n",
                static_cast<double>(best.stats.smoothedRTT.count()) / 1e6,
                static_cast<unsigned long long>(best.stats.packetsReceived),
                static_cast<unsigned long long>(best.stats.packetsLost));
    return 0;
}
