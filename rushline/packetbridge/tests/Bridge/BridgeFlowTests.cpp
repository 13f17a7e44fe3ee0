// The bridge with real packets: a client namespace whose routes lead into a
// TUN pumped into the bridge, and a fake proxy client that carries TCP flows
// to a real local TCP echo server and UDP sessions to a real UDP echo server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lab/NetworkLab.hpp"
#include "packet/Checksum.hpp"
#include "rushline/engine/Errors.hpp"
#include "rushline/engine/packetbridge/Bridge.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/quic/Errors.hpp"
#include "support/HostPackets.hpp"

namespace {

using namespace orvinta::rushline;
using namespace std::chrono_literals;
using packetbridge::Bridge;
using orvinta::rushline::testing::get16;
using orvinta::rushline::testing::get32;
using orvinta::rushline::testing::hostPacket;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Flow time that the test moves. A waiter looks at it every millisecond of
// real time; settle() returns once a waiter has seen the latest move.
class steppedFlowClock final : public packetbridge::FlowClock {
public:
    std::chrono::nanoseconds now() override {
        std::lock_guard lock(mu_);
        return now_;
    }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds deadline,
                   const std::function<bool()>& wake) override {
        {
            std::lock_guard own(mu_);
            deadlines_.insert(deadline);
        }
        const auto done = [&](bool woke) {
            std::lock_guard own(mu_);
            deadlines_.erase(deadlines_.find(deadline));
            return woke;
        };
        for (;;) {
            if (wake()) return done(true);
            std::chrono::nanoseconds at;
            {
                std::lock_guard own(mu_);
                at = now_;
                seen_ = moves_;
            }
            if (at >= deadline) return done(false);
            cv.wait_for(lock, 1ms);
        }
    }
    // Whether someone waits for the given time to come.
    bool waitsUntil(std::chrono::nanoseconds deadline) {
        std::lock_guard lock(mu_);
        return deadlines_.contains(deadline);
    }
    // Moves time on and waits until a waiter has looked at it.
    bool advance(std::chrono::nanoseconds by) {
        {
            std::lock_guard lock(mu_);
            now_ += by;
            ++moves_;
        }
        return waitFor([&] {
            std::lock_guard lock(mu_);
            return seen_ == moves_;
        });
    }

private:
    std::mutex mu_;
    std::chrono::nanoseconds now_{std::chrono::hours(1)};
    std::uint64_t moves_ = 0;
    std::uint64_t seen_ = 0;
    std::multiset<std::chrono::nanoseconds> deadlines_;
};

// A TCP echo server on 127.0.0.1.
class echoServer {
public:
    echoServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        listen(fd_, 128);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c] {
                    char buf[4096];
                    for (;;) {
                        const ssize_t n = recv(c, buf, sizeof buf, 0);
                        if (n <= 0 || send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                    }
                    close(c);
                }).detach();
            }
        });
    }
    ~echoServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::thread thread_;
};

// A UDP echo server on 127.0.0.1.
class udpEcho {
public:
    udpEcho() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                sockaddr_storage from{};
                socklen_t fl = sizeof from;
                const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n <= 0) return;
                sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~udpEcho() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::uint16_t port = 0;

private:
    int fd_ = -1;
    std::thread thread_;
};

int connectLoopback(int type, std::uint16_t port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw proxycore::DialError("connect failed");
    }
    return fd;
}

class fakeStream : public proxycore::StreamConn {
public:
    explicit fakeStream(int fd, std::vector<std::string> chunks = {}) : fd_(fd), chunks_(std::move(chunks)) {}
    ~fakeStream() override { close(fd_); }
    std::size_t Read(std::span<std::uint8_t> b) override {
        if (!chunks_.empty()) {
            // Scripted reads, one chunk each, then the end of the stream.
            if (next_ == chunks_.size()) throw quic::EndOfStream();
            const std::string& c = chunks_[next_++];
            std::memcpy(b.data(), c.data(), c.size());
            return c.size();
        }
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n <= 0) throw quic::EndOfStream();
        return static_cast<std::size_t>(n);
    }
    void Write(std::span<const std::uint8_t> b) override {
        if (send(fd_, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
            throw proxycore::ClosedError();
    }
    void Close() override { shutdown(fd_, SHUT_RDWR); }
    proxycore::NetworkAddress LocalAddr() const override { return {}; }
    proxycore::NetworkAddress RemoteAddr() const override { return {}; }
    void SetDeadline(quic::TimePoint) override {}
    void SetReadDeadline(quic::TimePoint) override {}
    void SetWriteDeadline(quic::TimePoint) override {}

private:
    int fd_;
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
};

class fakeUDP : public proxycore::HyUDPConn {
public:
    fakeUDP(int fd, std::string reportedSource, bool chattyReplies, int receives = -1)
        : chatty(chattyReplies), fd_(fd), reported_(std::move(reportedSource)), receivesLeft_(receives) {}
    // Replies keep coming whatever the host sends.
    const bool chatty;
    ~fakeUDP() override { close(fd_); }
    void Close() override { shutdown(fd_, SHUT_RDWR); }
    proxycore::UDPDatagram Receive() override {
        // A session whose receive times out while sending still works.
        if (receivesLeft_ == 0) throw quic::DeadlineExceededError();
        if (receivesLeft_ > 0) --receivesLeft_;
        if (chatty) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 200) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0) throw quic::EndOfStream();
            std::lock_guard lock(mu_);
            return {{'r'}, last_};
        }
        std::vector<std::uint8_t> buf(65536);
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) throw quic::EndOfStream();
        buf.resize(static_cast<std::size_t>(n));
        std::lock_guard lock(mu_);
        return {buf, reported_.empty() ? last_ : reported_};
    }
    void Send(std::span<const std::uint8_t> payload, std::string_view address) override {
        {
            std::lock_guard lock(mu_);
            last_ = std::string(address);
        }
        if (send(fd_, payload.data(), payload.size(), MSG_NOSIGNAL) < 0) throw proxycore::ClosedError();
    }

private:
    int fd_;
    std::mutex mu_;
    std::string last_;
    std::string reported_;
    std::atomic<int> receivesLeft_;
};

// Streams go to the TCP echo server, sessions to the UDP echo server; both
// record the destinations they were asked for.
class fakeClient : public proxycore::Client, public packetbridge::SessionFlowLimiter {
public:
    fakeClient(std::uint16_t tcpPort, std::uint16_t udpPort) : tcpPort_(tcpPort), udpPort_(udpPort) {}
    void Close() override { closed = true; }
    std::unique_ptr<proxycore::StreamConn> TCP(std::string_view address) override {
        {
            std::lock_guard lock(mu);
            tcpAddresses.emplace_back(address);
            if (failing.contains(std::string(address))) throw proxycore::DialError("refused");
        }
        return std::make_unique<fakeStream>(connectLoopback(SOCK_STREAM, tcpPort_), scripted);
    }
    std::unique_ptr<proxycore::HyUDPConn> UDP() override {
        ++udpOpened;
        if (udpFails) throw proxycore::DialError("no session");
        return std::make_unique<fakeUDP>(connectLoopback(SOCK_DGRAM, udpPort_), reportedSource, chatty, receives);
    }
    std::uint64_t SessionFlowLimit() override { return flowLimit; }

    std::vector<std::string> addresses() {
        std::lock_guard lock(mu);
        return tcpAddresses;
    }

    std::mutex mu;
    std::vector<std::string> tcpAddresses;
    std::set<std::string> failing;
    std::atomic<bool> closed{false};
    std::atomic<int> udpOpened{0};
    bool udpFails = false;
    std::string reportedSource;
    std::uint64_t flowLimit = 0;
    bool chatty = false;
    // Receives each session answers before it fails; -1 without end.
    int receives = -1;
    std::vector<std::string> scripted;

private:
    std::uint16_t tcpPort_;
    std::uint16_t udpPort_;
};

// A client namespace whose default routes go into tun0, pumped both ways
// into the bridge; `observe` sees each packet for the host first. With
// `bursts` the packets of the TUN are handed over as they queued, up to 64
// at a time (WritePackets), else one by one.
class clientSide {
public:
    using Observer = std::function<void(const std::vector<std::uint8_t>&)>;
    explicit clientSide(Bridge& bridge, Observer observe = {}, bool bursts = false)
        : bridge_(bridge), observe_(std::move(observe)), bursts_(bursts) {
        tun_ = ns_.openTun("tun0");
        ns_.ip({"link", "set", "tun0", "mtu", "1280", "up"});
        ns_.ip({"addr", "add", "10.77.0.2/32", "dev", "tun0"});
        ns_.ip({"-6", "addr", "add", "fd77::2/128", "dev", "tun0", "nodad"});
        ns_.ip({"route", "add", "default", "dev", "tun0"});
        ns_.ip({"-6", "route", "add", "default", "dev", "tun0"});
        up_ = std::thread([this] {
            std::vector<std::uint8_t> buf(65536);
            if (bursts_) fcntl(tun_.get(), F_SETFL, fcntl(tun_.get(), F_GETFL) | O_NONBLOCK);
            std::vector<std::vector<std::uint8_t>> burst(64, std::vector<std::uint8_t>(65536));
            std::vector<std::span<const std::uint8_t>> views;
            while (!stop_) {
                pollfd p{tun_.get(), POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                if (bursts_) {
                    views.clear();
                    while (views.size() < burst.size()) {
                        auto& slot = burst[views.size()];
                        const ssize_t n = read(tun_.get(), slot.data(), slot.size());
                        if (n <= 0) break;
                        views.emplace_back(slot.data(), static_cast<std::size_t>(n));
                    }
                    try {
                        if (!views.empty()) bridge_.WritePackets(views);
                    } catch (const std::exception&) {
                    }
                    continue;
                }
                const ssize_t n = read(tun_.get(), buf.data(), buf.size());
                if (n <= 0) continue;
                try {
                    bridge_.WritePacket({buf.data(), static_cast<std::size_t>(n)});
                } catch (const std::exception&) {
                }
            }
        });
        down_ = std::thread([this] {
            while (!stop_) {
                try {
                    const auto packet = bridge_.ReadPacketContext(50ms);
                    if (packet && observe_) observe_(*packet);
                    if (packet) (void)!write(tun_.get(), packet->data(), packet->size());
                } catch (const std::exception&) {
                    return;
                }
            }
        });
    }
    ~clientSide() {
        stop_ = true;
        up_.join();
        down_.join();
    }
    template <class F>
    auto run(F&& f) {
        return ns_.run(std::forward<F>(f));
    }

private:
    Bridge& bridge_;
    const Observer observe_;
    const bool bursts_;
    orvinta::lab::Namespace ns_;
    orvinta::lab::Fd tun_;
    std::atomic<bool> stop_{false};
    std::thread up_, down_;
};

// Connects from inside the client namespace; the socket or -errno.
int dialFrom(const std::string& ip, std::uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (ip.find(':') != std::string::npos) {
        family = AF_INET6;
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        const int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}

// Connections from inside the client namespace to 198.51.100.7:80.
std::vector<int> dialMany(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(dialFrom("198.51.100.7", 80));
    return fds;
}

// The kernel's state of a connected socket: whether the far side ended it in
// order (close-wait) or reset it (closed).
std::string tcpState(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return "unknown";
    if (info.tcpi_state == TCP_CLOSE_WAIT) return "close-wait";
    if (info.tcpi_state == TCP_CLOSE) return "closed";
    return "state " + std::to_string(info.tcpi_state);
}

std::string exchange(int fd, const std::string& text) {
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "send failed";
    std::string got;
    char buf[4096];
    while (got.size() < text.size()) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

class BridgeFlows : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = orvinta::lab::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        client = std::make_shared<fakeClient>(tcp.port, udp.port);
    }
    echoServer tcp;
    udpEcho udp;
    std::shared_ptr<fakeClient> client;
};

TEST_F(BridgeFlows, TCPEchoOverIPv4AndIPv6ReachesTheOriginalDestination) {
    auto bridge = Bridge::New(client, "dev");
    {
        clientSide side(*bridge);
        for (const auto& [ip, expected] : std::vector<std::pair<std::string, std::string>>{
                 {"198.51.100.7", "198.51.100.7:80"}, {"2001:db8::7", "[2001:db8::7]:80"}}) {
            const std::string payload(20000, 'x');
            const std::string reply = side.run([&, ip = ip] {
                const int fd = dialFrom(ip, 80);
                if (fd < 0) return std::string("connect errno ") + std::to_string(-fd);
                const std::string r = exchange(fd, payload);
                close(fd);
                return r;
            });
            EXPECT_EQ(reply.size(), payload.size()) << ip << ": " << reply.substr(0, 40);
            ASSERT_FALSE(client->addresses().empty());
            EXPECT_EQ(client->addresses().back(), expected);
        }
        EXPECT_TRUE(waitFor([&] { return bridge->Counter(15) == 0 && bridge->Counter(26) == 0; }));
    }
    EXPECT_EQ(bridge->Counter(0), 2u);
    EXPECT_GE(bridge->Counter(4), 2u);
    EXPECT_EQ(bridge->Counter(22), 40000u);
    EXPECT_EQ(bridge->Counter(1), 0u);
    EXPECT_EQ(bridge->Counter(25), 0u);
    bridge->Close();
    EXPECT_TRUE(client->closed);
}

// Bursts both ways: the host's segments reach the kernel in joined writes,
// the kernel's bursts come back cut into MTU-sized packets. A patterned
// megabyte shows every byte arrives once and in order, and the echo's
// packets show none of the kernel's was lost or left whole on the way: each
// fits the MTU with its checksum complete, and none starts past the data
// before it (the kernel sends in order; only resends go back). The host's
// packets go to the bridge one by one, and in bursts as a tunnel reads them.
TEST_F(BridgeFlows, BurstsEachWayArriveIntactAndInOrder) {
    for (const bool handedInBursts : {false, true}) {
        SCOPED_TRACE(handedInBursts ? "handed over in bursts" : "handed over one by one");
        auto bridge = Bridge::New(client, "dev");
        std::mutex mu;
        std::vector<std::string> faults;
        std::map<int, std::uint32_t> sentUpTo;  // by IP version: the end of the echo's data so far
        clientSide side(*bridge, [&](const std::vector<std::uint8_t>& p) {
            const int version = p.empty() ? 0 : p[0] >> 4;
            const std::size_t ip = version == 6 ? 40 : 20;
            if (p.size() < ip + 20 || p[version == 6 ? 6 : 9] != 6 || get16(p, ip) != 80) return;
            const std::span<const std::uint8_t> bytes(p);
            const auto src = version == 6 ? bytes.subspan(8, 16) : bytes.subspan(12, 4);
            const auto dst = version == 6 ? bytes.subspan(24, 16) : bytes.subspan(16, 4);
            const std::size_t payload = p.size() - ip - std::size_t(p[ip + 12] >> 4) * 4;
            const std::uint32_t seq = get32(p, ip + 4);
            std::lock_guard lock(mu);
            if (p.size() > bridge->mtu()) faults.push_back("a packet of " + std::to_string(p.size()) + " bytes");
            if (orvinta::packet::transportChecksum(src, dst, 6, bytes.subspan(ip)) != 0) faults.push_back("a checksum");
            if ((p[ip + 13] & 0x02) != 0) {
                sentUpTo[version] = seq + 1;
            } else if (payload > 0 && sentUpTo.contains(version)) {
                if (static_cast<std::int32_t>(seq - sentUpTo[version]) > 0)
                    faults.push_back("a gap of " + std::to_string(seq - sentUpTo[version]) + " bytes");
                if (static_cast<std::int32_t>(seq + payload - sentUpTo[version]) > 0)
                    sentUpTo[version] = seq + static_cast<std::uint32_t>(payload);
            }
        }, handedInBursts);
        for (const std::string ip : {"198.51.100.7", "2001:db8::7"}) {
            std::string payload(1 << 20, '\0');
            for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 % 253);
            const std::string reply = side.run([&] {
                const int fd = dialFrom(ip, 80);
                if (fd < 0) return std::string("connect errno ") + std::to_string(-fd);
                std::thread sender([&] {
                    std::size_t sent = 0;
                    while (sent < payload.size()) {
                        const ssize_t n = send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                });
                std::string got;
                char buf[65536];
                while (got.size() < payload.size()) {
                    const ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                sender.join();
                close(fd);
                return got;
            });
            ASSERT_EQ(reply.size(), payload.size()) << ip;
            EXPECT_TRUE(reply == payload) << ip << ": the echo differs at byte "
                                          << std::mismatch(reply.begin(), reply.end(), payload.begin()).first - reply.begin();
        }
        std::lock_guard lock(mu);
        EXPECT_EQ(sentUpTo.size(), 2u) << "the echo's handshakes seen";
        EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    }
}

TEST_F(BridgeFlows, RefusalsAreResetsAndCounted) {
    auto bridge = Bridge::New(client, "dev");
    bridge->RestrictDestinations({"198.51.100.7:80", "198.51.100.9:7"});
    client->failing.insert("198.51.100.7:80");
    clientSide side(*bridge);
    // Outside the allow-list: a reset at once, and the proxy never asked.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(side.run([] { return dialFrom("198.51.100.8", 80); }), -ECONNREFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(bridge->Counter(0), 1u);
    EXPECT_EQ(bridge->Counter(5), 1u);
    EXPECT_TRUE(client->addresses().empty());
    // Allowed, but the proxy open fails: established, then closed in order;
    // no reset follows the end (one could beat a slow connect() to its return).
    const std::string got = side.run([] {
        const int fd = dialFrom("198.51.100.7", 80);
        if (fd < 0) return "connect errno " + std::to_string(-fd);
        char c;
        const ssize_t n = recv(fd, &c, 1, 0);
        std::string r = n == 0 ? "eof" : n < 0 ? "error" : "data";
        std::this_thread::sleep_for(200ms);
        r += " " + tcpState(fd);
        close(fd);
        return r;
    });
    EXPECT_EQ(got, "eof close-wait");
    EXPECT_EQ(bridge->Counter(1), 1u);
    EXPECT_TRUE(waitFor([&] { return bridge->Counter(15) == 0; }));
}

TEST_F(BridgeFlows, SeventeenthFlowOfNewIsResetAtOnce) {
    auto bridge = Bridge::New(client, "dev");
    clientSide side(*bridge);
    std::vector<int> held = side.run([] { return dialMany(16); });
    for (const int fd : held) ASSERT_GE(fd, 0);
    // Each of them relaying: a round trip through every one.
    for (const int fd : held) EXPECT_EQ(exchange(fd, "ping"), "ping");
    EXPECT_EQ(bridge->Counter(15), 16u);
    EXPECT_EQ(bridge->Counter(26), 16u);
    EXPECT_EQ(side.run([] { return dialFrom("198.51.100.7", 81); }), -ECONNREFUSED);
    EXPECT_EQ(bridge->Counter(6), 1u);
    EXPECT_EQ(bridge->Counter(12), 1u);
    EXPECT_EQ(bridge->Counter(17), 0u);
    for (const int fd : held) close(fd);
    EXPECT_TRUE(waitFor([&] { return bridge->Counter(15) == 0; }));
    // The slots came back: a new flow relays again.
    EXPECT_EQ(side.run([] {
        const int fd = dialFrom("198.51.100.7", 81);
        const std::string r = fd < 0 ? "" : exchange(fd, "again");
        if (fd >= 0) close(fd);
        return r;
    }),
              "again");
}

TEST_F(BridgeFlows, SessionBridgeKeepsOneDNSOverTCPSlotAndWaitsForGeneralSlots) {
    auto bridge = Bridge::NewAndroidSession(client, "dev");
    auto clock = std::make_shared<steppedFlowClock>();
    bridge->UseFlowClock(clock);
    EXPECT_EQ(bridge->Counter(23), 30u);
    clientSide side(*bridge);
    const int first = side.run([] { return dialFrom("1.1.1.1", 53); });
    ASSERT_GE(first, 0);
    EXPECT_EQ(exchange(first, "q"), "q");
    EXPECT_EQ(bridge->Counter(24), 1u);
    EXPECT_EQ(bridge->Counter(15), 0u);
    EXPECT_EQ(side.run([] { return dialFrom("1.1.1.1", 53); }), -ECONNREFUSED);
    EXPECT_EQ(bridge->Counter(12), 1u);
    close(first);

    // All 30 general slots busy: the next attempt waits, and is admitted
    // when one frees within the wait.
    std::vector<int> held = side.run([] { return dialMany(30); });
    for (const int fd : held) ASSERT_GE(fd, 0);
    // The slot frees once the bridge holds the attempt in its wait.
    bool heldInWait = false;
    std::thread freeOne([&] {
        heldInWait = waitFor([&] { return bridge->Counter(17) == 1 && bridge->Counter(19) == 1; });
        close(held.back());
    });
    const int waited = side.run([] { return dialFrom("198.51.100.7", 80); });
    freeOne.join();
    EXPECT_TRUE(heldInWait);
    EXPECT_GE(waited, 0);
    EXPECT_EQ(bridge->Counter(17), 1u);
    EXPECT_EQ(bridge->Counter(18), 0u);
    if (waited >= 0) {
        EXPECT_EQ(exchange(waited, "late"), "late");
    }
    // Without a slot freeing, the wait expires after 3 s with a reset.
    bool expiredOnTime = false;
    std::thread expire([&] {
        const auto deadline = clock->now() + 3s;
        expiredOnTime = waitFor([&] { return bridge->Counter(17) == 2 && clock->waitsUntil(deadline); }) &&
                        clock->advance(3s - 1ms) && bridge->Counter(18) == 0 && clock->advance(1ms);
    });
    EXPECT_EQ(side.run([] { return dialFrom("198.51.100.7", 80); }), -ECONNREFUSED);
    expire.join();
    EXPECT_TRUE(expiredOnTime);
    EXPECT_EQ(bridge->Counter(17), 2u);
    EXPECT_EQ(bridge->Counter(18), 1u);
    EXPECT_EQ(bridge->Counter(19), 0u);
    held.pop_back();
    for (const int fd : held) close(fd);
    if (waited >= 0) close(waited);
}

// Waits on a raw TCP socket of the client namespace for a reset to the host
// port; the number it acknowledges, or 0 without one.
std::uint32_t resetTo(int raw, std::uint16_t port) {
    const auto end = std::chrono::steady_clock::now() + 2s;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{raw, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return 0;
        const ssize_t n = recv(raw, buf.data(), buf.size(), 0);
        const std::size_t ip = std::size_t(buf[0] & 0x0F) * 4;
        if (n < 0 || static_cast<std::size_t>(n) < ip + 20) continue;
        if (get16(buf, ip + 2) == port && (buf[ip + 13] & 0x04) != 0) return get32(buf, ip + 8);
    }
}

// The host resends a SYN when its reset is late: a resend that comes after
// the wait expired gets the reset again at once and starts no second wait;
// another sequence number on the same ports is a new attempt, and so is the
// resend once the refusal is long past.
TEST_F(BridgeFlows, AResentSYNOfAnExpiredWaitIsRefusedAgainWithoutASecondWait) {
    auto bridge = Bridge::NewAndroidSession(client, "dev");
    auto clock = std::make_shared<steppedFlowClock>();
    bridge->UseFlowClock(clock);
    clientSide side(*bridge);
    std::vector<int> held = side.run([] { return dialMany(30); });
    for (const int fd : held) ASSERT_GE(fd, 0);
    // All of them accepted: none is an attempt in flight any more, which
    // would have the crafted SYN dropped rather than waiting.
    ASSERT_TRUE(waitFor([&] { return bridge->Counter(26) == 30; }));
    const int raw = side.run([] { return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP); });
    ASSERT_GE(raw, 0);
    // Host ports below the kernel's ephemeral range: no dial uses them.
    const auto syn = [&](std::uint16_t port, std::uint32_t seq) {
        bridge->WritePacket(hostPacket(false, 6, "10.77.0.2", "198.51.100.7", port, 80, 0x02, seq, 0));
    };
    const auto waiting = [&](std::uint64_t waited) {
        const bool ok = waitFor([&] {
            return bridge->Counter(17) == waited && bridge->Counter(19) == 1 && clock->waitsUntil(clock->now() + 3s);
        });
        if (!ok) ADD_FAILURE() << "waited " << bridge->Counter(17) << ", dropped " << bridge->Counter(20);
        return ok;
    };
    const std::uint64_t started = bridge->Counter(0), budget = bridge->Counter(12);

    syn(20000, 1000);
    ASSERT_TRUE(waiting(1));
    syn(20000, 1000);
    EXPECT_EQ(bridge->Counter(0), started + 1) << "a resend while it waits is the same attempt";
    ASSERT_TRUE(clock->advance(3s));
    EXPECT_EQ(resetTo(raw, 20000), 1001u);
    EXPECT_EQ(bridge->Counter(18), 1u);
    EXPECT_EQ(bridge->Counter(19), 0u);
    EXPECT_EQ(bridge->Counter(12), budget + 1);

    // The resend that crossed the reset.
    syn(20000, 1000);
    EXPECT_EQ(resetTo(raw, 20000), 1001u);
    EXPECT_EQ(bridge->Counter(0), started + 1);
    EXPECT_EQ(bridge->Counter(17), 1u);
    EXPECT_EQ(bridge->Counter(19), 0u);
    EXPECT_EQ(bridge->Counter(12), budget + 1);

    syn(20000, 5000);
    ASSERT_TRUE(waiting(2));
    EXPECT_EQ(bridge->Counter(0), started + 2);
    ASSERT_TRUE(clock->advance(3s));
    EXPECT_EQ(resetTo(raw, 20000), 5001u);

    // Ten seconds on (an attempt on another port waits through them), the
    // refusal is forgotten.
    syn(20001, 7000);
    ASSERT_TRUE(waiting(3));
    ASSERT_TRUE(clock->advance(10s + 1ms));
    EXPECT_EQ(resetTo(raw, 20001), 7001u);
    syn(20000, 5000);
    ASSERT_TRUE(waiting(4));
    EXPECT_EQ(bridge->Counter(0), started + 4);
    ASSERT_TRUE(clock->advance(3s));
    EXPECT_EQ(resetTo(raw, 20000), 5001u);
    EXPECT_EQ(bridge->Counter(18), 4u);
    close(raw);
    for (const int fd : held) close(fd);
}

int udpFrom(const std::string& ip, std::uint16_t port, const std::string& text, std::string& reply,
            std::string& source, int timeoutMs = 2000) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    int got = -1;
    if (poll(&p, 1, timeoutMs) == 1) {
        char buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0) {
            reply.assign(buf, static_cast<std::size_t>(n));
            char t[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, t, sizeof t);
            source = std::string(t) + ":" + std::to_string(ntohs(from.sin_port));
            got = 0;
        }
    }
    close(fd);
    return got;
}

TEST_F(BridgeFlows, UDPFlowsRelayAndDropWhatTheyMust) {
    auto bridge = Bridge::New(client, "dev");
    bridge->RestrictDestinations({"198.51.100.9:7"});
    clientSide side(*bridge);
    std::string reply, source;
    ASSERT_EQ(side.run([&] { return udpFrom("198.51.100.9", 7, "hello", reply, source); }), 0);
    EXPECT_EQ(reply, "hello");
    EXPECT_EQ(source, "198.51.100.9:7");
    EXPECT_EQ(bridge->Counter(2), 1u);
    EXPECT_EQ(bridge->Counter(4), 1u);
    EXPECT_EQ(bridge->Counter(16), 1u);
    EXPECT_EQ(bridge->Counter(15), 1u);

    // Not allowed: only udp_started rises, and no session opens.
    const int opened = client->udpOpened;
    EXPECT_NE(side.run([&] { return udpFrom("198.51.100.10", 7, "x", reply, source, 300); }), 0);
    EXPECT_EQ(bridge->Counter(2), 2u);
    EXPECT_EQ(client->udpOpened, opened);
    EXPECT_EQ(bridge->Counter(6) + bridge->Counter(14) + bridge->Counter(13), 0u);
}

TEST_F(BridgeFlows, UDPFromAForeignSourceIsDroppedAndFailedOpensCounted) {
    client->reportedSource = "203.0.113.1:7";
    auto bridge = Bridge::New(client, "dev");
    clientSide side(*bridge);
    std::string reply, source;
    EXPECT_NE(side.run([&] { return udpFrom("198.51.100.9", 7, "hello", reply, source, 500); }), 0);
    EXPECT_EQ(bridge->Counter(10), 1u);
    EXPECT_EQ(bridge->Counter(4), 1u);
    client->udpFails = true;
    EXPECT_NE(side.run([&] { return udpFrom("198.51.100.9", 8, "hello", reply, source, 300); }), 0);
    EXPECT_TRUE(waitFor([&] { return bridge->Counter(27) == 1 && bridge->Counter(16) == 1; }));
}

TEST_F(BridgeFlows, LocalFixtureTargetsMapTheDestinationAndDNSIsIntercepted) {
    auto bridge = Bridge::New(client, "local");
    bridge->SetLocalFixtureTargets({{"198.18.0.100:443", "127.0.0.1:8443"}, {"198.18.0.100:42420", "127.0.0.1:42420"}});
    clientSide side(*bridge);
    EXPECT_EQ(side.run([] {
        const int fd = dialFrom("198.18.0.100", 443);
        const std::string r = fd < 0 ? "" : exchange(fd, "fixture");
        if (fd >= 0) close(fd);
        return r;
    }),
              "fixture");
    ASSERT_EQ(client->addresses().size(), 1u);
    EXPECT_EQ(client->addresses()[0], "127.0.0.1:8443");
    // Only the two fixture keys are allowed now.
    EXPECT_EQ(side.run([] { return dialFrom("198.18.0.100", 80); }), -ECONNREFUSED);
    EXPECT_EQ(bridge->Counter(5), 1u);
}

TEST_F(BridgeFlows, UDPToTheDNSTargetGoesToTheMultiplexer) {
    auto bridge = Bridge::New(client, "dev");
    clientSide side(*bridge);
    // A query for "a." of type A.
    const std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01\x61\x00\x00\x01\x00\x01", 19);
    std::string reply, source;
    (void)side.run([&] { return udpFrom("1.1.1.1", 53, query, reply, source, 300); });
    EXPECT_TRUE(waitFor([&] { return client->udpOpened == 1; }));
    EXPECT_EQ(bridge->Counter(2), 1u);
    // The DNS session is the multiplexer's, not a UDP flow's.
    EXPECT_EQ(bridge->Counter(16), 0u);
}

TEST_F(BridgeFlows, SilentHostEndsAUDPFlowWhileRepliesKeepComing) {
    client->chatty = true;
    auto bridge = Bridge::New(client, "dev");
    auto clock = std::make_shared<steppedFlowClock>();
    bridge->UseFlowClock(clock);
    clientSide side(*bridge);
    const auto sent = clock->now();
    std::string reply, source;
    ASSERT_EQ(side.run([&] { return udpFrom("198.51.100.9", 7, "once", reply, source); }), 0);
    EXPECT_EQ(reply, "r");
    EXPECT_EQ(bridge->Counter(16), 1u);
    // The reply can come back before the flow has started its idle wait.
    ASSERT_TRUE(waitFor([&] { return clock->waitsUntil(sent + 10s); }));
    const auto replies = bridge->Counter(4);
    // Nine seconds of replies and no word from the host: the flow stays.
    ASSERT_TRUE(clock->advance(9s));
    EXPECT_EQ(bridge->Counter(16), 1u);
    EXPECT_TRUE(waitFor([&] { return bridge->Counter(4) >= replies + 3; }));
    EXPECT_EQ(bridge->Counter(16), 1u);
    // Ten seconds: replies do not keep it.
    ASSERT_TRUE(clock->advance(1s));
    EXPECT_TRUE(waitFor([&] { return bridge->Counter(16) == 0 && bridge->Counter(15) == 0; }, 3000ms));
    EXPECT_THROW(bridge->UseFlowClock(clock), RushlineError) << "the clock is fixed once packets flowed";
}

// One host socket, kept across the exchanges: the same host flow each time.
class udpHost {
public:
    udpHost() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~udpHost() { close(fd_); }
    std::string exchange(const std::string& ip, std::uint16_t port, const std::string& text, int timeoutMs) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return {};
        char buf[2048];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_;
};

TEST_F(BridgeFlows, AFailedProxyReceiveEndsTheUDPFlowAndTheNextDatagramOpensANewOne) {
    client->receives = 1;
    auto bridge = Bridge::New(client, "dev");
    clientSide side(*bridge);
    side.run([&] {
        udpHost host;
        EXPECT_EQ(host.exchange("198.51.100.9", 7, "one", 2000), "one");
        // The session's next receive fails: the flow ends long before the
        // host's 10 s of silence, and gives its slots back.
        EXPECT_TRUE(waitFor([&] { return bridge->Counter(16) == 0 && bridge->Counter(15) == 0; }, 2000ms));
        // The same host flow again: a new flow on a new session, which replies.
        EXPECT_EQ(host.exchange("198.51.100.9", 7, "two", 2000), "two");
        EXPECT_EQ(client->udpOpened, 2);
        EXPECT_EQ(bridge->Counter(2), 2u);
    });
    EXPECT_EQ(bridge->Counter(4), 2u);
    for (const int zero : {3, 6, 13, 14, 27}) EXPECT_EQ(bridge->Counter(zero), 0u) << "counter " << zero;
    bridge->Close();
    EXPECT_EQ(bridge->Counter(16), 0u);
}

TEST_F(BridgeFlows, CloseAbortsLiveFlowsAndReturns) {
    auto bridge = Bridge::New(client, "dev");
    auto side = std::make_unique<clientSide>(*bridge);
    std::vector<int> held = side->run([] { return dialMany(4); });
    for (const int fd : held) ASSERT_EQ(exchange(fd, "up"), "up");
    std::string reply, source;
    ASSERT_EQ(side->run([&] { return udpFrom("198.51.100.9", 7, "u", reply, source); }), 0);
    EXPECT_EQ(bridge->Counter(15), 5u);
    const auto start = std::chrono::steady_clock::now();
    bridge->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(bridge->Counter(15), 0u);
    EXPECT_EQ(bridge->Counter(26), 0u);
    EXPECT_TRUE(client->closed);
    side.reset();
    for (const int fd : held) close(fd);
}

TEST_F(BridgeFlows, EveryProxyReadWithDataIsOneDataProof) {
    client->scripted = {"a", "bb", "cccc"};
    auto bridge = Bridge::New(client, "dev");
    clientSide side(*bridge);
    const std::string got = side.run([] {
        const int fd = dialFrom("198.51.100.7", 80);
        std::string r;
        char buf[64];
        for (ssize_t n; fd >= 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0;) r.append(buf, static_cast<std::size_t>(n));
        if (fd >= 0) close(fd);
        return r;
    });
    EXPECT_EQ(got, "abbcccc");
    EXPECT_EQ(bridge->Counter(4), 3u);
    EXPECT_EQ(bridge->Counter(22), 7u);
}

TEST_F(BridgeFlows, AnEndingProxyStreamDeliversAllItSentThenEndsInOrder) {
    // A megabyte, more than the kernel's send buffer holds, to a host that
    // starts reading late: the tail is still queued when the stream ends.
    std::string sent;
    for (int i = 0; i < 64; ++i) {
        client->scripted.emplace_back(16384, static_cast<char>('a' + i % 26));
        sent += client->scripted.back();
    }
    auto bridge = Bridge::New(client, "dev");
    clientSide side(*bridge);
    std::string end;
    const std::string got = side.run([&] {
        const int fd = dialFrom("198.51.100.7", 80);
        if (fd < 0) return std::string();
        std::this_thread::sleep_for(300ms);
        std::string r;
        std::vector<char> buf(65536);
        ssize_t n = 0;
        while ((n = recv(fd, buf.data(), buf.size(), 0)) > 0) r.append(buf.data(), static_cast<std::size_t>(n));
        end = n == 0 ? "eof " + tcpState(fd) : "errno " + std::to_string(errno);
        close(fd);
        return r;
    });
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(end, "eof close-wait");
    EXPECT_EQ(bridge->Counter(22), sent.size());
    EXPECT_TRUE(waitFor([&] { return bridge->Counter(15) == 0 && bridge->Counter(26) == 0; }));
}

}  // namespace
