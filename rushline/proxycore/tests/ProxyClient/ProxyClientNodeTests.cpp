/*
 * Runs the proxy client against a node process and local echo servers on loopback. A test
 * typically starts a node, points a Config at its port, calls NewClient and then uses TCP streams
 * or UDP sessions. Results are checked from both ends: by the client's return values and
 * exceptions, and by the lines the node reports through waitFor. Large echo transfers write on a
 * second thread while the test thread reads, so neither direction has to wait for the other to
 * finish. A counting relay and a counting sink show what the client put on the wire and what
 * reached the target.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "NodeHarness.hpp"
#include "lab/ThreadState.hpp"
#include "rushline/proxycore/Errors.hpp"
#include "rushline/proxycore/ProxyClient.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::proxycore {
namespace {

using namespace std::chrono_literals;
using quic::interop::NodeFiles;
using quic::interop::NodeProcess;
using quic::interop::Pattern;
using quic::interop::TcpEcho;
using quic::interop::UdpEcho;

const std::string secret = "proxy-client-secret";

// The config is returned shared and mutable, so a test can change single fields before NewClient
// gets it. The server is dialled by IP address, so ServerName supplies the name that the
// certificate is checked against, with the test CA as root.
std::shared_ptr<Config> ConfigFor(const NodeFiles& files, std::uint16_t port, std::string auth = secret) {
    auto config = std::make_shared<Config>();
    config->ServerAddr = NetworkAddress::FromIPPort("127.0.0.1", port);
    config->Auth = std::move(auth);
    config->TLSConfig.ServerName = "localhost";
    config->TLSConfig.RootCAs = {files.caDER};
    config->QUICConfig.MaxIdleTimeout = 10s;
    return config;
}

// Read may return less than was asked for, so this loops until enough has arrived. Surplus bytes
// are kept: they make the result longer than expected and so fail the caller's comparison.
std::vector<std::uint8_t> ReadExactly(StreamConn& conn, std::size_t size) {
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> buffer(65536);
    while (received.size() < size) {
        const std::size_t n = conn.Read(buffer);
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return received;
}

#ifndef UDP_GRO
// The Linux value of the option, for system headers that do not define it.
#define UDP_GRO 104
#endif

// A UDP relay between the client and the node. Its client side reads with
// UDP GRO, so a GSO train the client sends arrives as one message with its
// segment size: the relay counts such trains and passes every segment on as a
// datagram of its own.
class TrainCountingRelay {
public:
    // Port 0 lets the kernel choose the front port, which getsockname then reads back. The same
    // address struct is reused for the node by changing its port. Connecting the back socket lets
    // plain send and recv work, and the thread starts last, once both sockets are ready.
    explicit TrainCountingRelay(std::uint16_t nodePort) {
        front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(front_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        const int on = 1;
        // Without GRO a train would arrive as separate datagrams and go uncounted, so the outcome
        // is kept for the test to assert.
        groOn_ = ::setsockopt(front_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
        a.sin_port = htons(nodePort);
        ::connect(back_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        thread_ = std::thread([this] { relay(); });
    }
    // The thread has to end before the sockets are closed, or it could poll a closed descriptor.
    // It notices stop_ after at most one poll timeout when idle.
    ~TrainCountingRelay() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    TrainCountingRelay(const TrainCountingRelay&) = delete;
    TrainCountingRelay& operator=(const TrainCountingRelay&) = delete;

    std::uint16_t port() const { return port_; }
    bool groOn() const { return groOn_; }
    std::uint64_t trains() const { return trains_; }
    std::uint64_t datagrams() const { return datagrams_; }

private:
    void relay() {
        std::vector<std::uint8_t> buffer(65536);
        sockaddr_in client{};
        // Replies from the node can be forwarded only after a first client datagram has filled in
        // the return address.
        bool known = false;
        while (!stop_) {
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            // The 50 ms timeout bounds how long a set stop_ can go unnoticed on an idle relay.
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                // The buffer is walked as cmsghdr records, so it needs their alignment.
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
                iovec io{buffer.data(), buffer.size()};
                msghdr message{};
                message.msg_name = &client;
                // recvmsg overwrites the name and control lengths, so the whole header is set up
                // again for each message.
                message.msg_namelen = sizeof client;
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(front_, &message, 0);
                if (n > 0) {
                    known = true;
                    // Without a GRO control message the data is a single datagram, so the segment
                    // size starts as the full length.
                    std::size_t segment = static_cast<std::size_t>(n);
                    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                            int size = 0;
                            // Copied out because CMSG_DATA does not promise alignment for an int.
                            std::memcpy(&size, CMSG_DATA(c), sizeof size);
                            if (size > 0) segment = static_cast<std::size_t>(size);
                        }
                    }
                    if (segment < static_cast<std::size_t>(n)) ++trains_;
                    // A 3000-byte message with segment size 1200 counts as one train and leaves as
                    // 1200, 1200 and 600 bytes; the min covers the short last piece.
                    for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += segment) {
                        ::send(back_, buffer.data() + at, std::min(segment, static_cast<std::size_t>(n) - at), 0);
                        ++datagrams_;
                    }
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
                if (n > 0 && known)
                    ::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                             sizeof client);
            }
        }
    }

    int front_ = -1, back_ = -1;
    std::uint16_t port_ = 0;
    bool groOn_ = false;
    std::atomic<bool> stop_{false};
    // Atomic because the test thread reads the counters while the relay thread is still running.
    std::atomic<std::uint64_t> trains_{0}, datagrams_{0};
    std::thread thread_;
};

// Built anew for each test. The files are created with the same secret that ConfigFor sends by
// default, so authentication succeeds unless a test changes it.
struct ProxyClientNode : ::testing::Test {
    NodeFiles files{secret};
    TcpEcho tcp;
    UdpEcho udp;
};

TEST_F(ProxyClientNode, AuthenticatesThenRelaysTCPAndFragmentedUDPAndClosesWith0x100) {
    NodeProcess node(files, {"--rx", "auto"});
    ASSERT_NE(node.port(), 0);
    auto config = ConfigFor(files, node.port());
    // This limit travels to the node in the authentication request and should show up there as
    // rx=1000000.
    config->BandwidthConfig.MaxRx = 1'000'000;
    NewClientResult result = NewClient(config);
    ASSERT_TRUE(result.Client);
    auto accepted = node.waitFor("auth accepted");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_NE(accepted->find("rx=1000000"), std::string::npos) << *accepted;
    EXPECT_TRUE(result.Info.UDPEnabled);
    EXPECT_EQ(result.Info.OrvintaFlowProfile, "");
    EXPECT_EQ(result.Info.Tx, 0u);  // BBR: no fixed send rate
    EXPECT_EQ(result.Info.ServerAddr.String(), "127.0.0.1:" + std::to_string(node.port()));
    EXPECT_FALSE(result.Info.ECHAccepted);

    {
        auto conn = result.Client->TCP(tcp.address());
        ASSERT_TRUE(conn);
        EXPECT_EQ(conn->RemoteAddr().String(), "127.0.0.1:" + std::to_string(node.port()));
        const auto data = Pattern(300'000, 3);
        // Writing all 300,000 bytes before reading could stall, because the echo coming back would
        // fill the buffers on the way.
        std::thread writer([&] { conn->Write(data); });
        EXPECT_EQ(ReadExactly(*conn, data.size()), data);
        writer.join();
        conn->Close();
    }
    EXPECT_TRUE(node.waitFor("tcp " + tcp.address() + " connected").has_value());

    {
        auto session = result.Client->UDP();
        ASSERT_TRUE(session);
        const auto payload = Pattern(3000, 9);  // more than one datagram
        std::vector<std::uint8_t> got;
        std::string from;
        // Datagrams may be lost; a few tries.
        for (int attempt = 0; attempt < 5 && got.empty(); ++attempt) {
            session->Send(payload, udp.address());
            auto [bytes, address] = session->Receive();
            got = std::move(bytes);
            from = address;
        }
        // Equality shows that the fragments were put together completely and in order.
        EXPECT_EQ(got, payload);
        EXPECT_EQ(from, udp.address());
        EXPECT_TRUE(node.waitFor("udp reply fragmented").has_value());
        session->Close();
    }

    result.Client->Close();
    auto closed = node.waitFor("peer-closed ");
    ASSERT_TRUE(closed.has_value());
    // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
    // reason open.
    EXPECT_EQ(closed->rfind("peer-closed application 0x100", 0), 0u) << *closed;
    EXPECT_THROW(result.Client->TCP(tcp.address()), ClosedError);
}

TEST_F(ProxyClientNode, ARefusedTCPTargetIsADialErrorAndTheClientStaysUsable) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    NewClientResult result = NewClient(ConfigFor(files, node.port()));
    // A loopback port nobody listens on.
    UdpEcho unused;
    // TCP and UDP ports are separate, so the UDP echo server holding this number does not answer a
    // TCP connection to it.
    const std::string nowhere = unused.address();
    try {
        result.Client->TCP(nowhere);
        ADD_FAILURE() << "dial succeeded";
    } catch (const DialError& error) {
        EXPECT_FALSE(error.Message.empty());
    }
    // The refusal must end just that one request; the same client dials again and carries data.
    auto conn = result.Client->TCP(tcp.address());
    const auto data = Pattern(1000, 1);
    conn->Write(data);
    EXPECT_EQ(ReadExactly(*conn, data.size()), data);
}

TEST_F(ProxyClientNode, FastOpenReturnsFirstAndTheRefusalShowsOnRead) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    auto config = ConfigFor(files, node.port());
    // With fast open, TCP() returns before the node has answered. The write therefore goes
    // through, and the refusal comes out of the first Read as the DialError that TCP() would
    // otherwise throw.
    config->FastOpen = true;
    NewClientResult result = NewClient(config);
    UdpEcho unused;
    auto conn = result.Client->TCP(unused.address());
    const auto data = Pattern(100, 2);
    EXPECT_NO_THROW(conn->Write(data));
    std::vector<std::uint8_t> buffer(100);
    EXPECT_THROW(conn->Read(buffer), DialError);
}

TEST_F(ProxyClientNode, WithoutUDPTheClientRefusesSessions) {
    NodeProcess node(files, {"--no-udp"});
    ASSERT_NE(node.port(), 0);
    NewClientResult result = NewClient(ConfigFor(files, node.port()));
    EXPECT_FALSE(result.Info.UDPEnabled);
    try {
        result.Client->UDP();
        ADD_FAILURE() << "UDP session opened";
    } catch (const DialError& error) {
        EXPECT_EQ(error.Message, "UDP not enabled");
    }
}

TEST_F(ProxyClientNode, TheBoundedProfileIsAcceptedAndRaisesTheSessionLimit) {
    NodeProcess node(files, {"--flow-profile", "bounded-v1"});
    ASSERT_NE(node.port(), 0);
    auto config = ConfigFor(files, node.port());
    config->OrvintaBoundedUDP = true;
    // The limit of 2 must give way once the node accepts the bounded profile: 129 sessions open
    // and the 130th is refused.
    config->MaxUDPSessions = 2;
    NewClientResult result = NewClient(config);
    EXPECT_EQ(result.Info.OrvintaFlowProfile, "bounded-v1");
    // Holds on to the sessions so that they stay open together and count against the limit.
    std::vector<std::unique_ptr<HyUDPConn>> sessions;
    for (int i = 0; i < 129; ++i) sessions.push_back(result.Client->UDP());
    EXPECT_THROW(result.Client->UDP(), ClosedError);
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> nodeArgs;
    std::string auth;
    std::int64_t status;  // 0: a refused flow profile
    std::string closeLine;
};

TEST_F(ProxyClientNode, RefusalsCloseWith0x101AndGiveThePartsErrors) {
    // Status 200 is still a refusal here. Profile names must match exactly, including case, and a
    // profile sent twice is refused even though one copy would be accepted.
    const std::vector<RefusalCase> cases = {
        {"refused", {"--refuse-auth"}, secret, 404, "peer-closed application 0x101 reason="},
        {"status 200", {"--refuse-auth", "--refuse-status", "200"}, secret, 200,
         "peer-closed application 0x101 reason="},
        {"wrong secret", {}, "not-the-secret", 404, "peer-closed application 0x101 reason="},
        {"later profile", {"--flow-profile", "bounded-v2"}, secret, 0,
         "peer-closed application 0x101 reason=unsupported flow profile"},
        {"other case", {"--flow-profile", "Bounded-V1"}, secret, 0,
         "peer-closed application 0x101 reason=unsupported flow profile"},
        {"profile twice", {"--flow-profile", "bounded-v1", "--flow-profile", "bounded-v1"}, secret, 0,
         "peer-closed application 0x101 reason=unsupported flow profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeProcess node(files, c.nodeArgs);
        ASSERT_NE(node.port(), 0);
        // The status column decides which handler is right: a nonzero value expects AuthError, and
        // 0 expects ConnectError. Each handler checks this, so an error of the wrong kind fails
        // the row.
        try {
            NewClient(ConfigFor(files, node.port(), c.auth));
            ADD_FAILURE() << "client created";
        } catch (const AuthError& error) {
            EXPECT_EQ(error.StatusCode, c.status);
            EXPECT_NE(c.status, 0);
        } catch (const ConnectError& error) {
            EXPECT_EQ(c.status, 0) << error.what();
            EXPECT_EQ(std::string(error.what()), "connect error: unsupported flow profile");
        }
        auto closed = node.waitFor("peer-closed ");
        ASSERT_TRUE(closed.has_value());
        // Compares the whole line, so the rows ending in "reason=" also require an empty reason.
        EXPECT_EQ(*closed, c.closeLine);
    }
}

TEST_F(ProxyClientNode, AFailedHandshakeIsAConnectError) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    auto config = ConfigFor(files, node.port());
    config->TLSConfig.ServerName = "other.example";  // not in the certificate
    try {
        NewClient(config);
        ADD_FAILURE() << "client created";
    } catch (const ConnectError& error) {
        // The handshake failure itself must be kept as the cause.
        EXPECT_TRUE(error.Err);
    }
}

TEST_F(ProxyClientNode, TheNodesReceiveRateSetsTheFixedSendRate) {
    struct RateCase {
        const char* rx;
        std::uint64_t maxTx;
        std::uint64_t tx;
    };
    // The send rate is the smaller of the node's rate and MaxTx: 2,000,000 against 5,000,000 gives
    // 2,000,000, and against 1,000,000 gives 1,000,000. A node rate of 0 sets no limit, so MaxTx
    // stands at 3,000,000. With "auto" the result is 0, meaning no fixed rate.
    const RateCase cases[] = {{"2000000", 5'000'000, 2'000'000}, {"2000000", 1'000'000, 1'000'000},
                              {"0", 3'000'000, 3'000'000}, {"auto", 3'000'000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rx);
        NodeProcess node(files, {"--rx", c.rx});
        ASSERT_NE(node.port(), 0);
        auto config = ConfigFor(files, node.port());
        config->BandwidthConfig.MaxTx = c.maxTx;
        NewClientResult result = NewClient(config);
        EXPECT_EQ(result.Info.Tx, c.tx);
        // The installed controller carries the stream.
        auto conn = result.Client->TCP(tcp.address());
        const auto data = Pattern(200'000, 5);
        std::thread writer([&] { conn->Write(data); });
        EXPECT_EQ(ReadExactly(*conn, data.size()), data);
        writer.join();
    }
}

TEST_F(ProxyClientNode, AnUnansweredTCPRequestEndsAtItsTimeoutAsAClosedError) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    auto config = ConfigFor(files, node.port());
    config->TCPRequestTimeout = 1s;
    NewClientResult result = NewClient(config);
    node.command("silent");
    // The node must confirm silent mode before the dial, or it might still answer the request.
    ASSERT_TRUE(node.waitFor("ok silent").has_value());
    try {
        result.Client->TCP(tcp.address());
        ADD_FAILURE() << "dial succeeded";
    } catch (const ClosedError& error) {
        // A timeout arrives as ClosedError with the deadline error inside, unlike a refusal by the
        // node, which is a DialError.
        EXPECT_TRUE(errorIs<quic::DeadlineExceededError>(error)) << error.what();
    }
}

using orvinta::lab::threadAsleep;

TEST_F(ProxyClientNode, WhenTheNodeClosesSessionsEndAndCloseStillSucceeds) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    NewClientResult result = NewClient(ConfigFor(files, node.port()));
    auto session = result.Client->UDP();
    // The node closes while the receive waits.
    const pid_t receiver = ::gettid();
    std::atomic<bool> receiving{false};
    // Waits first for the flag and then for the test thread to be asleep, so the close arrives
    // while Receive is blocked. The flag is needed because the thread might sleep earlier for
    // another reason; the sleep check covers the gap between setting the flag and blocking.
    std::thread closer([&] {
        while (!receiving) std::this_thread::yield();
        EXPECT_TRUE(threadAsleep(receiver));
        node.command("close 0x100 bye");
    });
    receiving = true;
    EXPECT_THROW(session->Receive(), quic::EndOfStream);
    closer.join();
    // After the node's close the client refuses new streams and sessions, yet its own Close must
    // not throw.
    EXPECT_THROW(result.Client->TCP(tcp.address()), ClosedError);
    EXPECT_THROW(result.Client->UDP(), ClosedError);
    EXPECT_NO_THROW(result.Client->Close());
}

TEST_F(ProxyClientNode, DisableGSOKeepsUploadsOutOfSegmentationTrains) {
    struct GSOCase {
        const char* name;
        bool disableGSO;
    };
    for (const GSOCase c : {GSOCase{"gso", false}, GSOCase{"gso off", true}}) {
        SCOPED_TRACE(c.name);
        NodeProcess node(files, {});
        ASSERT_NE(node.port(), 0);
        TrainCountingRelay relay(node.port());
        ASSERT_TRUE(relay.groOn());
        // The client is pointed at the relay instead of the node, so its packets pass through the
        // counters.
        auto config = ConfigFor(files, relay.port());
        config->QUICConfig.DisableGSO = c.disableGSO;
        NewClientResult result = NewClient(config);
        auto conn = result.Client->TCP(tcp.address());
        // 3 MiB is 3,145,728 bytes, so at fewer than about 1,570 payload bytes per datagram it
        // takes more than 2000 of them. The echo is not counted, as the relay counts only the
        // client's direction.
        const auto data = Pattern(3 * 1024 * 1024, 6);
        std::thread writer([&] { conn->Write(data); });
        EXPECT_EQ(ReadExactly(*conn, data.size()), data);
        writer.join();
        conn->Close();
        result.Client->Close();
        // The upload went through the relay: more than two thousand datagrams.
        EXPECT_GT(relay.datagrams(), 2000u);
        // With GSO disabled no message may arrive with a segment size below its length; otherwise
        // at least one train must appear, which proves that the relay can detect them.
        if (c.disableGSO) EXPECT_EQ(relay.trains(), 0u);
        else EXPECT_GT(relay.trains(), 0u);
    }
}

// Counts the bytes of the first TCP connection to it until that one ends.
class CountingSink {
public:
    CountingSink() {
        listener_ = quic::interop::ListenOnLoopback(4, port_);
        thread_ = std::thread([this] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // accept4 fails when the destructor shuts the listener down before a connection came;
            // the thread then just ends.
            if (fd < 0) return;
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                // End of stream and a read error both finish the count.
                if (n <= 0) break;
                bytes_ += static_cast<std::size_t>(n);
            }
            ::close(fd);
            // Set after the last addition to bytes_, so whoever sees ended_ true reads the final
            // count.
            ended_ = true;
        });
    }
    // Shutting the listener down wakes a thread still blocked in accept4, which the join depends
    // on. An accepted connection is not interrupted, so the join waits until the other end closes
    // it.
    ~CountingSink() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The bytes once the connection ended, or nullopt after `limit`.
    std::optional<std::size_t> total(std::chrono::milliseconds limit) const {
        // Polls in steps of 10 ms and adds up the sleeps, so the limit is approximate and not a
        // wall-clock deadline.
        for (auto waited = 0ms; !ended_ && waited < limit; waited += 10ms) std::this_thread::sleep_for(10ms);
        if (!ended_) return std::nullopt;
        return bytes_.load();
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> bytes_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

TEST_F(ProxyClientNode, SmallWritesArriveWholeAndInOrderAndTheFINComesAfterThem) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    NewClientResult result = NewClient(ConfigFor(files, node.port()));
    // A flow's writes as a TUN delivers them: a segment's worth at a time,
    // some far larger than what may wait to be written.
    const auto data = Pattern(1'500'000, 7);
    // One round of these sizes is 311,005 bytes, so the data takes four full rounds and part of a
    // fifth.
    const std::vector<std::size_t> sizes{1, 1240, 700, 9000, 300'000, 64};
    auto writeAll = [&](StreamConn& conn) {
        for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
            // The last write is cut to what is left: in the fifth round the 300,000-byte step has
            // only 245,039 bytes to send.
            const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
            conn.Write(std::span<const std::uint8_t>(data).subspan(at, n));
            at += n;
        }
    };
    {
        // Echoed back whole and in order.
        auto conn = result.Client->TCP(tcp.address());
        std::thread writer([&] { writeAll(*conn); });
        EXPECT_EQ(ReadExactly(*conn, data.size()), data);
        writer.join();
        conn->Close();
    }
    {
        // Close right after the last write: every byte still reaches the
        // target before the stream ends.
        CountingSink sink;
        auto conn = result.Client->TCP(sink.address());
        // The sink sends nothing back, so no second thread is needed to drain an echo while
        // writing.
        writeAll(*conn);
        conn->Close();
        // A short count would mean that Close dropped queued bytes, and nullopt that the end of
        // the stream did not reach the target within the limit.
        EXPECT_EQ(sink.total(10'000ms), std::optional<std::size_t>(data.size()));
    }
    result.Client->Close();
}

TEST(ProxyClientConfig, ABadConfigurationIsRefusedBeforeAnythingOpens) {
    auto config = std::make_shared<Config>();
    // The error type is the point: ConfigError, not ConnectError, shows that the untouched Config
    // was turned down by validation and not by a failed connection.
    EXPECT_THROW(NewClient(config), ConfigError);
}

}  // namespace
}  // namespace orvinta::rushline::proxycore
