// The node against a probe client on the same independent libraries, over
// loopback: authentication, TCP and UDP relays, and the fault switches.

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "support/NodeProcess.hpp"
#include "support/Probe.hpp"

namespace rushline_node::testing {
namespace {

// What `PROGRAM ARGUMENT` prints on standard output, and its exit status.
std::pair<std::string, int> nodeOutput(const std::string& program, const std::string& argument) {
    // The quotes keep a program path with spaces in one piece, and the empty standard input keeps
    // the program from waiting on the terminal.
    const std::string command = "'" + program + "' " + argument + " 2>/dev/null </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"", -1};
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    // -1 stands for anything but a normal exit, so it cannot be mistaken for a status the program
    // chose.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(RushlineNodeProgram, AsksForHelpWithItsUsage) {
    for (const char* argument : {"--help", "-h"}) {
        const auto [out, status] = nodeOutput(RUSHLINE_TEST_NODE_PROGRAM, argument);
        EXPECT_EQ(status, 0) << argument;
        // rfind with position 0 can match only at the start, so this checks that the output begins
        // with the usage line.
        EXPECT_EQ(out.rfind("usage: rushline-test-node ", 0), 0u) << out;
    }
    EXPECT_EQ(nodeOutput(RUSHLINE_TEST_NODE_PROGRAM, "--no-such-switch").second, 2);
}

const std::string kAuth = "grant-token-for-tests";

// Repeatable bytes that differ by seed. The i / 251 term keeps the sequence from repeating every
// 256 bytes: with seed 1, byte 0 is 7 but byte 256 is 8. A block that is lost, moved or taken from
// another stream therefore shows up in a comparison.
Bytes pattern(std::size_t size, unsigned seed = 1) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed * 7 + i / 251) & 0xff);
    return bytes;
}

// Runs one node process per start() and gives the tests a probe in the state they need: connected,
// or connected and authenticated. start() must come first, because options() reads the address of
// the running node. A test may call start() again with other switches, which replaces the node.
class RushlineNodeTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The node's own events are printed only for a failed test, where they help to explain
        // what the probe saw.
        if (HasFailure() && node_)
            for (const std::string& line : node_->lines()) std::fprintf(stderr, "node event: %s\n", line.c_str());
    }
    void start(std::vector<std::string> extra = {}) {
        node_ = std::make_unique<NodeProcess>(files_, std::move(extra));
        ASSERT_NE(node_->port(), 0) << "the node did not start";
    }
    ProbeOptions options() const {
        ProbeOptions o;
        o.node = node_->address();
        o.caFile = files_.ca.string();
        return o;
    }
    std::unique_ptr<Probe> connected(ProbeOptions o) {
        auto probe = std::make_unique<Probe>(std::move(o));
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return
        // void. The probe is returned even when the connection failed.
        EXPECT_TRUE(probe->connect());
        return probe;
    }
    std::unique_ptr<Probe> authenticated(ProbeOptions o) {
        auto probe = connected(std::move(o));
        const auto reply = probe->authenticate(kAuth);
        // 233 is the status that accepts an authentication; any other fails the test.
        EXPECT_TRUE(reply && reply->status == 233);
        return probe;
    }
    std::unique_ptr<Probe> authenticated() { return authenticated(options()); }

    // Opens a proxied stream to `target`; the node's answer and what followed it.
    struct Exchange {
        // `answered` means a complete response head was parsed; `ok` and `message` count only
        // then. `rest` holds what followed the head, and `ended` tells whether the probe saw the
        // stream end.
        bool answered = false, ok = false;
        std::string message;
        Bytes rest;
        bool ended = false;
    };
    static Exchange exchange(Probe& probe, const std::string& target, const Bytes& payload, bool fin,
                             std::chrono::milliseconds limit = 10s) {
        return exchangeOn(probe, probe.openStream(), target, payload, fin, limit);
    }
    // Sends the request and the payload in one write, without waiting for the answer, then gathers
    // the response head and the echoed bytes. One deadline covers both reads. The payload size is
    // also the number of bytes expected back, so the target should be an echo server or the
    // payload empty.
    static Exchange exchangeOn(Probe& probe, std::int64_t stream, const std::string& target, const Bytes& payload,
                               bool fin, std::chrono::milliseconds limit = 10s) {
        Bytes request = encodeTcpRequest(target, randomPadding(64, 512));
        request.insert(request.end(), payload.begin(), payload.end());
        probe.write(stream, request, fin);
        Exchange result;
        std::size_t consumed = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The head has no length known in advance, so each round asks for one byte more than is
        // there and parses everything again from the start.
        for (std::size_t have = 0;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const Bytes& got = probe.read(stream, have + 1, left);
            const Parsed p = parseTcpResponse(got, result.ok, result.message, consumed);
            if (p == Parsed::done) break;
            if (p == Parsed::invalid || got.size() <= have) {  // no progress: ended or out of time
                result.ended = probe.ended(stream);
                return result;
            }
            have = got.size();
        }
        result.answered = true;
        // `consumed` is the size of the head, so an 80-byte head and a 100-byte payload wait for
        // 180 bytes in all. On a timeout `rest` is simply shorter; extra bytes are kept too, so a
        // comparison with the payload catches both.
        const Bytes& all = probe.read(stream, consumed + payload.size(),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        result.rest.assign(all.begin() + static_cast<std::ptrdiff_t>(consumed), all.end());
        // The end of the stream can arrive after its last byte, so it gets a little time of its
        // own. Without `fin` the echo has no reason to close, and waiting would be wasted.
        if (fin) probe.runUntil([&] { return probe.ended(stream); }, 2s);
        result.ended = probe.ended(stream);
        return result;
    }

    // The order of these members matters: files_ is built from the path of temp_, and node_,
    // declared last, is destroyed before the files it was started with.
    orvinta::testing::TempFolder temp_;
    NodeFiles files_{temp_.path(), kAuth};
    std::unique_ptr<NodeProcess> node_;
};

// Switches for the node and the header values that an accepted authentication must then carry.
struct AuthCase {
    std::vector<std::string> arguments;
    std::string udp, receiveRate;
    std::vector<std::string> profiles;
};

// A node that does not run for a while (a loaded machine) still finds every
// datagram of a large window waiting: its receive buffer holds them.
TEST_F(RushlineNodeTest, DatagramsSentWhileTheNodeIsStoppedAllWaitForIt) {
    start();
    // 1000 datagrams of 1252 bytes are about 1.25 MB of payload, all of which has to fit in the
    // socket's receive buffer at once.
    constexpr int count = 1000;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(node_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes datagram(1252, 0x5a);
    datagram[0] = 0x40;  // a short header for no connection it knows
    // A stopped process reads nothing, so from here until SIGCONT every datagram has to wait in
    // the kernel.
    ASSERT_EQ(::kill(node_->pid(), SIGSTOP), 0);
    int sent = 0;
    for (int i = 0; i < count; ++i)
        sent += ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(datagram.size());
    ::kill(node_->pid(), SIGCONT);
    ::close(fd);
    // Makes sure that a shortfall counted below was lost at the node's socket and not by a sendto
    // that failed.
    ASSERT_EQ(sent, count);
    std::uint64_t received = 0;
    // The node needs time to work through the backlog after it resumes, so its counter is polled
    // up to 50 times, 100 ms apart.
    for (int attempt = 0; attempt < 50 && received < count; ++attempt) {
        node_->command("stats");
        const auto line = node_->waitFor("stats in=");
        ASSERT_TRUE(line.has_value());
        // "stats in=" is nine characters long, so the number starts at index 9; stoull stops at
        // the first character that is not a digit.
        received = std::stoull(line->substr(9));
        if (received < count) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(received, static_cast<std::uint64_t>(count));
}

TEST_F(RushlineNodeTest, AcceptedAuthenticationCarriesTheConfiguredHeaders) {
    // The last case repeats a switch on purpose: the header must then appear twice, not once.
    const std::vector<AuthCase> cases{
        {{}, "true", "auto", {}},
        {{"--no-udp", "--rx", "12500000"}, "false", "12500000", {}},
        {{"--flow-profile", "bounded-v1"}, "true", "auto", {"bounded-v1"}},
        {{"--flow-profile", "bounded-v1", "--flow-profile", "bounded-v1"}, "true", "auto", {"bounded-v1", "bounded-v1"}},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // Each case gets a fresh node, because the headers depend on its command line.
        start(c.arguments);
        auto probe = connected(options());
        const auto reply = probe->authenticate(kAuth);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 233);
        EXPECT_EQ(reply->values("hysteria-udp"), std::vector<std::string>{c.udp});
        EXPECT_EQ(reply->values("hysteria-cc-rx"), std::vector<std::string>{c.receiveRate});
        // Compares the whole list, so the cases without a profile also prove that the header is
        // absent.
        EXPECT_EQ(reply->values("orvinta-flow-profile"), c.profiles);
        const auto padding = reply->values("hysteria-padding");
        // The padding length is random, so only its range can be checked: 256 to 2047 characters.
        ASSERT_EQ(padding.size(), 1u);
        EXPECT_GE(padding[0].size(), 256u);
        EXPECT_LT(padding[0].size(), 2048u);
        const auto seen = node_->waitFor("auth accepted");
        ASSERT_TRUE(seen);
        EXPECT_NE(seen->find("rx=0 padding="), std::string::npos) << *seen;
    }
}

// What the probe presents, what the node was told, and the status the refusal must have.
struct RefusalCase {
    std::vector<std::string> arguments;
    std::string auth, authority, path;
    int status;
};

TEST_F(RushlineNodeTest, RefusedAuthenticationAnswersTheRefusalStatusAndRelaysNothing) {
    // Each of the first four cases gets one thing wrong: the token, the token cut short by its
    // last character, the authority, or the path. In the last everything is right and the switch
    // alone refuses, with a status that would normally mean success.
    const std::vector<RefusalCase> cases{
        {{}, "wrong", "hysteria", "/auth", 404},
        {{}, kAuth.substr(0, kAuth.size() - 1), "hysteria", "/auth", 404},
        {{}, kAuth, "example.com", "/auth", 404},
        {{}, kAuth, "hysteria", "/", 404},
        {{"--refuse-auth", "--refuse-status", "200"}, kAuth, "hysteria", "/auth", 200},
    };
    TcpEcho echo;
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.auth + " " + c.authority + " " + c.path);
        start(c.arguments);
        auto probe = connected(options());
        const auto reply = probe->authenticate(c.auth, c.authority, c.path);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_TRUE(reply->values("hysteria-udp").empty());
        EXPECT_TRUE(node_->waitFor("auth refused " + std::to_string(c.status)));
        // The target is a live echo server, so a missing answer can only come from the refusal.
        // The stream must also be ended, not left hanging until the time limit.
        const Exchange e = exchange(*probe, echo.address(), pattern(10), false, 2s);
        EXPECT_FALSE(e.answered);
        EXPECT_TRUE(e.ended);
    }
}

TEST_F(RushlineNodeTest, TcpStreamsRelayBothWaysThroughTheFlowControlWindows) {
    struct Case {
        std::vector<std::string> arguments;
        std::size_t size;
    };
    // The last transfer is 3,145,728 bytes, 48 times its stream window and 24 times its connection
    // window, so it stalls early unless credit keeps coming.
    const std::vector<Case> cases{
        {{}, 100},
        {{}, 1u << 20},
        // Windows far below the transfer: the node must hand credit back as it writes.
        {{"--stream-window", "65536", "--connection-window", "131072"}, 3u << 20},
    };
    TcpEcho echo;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        start(c.arguments);
        auto probe = authenticated();
        const Bytes payload = pattern(c.size);
        // Ending the probe's side lets the echo server finish and close, which is what the check
        // on `ended` below depends on.
        const Exchange e = exchange(*probe, echo.address(), payload, true, 30s);
        ASSERT_TRUE(e.answered);
        EXPECT_TRUE(e.ok);
        EXPECT_EQ(e.message, "");
        EXPECT_EQ(e.rest.size(), payload.size());
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of bytes; the
        // size check before it gives the useful number.
        EXPECT_TRUE(e.rest == payload);
        EXPECT_TRUE(e.ended) << "the node did not end the stream after the target closed";
        EXPECT_TRUE(node_->waitFor("tcp " + echo.address() + " connected"));
    }
}

TEST_F(RushlineNodeTest, ManyStreamsRelayAtOnce) {
    start();
    TcpEcho echo;
    auto probe = authenticated();
    std::vector<std::pair<std::int64_t, Bytes>> streams;
    // All 20 requests are written before any answer is read, so the streams are open together.
    // Size and seed differ for each stream, and bytes delivered to the wrong one cannot match.
    for (unsigned i = 0; i < 20; ++i) {
        const std::int64_t id = probe->openStream();
        ASSERT_GE(id, 0);
        Bytes request = encodeTcpRequest(echo.address(), randomPadding(64, 512));
        const Bytes payload = pattern(20000 + i, i);
        request.insert(request.end(), payload.begin(), payload.end());
        probe->write(id, request, true);
        streams.emplace_back(id, payload);
    }
    for (auto& [id, payload] : streams) {
        // The 70 bytes beyond the payload make the read wait for more than the echo alone, as the
        // response head comes in front of it.
        const Bytes& got = probe->read(id, payload.size() + 70, 10s);
        bool ok = false;
        std::string message;
        std::size_t consumed = 0;
        ASSERT_EQ(parseTcpResponse(got, ok, message, consumed), Parsed::done);
        EXPECT_TRUE(ok);
        // `id` is copied by name into the capture because a structured binding cannot be captured
        // by reference before C++20.
        probe->runUntil([&, id = id] { return probe->ended(id); }, 5s);
        // Asks for nothing new and gets everything received so far. `consumed` still applies,
        // since it counts from the start of the stream.
        const Bytes& all = probe->read(id, 0, 0ms);
        EXPECT_TRUE(Bytes(all.begin() + static_cast<std::ptrdiff_t>(consumed), all.end()) == payload) << id;
    }
}

TEST_F(RushlineNodeTest, StreamLimitSwitchCapsTheClientsStreams) {
    start({"--max-streams", "3"});
    TcpEcho echo;
    auto probe = authenticated();  // its stream is finished and handed back
    // Left open without `fin`, this stream keeps one of the three places; the two opened next take
    // the others.
    EXPECT_TRUE(exchange(*probe, echo.address(), pattern(10), false).answered);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(probe->runUntil([&] { return probe->openStream() >= 0; }, 5s)) << i;
    // A condition that is never true turns runUntil into a timed wait that still handles packets,
    // so any credit on its way has arrived before the limit is checked.
    probe->runUntil([] { return false; }, 300ms);
    EXPECT_EQ(probe->openStream(), -1);
}

// A long-lived client: every finished stream must hand its credit back.
TEST_F(RushlineNodeTest, FinishedStreamsGiveTheirCreditBack) {
    start({"--max-streams", "4"});
    TcpEcho echo;
    auto probe = authenticated();
    // Twelve rounds against a limit of four, so the test gets through only if the places of
    // finished streams are granted again.
    for (unsigned i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        std::int64_t id = -1;
        // openStream gives a negative number while there is no credit. The new credit follows the
        // end of the previous stream with a delay, so the probe keeps trying while it handles
        // packets.
        ASSERT_TRUE(probe->runUntil([&] { return (id = probe->openStream()) >= 0; }, 5s))
            << "the node granted no stream after " << i << " finished ones";
        const Bytes payload = pattern(1000 + i, i);
        const Exchange e = exchangeOn(*probe, id, echo.address(), payload, true);
        ASSERT_TRUE(e.answered);
        EXPECT_TRUE(e.ok);
        EXPECT_TRUE(e.rest == payload);
        EXPECT_TRUE(e.ended);
    }
}

TEST_F(RushlineNodeTest, UnreachableTcpTargetIsRefusedWithTheReason) {
    start();
    // Port 0 lets the kernel pick a free port and getsockname reads which one it was. Closing the
    // socket then leaves an address where a connection is refused at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);  // nothing listens on this port now
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto probe = authenticated();
    // The two targets fail at different steps: the first refuses the connection, while the second
    // is under .invalid, a domain reserved never to resolve, and fails in the name lookup.
    for (const std::string& t : {target, std::string("no-such-host.invalid:80")}) {
        SCOPED_TRACE(t);
        const Exchange e = exchange(*probe, t, {}, false);
        // The refusal is itself a complete response, so `answered` is true and `ok` is false,
        // unlike a refused authentication, where no response comes at all.
        ASSERT_TRUE(e.answered);
        EXPECT_FALSE(e.ok);
        EXPECT_FALSE(e.message.empty());
        EXPECT_TRUE(e.ended);
    }
    EXPECT_TRUE(node_->waitFor("tcp " + target + " refused"));
}

TEST_F(RushlineNodeTest, UdpMessagesAreReassembledRelayedAndAnsweredInFragments) {
    start();
    UdpEcho echo;
    auto probe = authenticated();

    // The fields are session, packet, fragment number, fragment count, address and data; a count
    // of 1 marks a message sent whole.
    UdpMessage small{7, 0, 0, 1, echo.address(), pattern(100)};
    probe->sendDatagram(small.encode());
    auto answer = probe->receiveDatagram();
    ASSERT_TRUE(answer);
    auto parsed = parseUdpMessage(answer->data(), answer->size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sessionID, 7u);
    EXPECT_EQ(parsed->fragCount, 1);
    EXPECT_EQ(parsed->address, echo.address());
    EXPECT_TRUE(parsed->data == small.data);

    // 3,000 bytes in three fragments sent out of order, with a duplicate and
    // a fragment of another packet before them (which the node discards).
    UdpMessage big{9, 0, 0, 1, echo.address(), pattern(3000, 5)};
    // At most 1100 bytes each: the address takes only a few of them, so 3000 bytes of data need
    // three fragments.
    auto fragments = fragmentUdpMessage(big, 1100, 4242);
    ASSERT_EQ(fragments.size(), 3u);
    UdpMessage stray = fragments[0];
    stray.packetID = 17;
    probe->sendDatagram(stray.encode());
    // The last fragment comes first and the first one twice. The packet is complete only with
    // fragment 1, so a node that counted the duplicate would finish too early.
    for (std::size_t i : {2u, 0u, 0u, 1u}) probe->sendDatagram(fragments[i].encode());

    Defragger defragger;
    std::optional<UdpMessage> whole;
    std::set<std::uint16_t> packetIDs;
    unsigned received = 0;
    // Every fragment of the reply is checked on its own before it is put together, so size,
    // session and count are tested as they were on the wire.
    while (!whole) {
        auto datagram = probe->receiveDatagram();
        ASSERT_TRUE(datagram) << "no reply fragment";
        auto m = parseUdpMessage(datagram->data(), datagram->size());
        ASSERT_TRUE(m);
        EXPECT_LE(datagram->size(), 1200u);
        EXPECT_EQ(m->sessionID, 9u);
        EXPECT_GT(m->fragCount, 1);
        packetIDs.insert(m->packetID);
        ++received;
        whole = defragger.feed(std::move(*m));
    }
    // One reply must use a single packet ID for all its fragments, or a receiver could not tell
    // that they belong together.
    EXPECT_EQ(packetIDs.size(), 1u);
    EXPECT_NE(*packetIDs.begin(), 0);
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(whole->address, echo.address());
    EXPECT_TRUE(whole->data == big.data);
    // Waits a little longer to catch a second message; the stray was one fragment of three and
    // must stay incomplete.
    EXPECT_FALSE(probe->receiveDatagram(300ms)) << "the stray fragment must not have produced a message";
}

TEST_F(RushlineNodeTest, EachCipherSuiteCompletesTheHandshake) {
    start();
    for (const std::string suite : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}) {
        SCOPED_TRACE(suite);
        ProbeOptions o = options();
        // Removes all ciphers and then adds one, so the handshake either uses that suite or fails.
        // The probe and the node's event must both name it.
        o.tlsPriority = "-CIPHER-ALL:+" + suite;
        auto probe = authenticated(o);
        EXPECT_EQ(probe->cipher(), suite);
        const auto seen = node_->waitFor("handshake ");
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, "handshake cipher=" + suite + " alpn=h3");
    }
}

TEST_F(RushlineNodeTest, ClientWithZeroLengthConnectionIdsIsServed) {
    start();
    TcpEcho echo;
    UdpEcho udpEcho;
    ProbeOptions o = options();
    // Packets to such a client carry no connection ID at all. Both a long stream and fragmented
    // datagrams are tried, since each makes the node send many of them.
    o.zeroLengthConnectionId = true;
    auto probe = authenticated(o);
    const Exchange e = exchange(*probe, echo.address(), pattern(200000), true);
    EXPECT_TRUE(e.rest == pattern(200000));
    // 2500 bytes do not fit in a datagram of 1100, so the echo travels in fragments both ways.
    UdpMessage big{1, 0, 0, 1, udpEcho.address(), pattern(2500)};
    for (const UdpMessage& fragment : fragmentUdpMessage(big, 1100, 99)) probe->sendDatagram(fragment.encode());
    Defragger defragger;
    std::optional<UdpMessage> whole;
    while (!whole) {
        auto datagram = probe->receiveDatagram();
        ASSERT_TRUE(datagram);
        auto m = parseUdpMessage(datagram->data(), datagram->size());
        ASSERT_TRUE(m);
        whole = defragger.feed(std::move(*m));
    }
    EXPECT_TRUE(whole->data == big.data);
}

TEST_F(RushlineNodeTest, RetrySwitchMakesTheClientRetryWithAToken) {
    start({"--retry"});
    auto probe = authenticated();
    // The authentication above already succeeded, so this shows that the handshake went through
    // the retry and not around it.
    EXPECT_TRUE(probe->retried());
    EXPECT_TRUE(node_->waitFor("retry sent"));
}

TEST_F(RushlineNodeTest, VersionNegotiationSwitchOffersNoUsableVersion) {
    start({"--version-negotiation"});
    // Built directly, because connected() would count the expected failure to connect as an error.
    Probe probe(options());
    EXPECT_FALSE(probe.connect(2s));
    EXPECT_TRUE(probe.closed());
    EXPECT_EQ(probe.libraryError(), NGTCP2_ERR_RECV_VERSION_NEGOTIATION) << ngtcp2_strerror(probe.libraryError());
    EXPECT_TRUE(node_->waitFor("version-negotiation sent"));
}

TEST_F(RushlineNodeTest, AlpnMismatchEndsTheHandshakeWithNoApplicationProtocol) {
    start({"--alpn", "h3-other"});
    Probe probe(options());
    EXPECT_FALSE(probe.connect());
    const auto close = probe.peerClose();
    ASSERT_TRUE(close);
    // The close must come from the transport and not from the application, because the handshake
    // never finished.
    EXPECT_FALSE(close->application);
    // QUIC reports a TLS alert as 0x100 plus its number; no_application_protocol is alert 120, or
    // 0x78.
    EXPECT_EQ(close->code, 0x178u);
}

TEST_F(RushlineNodeTest, AfterAuthCloseSendsTheApplicationCode) {
    for (const std::uint64_t code : {0x101u, 0x100u}) {
        std::ostringstream line;
        // Builds a command such as "close 0x101 bye": the code in hexadecimal, then the reason
        // that the probe must receive unchanged.
        line << "close 0x" << std::hex << code << " bye";
        start({"--after-auth", line.str()});
        // The authentication has to succeed first. The switch acts only after it, so the reply
        // must still reach the probe before the close does.
        auto probe = authenticated();
        EXPECT_TRUE(probe->runUntil([&] { return probe->closed(); }, 5s));
        const auto close = probe->peerClose();
        ASSERT_TRUE(close);
        EXPECT_TRUE(close->application);
        EXPECT_EQ(close->code, code);
        EXPECT_EQ(close->reason, "bye");
    }
}

TEST_F(RushlineNodeTest, PeerCloseIsReportedWithItsCode) {
    start();
    auto probe = authenticated();
    probe->close(0x101);
    const auto seen = node_->waitFor("peer-closed ");
    ASSERT_TRUE(seen);
    // Nothing follows "reason=" because the probe closes with a code alone.
    EXPECT_EQ(*seen, "peer-closed application 0x101 reason=");
}

TEST_F(RushlineNodeTest, KeyUpdatesRunInBothDirections) {
    start();
    TcpEcho echo;
    auto probe = authenticated();
    ASSERT_TRUE(exchange(*probe, echo.address(), pattern(1000), false).answered);
    // Taken after an exchange has worked, so that only updates from here on count.
    const unsigned before = probe->keyUpdates();
    node_->command("key-update");
    ASSERT_TRUE(node_->waitFor("key-update initiated"));
    // The library derives the keys after next once the update is confirmed,
    // which takes more traffic than the first exchange.
    for (int i = 0; i < 20 && probe->keyUpdates() == before; ++i) {
        // A small exchange in each round supplies packets under the new keys, and the comparison
        // shows that no data is lost while the keys change.
        const Exchange e = exchange(*probe, echo.address(), pattern(2000), false);
        EXPECT_TRUE(e.rest == pattern(2000));
        probe->runUntil([] { return false; }, 100ms);
    }
    EXPECT_GT(probe->keyUpdates(), before) << "the probe never saw the node's new keys";

    // Updates too close together are refused by the library; wait for it.
    bool initiated = false;
    // Tries for about three seconds, 100 ms apart, handling packets in between so that the earlier
    // update can be confirmed.
    for (int i = 0; i < 30 && !initiated; ++i) {
        initiated = probe->initiateKeyUpdate();
        if (!initiated) probe->runUntil([] { return false; }, 100ms);
    }
    ASSERT_TRUE(initiated);
    // Each update, whoever began it, makes the node derive keys once more.
    bool second = false;
    for (int i = 0; i < 20 && !second; ++i) {
        const Exchange e = exchange(*probe, echo.address(), pattern(3000), false);
        EXPECT_TRUE(e.rest == pattern(3000));
        probe->runUntil([] { return false; }, 100ms);
        // The node numbers its updates. The first was its own, so number 2 shows that it followed
        // the one the probe began.
        for (const std::string& line : node_->lines(10)) second = second || line == "key-update 2";
    }
    EXPECT_TRUE(second) << "the node never took the probe's new keys";
}

TEST_F(RushlineNodeTest, DroppedStateAnswersWithAStatelessReset) {
    start();
    auto probe = authenticated();
    node_->command("reset");
    ASSERT_TRUE(node_->waitFor("ok reset"));
    // The probe has not been told that its connection is gone, so it still sends on it. That
    // packet is what provokes the node's reset.
    const std::int64_t stream = probe->openStream();
    probe->write(stream, pattern(100));
    EXPECT_TRUE(probe->runUntil([&] { return probe->closed(); }, 5s));
    EXPECT_TRUE(probe->statelessReset());
    EXPECT_TRUE(node_->waitFor("stateless-reset sent"));
}

TEST_F(RushlineNodeTest, SilentNodeLetsTheClientIdleOut) {
    start();
    ProbeOptions o = options();
    // Short enough to keep the test quick; the ten seconds allowed below leave room for a slow
    // machine.
    o.idleTimeoutMs = 1500;
    auto probe = authenticated(o);
    node_->command("silent");
    ASSERT_TRUE(node_->waitFor("ok silent"));
    EXPECT_TRUE(probe->runUntil([&] { return probe->closed(); }, 10s));
    EXPECT_TRUE(probe->idleClosed());
    // The connection must end by the probe's own timer. A close from the node would mean that it
    // was not silent.
    EXPECT_FALSE(probe->peerClose());
}

TEST_F(RushlineNodeTest, LossAndDelaySwitchesStillDeliverEverything) {
    TcpEcho echo;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--drop-every", "5"}, std::vector<std::string>{"--delay-ms", "40"}}) {
        SCOPED_TRACE(arguments[0]);
        start(arguments);
        // Started after the node is up, so that its launch does not count towards the time
        // measured.
        const auto began = std::chrono::steady_clock::now();
        auto probe = authenticated();
        if (arguments[0] == "--delay-ms") {
            // Connecting and authenticating each wait for at least one answer from the node. With
            // each held for 40 ms, less than 80 ms in total would mean that a packet left early.
            EXPECT_GE(std::chrono::steady_clock::now() - began, 80ms);
        }
        const Bytes payload = pattern(300000);
        // A limit of 30 seconds leaves time to send again what was dropped, here every fifth
        // packet.
        const Exchange e = exchange(*probe, echo.address(), payload, true, 30s);
        EXPECT_TRUE(e.answered);
        EXPECT_TRUE(e.rest == payload);
    }
}

// Every packet is held the full delay, also while the node is busy relaying.
TEST_F(RushlineNodeTest, DelaySwitchNeverReleasesAPacketEarly) {
    TcpEcho echo;
    // Small windows with transfers of 2 MiB keep the node relaying and granting credit all the
    // time, which is when a held packet could slip out early.
    start({"--delay-ms", "20", "--stream-window", "65536", "--connection-window", "131072"});
    auto probe = authenticated();
    for (unsigned i = 0; i < 3; ++i) {
        const Bytes payload = pattern(2u << 20, i);
        const Exchange e = exchange(*probe, echo.address(), payload, true, 60s);
        ASSERT_TRUE(e.answered);
        EXPECT_TRUE(e.rest == payload);
    }
    // The minimum is the strict measure here: a single round trip below 20 ms pulls it down, where
    // an average would hide it.
    EXPECT_GE(probe->minRtt(), 20ms);
}

TEST_F(RushlineNodeTest, MigrationIsRefusedOnlyWithTheSwitch) {
    TcpEcho echo;
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse);
        start(refuse ? std::vector<std::string>{"--refuse-migration"} : std::vector<std::string>{});
        auto probe = authenticated();
        // Proves that the connection relays before the move, so a failure afterwards comes from
        // the move itself.
        ASSERT_TRUE(exchange(*probe, echo.address(), pattern(500), false).answered);
        ASSERT_TRUE(probe->rebind());
        // The limit is short because with the switch on no answer is expected, and the exchange
        // runs to its end.
        const Exchange after = exchange(*probe, echo.address(), pattern(500), false, 3s);
        EXPECT_EQ(after.answered, !refuse);
        // The event must appear with the switch and stay absent without it; in the second case the
        // full 500 ms are spent waiting.
        EXPECT_EQ(node_->waitFor("migration-dropped", 500ms).has_value(), refuse);
    }
}

TEST_F(RushlineNodeTest, KeylogHoldsTheTrafficSecrets) {
    const auto keylog = temp_.path() / "keys.log";
    start({"--keylog", keylog.string()});
    auto probe = authenticated();
    std::ifstream in(keylog);
    std::set<std::string> labels;
    // Each line has three fields: a label, the 32-byte client random as 64 hexadecimal digits, and
    // the secret. The secret's length depends on the cipher, so only an even number of digits is
    // required.
    for (std::string label, random, secret; in >> label >> random >> secret;) {
        labels.insert(label);
        EXPECT_EQ(random.size(), 64u);
        EXPECT_EQ(secret.size() % 2, 0u);
    }
    // Both directions are needed for the handshake as well as for the data after it, or a capture
    // could be read only in part.
    EXPECT_TRUE(labels.count("CLIENT_HANDSHAKE_TRAFFIC_SECRET"));
    EXPECT_TRUE(labels.count("SERVER_HANDSHAKE_TRAFFIC_SECRET"));
    EXPECT_TRUE(labels.count("CLIENT_TRAFFIC_SECRET_0"));
    EXPECT_TRUE(labels.count("SERVER_TRAFFIC_SECRET_0"));
}

// The node in a namespace of its own behind a veth link with delay and loss,
// the probe in another: what a lab test of our client will do.
TEST_F(RushlineNodeTest, ServesAcrossAnImpairedVethLink) {
    if (const std::string why = orvinta::lab::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    orvinta::lab::Namespace client, server;
    orvinta::lab::connect({&client, "rlc0", "10.77.0.1/24", ""}, {&server, "rln0", "10.77.0.2/24", ""});
    // A new namespace starts with its loopback down, and the node reaches the echo servers from
    // inside this one.
    server.ip({"link", "set", "lo", "up"});
    // Without netem in the kernel the node's own switches delay and drop.
    std::vector<std::string> arguments{"--listen", "10.77.0.2:4433", "--retry"};
    const orvinta::lab::LinkImpairment impairment{20ms, 1.0, std::nullopt, std::nullopt};
    bool netem = true;
    // Both ends are impaired, so each direction has its own delay and loss. impair() returns an
    // empty text on success; after one failure the other end is not tried.
    for (auto [ns, link] : {std::pair{&client, "rlc0"}, std::pair{&server, "rln0"}})
        netem = netem && ns->impair(link, impairment).empty();
    // The fallback holds each packet for 20 ms and drops one in 50, so the rest of the test stays
    // the same with or without netem.
    if (!netem) arguments.insert(arguments.end(), {"--delay-ms", "20", "--drop-every", "50"});
    std::unique_ptr<TcpEcho> tcp;
    std::unique_ptr<UdpEcho> udp;
    // A socket belongs to the namespace in which it was created, so the echo servers must be built
    // here. Their pointers live outside the lambda to keep them running for the whole test.
    server.run([&] {
        tcp = std::make_unique<TcpEcho>();
        udp = std::make_unique<UdpEcho>();
    });
    // The extra words go in front of the node's command line, so that the process itself starts
    // inside the server's namespace.
    node_ = std::make_unique<NodeProcess>(files_, arguments, std::vector<std::string>{"/bin/ip", "netns", "exec", server.name()});
    ASSERT_EQ(node_->port(), 4433);
    // The probe opens its sockets in this call, so its packets have to cross the link to reach the
    // node.
    client.run([&] {
        ProbeOptions o;
        o.node = "10.77.0.2:4433";
        o.caFile = files_.ca.string();
        auto probe = authenticated(o);
        EXPECT_TRUE(probe->retried());
        const Bytes payload = pattern(1u << 20);
        const Exchange e = exchange(*probe, tcp->address(), payload, true, 60s);
        EXPECT_TRUE(e.answered && e.ok);
        EXPECT_TRUE(e.rest == payload);
        // Datagrams may be lost on this link: send until one whole answer comes back.
        UdpMessage big{5, 0, 0, 1, udp->address(), pattern(2500, 3)};
        std::optional<UdpMessage> whole;
        Defragger defragger;
        for (int attempt = 0; attempt < 20 && !whole; ++attempt) {
            // Each attempt has its own packet ID, so the node cannot join fragments of two
            // attempts into one message.
            for (const UdpMessage& fragment : fragmentUdpMessage(big, 1100, static_cast<std::uint16_t>(100 + attempt)))
                probe->sendDatagram(fragment.encode());
            while (!whole) {
                auto datagram = probe->receiveDatagram(500ms);
                // Half a second of silence means that a fragment was lost on the way there or
                // back; the next attempt sends the whole message again.
                if (!datagram) break;
                if (auto m = parseUdpMessage(datagram->data(), datagram->size())) whole = defragger.feed(std::move(*m));
            }
        }
        ASSERT_TRUE(whole);
        EXPECT_TRUE(whole->data == big.data);
    });
}

// Returns what the command printed, and an empty text if it could not be started. Its exit status
// is ignored, so callers must judge by the output.
std::string runText(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

// tshark, an independent dissector, decrypts the capture with the node's keylog.
TEST_F(RushlineNodeTest, TsharkDecryptsTheTrafficWithTheKeylog) {
    if (::geteuid() != 0) GTEST_SKIP() << "capturing on loopback needs root";
    if (::access("/usr/bin/tshark", X_OK) != 0 || ::access("/usr/bin/dumpcap", X_OK) != 0)
        GTEST_SKIP() << "tshark and dumpcap are not installed";
    const auto keylog = temp_.path() / "keys.log";
    const auto capture = temp_.path() / "node.pcapng";
    start({"--keylog", keylog.string()});
    // Limits the capture to the node's port, so other traffic on loopback cannot add stream
    // numbers to the result.
    const std::string filter = "udp port " + std::to_string(node_->port());
    const pid_t dumpcap = ::fork();
    // If the program cannot be run, the child leaves through _exit, so it does not go on with a
    // second copy of the test.
    if (dumpcap == 0) {
        ::execl("/usr/bin/dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", capture.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 50 && !std::filesystem::exists(capture); ++i) std::this_thread::sleep_for(100ms);
    // dumpcap captures once a stray datagram to the node grows the file.
    {
        // The size before any packet has been written. The file may already hold its headers, so
        // growth is the sign to look for, not a size above zero.
        const std::uintmax_t empty = std::filesystem::file_size(capture);
        const int stray = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(node_->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Up to 200 datagrams, 50 ms apart, give dumpcap about ten seconds to begin. Without this
        // wait the handshake could be missed, and the rest could not be decrypted.
        for (int i = 0; i < 200 && std::filesystem::file_size(capture) == empty; ++i) {
            (void)::sendto(stray, "stray", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(50ms);
        }
        ::close(stray);
        ASSERT_GT(std::filesystem::file_size(capture), empty) << "dumpcap captures nothing";
    }
    {
        TcpEcho echo;
        auto probe = authenticated();
        EXPECT_TRUE(exchange(*probe, echo.address(), pattern(5000), true).answered);
    }
    // One packet can carry several streams, listed with commas; tr puts each number on its own
    // line and sort -u leaves it there once.
    const std::string fields = " -T fields -e quic.stream.stream_id 2>/dev/null | tr ',' '\\n' | sort -u";
    const auto decrypted = [&] {
        // The newline in front lets a search for "\n4\n" match the first line too, while 14 or 40
        // never match.
        return "\n" + runText("tshark -r " + capture.string() + " -o tls.keylog_file:" + keylog.string() + fields);
    };
    // Until the proxied stream is in the file: dumpcap writes as it goes.
    for (int i = 0; i < 100 && decrypted().find("\n4\n") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    ::kill(dumpcap, SIGTERM);
    // Waiting for dumpcap to exit makes sure that the file is finished before the two final
    // readings.
    int status = 0;
    ::waitpid(dumpcap, &status, 0);
    const std::string with = decrypted();
    // The same capture read without the keys is the control: if stream 4 showed up here as well,
    // finding it above would prove nothing about the keylog.
    const std::string without = "\n" + runText("tshark -r " + capture.string() + fields);
    EXPECT_NE(with.find("\n0\n"), std::string::npos) << with;   // the authentication stream
    EXPECT_NE(with.find("\n4\n"), std::string::npos) << with;   // the proxied stream
    EXPECT_EQ(without.find("\n4\n"), std::string::npos) << without;
}

}  // namespace
}  // namespace rushline_node::testing
