// One TCP flow through the bridge (the proxy client a direct local relay)
// beside the same client talking straight to the server, a run of short
// connections, and DNS queries from the host through the bridge's
// interception to a loopback answerer beside the same queries sent straight
// to it; prints goodput, the ratio, flows and queries per second and the peak
// resident memory after each part. Needs root.
//
// DNS ids stay unusable for 10 s after use and at most 1,024 may be, so the
// multiplexer's clock is moved 12 ms per query: the figure is the cost of the
// packet path, not the id budget (which alone allows about 100 queries/s).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "lab/NetworkLab.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"
#include "support/DNSFixtures.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/quic/Errors.hpp"

namespace {

using namespace orvinta::rushline;
using namespace std::chrono_literals;

// The TCP volume and the DNS queries are each run twice, once over loopback and once inside a
// network namespace whose default route is tun0. In the bridged runs the up thread reads the
// client's packets from tun0 into the bridge, the bridge opens its flows through directRelay to
// the same local servers the direct runs use, and the down thread writes the bridge's packets back
// to tun0. The two figures therefore differ by the bridged path and not by the far end. Servers,
// bridge, clients and both packet threads share one process, so the printed memory covers them
// together.
constexpr std::size_t volume = 512u << 20;

// Reads everything a connection sends, then answers one byte.
class sinkServer {
public:
    // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket already
    // listens when the constructor returns, so a client may dial at once.
    sinkServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        listen(fd_, 1024);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                // The thread captures only the descriptor, by value, so it may outlive the
                // sinkServer object.
                std::thread([c] {
                    std::vector<char> buf(1 << 16);
                    // Ends at the peer's FIN or on an error. The close that follows is what push
                    // waits for.
                    while (recv(c, buf.data(), buf.size(), 0) > 0) {
                    }
                    close(c);
                }).detach();
            }
        });
    }
    ~sinkServer() {
        // The shutdown makes the blocked accept4 fail, which ends the thread and lets join return.
        // The descriptor is closed only afterwards, so its number cannot be reused while the
        // thread still holds it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::thread thread_;
};

// Lends a connected socket to the bridge as a proxy stream and owns the descriptor.
class relayStream : public proxycore::StreamConn {
public:
    explicit relayStream(int fd) : fd_(fd) {}
    ~relayStream() override { close(fd_); }
    std::size_t Read(std::span<std::uint8_t> b) override {
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        // A FIN and a socket error both come out as the end of the stream; the caller cannot tell
        // them apart.
        if (n <= 0) throw quic::EndOfStream();
        return static_cast<std::size_t>(n);
    }
    void Write(std::span<const std::uint8_t> b) override {
        if (send(fd_, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
            throw proxycore::ClosedError();
    }
    // Only shuts the socket down, which wakes a Read blocked in another thread. The descriptor
    // stays valid until the destructor.
    void Close() override { shutdown(fd_, SHUT_RDWR); }
    proxycore::NetworkAddress LocalAddr() const override { return {}; }
    proxycore::NetworkAddress RemoteAddr() const override { return {}; }
    // Deadlines are ignored: a Read waits until data, the end of the stream, an error or Close.
    void SetDeadline(quic::TimePoint) override {}
    void SetReadDeadline(quic::TimePoint) override {}
    void SetWriteDeadline(quic::TimePoint) override {}

private:
    int fd_;
};

// Takes the address in network byte order and the port in host order. The caller owns the returned
// descriptor; -1 means the connection failed.
int dial(in_addr_t address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A UDP session whose node sends everything to one loopback answerer; its
// answers come back named by the destination the bridge asked for.
class relaySession : public proxycore::HyUDPConn {
public:
    explicit relaySession(std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~relaySession() override { close(fd_); }
    // Wakes a Receive blocked in recv, which then returns 0 and throws EndOfStream.
    void Close() override { shutdown(fd_, SHUT_RDWR); }
    proxycore::UDPDatagram Receive() override {
        std::vector<std::uint8_t> buf(65536);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) throw quic::EndOfStream();
        buf.resize(static_cast<std::size_t>(n));
        std::lock_guard lock(mu_);
        // The name is that of the latest Send, not one matched to this datagram. That holds here
        // because the bench sends its DNS queries to a single resolver address.
        return {std::move(buf), last_};
    }
    void Send(std::span<const std::uint8_t> payload, std::string_view address) override {
        {
            std::lock_guard lock(mu_);
            // Stored before the send, since the answer can reach Receive before send returns.
            last_ = std::string(address);
        }
        if (send(fd_, payload.data(), payload.size(), MSG_NOSIGNAL) < 0) throw proxycore::ClosedError();
    }

private:
    int fd_ = -1;
    std::mutex mu_;
    std::string last_;
};

class directRelay : public proxycore::Client {
public:
    directRelay(std::uint16_t port, std::uint16_t udpPort) : port_(port), udpPort_(udpPort) {}
    void Close() override {}
    // The requested destination is ignored: whatever address and port the host dialled, the flow
    // ends at the sink.
    std::unique_ptr<proxycore::StreamConn> TCP(std::string_view) override {
        const int fd = dial(htonl(INADDR_LOOPBACK), port_);
        if (fd < 0) throw proxycore::DialError("refused");
        return std::make_unique<relayStream>(fd);
    }
    std::unique_ptr<proxycore::HyUDPConn> UDP() override { return std::make_unique<relaySession>(udpPort_); }

private:
    std::uint16_t port_;
    std::uint16_t udpPort_;
};

constexpr int dnsQueries = 10000;
// Stays below the multiplexer's maxDNSPending of 64.
constexpr int dnsWindow = 32;

// Queries answered per second from one connected UDP socket with a window in
// flight; 0 when one goes unanswered for 2 s. `beforeSend` runs per query.
double queryRun(in_addr_t address, std::uint16_t port, const std::function<void()>& beforeSend) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<std::vector<std::uint8_t>> messages;
    // Built before the timer starts, so encoding is not measured. The ids 0 to 9999 fit in 16 bits
    // and are distinct.
    for (int i = 0; i < dnsQueries; ++i)
        messages.push_back(testing::dnsQuery(static_cast<std::uint16_t>(i), "www.example.com"));
    std::vector<std::uint8_t> buffer(65536);
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    int answered = 0;
    while (answered < dnsQueries) {
        // The first pass sends 32 queries; after that each answer frees one place, so with 1
        // answered the 33rd goes out.
        while (sent < dnsQueries && sent - answered < dnsWindow) {
            beforeSend();
            const auto& m = messages[static_cast<std::size_t>(sent++)];
            send(fd, m.data(), m.size(), 0);
        }
        pollfd p{fd, POLLIN, 0};
        // The 2 s start afresh with each answer. A single lost query shows up only when no other
        // answers are left to arrive.
        if (poll(&p, 1, 2000) <= 0) {
            std::fprintf(stderr, "a query went unanswered after %d answers\n", answered);
            close(fd);
            return 0;
        }
        // Answers are counted, not matched to their query by id or content.
        recv(fd, buffer.data(), buffer.size(), 0);
        ++answered;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    return dnsQueries / seconds;
}

// A high-water mark of the whole process, in KiB on Linux. It never falls, so a later figure
// includes the peaks of earlier parts.
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Sends the volume and waits for the server's close; seconds taken.
double push(in_addr_t address, std::uint16_t port) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = dial(address, port);
    if (fd < 0) return -1;
    std::vector<char> buf(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent < volume) {
        // A short send needs no offset into the buffer because all its bytes are the same.
        const ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // The half-close gives the server its end of input; it then closes, which ends the recv loop
    // below. Without it both sides would wait for each other. The time thus runs until the server
    // has read the data, not just until the last send.
    shutdown(fd, SHUT_WR);
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
    close(fd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const std::string reason = orvinta::lab::unavailableReason();
    if (!reason.empty()) {
        std::printf("bridge bench skipped: %s\n", reason.c_str());
        return 0;
    }
    sinkServer sink;
    testing::TinyDNSServer answerer;
    auto bridge = packetbridge::Bridge::New(std::make_shared<directRelay>(sink.port, answerer.port()), "dev");
    std::atomic<std::int64_t> dnsNow{1'000'000'000'000};
    bridge->UseDNSClock([&] { return dnsNow.load(); });
    const long startKiB = peakKiB();
    orvinta::lab::Namespace ns;
    orvinta::lab::Fd tun = ns.openTun("tun0");
    // With a non-blocking read the up thread falls back to a 50 ms poll when tun0 is empty, and so
    // notices stop.
    fcntl(tun.get(), F_SETFL, fcntl(tun.get(), F_GETFL) | O_NONBLOCK);
    ns.ip({"link", "set", "tun0", "mtu", "1280", "up"});
    ns.ip({"addr", "add", "10.77.0.2/32", "dev", "tun0"});
    ns.ip({"route", "add", "default", "dev", "tun0"});
    std::atomic<bool> stop{false};
    std::thread up([&] {
        std::vector<std::uint8_t> buf(65536);
        while (!stop) {
            const ssize_t n = read(tun.get(), buf.data(), buf.size());
            if (n <= 0) {
                pollfd p{tun.get(), POLLIN, 0};
                poll(&p, 1, 50);
                continue;
            }
            // A packet the bridge refuses is dropped and the loop carries on with the next one.
            try {
                if (n > 0) bridge->WritePacket({buf.data(), static_cast<std::size_t>(n)});
            } catch (const std::exception&) {
            }
        }
    });
    std::thread down([&] {
        while (!stop) {
            try {
                // The timeout bounds how long stop can go unnoticed on an idle bridge.
                const auto packet = bridge->ReadPacketContext(50ms);
                if (packet) (void)!write(tun.get(), packet->data(), packet->size());
            } catch (const std::exception&) {
                return;
            }
        }
    });

    in_addr_t target{};
    inet_pton(AF_INET, "198.51.100.7", &target);
    const double direct = push(htonl(INADDR_LOOPBACK), sink.port);
    const double bridged = ns.run([&] { return push(target, 80); });
    const double mb = static_cast<double>(volume) * 8 / 1e6;
    std::printf("one TCP flow, %zu MiB, MTU 1280\n", volume >> 20);
    std::printf("  direct loopback: %8.0f Mbit/s\n", mb / direct);
    // Both runs move the same volume, so the ratio of rates is the inverse ratio of times: 1 s
    // direct and 4 s bridged give 0.250.
    std::printf("  through bridge:  %8.0f Mbit/s  (ratio %.3f)\n", mb / bridged, direct / bridged);

    // Short connections one after another: connect, one byte, close.
    constexpr int shortFlows = 1000;
    const auto start = std::chrono::steady_clock::now();
    const int done = ns.run([&] {
        int ok = 0;
        for (int i = 0; i < shortFlows; ++i) {
            // Ports run from 1000 to 1999, a different one for each flow.
            const int fd = dial(target, static_cast<std::uint16_t>(1000 + i % 60000));
            if (fd < 0) continue;
            const char c = 'x';
            // Counts a flow once the local socket has accepted the byte, not once the sink has
            // read it.
            if (send(fd, &c, 1, MSG_NOSIGNAL) == 1) ++ok;
            // The wait that follows holds back the next connection while counter 15 is 16 or more;
            // that time is part of the flows/s figure.
            close(fd);
            while (bridge->Counter(15) >= 16) std::this_thread::sleep_for(100us);
        }
        return ok;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d of %d short TCP connections: %.0f flows/s; peak RSS %ld KiB (%ld KiB at start)\n", done,
                shortFlows, done / seconds, peakKiB(), startKiB);

    in_addr_t resolver{};
    inet_pton(AF_INET, std::string(packetbridge::defaultResolverAddress).c_str(), &resolver);
    const double straight = queryRun(htonl(INADDR_LOOPBACK), answerer.port(), [] {});
    // At 12 ms a query, the 10 s quarantine spans about 833 ids, under the limit of 1,024. The 32
    // queries in flight span only 384 ms, far from the 10 s query lifetime.
    const double intercepted =
        ns.run([&] { return queryRun(resolver, 53, [&] { dnsNow += 12'000'000; }); });
    std::printf("%d DNS queries, %d in flight\n", dnsQueries, dnsWindow);
    std::printf("  direct to the answerer: %8.0f queries/s\n", straight);
    std::printf("  through the bridge:     %8.0f queries/s  (ratio %.3f)\n", intercepted,
                straight > 0 ? intercepted / straight : 0.0);
    std::printf("  peak RSS %ld KiB; queries refused for the budget %llu\n", peakKiB(),
                static_cast<unsigned long long>(bridge->Counter(6)));
    // Both threads use the bridge and the TUN descriptor by reference, so they are stopped and
    // joined before the bridge is closed.
    stop = true;
    up.join();
    down.join();
    bridge->Close();
    return 0;
}
