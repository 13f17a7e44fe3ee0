// One TCP flow through the bridge (the proxy client a direct local relay)
// beside the same client talking straight to the server, and a run of short
// connections; prints goodput, the ratio and flows per second. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "lab/NetworkLab.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/quic/Errors.hpp"

namespace {

using namespace orvinta::rushline;
using namespace std::chrono_literals;

// Measures what the packet bridge costs by sending the same 512 MiB flow twice: straight to a
// loopback sink, then from a network namespace whose default route is a TUN. Two pump threads
// carry packets between that TUN and the bridge, whose proxy client opens a loopback connection to
// the same sink for each TCP flow. A thousand short connections follow on the same path. The sink
// must exist before the bridge, which needs its port, and the pumps must end before the bridge is
// closed.
constexpr std::size_t volume = 512u << 20;

// Reads everything a connection sends, then answers one byte.
class sinkServer {
public:
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back before
    // the accept thread starts. The thread for each connection is detached and captures only its
    // descriptor, so it never touches this object.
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
                std::thread([c] {
                    std::vector<char> buf(1 << 16);
                    while (recv(c, buf.data(), buf.size(), 0) > 0) {
                    }
                    close(c);
                }).detach();
            }
        });
    }
    ~sinkServer() {
        // Shutting down the listening socket makes the blocked accept4 fail, which ends the loop.
        // The descriptor is closed only after the join, so its number cannot be reused while the
        // thread may still accept on it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::thread thread_;
};

// Owns a connected blocking socket. The deadline setters do nothing, so a waiting Read ends only
// with data, the peer's close, an error or Close().
class relayStream : public proxycore::StreamConn {
public:
    explicit relayStream(int fd) : fd_(fd) {}
    ~relayStream() override { close(fd_); }
    std::size_t Read(std::span<std::uint8_t> b) override {
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) throw quic::EndOfStream();
        return static_cast<std::size_t>(n);
    }
    void Write(std::span<const std::uint8_t> b) override {
        // A blocking send returns short only when it is interrupted by an error or signal, so any
        // partial count is treated as a closed connection.
        if (send(fd_, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
            throw proxycore::ClosedError();
    }
    // Only shuts down: that wakes a thread blocked in recv or send, while the descriptor stays
    // valid until the destructor.
    void Close() override { shutdown(fd_, SHUT_RDWR); }
    proxycore::NetworkAddress LocalAddr() const override { return {}; }
    proxycore::NetworkAddress RemoteAddr() const override { return {}; }
    void SetDeadline(quic::TimePoint) override {}
    void SetReadDeadline(quic::TimePoint) override {}
    void SetWriteDeadline(quic::TimePoint) override {}

private:
    int fd_;
};

// Takes the address in network byte order but the port in host order. The caller owns the returned
// descriptor; -1 means the connect failed.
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

class directRelay : public proxycore::Client {
public:
    explicit directRelay(std::uint16_t port) : port_(port) {}
    void Close() override {}
    std::unique_ptr<proxycore::StreamConn> TCP(std::string_view) override {
        const int fd = dial(htonl(INADDR_LOOPBACK), port_);
        if (fd < 0) throw proxycore::DialError("refused");
        return std::make_unique<relayStream>(fd);
    }
    std::unique_ptr<proxycore::HyUDPConn> UDP() override { throw proxycore::DialError("none"); }

private:
    std::uint16_t port_;
};

// Sends the volume and waits for the server's close; seconds taken.
double push(in_addr_t address, std::uint16_t port) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = dial(address, port);
    if (fd < 0) return -1;
    std::vector<char> buf(1 << 16, 'x');
    std::size_t sent = 0;
    while (sent < volume) {
        const ssize_t n = send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Ends only the sending half. The sink then reads end of stream and closes, which ends the
    // recv loop below, so the time covers draining and not just filling socket buffers.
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
    auto bridge = packetbridge::Bridge::New(std::make_shared<directRelay>(sink.port), "dev");
    orvinta::lab::Namespace ns;
    orvinta::lab::Fd tun = ns.openTun("tun0");
    // Non-blocking, so the up thread drains the TUN and then polls for at most 50 ms before it
    // looks at `stop` again.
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
            try {
                // A packet the bridge throws on is dropped and the pump goes on; in the other
                // direction an exception ends the thread.
                if (n > 0) bridge->WritePacket({buf.data(), static_cast<std::size_t>(n)});
            } catch (const std::exception&) {
            }
        }
    });
    std::thread down([&] {
        while (!stop) {
            try {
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
    // Megabits: 536,870,912 bytes are about 4,295, so 2 s prints 2147 Mbit/s. Both runs send the
    // same volume, so the ratio is simply direct time over bridged time: 1 s against 4 s gives
    // 0.250.
    const double mb = static_cast<double>(volume) * 8 / 1e6;
    std::printf("one TCP flow, %zu MiB, MTU 1280\n", volume >> 20);
    std::printf("  direct loopback: %8.0f Mbit/s\n", mb / direct);
    std::printf("  through bridge:  %8.0f Mbit/s  (ratio %.3f)\n", mb / bridged, direct / bridged);

    // Short connections one after another: connect, one byte, close.
    constexpr int shortFlows = 1000;
    const auto start = std::chrono::steady_clock::now();
    const int done = ns.run([&] {
        int ok = 0;
        for (int i = 0; i < shortFlows; ++i) {
            // Ports run from 1000 to 1999 here, and the modulo would keep them at or below 60999.
            // A new port for each flow avoids clashes with earlier connections still in TIME_WAIT.
            const int fd = dial(target, static_cast<std::uint16_t>(1000 + i % 60000));
            if (fd < 0) continue;
            const char c = 'x';
            if (send(fd, &c, 1, MSG_NOSIGNAL) == 1) ++ok;
            close(fd);
            while (bridge->Counter(15) >= 16) std::this_thread::sleep_for(100us);
        }
        return ok;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    // ru_maxrss is the peak over the whole process life, so it includes the bulk flows too.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%d of %d short TCP connections: %.0f flows/s; peak RSS %ld KiB\n", done, shortFlows, done / seconds,
                usage.ru_maxrss);
    stop = true;
    // Both pumps borrow the bridge and the TUN by reference, so they are joined before either goes
    // away.
    up.join();
    down.join();
    bridge->Close();
    return 0;
}
