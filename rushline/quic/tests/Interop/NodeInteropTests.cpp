/*
 * Runs our QUIC client against the test node and checks both ends: what the client's streams,
 * errors and statistics show, and what the node prints. The usual test starts a node, checks its
 * port, and runs one coroutine that connects, authenticates, opens a relayed TCP stream, echoes a
 * known pattern and closes. Statistics are taken before the close. Checks inside the coroutines
 * are EXPECT_ macros, because ASSERT_ uses a plain return, which a coroutine cannot contain. The
 * QuicLab tests put client and node in separate network namespaces.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <boost/asio/redirect_error.hpp>

#include <set>

#include "NodeHarness.hpp"
#include "lab/NetworkLab.hpp"
#include "RushlineNode/Wire.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/RTTStats.hpp"
#include "rushline/proxycore/congestion/BbrSender.hpp"

namespace orvinta::rushline::quic::interop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// NodeFiles writes this text to the node's auth file and Authenticate sends it, so both sides have
// to use this one constant.
const std::string authText = "interop-secret";

// The server name must be one of the names NodeFiles puts in its certificate, and the root must be
// the CA from the same NodeFiles, or the handshake fails. Tests change single fields of the copy
// they get.
ConnectionConfig BaseConfig(const NodeFiles& files) {
    ConnectionConfig config;
    config.tls.ServerName = "localhost";
    config.tls.RootCAs = {files.caDER};
    config.maxIdleTimeout = 10s;
    return config;
}

// Suspends the coroutine and leaves the thread free, so the connection on the same io_context
// keeps working. A thread sleep would stop it.
asio::awaitable<void> Sleep(asio::any_io_executor ex, Duration d) {
    asio::steady_timer timer(ex);
    timer.expires_after(d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Writes `data` (then FIN on nothing: the echo keeps the stream open) and reads it back.
asio::awaitable<std::vector<std::uint8_t>> Echo(Stream stream, std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> received;
    received.reserve(data.size());
    // Writing runs beside reading. If all the data were written first, the echoed bytes would fill
    // the receive windows, the echo server would stop reading, and a large transfer would stall
    // both ways. The lambda takes parameters and no captures, because parameters are kept in the
    // coroutine frame while the lambda object may be gone.
    auto writer = [](Stream s, const std::vector<std::uint8_t>* bytes) -> asio::awaitable<void> {
        co_await s.write(*bytes);
    };
    auto ex = co_await asio::this_coro::executor;
    // The pointer leads into this coroutine's own data parameter, so the frame has to outlive the
    // write.
    asio::co_spawn(ex, writer(stream, &data), asio::detached);
    std::vector<std::uint8_t> buffer(65536);
    // The stream stays open, so the byte count and not an end of stream tells when the echo is
    // complete. Empty data returns at once.
    while (received.size() < data.size()) {
        const std::size_t n = co_await stream.read(buffer);
        received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    co_return received;
}

// Gives each test its own certificates and echo servers. A NodeProcess is a local of the test
// body, so it is stopped before these members go away.
struct QuicNodeInterop : ::testing::Test {
    NodeFiles files{authText};
    TcpEcho tcp;
    UdpEcho udp;
};

// The priority string leaves the node one cipher, which fixes the outcome of the negotiation;
// suite is what our statistics must then report, and name becomes the test's suffix.
struct CipherCase {
    const char* priority;
    CipherSuite suite;
    const char* name;
};

class QuicCipherSuites : public QuicNodeInterop, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(QuicCipherSuites, HandshakeAuthAndEchoUnderEachSuite) {
    NodeProcess node(files, {"--tls-priority", GetParam().priority});
    // Port 0 means the node did not announce itself as ready, and there is nothing to connect to.
    ASSERT_NE(node.port(), 0);
    auto stats = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<ConnectionStats> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        co_await connection.connect();
        // Held in a local until the coroutine ends so that a handle to the HTTP/3 control stream
        // lives as long as the connection is in use.
        Stream control = co_await Authenticate(connection, authText);
        Stream stream = co_await OpenTcp(connection, tcp.address());
        auto echoed = co_await Echo(stream, Pattern(20000, 3));
        EXPECT_EQ(echoed, Pattern(20000, 3));
        auto result = co_await connection.stats();
        co_await connection.close(0x100, "");
        co_return result;
    });
    ASSERT_TRUE(stats.cipherSuite.has_value());
    EXPECT_EQ(*stats.cipherSuite, GetParam().suite);
    // The node's lines wait in the pipe while the client runs and are read here. Acceptance comes
    // before the close in the output, and asking in the other order would discard the first line.
    EXPECT_TRUE(node.waitFor("auth accepted").has_value());
    EXPECT_TRUE(node.waitFor("peer-closed application").has_value());
    EXPECT_GT(stats.smoothedRTT.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Node, QuicCipherSuites,
    ::testing::Values(CipherCase{"-CIPHER-ALL:+AES-128-GCM", CipherSuite::AES128GCMSHA256, "aes128"},
                      CipherCase{"-CIPHER-ALL:+AES-256-GCM", CipherSuite::AES256GCMSHA384, "aes256"},
                      CipherCase{"-CIPHER-ALL:+CHACHA20-POLY1305", CipherSuite::ChaCha20Poly1305SHA256, "chacha"}),
    [](const auto& info) { return std::string(info.param.name); });

// An upload in UDP GSO trains: the node (its own UDP reads, one datagram
// each) takes every segment, the echo comes back whole. A socket with UDP
// checksums off makes the kernel refuse GSO: the trains then go one datagram
// per call and GSO stays off. GSO switched off sends no trains at all.
struct SegmentationCase {
    // At most one of the two flags is set in the cases below; with both false, trains are
    // expected.
    const char* name;
    bool disableGSO;
    bool checksumOff;
};

class QuicSegmentedSends : public QuicNodeInterop, public ::testing::WithParamInterface<SegmentationCase> {};

TEST_P(QuicSegmentedSends, UploadArrivesWholeWithTheTrainsCounted) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    // Stays -1 unless the case needs a socket prepared by the test, and is handed to the
    // Connection as its last argument.
    int fd = -1;
    if (GetParam().checksumOff) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const int on = 1;
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    // The 333 bytes over 3 MiB keep the end of the data off a round boundary.
    const auto data = Pattern(3 * 1024 * 1024 + 333, 4);
    ConnectionStats stats;
    auto echoed = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::uint8_t>> {
        auto config = BaseConfig(files);
        config.disableGSO = GetParam().disableGSO;
        Connection connection(ex, "127.0.0.1", node.port(), config, fd);
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        Stream stream = co_await OpenTcp(connection, tcp.address());
        auto result = co_await Echo(stream, data);
        stats = co_await connection.stats();
        co_await connection.close(0x100, "");
        co_return result;
    });
    EXPECT_TRUE(echoed == data);
    if (!GetParam().disableGSO && !GetParam().checksumOff) {
        EXPECT_GT(stats.segmentedSends, 0u);
        // More datagrams than trains means that the trains held more than one datagram on average.
        EXPECT_GT(stats.segmentedDatagramsSent, stats.segmentedSends);
        // Most of the upload went out in trains.
        EXPECT_GT(stats.segmentedDatagramsSent * 1200, data.size() / 2) << stats.segmentedDatagramsSent;
        EXPECT_EQ(stats.segmentationRefusals, 0u);
    } else {
        EXPECT_EQ(stats.segmentedSends, 0u);
        EXPECT_EQ(stats.segmentedDatagramsSent, 0u);
        // Exactly one refusal: the first train is turned down and no second one is tried. With GSO
        // switched off there is no train to refuse.
        EXPECT_EQ(stats.segmentationRefusals, GetParam().checksumOff ? 1u : 0u);
    }
    // Every datagram we sent reached the node as one datagram of its own.
    node.command("stats");
    const auto line = node.waitFor("stats in=");
    ASSERT_TRUE(line.has_value());
    // "stats in=" has 9 characters, so the number starts at index 9; stoull stops at the first
    // character after the digits.
    const std::uint64_t nodeIn = std::stoull(line->substr(9));
    // If trains arrived unsplit, the node would count far fewer datagrams than we sent packets. A
    // tenth is allowed as slack, also because QUIC may put several packets of a handshake into one
    // datagram: 3,000 packets sent need 2,700 counted.
    EXPECT_GE(nodeIn, stats.packetsSent * 9 / 10) << *line << " sent " << stats.packetsSent;
}

INSTANTIATE_TEST_SUITE_P(Node, QuicSegmentedSends,
                         ::testing::Values(SegmentationCase{"gso", false, false},
                                           SegmentationCase{"refused", false, true},
                                           SegmentationCase{"off", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicNodeInterop, TransferLargerThanEveryWindowCompletesBothWays) {
    // The transfer is about 48 times the node's stream window of 65,536 bytes, so it can finish
    // only if window updates keep flowing in both directions.
    NodeProcess node(files, {"--stream-window", "65536", "--connection-window", "131072"});
    ASSERT_NE(node.port(), 0);
    const auto data = Pattern(3 * 1024 * 1024 + 17, 9);
    // Through a strand, and in place on the one thread that runs the context.
    for (const bool singleThreaded : {false, true}) {
        SCOPED_TRACE(singleThreaded ? "single-threaded executor" : "strand");
        auto echoed = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::uint8_t>> {
            auto config = BaseConfig(files);
            // Our windows start at 16,384 bytes and may grow to the same limits the node was
            // given, so the growth is exercised as well.
            config.initialStreamReceiveWindow = 16384;
            config.maxStreamReceiveWindow = 65536;
            config.initialConnectionReceiveWindow = 16384;
            config.maxConnectionReceiveWindow = 131072;
            // Running in place without a strand requires that one thread runs the context, which
            // RunClient provides.
            config.singleThreadedExecutor = singleThreaded;
            Connection connection(ex, "127.0.0.1", node.port(), config);
            co_await connection.connect();
            Stream control = co_await Authenticate(connection, authText);
            Stream stream = co_await OpenTcp(connection, tcp.address());
            auto result = co_await Echo(stream, data);
            co_await connection.close(0x100, "");
            co_return result;
        });
        EXPECT_EQ(echoed.size(), data.size());
        EXPECT_TRUE(echoed == data);
    }
}

TEST_F(QuicNodeInterop, RunsOfPacketsInOneGSOWriteAreTakenApartAndReadInOrder) {
    // The node sends runs of packets as single GSO writes; our socket reads
    // each run as one coalesced message and splits it by segment size.
    NodeProcess node(files, {"--gso"});
    ASSERT_NE(node.port(), 0);
    const auto data = Pattern(4 * 1024 * 1024 + 333, 5);
    ConnectionStats stats;
    auto echoed = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::uint8_t>> {
        auto config = BaseConfig(files);
        // Windows of this size let the node send long runs without waiting for an update from us;
        // with small ones there would be less to coalesce.
        config.initialStreamReceiveWindow = 4 * 1024 * 1024;
        config.initialConnectionReceiveWindow = 8 * 1024 * 1024;
        Connection connection(ex, "127.0.0.1", node.port(), config);
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        Stream stream = co_await OpenTcp(connection, tcp.address());
        auto result = co_await Echo(stream, data);
        stats = co_await connection.stats();
        co_await connection.close(0x100, "");
        co_return result;
    });
    EXPECT_TRUE(echoed == data);
    EXPECT_GT(stats.coalescedDatagramsReceived, 0u);
    // The segments of a split run must all still count as coming from the node's address.
    EXPECT_EQ(stats.foreignDatagramsDropped, 0u);
}

// The packet size once path MTU discovery has finished (10 s at most).
asio::awaitable<std::size_t> SettledPacketSize(Connection& connection) {
    auto ex = co_await asio::this_coro::executor;
    co_await Sleep(ex, 50ms);  // the search starts with the handshake's confirmation
    // Each lost probe waits three probe timeouts, which grow with the RTT's
    // variance: on a loaded machine a search that loses a dozen probes takes
    // well over ten seconds.
    for (int i = 0; i < 1200; ++i) {
        const ConnectionInfo info = co_await connection.info();
        if (!info.pathMTUSearching) co_return info.maxPacketSize;
        co_await Sleep(ex, 50ms);
    }
    co_return 0;
}

TEST_F(QuicNodeInterop, PathMTUProbesRaiseThePacketSizeToTheLargestBothTakeAndDataFlowsInIt) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    for (bool discovery : {true, false}) {
        SCOPED_TRACE(discovery ? "discovery on" : "discovery off");
        std::size_t settled = 0, maxDatagram = 0;
        ConnectionStats stats;
        // The packet bound below follows from this size. With 1,452-byte packets it is 300000 /
        // 1392 + 200 = 415, and with 1,200-byte packets 300000 / 1140 + 200 = 463. The 60 bytes
        // allow for overhead in each packet, the 200 for packets that carry no upload data.
        const auto data = Pattern(300000, 4);
        auto echoed = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::uint8_t>> {
            auto config = BaseConfig(files);
            config.disablePathMTUDiscovery = !discovery;
            Connection connection(ex, "127.0.0.1", node.port(), config);
            co_await connection.connect();
            Stream control = co_await Authenticate(connection, authText);
            // The search has to be over before the datagram limit is read and the upload starts;
            // otherwise both would still reflect smaller packets.
            settled = co_await SettledPacketSize(connection);
            maxDatagram = co_await connection.maxDatagramPayload();
            Stream stream = co_await OpenTcp(connection, tcp.address());
            auto result = co_await Echo(stream, data);
            stats = co_await connection.stats();
            co_await connection.close(0x100, "");
            co_return result;
        });
        EXPECT_TRUE(echoed == data);
        // Loopback carries anything: our own limit of 1,452 bytes is the top.
        EXPECT_EQ(settled, discovery ? 1452u : 1200u);
        // Datagrams grow with the packets (the node takes large DATAGRAM frames).
        if (discovery) {
            EXPECT_GT(maxDatagram, 1400u);
        } else {
            EXPECT_LE(maxDatagram, 1200u);
        }
        // The upload went in full-sized packets.
        EXPECT_LT(stats.packetsSent, data.size() / (settled - 60) + 200);
        // Loopback loses nothing: the node's receive buffer holds every
        // window we send unpaced, even while the node is descheduled.
        EXPECT_EQ(stats.packetsLost, 0u);
    }
}

TEST_F(QuicNodeInterop, WeIssueConnectionIDsUpToTheNodesLimitAndOurs) {
    // The node reports each NEW_CONNECTION_ID it reads: sequences 1 up to
    // min(its active_connection_id_limit, 4) - 1. A frame may arrive twice
    // when a probe timeout on a loaded machine sent it again.
    for (const auto& c : {std::pair{"", 1}, std::pair{"3", 2}, std::pair{"8", 3}}) {
        // The pairs are the node's limit and the number of IDs it should see. "8" gives min(8, 4)
        // - 1 = 3 and "3" gives 2. The empty string leaves the node at its default, for which one
        // ID is expected.
        const std::string limit = c.first;
        const int expected = c.second;
        SCOPED_TRACE(std::string("node limit ") + limit);
        std::vector<std::string> options{"--report-new-cids"};
        if (!limit.empty()) options.insert(options.end(), {"--cid-limit", limit});
        NodeProcess node(files, options);
        ASSERT_NE(node.port(), 0);
        RunClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
            co_await connection.connect();
            Stream control = co_await Authenticate(connection, authText);
            Stream stream = co_await OpenTcp(connection, tcp.address());
            auto echoed = co_await Echo(stream, Pattern(5000, 2));
            EXPECT_EQ(echoed, Pattern(5000, 2));
            co_await connection.close(0x100, "");
        });
        // A set, so that a frame reported twice counts once. Reading goes on until 500 ms pass
        // without another such line.
        std::set<std::string> seen;
        while (auto line = node.waitFor("peer-new-cid ", 500ms)) seen.insert(*line);
        std::set<std::string> want;
        for (int i = 1; i <= expected; ++i) want.insert("peer-new-cid seq=" + std::to_string(i));
        EXPECT_EQ(seen, want);
    }
}

// Each stream runs as its own task, all at once.
asio::awaitable<void> EchoTask(Connection* connection, std::string target, int index, int* good, int* done) {
    // The task is spawned detached, which discards exceptions, so a failure is reported here or
    // would be lost.
    try {
        Stream stream = co_await OpenTcp(*connection, target);
        // Size and seed both depend on the index: stream 0 sends 2,000 bytes and stream 59 sends
        // 10,850. Data delivered to the wrong stream therefore does not compare equal.
        auto data = Pattern(2000 + static_cast<std::size_t>(index) * 150, static_cast<std::uint8_t>(index));
        auto back = co_await Echo(stream, data);
        if (back == data) ++*good;
        co_await stream.close();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "stream " << index << ": " << error.what();
    }
    // Counted after failures too, or the caller would wait out its full limit. Plain ints are
    // enough because one thread runs all the tasks.
    ++*done;
}

TEST_F(QuicNodeInterop, ManyConcurrentStreamsEchoTheirOwnData) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    const int count = 60;
    // Through a strand, and in place on the one thread that runs the context.
    for (const bool singleThreaded : {false, true}) {
        SCOPED_TRACE(singleThreaded ? "single-threaded executor" : "strand");
        auto good = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<int> {
            auto config = BaseConfig(files);
            config.singleThreadedExecutor = singleThreaded;
            Connection connection(ex, "127.0.0.1", node.port(), config);
            co_await connection.connect();
            Stream control = co_await Authenticate(connection, authText);
            int ok = 0, done = 0;
            for (int i = 0; i < count; ++i)
                asio::co_spawn(ex, EchoTask(&connection, tcp.address(), i, &ok, &done), asio::detached);
            // The tasks hold pointers to connection, ok and done in this frame, so it has to wait
            // for them before it returns. The wait lasts at most 200 times 50 ms, or 10 seconds.
            for (int i = 0; i < 200 && done < count; ++i) co_await Sleep(ex, 50ms);
            co_await connection.close(0x100, "");
            co_return ok;
        });
        EXPECT_EQ(good, count);
    }
}

TEST_F(QuicNodeInterop, TheNodesStreamLimitIsAStreamLimitErrorAndTheConnectionStaysUsable) {
    NodeProcess node(files, {"--max-streams", "4"});
    ASSERT_NE(node.port(), 0);
    RunClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        // Four streams may be open at once; the finished auth stream hands its
        // credit back, though that credit may still be on its way.
        std::vector<Stream> open;
        bool limited = false;
        // Five attempts are one more than the limit of 4, so the last must fail even if the auth
        // stream's credit is back already. OpenTcp lets the StreamLimitError through from
        // openStream.
        for (int i = 0; i < 5 && !limited; ++i) {
            try {
                Stream stream = co_await OpenTcp(connection, tcp.address());
                open.push_back(stream);
            } catch (const StreamLimitError&) {
                limited = true;
            }
        }
        EXPECT_TRUE(limited);
        // Three streams open if the auth stream still takes up one of the four places, and four if
        // its credit has returned.
        EXPECT_GE(open.size(), 3u);
        EXPECT_LE(open.size(), 4u);
        // An echo on a stream opened before the error shows that hitting the limit did not end the
        // connection.
        auto back = co_await Echo(open.back(), Pattern(5000, 8));
        EXPECT_EQ(back, Pattern(5000, 8));
        co_await connection.close(0x100, "");
    });
}

TEST_F(QuicNodeInterop, DatagramsBothWaysAndTheTooLargeError) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    RunClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        // Authenticate does not read the response, so the node's line is the sign that it will
        // relay datagrams. waitFor blocks the thread that runs the io_context, and coroutines and
        // timers on it stand still meanwhile.
        EXPECT_TRUE(node.waitFor("auth accepted").has_value());
        const std::size_t max = co_await connection.maxDatagramPayload();
        EXPECT_GT(max, 1000u);
        EXPECT_LE(max, 1200u);
        // The node relays the payload to the UDP echo server and sends the answer back in the same
        // message format, so comparing data covers both directions.
        rushline_node::UdpMessage message;
        message.sessionID = 1;
        message.address = udp.address();
        message.data = Pattern(300, 1);
        const auto encoded = message.encode();
        bool got = false;
        for (int attempt = 0; attempt < 5 && !got; ++attempt) {
            co_await connection.sendDatagram(encoded);
            auto reply = co_await connection.receiveDatagram();
            auto parsed = rushline_node::parseUdpMessage(reply.data(), reply.size());
            if (parsed && parsed->data == message.data) got = true;
        }
        EXPECT_TRUE(got);
        // One byte over the limit is the smallest payload that must be refused, and the error has
        // to name the same limit that maxDatagramPayload returned.
        std::vector<std::uint8_t> big(max + 1, 0x55);
        try {
            co_await connection.sendDatagram(big);
            ADD_FAILURE() << "oversized datagram accepted";
        } catch (const DatagramTooLargeError& error) {
            EXPECT_EQ(static_cast<std::size_t>(error.maxPayload), max);
        }
        co_await connection.close(0x100, "");
    });
}

TEST_F(QuicNodeInterop, KeyUpdatesByTheNodeAndByUsKeepTheStreamGoing) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    auto stats = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<ConnectionStats> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        Stream stream = co_await OpenTcp(connection, tcp.address());
        auto a = co_await Echo(stream, Pattern(5000, 1));
        EXPECT_EQ(a, Pattern(5000, 1));
        // The node acts on the command in its own time. The pause gives it a chance to switch, and
        // the 70,000-byte echo then carries traffic in the new key phase in both directions.
        node.command("key-update");
        co_await Sleep(ex, 100ms);
        auto b = co_await Echo(stream, Pattern(70000, 2));
        EXPECT_EQ(b, Pattern(70000, 2));
        bool started = false;
        // A false result means that no update was started, so the call is repeated for up to a
        // second. QUIC allows the next update only after a packet of the current phase has been
        // acknowledged.
        for (int i = 0; i < 20 && !started; ++i) {
            started = co_await connection.initiateKeyUpdate();
            if (!started) co_await Sleep(ex, 50ms);
        }
        EXPECT_TRUE(started);
        auto c = co_await Echo(stream, Pattern(70000, 3));
        EXPECT_EQ(c, Pattern(70000, 3));
        auto result = co_await connection.stats();
        co_await connection.close(0x100, "");
        co_return result;
    });
    // Ours counts receive-key rotations: the node's update, then its packets
    // in the phase we moved to.
    EXPECT_GE(stats.keyUpdates, 2u);
    // waitFor uses up the lines it passes, so these two checks keep the order in which the node
    // prints them.
    EXPECT_TRUE(node.waitFor("key-update initiated").has_value());
    EXPECT_TRUE(node.waitFor("key-update 1").has_value());
}

TEST_F(QuicNodeInterop, RetryTokenIsUsedAndTheHandshakeCompletes) {
    NodeProcess node(files, {"--retry"});
    ASSERT_NE(node.port(), 0);
    RunClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        Stream stream = co_await OpenTcp(connection, tcp.address());
        auto back = co_await Echo(stream, Pattern(4000, 5));
        EXPECT_EQ(back, Pattern(4000, 5));
        co_await connection.close(0x100, "");
    });
    // The Retry comes before the handshake can complete, so its line is looked for ahead of the
    // one for authentication.
    EXPECT_TRUE(node.waitFor("retry sent").has_value());
    EXPECT_TRUE(node.waitFor("auth accepted").has_value());
}

TEST_F(QuicNodeInterop, ConnectionEndsWithTheRightError) {
    // One way for the connection to end: the command that makes the node cause it, our idle
    // timeout, and a check of the exception the stream calls must then throw.
    struct Case {
        const char* name;
        std::string command;
        Duration idle;
        std::function<bool(std::exception_ptr)> expected;
    };
    const std::vector<Case> cases = {
        {"application close 0x101", "close 0x101 bye", 10s,
         [](std::exception_ptr e) {
             // Rethrowing is how the type behind an exception_ptr is found; any other type falls
             // into the catch-all and gives false.
             try {
                 std::rethrow_exception(e);
             } catch (const ApplicationError& error) {
                 return error.code == 0x101 && error.remote && error.reason == "bye";
             } catch (...) {
             }
             return false;
         }},
        {"idle timeout", "silent", 1s,
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const IdleTimeoutError&) {
                 return true;
             } catch (...) {
             }
             return false;
         }},
        {"stateless reset", "reset", 10s,
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const StatelessResetError&) {
                 return true;
             } catch (...) {
             }
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeProcess node(files, {});
        ASSERT_NE(node.port(), 0);
        auto error = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<std::exception_ptr> {
            auto config = BaseConfig(files);
            // In the idle case the node falls silent while the loop below goes on writing. Our
            // writes do not hold the connection open: with nothing received, the first packet that
            // asks for an acknowledgement restarts the QUIC idle timer and later ones do not.
            config.maxIdleTimeout = c.idle;
            Connection connection(ex, "127.0.0.1", node.port(), config);
            co_await connection.connect();
            Stream control = co_await Authenticate(connection, authText);
            node.waitFor("auth accepted");
            Stream stream = co_await OpenTcp(connection, tcp.address());
            node.command(c.command);
            std::exception_ptr caught;
            try {
                // The reset case needs a packet from us to answer.
                for (int i = 0; i < 100; ++i) {
                    auto data = Pattern(100, 1);
                    co_await stream.write(data);
                    std::vector<std::uint8_t> buffer(100);
                    // The deadline ends a read that gets no answer after 100 ms, and that error is
                    // swallowed so the next packet can go out. A hundred such turns last about 10
                    // seconds, far beyond the 1 s idle timeout. The connection's own error leaves
                    // the loop through the outer catch.
                    stream.setReadDeadline(Clock::now() + 100ms);
                    try {
                        co_await stream.read(buffer);
                    } catch (const DeadlineExceededError&) {
                    }
                }
            } catch (...) {
                caught = std::current_exception();
            }
            // Null if the connection survived the whole loop; the test then fails before the
            // case's check is called.
            co_return caught;
        });
        ASSERT_TRUE(error != nullptr);
        EXPECT_TRUE(c.expected(error));
    }
}

TEST_F(QuicNodeInterop, OurCloseReachesTheNodeWithItsCode) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    RunClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        node.waitFor("auth accepted");
        co_await connection.close(0x101, "refused");
        // A call made after the close must report that close itself, with our code, and remote
        // false because it came from our side.
        try {
            co_await connection.openStream();
            ADD_FAILURE() << "stream opened on a closed connection";
        } catch (const ApplicationError& error) {
            EXPECT_EQ(error.code, 0x101u);
            EXPECT_FALSE(error.remote);
        }
    });
    auto line = node.waitFor("peer-closed application");
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("reason=refused"), std::string::npos) << *line;
}

TEST_F(QuicNodeInterop, ALostCloseIsSentAgainWhenTheNodeSendsWhileWeAreClosing) {
    // Our CONNECTION_CLOSE is lost; the node, still open, sends a datagram;
    // in the closing period we answer it with the close again.
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    RunClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        node.waitFor("auth accepted");
        // The node drops the next datagram it receives. Its "ok" is awaited first, because a
        // command still in the pipe could take effect too late to catch the close.
        node.command("drop-in 1");
        EXPECT_TRUE(node.waitFor("ok drop-in").has_value());
        co_await connection.close(0x100, "bye");
        EXPECT_TRUE(node.waitFor("dropped-in").has_value());
        // Nothing is awaited after this, so our answer to the ping goes out after the coroutine
        // body has ended, while io.run() still has work for the closing connection. The node's
        // line is therefore checked after RunClient.
        node.command("datagram ping");
    });
    auto line = node.waitFor("peer-closed application");
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("0x100 reason=bye"), std::string::npos) << *line;
}

TEST_F(QuicNodeInterop, VersionNegotiationIsAClearError) {
    NodeProcess node(files, {"--version-negotiation"});
    ASSERT_NE(node.port(), 0);
    bool negotiated = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        // Other exception types pass through RunClient and fail the test with their own message; a
        // handshake that succeeds gives false.
        try {
            co_await connection.connect();
        } catch (const VersionNegotiationError&) {
            co_return true;
        }
        co_return false;
    });
    EXPECT_TRUE(negotiated);
}

TEST_F(QuicNodeInterop, AnUntrustedCertificateFailsTheHandshakeWithATLSAlertCode) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    // A second set of files brings a CA that did not sign the node's certificate. Trusting that
    // one alone makes verification fail on our side, hence remote is false.
    NodeFiles stranger{"other"};
    auto code = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<std::uint64_t> {
        auto config = BaseConfig(files);
        config.tls.RootCAs = {stranger.caDER};
        Connection connection(ex, "127.0.0.1", node.port(), config);
        try {
            co_await connection.connect();
        } catch (const TransportError& error) {
            EXPECT_FALSE(error.remote);
            co_return error.code;
        }
        co_return 0;
    });
    // QUIC reports a TLS alert as 0x100 plus the alert number, so all alerts lie between 0x100 and
    // 0x1ff. Alert 48, for example, becomes 0x130. The 0 returned after a successful connect falls
    // outside.
    EXPECT_GE(code, 0x100u);
    EXPECT_LE(code, 0x1ffu);
    EXPECT_TRUE(node.waitFor("peer-closed transport").has_value());
}

TEST(QuicHandshake, ASilentServerEndsInTheHandshakeTimeout) {
    asio::io_context io;
    // The socket is bound but not read while the client runs. The kernel queues what arrives, and
    // since the port is open there is no ICMP error to end the attempt early.
    asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = silent.local_endpoint().port();
    const auto started = Clock::now();
    bool timedOut = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
        ConnectionConfig config;
        config.tls.ServerName = "localhost";
        config.maxIdleTimeout = 10s;
        config.handshakeTimeout = 700ms;
        Connection connection(ex, "127.0.0.1", port, config);
        try {
            co_await connection.connect();
        } catch (const HandshakeTimeoutError&) {
            co_return true;
        }
        co_return false;
    });
    EXPECT_TRUE(timedOut);
    // Guards against giving up too soon, for instance on a socket error taken for a timeout.
    EXPECT_GE(Clock::now() - started, 700ms);
    // The first flight is one datagram padded to 1,200 bytes.
    std::array<std::uint8_t, 2048> buffer{};
    asio::ip::udp::endpoint from;
    const std::size_t n = silent.receive_from(asio::buffer(buffer), from);
    EXPECT_EQ(n, 1200u);
    // Header protection covers the low four bits of the first byte, so they are masked off. What
    // remains is the long-header bit, the fixed bit and the packet type, which is 0 for Initial.
    EXPECT_EQ(buffer[0] & 0xf0, 0xc0);  // long header, Initial
}

TEST_F(QuicNodeInterop, DatagramsFromAnotherAddressAreDroppedAndCounted) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    auto stats = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<ConnectionStats> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        const auto info = co_await connection.info();
        // The address has the form host:port, and the port follows the last colon.
        const auto colon = info.localAddress.rfind(':');
        const auto localPort = static_cast<std::uint16_t>(std::stoi(info.localAddress.substr(colon + 1)));
        asio::ip::udp::socket spoofer(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // A first byte of 0x40 has the form of a short-header QUIC packet, so the source address
        // is what tells these datagrams from the node's.
        std::vector<std::uint8_t> junk(200, 0x40);
        for (int i = 0; i < 3; ++i)
            spoofer.send_to(asio::buffer(junk), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), localPort));
        // Gives the connection time to read the three datagrams before its own traffic continues.
        co_await Sleep(ex, 100ms);
        Stream stream = co_await OpenTcp(connection, tcp.address());
        auto back = co_await Echo(stream, Pattern(2000, 4));
        EXPECT_EQ(back, Pattern(2000, 4));
        auto result = co_await connection.stats();
        co_await connection.close(0x100, "");
        co_return result;
    });
    EXPECT_EQ(stats.foreignDatagramsDropped, 3u);
}

TEST_F(QuicNodeInterop, KeepAlivePingsHoldAnIdleConnectionOpen) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    RunClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto config = BaseConfig(files);
        // The pings come five times within one idle timeout. The sleep of 4 seconds is more than
        // twice that timeout, so without them the connection would be gone before OpenTcp.
        config.maxIdleTimeout = 1500ms;
        config.keepAlivePeriod = 300ms;
        Connection connection(ex, "127.0.0.1", node.port(), config);
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        co_await Sleep(ex, 4s);  // well past the idle timeout, nothing sent by the user
        Stream stream = co_await OpenTcp(connection, tcp.address());
        auto back = co_await Echo(stream, Pattern(1000, 2));
        EXPECT_EQ(back, Pattern(1000, 2));
        co_await connection.close(0x100, "");
    });
}

// A controller that lets one packet go every 2 ms and records what it hears.
struct RecordingPacer final : CongestionController {
    // Shared with the test, because the connection owns the controller and the records are read
    // after it is gone.
    struct Log {
        std::vector<TimePoint> sent;
        int acked = 0;
        bool gotRTT = false;
    };
    explicit RecordingPacer(std::shared_ptr<Log> log) : log(std::move(log)) {}
    void SetRTTStatsProvider(const RTTStats&) override { log->gotRTT = true; }
    // Before the first packet this is the clock's epoch, which lies in the past and means send
    // now. After that each packet waits until 2 ms after the one before.
    TimePoint TimeUntilSend(ByteCount) const override {
        return log->sent.empty() ? TimePoint{} : log->sent.back() + 2ms;
    }
    // Together with CanSend below this leaves TimeUntilSend as the one thing that holds packets
    // back.
    bool HasPacingBudget(TimePoint) const override { return true; }
    void OnPacketSent(TimePoint sentTime, ByteCount, PacketNumber, ByteCount, bool) override {
        log->sent.push_back(sentTime);
    }
    bool CanSend(ByteCount) const override { return true; }
    void MaybeExitSlowStart() override {}
    void OnPacketAcked(PacketNumber, ByteCount, ByteCount, TimePoint) override { ++log->acked; }
    void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
    void OnRetransmissionTimeout(bool) override {}
    void SetMaxDatagramSize(ByteCount) override {}
    bool InSlowStart() const override { return false; }
    bool InRecovery() const override { return false; }
    // The test looks for exactly this number in the connection's statistics, which shows that the
    // window is asked of the installed controller.
    ByteCount GetCongestionWindow() const override { return 777777; }
    std::shared_ptr<Log> log;
};

TEST_F(QuicNodeInterop, AReplacedControllerPacesEverySendAndHearsTheAcks) {
    NodeProcess node(files, {});
    ASSERT_NE(node.port(), 0);
    auto log = std::make_shared<RecordingPacer::Log>();
    const std::size_t before = RunClient([&](asio::any_io_executor ex) -> asio::awaitable<std::size_t> {
        Connection connection(ex, "127.0.0.1", node.port(), BaseConfig(files));
        co_await connection.connect();
        Stream control = co_await Authenticate(connection, authText);
        co_await connection.setCongestionController(std::make_unique<RecordingPacer>(log));
        // Marks where the echo's packets begin in the log, so that those recorded earlier are left
        // out of the count.
        const std::size_t sentBefore = log->sent.size();
        Stream stream = co_await OpenTcp(connection, tcp.address());
        auto back = co_await Echo(stream, Pattern(60000, 1));
        EXPECT_EQ(back, Pattern(60000, 1));
        auto stats = co_await connection.stats();
        EXPECT_EQ(stats.congestionWindow, 777777);
        co_await connection.close(0x100, "");
        co_return sentBefore;
    });
    EXPECT_TRUE(log->gotRTT);
    // Even in packets of 1,452 bytes the 60,000 bytes need 42 packets, so more than 40 must have
    // passed through the controller.
    ASSERT_GT(log->sent.size(), before + 40);
    EXPECT_GT(log->acked, 40);
    // Counts the gaps between neighbouring packets after the mark. A gap of 1,900 microseconds is
    // accepted for the 2 ms slot to allow for timer rounding; of 50 gaps at least 45 must reach
    // it.
    int paced = 0, total = 0;
    for (std::size_t i = before + 1; i < log->sent.size(); ++i, ++total)
        if (log->sent[i] - log->sent[i - 1] >= 1900us) ++paced;
    // Probes may go unpaced; everything else waits for its slot.
    EXPECT_GE(paced, total * 9 / 10);
}

// A link with a smaller MTU: the probes above it are lost, the search ends
// just below it, and the data goes through in packets that fit.
TEST(QuicLab, PathMTUDiscoveryStopsBelowTheMTUOfASmallerLink) {
    // Namespaces and links are not available on all machines; the reason for that is shown and the
    // test skipped.
    if (const std::string why = orvinta::lab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    NodeFiles files{authText};
    orvinta::lab::Namespace client, server;
    orvinta::lab::connect({&client, "qmc0", "10.79.0.1/24", ""}, {&server, "qmn0", "10.79.0.2/24", ""});
    server.ip({"link", "set", "lo", "up"});
    client.ip({"link", "set", "qmc0", "mtu", "1300"});
    server.ip({"link", "set", "qmn0", "mtu", "1300"});
    std::unique_ptr<TcpEcho> tcp;
    // A socket belongs to the namespace of the thread that creates it. Built outside server.run,
    // the echo server would listen on a loopback the node cannot reach.
    server.run([&] { tcp = std::make_unique<TcpEcho>(); });
    // The launcher words put the node into the server's namespace. The listen address is given, so
    // the client below can use fixed numbers.
    NodeProcess node(files, {"--listen", "10.79.0.2:4433"}, {"/bin/ip", "netns", "exec", server.name()});
    ASSERT_EQ(node.port(), 4433);
    const auto data = Pattern(400000, 8);
    std::size_t settled = 0;
    // The whole client runs inside the namespace, so that the Connection creates its UDP socket on
    // the right side of the link.
    auto echoed = client.run([&] {
        return RunClient([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::uint8_t>> {
            auto config = BaseConfig(files);
            config.disablePathMTUDiscovery = false;
            Connection connection(ex, "10.79.0.2", 4433, config);
            co_await connection.connect();
            Stream control = co_await Authenticate(connection, authText);
            settled = co_await SettledPacketSize(connection);
            Stream stream = co_await OpenTcp(connection, tcp->address());
            auto result = co_await Echo(stream, data);
            co_await connection.close(0x100, "");
            co_return result;
        });
    });
    EXPECT_TRUE(echoed == data);
    // 1,300 bytes of IPv4 less 28 bytes of IP and UDP headers.
    EXPECT_LE(settled, 1272u);
    // The search may stop up to 8 bytes short, so 1,264 to 1,272 are accepted.
    EXPECT_GE(settled, 1272u - 8);
}

// The proxy's BBR sender behind a wrapper that lets the test read the
// datagram size it works with.
class WatchedBbr : public CongestionControllerEx {
public:
    // The size published at first is read back from the sender and not assumed. Members are built
    // in the order of their declaration, so both are ready when the body uses them.
    explicit WatchedBbr(std::shared_ptr<std::atomic<ByteCount>> size)
        : bbr_(proxycore::congestion::newBbrSender(1200, 32 * 1200, 20'000 * 1200, "standard")),
          size_(std::move(size)) {
        *size_ = bbr_->MaxDatagramSize();
    }
    // The calls from here on are passed through unchanged, so that the sender behaves as it would
    // without the wrapper. A new method of the interface needs its own line here, or the sender
    // does not hear of it.
    void SetRTTStatsProvider(const RTTStats& stats) override { bbr_->SetRTTStatsProvider(stats); }
    TimePoint TimeUntilSend(ByteCount inFlight) const override { return bbr_->TimeUntilSend(inFlight); }
    bool HasPacingBudget(TimePoint now) const override { return bbr_->HasPacingBudget(now); }
    void OnPacketSent(TimePoint at, ByteCount inFlight, PacketNumber number, ByteCount bytes, bool retransmittable) override {
        bbr_->OnPacketSent(at, inFlight, number, bytes, retransmittable);
    }
    bool CanSend(ByteCount inFlight) const override { return bbr_->CanSend(inFlight); }
    void MaybeExitSlowStart() override { bbr_->MaybeExitSlowStart(); }
    void OnPacketAcked(PacketNumber number, ByteCount bytes, ByteCount prior, TimePoint at) override {
        bbr_->OnPacketAcked(number, bytes, prior, at);
    }
    void OnCongestionEvent(PacketNumber number, ByteCount bytes, ByteCount prior) override {
        bbr_->OnCongestionEvent(number, bytes, prior);
    }
    // The batched form has to be forwarded as well, since it carries the lists of acknowledged and
    // lost packets.
    void OnCongestionEventEx(ByteCount prior, TimePoint at, std::span<const AckedPacketInfo> acked,
                             std::span<const LostPacketInfo> lost) override {
        bbr_->OnCongestionEventEx(prior, at, acked, lost);
    }
    void OnRetransmissionTimeout(bool retransmitted) override { bbr_->OnRetransmissionTimeout(retransmitted); }
    void SetMaxDatagramSize(ByteCount size) override {
        // The sender is updated first and then asked, so size_ shows what it really works with,
        // even if that were to differ from the argument.
        bbr_->SetMaxDatagramSize(size);
        *size_ = bbr_->MaxDatagramSize();
    }
    bool InSlowStart() const override { return bbr_->InSlowStart(); }
    bool InRecovery() const override { return bbr_->InRecovery(); }
    ByteCount GetCongestionWindow() const override { return bbr_->GetCongestionWindow(); }

private:
    std::unique_ptr<proxycore::congestion::bbrSender> bbr_;
    std::shared_ptr<std::atomic<ByteCount>> size_;
};

// On a veth link that carries full-sized packets: a burst of lost packets of
// every size, and steady loss after it, leave the size where discovery put
// it; a path that stops carrying large packets (the node drops what is above
// 1,300 bytes) takes it back to the base and a new search ends below 1,300.
// The congestion controller works with the connection's size throughout.
TEST(QuicLab, CongestionLossKeepsThePacketSizeAndABlackHoleTakesItBack) {
    if (const std::string why = orvinta::lab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    NodeFiles files{authText};
    orvinta::lab::Namespace client, server;
    orvinta::lab::connect({&client, "qbc0", "10.74.0.1/24", ""}, {&server, "qbn0", "10.74.0.2/24", ""});
    server.ip({"link", "set", "lo", "up"});
    std::unique_ptr<TcpEcho> tcp;
    server.run([&] { tcp = std::make_unique<TcpEcho>(); });
    NodeProcess node(files, {"--listen", "10.74.0.2:4433"}, {"/bin/ip", "netns", "exec", server.name()});
    ASSERT_EQ(node.port(), 4433);
    auto controllerSize = std::make_shared<std::atomic<ByteCount>>(0);
    const auto data = Pattern(1u << 20, 3);
    // What is recorded after each stage: the settled packet size, the size the controller uses,
    // the losses so far, and whether the echo matched.
    struct Phase {
        std::size_t packetSize = 0;
        ByteCount controllerSize = 0;
        std::uint64_t lost = 0;
        bool echoed = false;
    };
    Phase discovered, afterLoss, afterBlackHole;
    std::size_t fullSized = 0;  // of the datagrams the burst took
    client.run([&] {
        RunClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            auto config = BaseConfig(files);
            config.disablePathMTUDiscovery = false;
            Connection connection(ex, "10.74.0.2", 4433, config);
            co_await connection.connect();
            Stream control = co_await Authenticate(connection, authText);
            co_await connection.setCongestionController(std::make_unique<WatchedBbr>(controllerSize));
            Stream stream = co_await OpenTcp(connection, tcp->address());
            auto record = [&](Phase& phase, bool echoed) -> asio::awaitable<void> {
                // Waits for a running search to end before anything else is read, so the values
                // belong to a settled connection. If the size changed between the reads,
                // controller and connection could seem to disagree.
                phase.packetSize = co_await SettledPacketSize(connection);
                phase.controllerSize = *controllerSize;
                phase.lost = (co_await connection.stats()).packetsLost;
                phase.echoed = echoed;
            };
            co_await record(discovered, true);

            // The next 20 datagrams to arrive are dropped and each is reported with its length;
            // after them "drop 5" takes every fifth.
            node.command("drop-in 20");
            EXPECT_TRUE(node.waitFor("ok drop-in").has_value());
            // "ok drop" is also a prefix of "ok drop-in", so the wait above must have used up that
            // line before this one is made.
            node.command("drop 5");
            EXPECT_TRUE(node.waitFor("ok drop").has_value());
            const bool first = co_await Echo(stream, data) == data;
            while (auto line = node.waitFor("dropped-in ", 100ms)) fullSized += std::stoul(line->substr(11)) == 1452u;
            // Steady loss is switched off before the values are recorded, and its reply is asked
            // for after the "dropped-in " lines have been read, since a wait for it would discard
            // them.
            node.command("drop 0");
            EXPECT_TRUE(node.waitFor("ok drop").has_value());
            co_await record(afterLoss, first);

            node.command("drop-larger 1300");
            EXPECT_TRUE(node.waitFor("ok drop-larger").has_value());
            // The first full-sized packets now vanish, so the echo can complete only after the
            // connection has gone back to smaller ones.
            const bool second = co_await Echo(stream, data) == data;
            co_await record(afterBlackHole, second);
            co_await connection.close(0x100, "");
        });
    });
    EXPECT_EQ(discovered.packetSize, 1452u);
    EXPECT_EQ(discovered.controllerSize, 1452);

    // A burst of full-sized packets was lost (then every fifth datagram,
    // acknowledgements too), and the size stayed.
    EXPECT_GE(fullSized, 15u);
    EXPECT_TRUE(afterLoss.echoed);
    // The burst alone accounts for 20 losses. The count from the first stage is subtracted because
    // it may already hold probes lost during discovery.
    EXPECT_GE(afterLoss.lost, discovered.lost + 20);
    EXPECT_EQ(afterLoss.packetSize, 1452u);
    EXPECT_EQ(afterLoss.controllerSize, 1452);

    EXPECT_TRUE(afterBlackHole.echoed);
    EXPECT_LE(afterBlackHole.packetSize, 1300u);
    EXPECT_GE(afterBlackHole.packetSize, 1300u - 8);  // the search stops 8 bytes short at most
    EXPECT_EQ(afterBlackHole.controllerSize, static_cast<ByteCount>(afterBlackHole.packetSize));
    node.command("stats");
    const auto stats = node.waitFor("stats in=");
    ASSERT_TRUE(stats.has_value());
    // Shows that the node did drop large datagrams; with a count of 0 the smaller size would have
    // some other cause.
    EXPECT_EQ(stats->find(" larger-dropped=0"), std::string::npos) << *stats;
}

// The node in a namespace of its own behind a veth link with delay and loss.
TEST(QuicLab, StreamsDatagramsAndRetryAcrossAnImpairedVethLink) {
    if (const std::string why = orvinta::lab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    NodeFiles files{authText};
    orvinta::lab::Namespace client, server;
    orvinta::lab::connect({&client, "qcc0", "10.78.0.1/24", ""}, {&server, "qcn0", "10.78.0.2/24", ""});
    server.ip({"link", "set", "lo", "up"});
    std::vector<std::string> arguments{"--listen", "10.78.0.2:4433", "--retry"};
    const orvinta::lab::LinkImpairment impairment{20ms, 1.0, std::nullopt, std::nullopt};
    // impair returns an error text, empty on success, so netem stays true only if both ends of the
    // link took the settings. It later decides which delay the RTT check expects.
    bool netem = true;
    for (auto [ns, link] : {std::pair{&client, "qcc0"}, std::pair{&server, "qcn0"}})
        netem = netem && ns->impair(link, impairment).empty();
    // Without netem in the kernel the node's own switches delay and drop.
    if (!netem) arguments.insert(arguments.end(), {"--delay-ms", "20", "--drop-every", "50"});
    std::unique_ptr<TcpEcho> tcp;
    std::unique_ptr<UdpEcho> udp;
    server.run([&] {
        tcp = std::make_unique<TcpEcho>();
        udp = std::make_unique<UdpEcho>();
    });
    NodeProcess node(files, arguments, {"/bin/ip", "netns", "exec", server.name()});
    ASSERT_EQ(node.port(), 4433);
    const auto payload = Pattern(1u << 20, 6);
    auto stats = client.run([&] {
        return RunClient([&](asio::any_io_executor ex) -> asio::awaitable<ConnectionStats> {
            auto config = BaseConfig(files);
            Connection connection(ex, "10.78.0.2", 4433, config);
            co_await connection.connect();
            Stream control = co_await Authenticate(connection, authText);
            Stream stream = co_await OpenTcp(connection, tcp->address());
            auto back = co_await Echo(stream, payload);
            EXPECT_TRUE(back == payload);
            // Datagrams may be lost here: send until one answer comes back.
            rushline_node::UdpMessage message;
            message.sessionID = 7;
            message.address = udp->address();
            message.data = Pattern(800, 1);
            bool answered = false;
            // Sends up to 20 times, 300 ms apart, or 6 seconds in all. An answer that comes late
            // counts for a later turn just as well.
            for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
                co_await connection.sendDatagram(message.encode());
                asio::steady_timer timer(ex);
                timer.expires_after(300ms);
                // Takes pointers as parameters, because a coroutine's captures would live in the
                // lambda object. It skips replies that do not match and ends on a match or when
                // receiveDatagram throws, as it does once the connection has closed.
                auto waiter = [](Connection* c, bool* flag, const std::vector<std::uint8_t>* want) -> asio::awaitable<void> {
                    try {
                        for (;;) {
                            auto reply = co_await c->receiveDatagram();
                            auto parsed = rushline_node::parseUdpMessage(reply.data(), reply.size());
                            if (parsed && parsed->data == *want) {
                                *flag = true;
                                co_return;
                            }
                        }
                    } catch (...) {
                    }
                };
                // One receiver serves all attempts. A new one for each turn would leave several
                // waiting for the same reply.
                if (attempt == 0) asio::co_spawn(ex, waiter(&connection, &answered, &message.data), asio::detached);
                boost::system::error_code ec;
                // redirect_error puts a timer error into ec instead of throwing it out of the
                // test's coroutine.
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            EXPECT_TRUE(answered);
            auto result = co_await connection.stats();
            co_await connection.close(0x100, "");
            co_return result;
        });
    });
    EXPECT_TRUE(node.waitFor("retry sent").has_value());
    // 20 ms each way with netem; the node's own delay is one way and counts
    // from the time of its event loop, so single packets leave it early.
    EXPECT_GE(stats.smoothedRTT, netem ? 39ms : 15ms) << "minimum " << stats.minRTT.count();
    // Low enough for both ways of adding delay, yet above what an undelayed local link would show.
    EXPECT_GE(stats.minRTT, 5ms);
    // The upload takes at least 723 packets even at 1,452 bytes each, enough for the configured
    // loss to hit some of them.
    EXPECT_GT(stats.packetsLost, 0u);
}

}  // namespace
}  // namespace orvinta::rushline::quic::interop
