// Observed sockets and the links over real provider connections on loopback
// (NWSocketFactory): events, stream framing split over reads, scrambling.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "CorvaneAppExtension/NETunnelInterface.hpp"
#include "CorvaneAppExtension/Transport/NETCPSocket.hpp"
#include "CorvaneAppExtension/Transport/NEUDPSocket.hpp"
#include "CorvaneOpenVPNAppExtension/Links/NETCPLink.hpp"
#include "CorvaneOpenVPNAppExtension/Links/NEUDPLink.hpp"
#include "lab/NetworkLab.hpp"
#include "platform/netext/NWSocketFactory.hpp"

using namespace corvane;
using orvinta::platform::NWHostEndpoint;
using orvinta::platform::NWSocketFactory;

namespace {

// Writes every callback down as text, so that a test can compare the kind, number and order of
// events in one step.
class Events : public GenericSocketDelegate {
public:
    void socketDidTimeout(const std::shared_ptr<GenericSocket>&) override { lines.push_back("timeout"); }
    void socketDidBecomeActive(const std::shared_ptr<GenericSocket>&) override { lines.push_back("active"); }
    void socketDidShutdown(const std::shared_ptr<GenericSocket>&, bool failure) override {
        lines.push_back(failure ? "shutdown failed" : "shutdown cancelled");
    }
    void socketHasBetterPath(const std::shared_ptr<GenericSocket>&) override { lines.push_back("better path"); }
    std::vector<std::string> lines;
};

void runFor(boost::asio::io_context& io, std::chrono::milliseconds time) {
    // An io_context that ran out of work stays stopped, and run_for would then return at once;
    // restart clears that state between slices.
    io.restart();
    io.run_for(time);
}

// Runs the loop in slices of 20 ms until the condition holds or ten seconds have passed. The
// condition is checked between slices, not inside handlers, so it may read what the handlers wrote
// without locking.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) runFor(io, std::chrono::milliseconds(20));
    // Asked once more, so that a condition met in the very last slice still counts.
    return done();
}

// A listening loopback socket of the test.
struct Listener {
    // Binds to port 0, which lets the kernel pick a free port, and reads the chosen one back with
    // getsockname. Tests that run side by side therefore don't collide. A datagram socket is only
    // bound; listen applies to streams.
    Listener(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
        if (type == SOCK_STREAM) ::listen(fd.get(), 4);
        socklen_t length = sizeof at;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length);
        port = ntohs(at.sin_port);
    }
    orvinta::lab::Fd accept() const {
        pollfd waiting{fd.get(), POLLIN, 0};
        // After five seconds without a client the caller gets an empty descriptor, which it has to
        // check.
        if (::poll(&waiting, 1, 5000) <= 0) return {};
        return orvinta::lab::Fd(::accept(fd.get(), nullptr, nullptr));
    }
    orvinta::lab::Fd fd;
    std::uint16_t port = 0;
};

// Collects a stream that may arrive in pieces. The result can be longer than count, because a read
// takes whatever is there, and shorter when the peer closes, an error occurs or nothing comes for
// five seconds; callers compare the whole content.
Data receiveAtLeast(int fd, std::size_t count) {
    Data data;
    std::uint8_t buffer[4096];
    while (data.size() < count) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

class LinkTest : public ::testing::Test {
protected:
    boost::asio::io_context io_;
    NWSocketFactory factory_{0};
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

TEST_F(LinkTest, TCPSocketEventsOverOneObservation) {
    Listener listener(SOCK_STREAM);
    auto socket = std::make_shared<NETCPSocket>(
        factory_.createTCPConnectionToEndpoint(NWHostEndpoint::endpointWithHostname("127.0.0.1", std::to_string(listener.port))));
    socket->setDelegate(events_);
    // The second argument is the activity timeout in milliseconds. The pause of 400 ms further
    // down is chosen to outlast it.
    socket->observe(io_.get_executor(), 300);
    ASSERT_TRUE(runUntil(io_, [&] { return !events_->lines.empty(); }));
    EXPECT_EQ(events_->lines, std::vector<std::string>{"active"});
    EXPECT_EQ(socket->remoteAddress(), std::optional<std::string>("127.0.0.1"));
    EXPECT_FALSE(socket->upgraded());
    // The activity check finds the socket active and stays quiet.
    runFor(io_, std::chrono::milliseconds(400));
    EXPECT_EQ(events_->lines, std::vector<std::string>{"active"});
    // A shutdown asked for by the owner is reported as cancelled, not as failed. The event comes
    // through the loop, so the test must keep running it.
    socket->shutdown();
    ASSERT_TRUE(runUntil(io_, [&] { return events_->lines.size() == 2; }));
    EXPECT_EQ(events_->lines.back(), "shutdown cancelled");
    EXPECT_TRUE(socket->isShutdown());
}

TEST_F(LinkTest, RefusedAndSilentConnections) {
    // Nothing listens on a port that was just closed: refused, a failure.
    std::uint16_t closed = 0;
    {
        // The listener closes at the end of this block, which leaves a port number that was valid
        // a moment ago and now has no socket behind it.
        Listener gone(SOCK_STREAM);
        closed = gone.port;
    }
    auto refused = std::make_shared<NETCPSocket>(
        factory_.createTCPConnectionToEndpoint(NWHostEndpoint::endpointWithHostname("127.0.0.1", std::to_string(closed))));
    refused->setDelegate(events_);
    // The timeout is far longer than a refusal on loopback takes, so the single event comes from
    // the refusal and not from the timer.
    refused->observe(io_.get_executor(), 5000);
    ASSERT_TRUE(runUntil(io_, [&] { return !events_->lines.empty(); }));
    EXPECT_EQ(events_->lines, std::vector<std::string>{"shutdown failed"});

    EXPECT_TRUE(refused->isShutdown());
}

// An address on the link that nobody holds: the handshake never leaves (no
// neighbour answers), so the activity timeout comes, once.
TEST(SilentConnection, TimesOutOnceAfterTheActivityTimeout) {
    // Where the lab can't be set up, the test is skipped instead of failing.
    if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    orvinta::lab::Namespace ours;
    orvinta::lab::Namespace peer;
    // Only .1 and .2 exist on this link. The address .9 used below lies in the same /24, so it is
    // looked up directly on the link and gets no answer, neither an acceptance nor a refusal.
    orvinta::lab::connect({&ours, "veth0", "10.77.0.1/24", ""}, {&peer, "veth1", "10.77.0.2/24", ""});
    // Built inside the first namespace, so that its connections leave through veth0 and not
    // through the host's own network.
    auto factory = ours.run([] { return std::make_unique<NWSocketFactory>(0); });
    boost::asio::io_context io;
    auto events = std::make_shared<Events>();
    auto silent = std::make_shared<NETCPSocket>(
        factory->createTCPConnectionToEndpoint(NWHostEndpoint::endpointWithHostname("10.77.0.9", "443")));
    silent->setDelegate(events);
    const auto started = std::chrono::steady_clock::now();
    silent->observe(io.get_executor(), 300);
    ASSERT_TRUE(runUntil(io, [&] { return !events->lines.empty(); }));
    // Only the lower bound is checked, as a busy machine may deliver the timeout later.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    // Another full timeout period, in which a repeated event would show up as a second line.
    runFor(io, std::chrono::milliseconds(300));
    EXPECT_EQ(events->lines, std::vector<std::string>{"timeout"});
    // A timeout is only a report: the socket stays open until its owner shuts it down, as happens
    // below with the delegate removed first.
    EXPECT_FALSE(silent->isShutdown());
    silent->setDelegate({});
    silent->shutdown();
}

TEST_F(LinkTest, TCPLinkFramesSplitOverReadsAndScrambles) {
    Listener listener(SOCK_STREAM);
    auto socket = std::make_shared<NETCPSocket>(
        factory_.createTCPConnectionToEndpoint(NWHostEndpoint::endpointWithHostname("127.0.0.1", std::to_string(listener.port))));
    socket->setDelegate(events_);
    socket->observe(io_.get_executor(), 5000);
    // Accepting doesn't need the loop: the connection reaches the listener by itself, and the
    // active event is picked up when the loop runs next.
    auto server = listener.accept();
    ASSERT_TRUE(server);
    ASSERT_TRUE(runUntil(io_, [&] { return !events_->lines.empty(); }));

    const Data mask{0x5A, 0x0F};
    auto link = corvane::link(*socket, std::any(OpenVPN::XORMethod::xormask(mask)));
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isReliable());
    EXPECT_EQ(link->packetBufferSize(), 524288);
    EXPECT_EQ(link->remoteProtocol(), "TCP:" + std::to_string(listener.port));
    std::vector<std::vector<Data>> batches;
    link->setReadHandler(io_.get_executor(), [&](std::optional<std::vector<Data>> packets, std::exception_ptr error) {
        EXPECT_FALSE(error);
        // An absent list is stored as an empty batch, so a read that completed no packet and the
        // end of the stream look alike here.
        batches.push_back(packets.value_or(std::vector<Data>{}));
    });

    // XORs each byte with the mask, repeated from the start of every packet: 1 2 3 4 5 becomes 5B
    // 0D 59 0B 5F in hex. Applying it twice restores the packet.
    const auto scrambled = [&](Data packet) {
        for (std::size_t i = 0; i < packet.size(); ++i) packet[i] ^= mask[i % mask.size()];
        return packet;
    };
    const Data first{1, 2, 3, 4, 5};
    const Data second{9, 8, 7};
    // Each frame is a two-byte length, high byte first, followed by the scrambled payload. The two
    // frames take 2 + 5 + 2 + 3 = 12 bytes.
    Data stream{0, 5};
    const auto one = scrambled(first);
    stream.insert(stream.end(), one.begin(), one.end());
    stream.insert(stream.end(), {0, 3});
    const auto two = scrambled(second);
    stream.insert(stream.end(), two.begin(), two.end());
    // The first frame's length and two bytes; then the rest with a whole second frame.
    ::send(server.get(), stream.data(), 4, 0);
    ASSERT_TRUE(runUntil(io_, [&] { return !batches.empty(); }));
    // Two of the five payload bytes are still to come, so the read is reported without a packet
    // and the link has to keep the fragment.
    EXPECT_TRUE(batches[0].empty());
    ::send(server.get(), stream.data() + 4, stream.size() - 4, 0);
    ASSERT_TRUE(runUntil(io_, [&] { return batches.size() >= 2; }));
    std::vector<Data> all;
    // Flattened, so that the check doesn't depend on how the packets were grouped into batches.
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    EXPECT_EQ(all, (std::vector<Data>{first, second}));

    // Outbound: each packet framed by its length (never scrambled), in one write.
    bool written = false;
    link->writePackets({first, second}, [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        written = true;
    });
    ASSERT_TRUE(runUntil(io_, [&] { return written; }));
    // The same 12 bytes as inbound: the payloads are scrambled, the length fields are plain.
    EXPECT_EQ(receiveAtLeast(server.get(), stream.size()), stream);

    // The stream's end: no packets, and no further read.
    server.reset();
    ASSERT_TRUE(runUntil(io_, [&] { return batches.size() >= 3 && batches.back().empty(); }));
}

TEST_F(LinkTest, UDPLinkOneDatagramPerPacket) {
    Listener peer(SOCK_DGRAM);
    auto socket = std::make_shared<NEUDPSocket>(
        factory_.createUDPSessionToEndpoint(NWHostEndpoint::endpointWithHostname("127.0.0.1", std::to_string(peer.port))));
    socket->setDelegate(events_);
    socket->observe(io_.get_executor(), 5000);
    ASSERT_TRUE(runUntil(io_, [&] { return !events_->lines.empty(); }));
    // UDP has no handshake, so the socket becomes active although the peer has sent nothing yet.
    EXPECT_EQ(events_->lines, std::vector<std::string>{"active"});

    // A user object that is no scramble method: packets pass unchanged.
    auto link = corvane::link(*socket, std::any(42));
    ASSERT_TRUE(link);
    EXPECT_FALSE(link->isReliable());
    EXPECT_EQ(link->packetBufferSize(), 200);
    EXPECT_EQ(link->remoteProtocol(), "UDP:" + std::to_string(peer.port));
    std::vector<Data> received;
    link->setReadHandler(io_.get_executor(), [&](std::optional<std::vector<Data>> packets, std::exception_ptr) {
        if (packets) received.insert(received.end(), packets->begin(), packets->end());
    });
    // The completion handler may be null.
    link->writePackets({Data{1, 2}, Data{3}}, nullptr);
    std::uint8_t buffer[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    pollfd waiting{peer.fd.get(), POLLIN, 0};
    ASSERT_GT(::poll(&waiting, 1, 5000), 0);
    // The peer's socket isn't connected, so the sender's address is taken from this first datagram
    // to direct the reply. The sizes 2 and then 1 show that the packets weren't joined.
    EXPECT_EQ(::recvfrom(peer.fd.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length), 2);
    EXPECT_EQ(::recv(peer.fd.get(), buffer, sizeof buffer, 0), 1);
    const std::uint8_t reply[] = {7, 7, 7};
    ::sendto(peer.fd.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), length);
    ASSERT_TRUE(runUntil(io_, [&] { return !received.empty(); }));
    EXPECT_EQ(received, (std::vector<Data>{Data{7, 7, 7}}));
}

TEST(TunnelInterface, FamiliesPerPacketAndAFlowThatIsGone) {
    int pair[2];
    // A datagram pair keeps message boundaries, so each receive on the test's end returns exactly
    // one packet.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    auto flow = std::make_shared<orvinta::platform::NEPacketTunnelFlow>(pair[0]);
    auto tunnel = std::make_shared<NETunnelInterface>(flow);
    EXPECT_FALSE(tunnel->isPersistent());
    Data v4(20, 0);
    // The high half of the first byte is the IP version: 0x45 is version 4 with a header of five
    // 32-bit words, which is the 20 bytes here, and 0x60 is version 6.
    v4[0] = 0x45;
    Data v6(40, 0);
    v6[0] = 0x60;
    bool completed = false;
    tunnel->writePackets({v4, v6}, [&](std::exception_ptr error) { completed = !error; });
    // No loop has run so far: the handler is called before writePackets returns.
    EXPECT_TRUE(completed);
    // Both written: the flow drops a packet whose family does not match it.
    std::uint8_t buffer[128];
    EXPECT_EQ(::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT), 20);
    EXPECT_EQ(::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT), 40);
    EXPECT_EQ(flow->droppedWrites(), 0u);

    boost::asio::io_context io;
    std::vector<Data> read;
    tunnel->setReadHandler(io.get_executor(), [&](std::optional<std::vector<Data>> packets, std::exception_ptr) {
        if (packets) read.insert(read.end(), packets->begin(), packets->end());
    });
    ::send(pair[1], v4.data(), v4.size(), 0);
    ASSERT_TRUE(runUntil(io, [&] { return !read.empty(); }));
    EXPECT_EQ(read.front(), v4);

    // Once the flow is gone: writes are dropped but complete, reads never start.
    flow.reset();
    completed = false;
    // Dropping the test's pointer was enough to end the flow, so the tunnel doesn't keep it alive.
    // The write still reports success.
    tunnel->writePacket(v4, [&](std::exception_ptr error) { completed = !error; });
    EXPECT_TRUE(completed);
    bool called = false;
    tunnel->setReadHandler(io.get_executor(), [&](auto, auto) { called = true; });
    // That something doesn't happen can only be seen by giving the loop time for it.
    runFor(io, std::chrono::milliseconds(100));
    EXPECT_FALSE(called);
    ::close(pair[1]);
}

}  // namespace
