// The whole session against Debian's OpenVPN server in a network namespace,
// over a UDP link of the test's own on a real socket: hard reset, TLS, key
// method 2, push reply, data channel, an ICMP echo to the server's tunnel
// address and back through a memory tunnel, and the stop with its exit notice.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>

#include "CCorvaneOpenVPNProtocol/PacketStream.hpp"
#include "CorvaneCore/LZOFactory.hpp"
#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "CorvaneOpenVPNProtocol/OpenVPNSession.hpp"
#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "support/LogLines.hpp"
#include "support/SessionLab.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;
using orvinta::lab::Namespace;

namespace {

// Drives OpenVPNSession from outside through two kinds of link: real sockets, where a server or a
// silent peer sits at the far end, and an in-memory link that only records writes. SessionFixture
// supplies certificates and a cache folder, and the fixture derived from it adds a server process
// in a network namespace of its own, so a fixed port cannot clash with the host. Tests with a
// server start it first, build a client configuration that mirrors its options, and mostly hand
// over to one shared routine that connects, pings, stops and checks. Results come back through a
// recording delegate, the cached CA file, the captured log lines and the server's log.
constexpr int sessionServerPort = 11970;

using corvane::testing::errorCase;
using corvane::testing::icmpEcho;
using corvane::testing::isEchoReplyFrom;
using corvane::testing::MemoryTunnel;
using corvane::testing::RecordingDelegate;
using corvane::testing::runUntil;
using corvane::testing::TCPLink;
using corvane::testing::textOf;
using corvane::testing::UDPLink;

// Everything a test writes goes under one temporary folder: certificates, keys, server log and the
// session's caches. The path helpers only join names to that folder, so the tests and the command
// lines they run agree on file locations.
class SessionFixture : public ::testing::Test {
protected:
    // Each test calls this, directly or through SetUp, before clientBuilder(), which is given the
    // same folder.
    void makePKI() { corvane::testing::makePKI(folder_.path()); }
    // Returns void because ASSERT_EQ needs it. A failing command records a fatal failure with its
    // output but returns only from this helper, so the caller's next statement still runs.
    void run(const std::vector<std::string>& argv) {
        const auto result = orvinta::lab::runCommand(argv);
        ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.output;
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    ConfigurationBuilder clientBuilder() { return corvane::testing::clientBuilder(folder_.path()); }
    // Creates the folder on every call, which does nothing when it is already there. Checks on
    // caches() / "ca.pem" therefore depend on the file alone, never on a missing folder.
    std::filesystem::path caches() {
        const auto dir = folder_ / "caches";
        std::filesystem::create_directories(dir);
        return dir;
    }

    orvinta::testing::TempFolder folder_;
};

// The CA is written to the cache folder only by a construction that succeeds, and it lives as long
// as the session. The two refused configurations come first so that the absence of the file can be
// checked after them.
TEST_F(SessionFixture, ConstructionChecksAndCachedCA) {
    makePKI();
    ConfigurationBuilder builder(false);
    boost::asio::io_context io;
    // A wrong exception type is not caught here and fails the test by escaping. If nothing is
    // thrown, ADD_FAILURE reports it and the test carries on with the later cases.
    try {
        OpenVPNSession::make(io.get_executor(), builder.build(), caches());
        ADD_FAILURE() << "session without CA";
    } catch (const ConfigurationError& error) {
        EXPECT_EQ(error.kind(), ConfigurationError::Case::missingConfiguration);
        EXPECT_EQ(error.option(), "ca");
    }
    builder = clientBuilder();
    const StaticKey key(Data(256, 7), StaticKey::Direction::client);
    // The builder now has its CA, so the refusal can only come from the wrap: strategy cryptV2 was
    // given a static key but no wrapped client key.
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::cryptV2, key);
    try {
        OpenVPNSession::make(io.get_executor(), builder.build(), caches());
        ADD_FAILURE() << "v2 wrap without client key";
    } catch (const ConfigurationError& error) {
        EXPECT_EQ(error.kind(), ConfigurationError::Case::malformed);
        EXPECT_EQ(error.option(), "tls-crypt-v2");
    }
    // Neither refused construction may leave a file behind, including the second one, whose
    // configuration did hold a CA.
    EXPECT_FALSE(std::filesystem::exists(caches() / "ca.pem"));

    builder.tlsWrap.reset();
    {
        auto session = OpenVPNSession::make(io.get_executor(), builder.build(), caches());
        EXPECT_EQ(textOf(caches() / "ca.pem"), textOf(folder_ / "ca.crt"));
        struct stat info {};
        ASSERT_EQ(::stat((caches() / "ca.pem").c_str(), &info), 0);
        // The mask drops the file type bits and keeps the nine permission bits, so 0600 means the
        // owner can read and write and nobody else can do either.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(session->dataCount());
        EXPECT_FALSE(session->canRebindLink());
    }
    // Gone with the session.
    EXPECT_FALSE(std::filesystem::exists(caches() / "ca.pem"));
    // Key 0 belongs to the first negotiation only. Later ones count 1 to 7 and then wrap to 1, so
    // 6 gives 7 and 7 gives 1, never 0.
    EXPECT_EQ(OpenVPNSession::nextKeyIdx(0), 1);
    EXPECT_EQ(OpenVPNSession::nextKeyIdx(6), 7);
    EXPECT_EQ(OpenVPNSession::nextKeyIdx(7), 1);
}

TEST_F(SessionFixture, SilentServerAsksForReconnect) {
    makePKI();
    boost::asio::io_context io;
    // A bound socket that never answers.
    boost::asio::ip::udp::socket silent(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    // The peer socket above has to stay open for the whole test. Sending to a closed loopback port
    // would bring back an ICMP error on this connected socket, and the test would no longer be
    // about silence.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(silent.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    auto link = std::make_shared<UDPLink>(io, fd);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = OpenVPNSession::make(io.get_executor(), clientBuilder().build(), caches());
    session->setDelegate(delegate);
    session->setServerPollTimeout(0.5);
    // Posted rather than called, so the link is set from inside the event loop. Nothing runs until
    // runUntil drives the context, so the poll timeout cannot begin before the start time taken on
    // the next line.
    boost::asio::post(io, [&] { session->setLink(link); });
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(io, [&] { return delegate->stops > 0; }, std::chrono::seconds(5)));
    // The lower bound is the poll timeout of 0.5 s set above. It shows that the stop came from the
    // timer and not from an early error.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_TRUE(delegate->reconnect);
    EXPECT_EQ(errorCase(delegate->stopError), OpenVPNError::Case::negotiationTimeout);
    // The hard reset went out again on the ticks while unanswered (how many
    // ticks fit in the half second depends on the machine's load).
    EXPECT_GE(link->written(), 2u);
    // A timer report leaves the cached CA for the next attempt.
    EXPECT_TRUE(std::filesystem::exists(caches() / "ca.pem"));
    // The session lets go of the link before the link is closed. The short run afterwards lets
    // handlers that are still queued finish while the objects they use are alive.
    session->cleanup();
    link->close();
    io.run_for(std::chrono::milliseconds(50));
}

// Adds a real server to the fixture. SetUp prepares keys and the namespace, startServer() launches
// the process, and the socket helpers give a client end that can reach it. A test must call
// startServer() before it connects.
class SessionAgainstServerTest : public SessionFixture {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so no keys or namespace are made, and the test
        // body is not run.
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        // Only status -1 counts as not installed. Any other exit status is accepted, since some
        // OpenVPN releases exit with a nonzero status after printing their version.
        if (orvinta::lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
        makePKI();
        run({"openvpn", "--genkey", "secret", path("ta.key")});
        run({"openvpn", "--genkey", "tls-crypt", path("tc.key")});
        const auto script = folder_ / "verify.sh";
        // The server passes the name of a file with the user name on its first line and the
        // password on its second. The script's exit status is that of its last test, so the
        // password "right" is accepted with any user name. The temporary stream closes at the end
        // of the statement, so the content is complete before the script is made executable.
        std::ofstream(script) << "#!/bin/sh\n{ read user; read pass; } < \"$1\"\n[ \"$pass\" = right ]\n";
        ::chmod(script.c_str(), 0755);
        namespace_ = std::make_unique<Namespace>();
        namespace_->ip({"link", "set", "lo", "up"});
    }

    // Starts the server and returns once its log says that it is ready. On a timeout it fails with
    // the log text, but like any ASSERT or FAIL in a helper, that returns only from here.
    void startServer(const std::vector<std::string>& extra, const std::string& proto = "udp4") {
        orvinta::lab::ProgramOptions options;
        // Script security level 2 is what lets the server run the password script, and "via-file"
        // makes it hand over the credentials in a file, as the script expects.
        options.argv = {"openvpn", "--proto", proto, "--local", "127.0.0.1", "--lport",
                        std::to_string(sessionServerPort), "--dev", "tun", "--topology", "subnet", "--server",
                        "10.96.0.0", "255.255.255.0", "--ca", path("ca.crt"), "--cert", path("server.crt"), "--key",
                        path("server.key"), "--dh", "none", "--keepalive", "1", "30", "--script-security", "2",
                        "--auth-user-pass-verify", path("verify.sh"), "via-file", "--verb", "4"};
        // Extra options go last so that they can override the defaults. For example, a later
        // "--keepalive 1 3" replaces the "1 30" above.
        options.argv.insert(options.argv.end(), extra.begin(), extra.end());
        log_ = folder_ / "server.log";
        options.outputFile = log_;
        server_.emplace(namespace_->spawn(options));
        // Polls the log up to 150 times at 20 ms, so about 3 seconds in all.
        for (int i = 0; i < 150; ++i) {
            if (textOf(log_).find("Initialization Sequence Completed") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "server did not start: " << textOf(log_);
    }

    int serverStream() {
        // A socket belongs for good to the namespace it was created in. Only the creation has to
        // run inside; the connect below, made from outside, still goes to the loopback address of
        // the server's namespace.
        const int fd = namespace_->run([] { return ::socket(AF_INET, SOCK_STREAM, 0); });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(sessionServerPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        return fd;
    }

    int serverSocket() {
        const int fd = namespace_->run([] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(sessionServerPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting a datagram socket sends nothing; it only fixes the peer address. Unlike the
        // stream case, success here does not show that the server is listening.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        return fd;
    }

    // Connects, pings the server's tunnel address through the memory tunnel, stops.
    void connectPingAndStop(const Configuration& configuration, Cipher expectedCipher, bool renegotiates = false,
                            bool overTCP = false) {
        // Declared before the links and the session so that it is destroyed after them.
        boost::asio::io_context io;
        std::shared_ptr<UDPLink> udp;
        std::shared_ptr<TCPLink> tcp;
        std::shared_ptr<LinkInterface> link;
        if (overTCP) {
            tcp = std::make_shared<TCPLink>(io, serverStream());
            link = tcp;
        } else {
            udp = std::make_shared<UDPLink>(io, serverSocket());
            link = udp;
        }
        // Feeds packets in as if they had come from the network, through whichever of the two
        // links is in use.
        const auto inject = [&](std::vector<Data> packets) {
            if (tcp) tcp->inject(std::move(packets));
            else udp->inject(std::move(packets));
        };
        auto delegate = std::make_shared<RecordingDelegate>();
        auto session = OpenVPNSession::make(io.get_executor(), configuration, caches());
        // The password has to match the one the server's script accepts; the user name is free.
        session->setCredentials(Credentials("alice", "right"));
        session->setDelegate(delegate);
        boost::asio::post(io, [&] { session->setLink(link); });
        // Waiting for a start or a stop makes a refused session fail at once instead of using up
        // the 15 seconds. The asserts that follow then tell the two apart.
        ASSERT_TRUE(runUntil(io, [&] { return delegate->starts > 0 || delegate->stops > 0; }, std::chrono::seconds(15)))
            << textOf(log_);
        ASSERT_EQ(delegate->starts, 1) << textOf(log_);
        ASSERT_EQ(delegate->stops, 0);
        EXPECT_EQ(delegate->address, "127.0.0.1");
        ASSERT_TRUE(delegate->pushed && delegate->pushed->ipv4());
        EXPECT_EQ(delegate->pushed->cipher(), expectedCipher);
        EXPECT_EQ(session->currentKeyIdx(), std::optional<std::uint8_t>(0));
        ASSERT_TRUE(session->serverConfiguration());

        // Forged traffic on the path is dropped and the session goes on.
        Data forgedData = SecureRandom::data(80);
        // The first byte of a packet holds the opcode in its upper five bits and the key index in
        // its lower three. With dataV2 being 9, this gives 9 << 3 = 0x48: a data packet for key 0,
        // which is in use, followed by random bytes that cannot authenticate.
        forgedData[0] = static_cast<std::uint8_t>(static_cast<int>(PacketCode::dataV2) << 3);
        Data forgedControl = SecureRandom::data(80);
        forgedControl[0] = static_cast<std::uint8_t>(static_cast<int>(PacketCode::controlV1) << 3);
        Data unknownKey = forgedData;
        // Sets the low three bits to 5, so 0x48 becomes 0x4D. The packet now names a key that was
        // never negotiated.
        unknownKey[0] |= 5;
        // The last two are the shortest inputs: an empty packet, without even an opcode, and a
        // lone data header for key 0 with nothing after it.
        inject({forgedData, forgedControl, unknownKey, Data{}, Data{0x48}});
        // A condition that is never true turns runUntil into a plain run of the loop for the given
        // time, so the session has a chance to handle what was injected.
        runUntil(io, [] { return false; }, std::chrono::milliseconds(200));
        ASSERT_EQ(delegate->stops, 0);

        if (renegotiates) {
            // The server's soft reset moves the data channel to key 1.
            EXPECT_TRUE(runUntil(io, [&] { return session->currentKeyIdx() == std::optional<std::uint8_t>(1); },
                                 std::chrono::seconds(12)))
                << textOf(log_);
            ASSERT_EQ(delegate->stops, 0) << textOf(log_);
            EXPECT_EQ(delegate->starts, 1);
        }

        // The echo has to come from the address the server assigned. inet_addr returns it in
        // network byte order, the same form as the gateway below.
        const in_addr_t own = inet_addr(delegate->pushed->ipv4()->address.c_str());
        const in_addr_t gateway = inet_addr("10.96.0.1");
        bool replied = false;
        // Sends up to ten echoes and waits at most 500 ms for each, so about 5 seconds in all, and
        // stops at the first reply.
        for (std::uint16_t sequence = 1; sequence <= 10 && !replied; ++sequence) {
            delegate->tunnel->inject({icmpEcho(own, gateway, sequence)});
            replied = runUntil(io, [&] {
                // Scans everything received so far, not just the newest packet, so a late reply to
                // an earlier echo still counts.
                for (const auto& packet : delegate->tunnel->received) {
                    if (isEchoReplyFrom(packet, gateway)) return true;
                }
                return false;
            }, std::chrono::milliseconds(500));
        }
        EXPECT_TRUE(replied) << textOf(log_);
        const auto count = session->dataCount();
        ASSERT_TRUE(count);
        EXPECT_GE(count->sent, 60u);
        EXPECT_GE(count->received, 60u);
        // Keep-alive pings (every second here) keep the session up.
        runUntil(io, [] { return false; }, std::chrono::milliseconds(1500));
        EXPECT_EQ(delegate->stops, 0);

        // A stop with no error is a final one. It reports no reconnect and removes the cached CA,
        // whereas the timeout and reconnect cases keep the file for the next attempt.
        boost::asio::post(io, [&] { session->shutdown(nullptr); });
        ASSERT_TRUE(runUntil(io, [&] { return delegate->stops > 0; }, std::chrono::seconds(3)));
        EXPECT_FALSE(delegate->reconnect);
        EXPECT_FALSE(delegate->stopError);
        EXPECT_FALSE(std::filesystem::exists(caches() / "ca.pem"));
        // A second request is refused.
        corvane::testing::LogLines log;
        // Called directly, since the loop is not running at this point. The warning and the
        // unchanged stop count can be checked straight away.
        session->shutdown(nullptr);
        EXPECT_TRUE(log.contains(LogLevel::warning, "Ignore stop request, already stopping!"));
        EXPECT_EQ(delegate->stops, 1);
        // The server heard the exit notice.
        const bool heard = [&] {
            // Up to 100 looks at 20 ms give the server about 2 seconds to write its log. Over TCP
            // the text is expected not to appear, so that case waits the full time before it
            // yields false.
            for (int i = 0; i < 100; ++i) {
                const auto text = textOf(log_);
                if (text.find("exit") != std::string::npos && text.find("remote-exit") != std::string::npos) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;
        }();
        // Only a datagram link carries the exit notice.
        EXPECT_EQ(heard, !overTCP) << textOf(log_);
        session->cleanup();
        // The counters have a value only while a link is set: none after construction, some once
        // setLink() has run, none again after cleanup().
        EXPECT_FALSE(session->dataCount());
        if (tcp) tcp->close();
        else udp->close();
        io.run_for(std::chrono::milliseconds(50));
    }

    // Members are destroyed in reverse order, so the server process goes before the namespace it
    // runs in. The temporary folder belongs to the base class and outlives both.
    std::unique_ptr<Namespace> namespace_;
    std::optional<orvinta::lab::ChildProcess> server_;
    std::filesystem::path log_;
};

TEST_F(SessionAgainstServerTest, TLSCryptSessionCarriesPing) {
    // The server picks the first cipher on its own list that the client also offers. Both sides
    // list both ciphers here, so AES-256-GCM is the expected result.
    startServer({"--tls-crypt", path("tc.key"), "--data-ciphers", "AES-256-GCM:AES-128-GCM"});
    auto builder = clientBuilder();
    const auto key = StaticKey::fromFile(textOf(folder_ / "tc.key"), StaticKey::Direction::client);
    ASSERT_TRUE(key);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, *key);
    builder.cipher = Cipher::aes256gcm;
    builder.dataCiphers = std::vector<Cipher>{Cipher::aes256gcm, Cipher::aes128gcm};
    connectPingAndStop(builder.build(), Cipher::aes256gcm);
}

TEST_F(SessionAgainstServerTest, TLSAuthSessionWithCBCCarriesPing) {
    // The "0" after the key file is the server's key direction. The client loads the same file
    // with the client direction, so what one side signs with, the other verifies with.
    startServer({"--tls-auth", path("ta.key"), "0", "--auth", "SHA256", "--data-ciphers", "AES-256-CBC"});
    auto builder = clientBuilder();
    const auto key = StaticKey::fromFile(textOf(folder_ / "ta.key"), StaticKey::Direction::client);
    ASSERT_TRUE(key);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, *key);
    // Has to match the server's "--auth SHA256". CBC has no authentication of its own, so the data
    // channel relies on this digest, and so does tls-auth on the control channel.
    builder.digest = Digest::sha256;
    builder.cipher = Cipher::aes256cbc;
    builder.dataCiphers = std::vector<Cipher>{Cipher::aes256cbc};
    connectPingAndStop(builder.build(), Cipher::aes256cbc);
}

}  // namespace

namespace {

TEST_F(SessionAgainstServerTest, ServerRenegotiationKeepsTraffic) {
    // The server renegotiates after 3 seconds, well inside the 12 seconds allowed for the move to
    // key 1. The ping comes after that move, so it shows that traffic still flows after the key
    // change.
    startServer({"--tls-crypt", path("tc.key"), "--data-ciphers", "AES-128-GCM", "--reneg-sec", "3"});
    auto builder = clientBuilder();
    const auto key = StaticKey::fromFile(textOf(folder_ / "tc.key"), StaticKey::Direction::client);
    ASSERT_TRUE(key);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, *key);
    builder.cipher = Cipher::aes128gcm;
    builder.dataCiphers = std::vector<Cipher>{Cipher::aes128gcm};
    connectPingAndStop(builder.build(), Cipher::aes128gcm, true);
}

}  // namespace

namespace {

TEST_F(SessionAgainstServerTest, TLSCryptV2SessionCarriesPing) {
    run({"openvpn", "--genkey", "tls-crypt-v2-server", path("v2server.key")});
    // Needs the server key from the line above, because a v2 client key is wrapped with it.
    run({"openvpn", "--tls-crypt-v2", path("v2server.key"), "--genkey", "tls-crypt-v2-client", path("v2client.key")});
    startServer({"--tls-crypt-v2", path("v2server.key"), "--data-ciphers", "AES-256-GCM"});
    auto builder = clientBuilder();
    // The client file holds both the key and its wrapped form, so it yields a complete TLSWrap. No
    // direction is passed, unlike with a plain static key.
    const auto wrap = TLSWrap::fromCryptV2PEM(textOf(folder_ / "v2client.key"));
    ASSERT_TRUE(wrap);
    builder.tlsWrap = *wrap;
    builder.cipher = Cipher::aes256gcm;
    builder.dataCiphers = std::vector<Cipher>{Cipher::aes256gcm};
    connectPingAndStop(builder.build(), Cipher::aes256gcm);
}

}  // namespace

namespace {

// A datagram link that only records what is written.
class RecordingLink : public LinkInterface {
public:
    // Counts the calls and drops the handler, so a session on this link never receives anything.
    void setReadHandler(boost::asio::any_io_executor, ReadHandler) override { ++handlers; }
    // Goes through writePackets() so that single packets and batches end up in one flat list, in
    // the order they were written.
    void writePacket(Data packet, WriteCompletion completion) override {
        writePackets({std::move(packet)}, std::move(completion));
    }
    // The completion is dropped without being called, so the session never hears that a write has
    // finished.
    void writePackets(std::vector<Data> packets, WriteCompletion) override {
        for (auto& packet : packets) written.push_back(std::move(packet));
    }
    bool isReliable() const override { return false; }
    // An address from the range reserved for documentation; nothing is sent to it.
    std::optional<std::string> remoteAddress() const override { return std::string("192.0.2.1"); }
    std::optional<std::string> remoteProtocol() const override { return std::string("UDP"); }
    int packetBufferSize() const override { return 200; }
    std::vector<Data> written;
    int handlers = 0;
};

TEST_F(SessionFixture, HardResetOpcodeFollowsTheWrap) {
    makePKI();
    const StaticKey key(SecureRandom::data(256), StaticKey::Direction::client);
    struct Case {
        const char* name;
        std::optional<TLSWrap> wrap;
        PacketCode expected;
    };
    // Only tls-crypt-v2 changes the opcode, because its reset also has to carry the wrapped client
    // key. The 64 bytes stand for that key; without them construction is refused.
    const std::vector<Case> cases = {
        {"plain", std::nullopt, PacketCode::hardResetClientV2},
        {"tls-auth", TLSWrap(TLSWrap::Strategy::auth, key), PacketCode::hardResetClientV2},
        {"tls-crypt", TLSWrap(TLSWrap::Strategy::crypt, key), PacketCode::hardResetClientV2},
        {"tls-crypt-v2", TLSWrap(TLSWrap::Strategy::cryptV2, key, Data(64, 3)), PacketCode::hardResetClientV3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        auto builder = clientBuilder();
        builder.tlsWrap = c.wrap;
        auto session = OpenVPNSession::make(io.get_executor(), builder.build(), caches());
        auto link = std::make_shared<RecordingLink>();
        corvane::testing::LogLines log;
        session->setLink(link);
        // The second link must be refused with a warning and the first one kept. The reset count
        // and handler count below are therefore read from the first link.
        session->setLink(std::make_shared<RecordingLink>());
        EXPECT_TRUE(log.contains(LogLevel::warning, "Link interface already set!"));
        // The context is never run here, so the reset was written inside setLink() itself, and no
        // timer can have sent it again.
        ASSERT_EQ(link->written.size(), 1u);
        EXPECT_EQ(link->handlers, 1);
        // The opcode byte stays readable under every wrap, so it can be compared directly. With
        // key 0, hardResetClientV2 (7) gives 7 << 3 = 0x38 and hardResetClientV3 (10) gives 0x50.
        EXPECT_EQ(link->written[0][0], packetHeaderByte(c.expected, 0));
        EXPECT_EQ(session->negotiationKeyIdx(), 0);
        EXPECT_TRUE(session->dataCount());
        session->cleanup();
    }
}

TEST_F(SessionFixture, ProviderHardResetPayload) {
    makePKI();
    boost::asio::io_context io;
    auto builder = clientBuilder();
    builder.cipher = Cipher::aes256gcm;
    builder.digest = Digest::sha256;
    builder.usesProviderPatches = true;
    auto session = OpenVPNSession::make(io.get_executor(), builder.build(), caches());
    auto link = std::make_shared<RecordingLink>();
    session->setLink(link);
    ASSERT_EQ(link->written.size(), 1u);
    // No wrap is configured, so the plain serializer can read the packet without keys.
    PlainSerializer plain;
    const auto packet = plain.deserialize(link->written[0], 0, std::nullopt);
    ASSERT_TRUE(packet->payload());
    const Data& payload = *packet->payload();
    // The payload is a 3-byte mask followed by masked text, and the first 50 characters of that
    // text are passed over. A full payload is 3 + 50 + 29 for the fixed labels + 32 for the digest
    // = 114 bytes.
    ASSERT_GT(payload.size(), 3u + 50u);
    std::string text;
    // Undoes the XOR with the mask repeated every three bytes: byte 3 uses mask byte 0, byte 4
    // uses 1, byte 5 uses 2, and byte 6 starts again at 0.
    for (std::size_t i = 3; i < payload.size(); ++i) {
        text.push_back(static_cast<char>(payload[i] ^ payload[(i - 3) % 3]));
    }
    const std::string tail = text.substr(50);
    ASSERT_EQ(tail.rfind("crypto\taes-256-gcm|sha256\tca\t", 0), 0u) << tail;
    const std::string md5 = tail.substr(std::string("crypto\taes-256-gcm|sha256\tca\t").size());
    // An MD5 digest is 16 bytes, so 32 lower-case hex digits, and nothing may follow it.
    EXPECT_EQ(md5.size(), 32u);
    EXPECT_EQ(md5.find_first_not_of("0123456789abcdef"), std::string::npos);
    session->cleanup();

    // Without the flag the reset is empty.
    builder.usesProviderPatches.reset();
    auto plainSession = OpenVPNSession::make(io.get_executor(), builder.build(), caches());
    auto plainLink = std::make_shared<RecordingLink>();
    plainSession->setLink(plainLink);
    ASSERT_EQ(plainLink->written.size(), 1u);
    const auto empty = plain.deserialize(plainLink->written[0], 0, std::nullopt);
    // A missing payload and a present but empty one both count as an empty reset.
    EXPECT_TRUE(!empty->payload() || empty->payload()->empty());
    plainSession->cleanup();
}

TEST_F(SessionFixture, OnlyTheFirstStopCounts) {
    makePKI();
    boost::asio::io_context io;
    auto session = OpenVPNSession::make(io.get_executor(), clientBuilder().build(), caches());
    auto delegate = std::make_shared<RecordingDelegate>();
    session->setDelegate(delegate);
    session->setLink(std::make_shared<RecordingLink>());
    // Takes effect without the loop running. The shutdown below comes second, so its null error
    // must not replace staleSession, nor may it turn the reconnect into a final stop.
    session->reconnect(std::make_exception_ptr(OpenVPNError::staleSession()));
    corvane::testing::LogLines log;
    session->shutdown(nullptr);
    EXPECT_TRUE(log.contains(LogLevel::warning, "Ignore stop request, already stopping!"));
    EXPECT_EQ(delegate->stops, 1);
    EXPECT_TRUE(delegate->reconnect);
    EXPECT_EQ(errorCase(delegate->stopError), OpenVPNError::Case::staleSession);
    EXPECT_EQ(errorCase(session->stopError()), OpenVPNError::Case::staleSession);
    // A reconnect leaves the cached CA for the next attempt.
    EXPECT_TRUE(std::filesystem::exists(caches() / "ca.pem"));
    // Clears the stop state as well as the link. Without that, the setLink() below could not begin
    // a new negotiation on the same session.
    session->cleanup();
    EXPECT_FALSE(session->isStopping());
    EXPECT_FALSE(session->stopError());
    // After clean-up a new link starts again.
    auto link = std::make_shared<RecordingLink>();
    session->setLink(link);
    EXPECT_EQ(link->written.size(), 1u);
    session->cleanup();
}

}  // namespace

namespace {

TEST_F(SessionAgainstServerTest, TCPSessionCarriesPing) {
    // The server side of a TCP pair needs the "-server" form of the protocol so that it listens
    // for the client.
    startServer({"--tls-auth", path("ta.key"), "0", "--data-ciphers", "AES-128-GCM"}, "tcp4-server");
    auto builder = clientBuilder();
    const auto key = StaticKey::fromFile(textOf(folder_ / "ta.key"), StaticKey::Direction::client);
    ASSERT_TRUE(key);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, *key);
    builder.cipher = Cipher::aes128gcm;
    builder.dataCiphers = std::vector<Cipher>{Cipher::aes128gcm};
    connectPingAndStop(builder.build(), Cipher::aes128gcm, false, true);
}

}  // namespace

namespace {

TEST_F(SessionAgainstServerTest, ServerOfAnotherCAIsRefused) {
    startServer({"--tls-crypt", path("tc.key"), "--data-ciphers", "AES-256-GCM"});
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         path("other.key"), "-out", path("other.crt"), "-subj", "/CN=other-ca", "-days", "2"});
    auto builder = clientBuilder();
    // The server's certificate was issued by the folder's own CA, so trusting only this unrelated
    // one makes verification fail. The tls-crypt key is still the right one, so the handshake gets
    // as far as the certificate.
    builder.ca = CryptoContainer(textOf(folder_ / "other.crt"));
    const auto key = StaticKey::fromFile(textOf(folder_ / "tc.key"), StaticKey::Direction::client);
    ASSERT_TRUE(key);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, *key);
    boost::asio::io_context io;
    auto link = std::make_shared<UDPLink>(io, serverSocket());
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = OpenVPNSession::make(io.get_executor(), builder.build(), caches());
    session->setCredentials(Credentials("alice", "right"));
    session->setDelegate(delegate);
    boost::asio::post(io, [&] { session->setLink(link); });
    ASSERT_TRUE(runUntil(io, [&] { return delegate->stops > 0; }, std::chrono::seconds(10)));
    // Keeps the loop going after the first report, so that a second stop would be seen by the
    // count below.
    runUntil(io, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(delegate->starts, 0);
    EXPECT_EQ(delegate->stops, 1);
    EXPECT_FALSE(delegate->reconnect);
    // A kit error: the rejected peer, or the handshake failure it causes.
    ASSERT_TRUE(delegate->stopError);
    // Which error arrives first can vary, so either form is accepted; any other type leaves the
    // flag false.
    bool kitError = false;
    try {
        std::rethrow_exception(delegate->stopError);
    } catch (const orvinta::platform::PlatformError& error) {
        kitError = error.domain() == "CorvaneOpenVPN";
    } catch (const OpenVPNError& error) {
        kitError = error.kind() == OpenVPNError::Case::native;
    } catch (...) {
    }
    EXPECT_TRUE(kitError);
    session->cleanup();
    link->close();
    io.run_for(std::chrono::milliseconds(50));
}

}  // namespace

namespace {

TEST_F(SessionAgainstServerTest, ServerGoneEndsWithPingTimeout) {
    // Overrides the default keep-alive: a ping every second and a timeout of 3 seconds, which the
    // server also pushes to the client, as checked below.
    startServer({"--tls-crypt", path("tc.key"), "--data-ciphers", "AES-256-GCM", "--keepalive", "1", "3"});
    auto builder = clientBuilder();
    const auto key = StaticKey::fromFile(textOf(folder_ / "tc.key"), StaticKey::Direction::client);
    ASSERT_TRUE(key);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, *key);
    boost::asio::io_context io;
    auto link = std::make_shared<UDPLink>(io, serverSocket());
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = OpenVPNSession::make(io.get_executor(), builder.build(), caches());
    session->setCredentials(Credentials("alice", "right"));
    session->setDelegate(delegate);
    boost::asio::post(io, [&] { session->setLink(link); });
    ASSERT_TRUE(runUntil(io, [&] { return delegate->starts > 0; }, std::chrono::seconds(10))) << textOf(log_);
    ASSERT_TRUE(delegate->pushed);
    EXPECT_EQ(delegate->pushed->keepAliveTimeout(), 3.0);
    EXPECT_EQ(session->keepAliveInterval(), 1.0);
    EXPECT_EQ(session->keepAliveTimeout(), 3.0);

    // Ends the server process, so its pings stop arriving.
    server_.reset();
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(io, [&] { return delegate->stops > 0; }, std::chrono::seconds(8)));
    // The last ping may have arrived up to a second before the server ended. Of the 3-second
    // timeout at least 3 - 1 = 2 seconds then remain, hence the bound of 2 and not 3.
    EXPECT_GE(std::chrono::steady_clock::now() - gone, std::chrono::seconds(2));
    EXPECT_FALSE(delegate->reconnect);
    EXPECT_EQ(errorCase(delegate->stopError), OpenVPNError::Case::pingTimeout);
    session->cleanup();
    link->close();
    io.run_for(std::chrono::milliseconds(50));
}

}  // namespace

namespace {

// The compression the server pushes is logged as the data path is set up; an
// algorithm line comes only from a push that names one (without an LZO
// implementation "comp-lzo no" names none).
struct CompressionLogCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only characters allowed
    // there.
    const char* name;
    std::vector<std::string> server;
    bool lzo;
    // No value here, or in the algorithm, means that the line must be absent from the log, not
    // that it is left unchecked.
    std::optional<std::string> framing;
    std::optional<std::string> algorithm;
};

class SessionCompressionLog : public SessionAgainstServerTest,
                              public ::testing::WithParamInterface<CompressionLogCase> {};

TEST_P(SessionCompressionLog, NegotiatedCompressionIsLogged) {
    const auto& c = GetParam();
    std::vector<std::string> server = {"--tls-crypt", path("tc.key"), "--data-ciphers", "AES-128-GCM"};
    server.insert(server.end(), c.server.begin(), c.server.end());
    startServer(server);
    auto builder = clientBuilder();
    const auto key = StaticKey::fromFile(textOf(folder_ / "tc.key"), StaticKey::Direction::client);
    ASSERT_TRUE(key);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, *key);
    builder.cipher = Cipher::aes128gcm;
    builder.dataCiphers = std::vector<Cipher>{Cipher::aes128gcm};
    struct LZOStandIn {
        // Registering a factory is enough to make LZO count as present, even though this one
        // returns a null provider. The only case that turns it on negotiates "stub-v2", which
        // compresses nothing.
        explicit LZOStandIn(bool on) {
            if (on) LZOFactory::registerStandardLZO([] { return std::unique_ptr<CompressionProvider>(); });
        }
        // The registration is shared by the whole process. Clearing it in the destructor keeps it
        // from reaching later tests, even when an assertion leaves the test early.
        ~LZOStandIn() { LZOFactory::registerStandardLZO({}); }
    } lzo(c.lzo);
    // Must exist before the session connects, since the lines it has to catch are logged while the
    // data path is set up.
    corvane::testing::LogLines log;
    connectPingAndStop(builder.build(), Cipher::aes128gcm);
    EXPECT_TRUE(log.contains(LogLevel::info, "\tNegotiated cipher: AES-128-GCM")) << log.joined();
    // Returns the rest of the first line that starts with the prefix, or nothing if no line does.
    // For "\tNegotiated compression framing: comp-lzo" that is "comp-lzo", which can be compared
    // directly with the optional in the case.
    const auto lineOf = [&](const std::string& prefix) -> std::optional<std::string> {
        for (const auto& line : log.lines()) {
            if (line.message.rfind(prefix, 0) == 0) {
                EXPECT_EQ(line.level, LogLevel::info);
                return line.message.substr(prefix.size());
            }
        }
        return std::nullopt;
    };
    EXPECT_EQ(lineOf("\tNegotiated compression framing: "), c.framing);
    EXPECT_EQ(lineOf("\tNegotiated compression algorithm: "), c.algorithm);
}

INSTANTIATE_TEST_SUITE_P(
    Server, SessionCompressionLog,
    ::testing::Values(
        CompressionLogCase{"none", {}, false, std::nullopt, std::nullopt},
        CompressionLogCase{"complzo", {"--comp-lzo", "no", "--push", "comp-lzo no"}, false, "comp-lzo", std::nullopt},
        CompressionLogCase{"stubv2", {"--compress", "stub-v2", "--push", "compress stub-v2"}, true, "compress", "disabled"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
