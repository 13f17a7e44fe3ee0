// Forged and odd packets against a session with Debian's OpenVPN server in a
// namespace. An attacker on the path (a raw socket in the server's namespace,
// sending from the server's address and port) forges resets and TLS records
// with the server's session id, which it reads off the wire: with or without
// a tls wrap, none ends the session, the data channel keeps carrying pings,
// and the session counts what it dropped. The attacker also answers the
// handshake of a renegotiation it started with a TLS server of its own. Then
// the dispatch of odd packets read from the link, case by case.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "CorvaneOpenVPNProtocol/OpenVPNSession.hpp"
#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "support/LogLines.hpp"
#include "support/PathInjector.hpp"
#include "support/SessionLab.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

namespace {

// The server's listening port, the client's connected socket and the path injector share this
// value, so forged packets carry the source port the client expects. Every test makes its own
// namespace, which lets them all use the same number.
constexpr std::uint16_t forgedServerPort = 11971;

// One value picks both the server's arguments in startServer and the client's tlsWrap in
// configuration, so the two ends must be given the same one or they will not understand each
// other's control packets.
enum class Wrap { none, auth, crypt };

// The returned text becomes the last part of the test's name, as in
// Wraps/ForgedOnThePathTest.ForgedResetsAndRecordsEndNothing/TLSAuth. It has to be unique for each
// value and hold only characters GoogleTest allows in names.
std::string wrapName(const ::testing::TestParamInfo<Wrap>& info) {
    switch (info.param) {
    case Wrap::none: return "NoWrap";
    case Wrap::auth: return "TLSAuth";
    case Wrap::crypt: return "TLSCrypt";
    }
    return "unknown";
}

// Gives assertions a readable reason for a stop. The null check comes first because rethrowing a
// null exception pointer is undefined.
std::string stopText(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// What the session counted as dropped, in one snapshot.
struct DropSnapshot {
    // The zero defaults let a test case name just the counter it expects to move, as in
    // {.truncated = 1}. The others then compare as zero.
    std::uint64_t truncated = 0;
    std::uint64_t unknownKey = 0;
    std::uint64_t dataPathMalformed = 0;
    std::uint64_t rejected = 0;
    std::uint64_t outsideWindow = 0;
    std::uint64_t staleReset = 0;

    // The values are listed in the order the fields are declared. All six have the same type, so
    // two swapped entries would still compile and would count under the wrong name.
    static DropSnapshot of(const OpenVPNSession& session) {
        const auto data = session.dataDrops();
        const auto& control = session.controlDrops();
        return {data.truncated, data.unknownKey, data.dataPath.malformed, control.rejected, control.outsideWindow,
                control.staleReset};
    }
    // The operand on the right must be the earlier snapshot, since the counters are unsigned and
    // the reverse order would wrap to huge values. With rejected at 3 now and 1 before, the result
    // holds rejected 2.
    DropSnapshot operator-(const DropSnapshot& o) const {
        return {truncated - o.truncated,   unknownKey - o.unknownKey, dataPathMalformed - o.dataPathMalformed,
                rejected - o.rejected,     outsideWindow - o.outsideWindow, staleReset - o.staleReset};
    }
    // Compares all the fields, so an expected difference also proves that no other counter moved.
    bool operator==(const DropSnapshot&) const = default;
};

// GoogleTest picks this operator up to print both sides of a failed comparison by field name.
[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const DropSnapshot& d) {
    return out << "{truncated " << d.truncated << ", unknownKey " << d.unknownKey << ", dataPathMalformed "
               << d.dataPathMalformed << ", rejected " << d.rejected << ", outsideWindow " << d.outsideWindow
               << ", staleReset " << d.staleReset << "}";
}

// Does not derive from a GoogleTest class, so that it can be mixed into both plain and
// parameterised tests. The order of use is prepare, startServer, connect, then the checks, then
// stop. The session works on io_, which advances only while a helper such as runFor or pings is
// running it, so the tests need no locks.
class ForgedControlFixture {
protected:
    // A skip returns from this function only, but as SetUp does nothing else, GoogleTest then
    // leaves out the test body. TearDown still runs, which is why stop has to cope with a session
    // that was never made.
    void prepare() {
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (orvinta::lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
        corvane::testing::makePKI(folder_.path());
        // Both keys are generated whatever the wrap, so startServer and configuration can choose
        // by file name alone.
        corvane::testing::runOrThrow({"openvpn", "--genkey", "secret", file("ta.key")});
        corvane::testing::runOrThrow({"openvpn", "--genkey", "tls-crypt", file("tc.key")});
        ns_ = std::make_unique<orvinta::lab::Namespace>();
        ns_->ip({"link", "set", "lo", "up"});
    }

    std::string file(const std::string& name) const { return (folder_ / name).string(); }

    // The assertion inside returns from this function only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or the test would go on without a server.
    void startServer(Wrap wrap, const std::vector<std::string>& extra = {}) {
        auto argv = orvinta::lab::openVPNServerArguments(folder_.path(), "udp4", "127.0.0.1", forgedServerPort);
        argv.insert(argv.end(), {"--data-ciphers", "AES-256-GCM"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The trailing 0 is the key direction of the server's end, and the client reads the same
        // file with Direction::client. The tls-crypt option takes no direction, because the client
        // and server roles settle it.
        if (wrap == Wrap::auth) argv.insert(argv.end(), {"--tls-auth", file("ta.key"), "0"});
        if (wrap == Wrap::crypt) argv.insert(argv.end(), {"--tls-crypt", file("tc.key")});
        log_ = folder_ / "server.log";
        ASSERT_TRUE(orvinta::lab::startOpenVPNServer(*ns_, argv, log_, server_)) << corvane::testing::textOf(log_);
    }

    Configuration configuration(Wrap wrap) {
        using corvane::testing::textOf;
        ConfigurationBuilder builder = corvane::testing::clientBuilder(folder_.path());
        builder.cipher = Cipher::aes256gcm;
        builder.dataCiphers = std::vector<Cipher>{Cipher::aes256gcm};
        if (wrap == Wrap::auth) {
            // If the key file cannot be parsed, tlsWrap is left as clientBuilder set it and no
            // error is raised here.
            const auto key = StaticKey::fromFile(textOf(folder_ / "ta.key"), StaticKey::Direction::client);
            if (key) builder.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, *key);
        }
        if (wrap == Wrap::crypt) {
            const auto key = StaticKey::fromFile(textOf(folder_ / "tc.key"), StaticKey::Direction::client);
            if (key) builder.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, *key);
        }
        return builder.build();
    }

    // Connects a session over a UDP socket of the namespace; false when it
    // did not start.
    bool connect(Wrap wrap) {
        const int fd = corvane::testing::connectedSocket(*ns_, SOCK_DGRAM, forgedServerPort);
        if (fd < 0) return false;
        link_ = std::make_shared<corvane::testing::UDPLink>(io_, fd);
        const auto caches = folder_ / "caches";
        std::filesystem::create_directories(caches);
        session_ = OpenVPNSession::make(io_.get_executor(), configuration(wrap), caches);
        // The delegate is set before the link is handed over, so that it is in place for the first
        // event. The link is posted rather than set directly, which makes the session receive it
        // on io_ once runUntil drives the context.
        session_->setDelegate(delegate_);
        boost::asio::post(io_, [this] { session_->setLink(link_); });
        // Waits for a start or a stop, so a refused connection ends the wait early instead of
        // using up the 15 seconds. The checks after it demand exactly one start and pushed IPv4
        // settings, which pings reads without checking.
        return corvane::testing::runUntil(io_, [&] { return delegate_->starts > 0 || delegate_->stops > 0; },
                                          std::chrono::seconds(15)) &&
               delegate_->starts == 1 && delegate_->pushed && delegate_->pushed->ipv4();
    }

    // The condition is never true, so this lasts the whole time while sockets and timers on io_
    // keep being served. A plain sleep would hold the session still.
    void runFor(std::chrono::milliseconds time) {
        corvane::testing::runUntil(io_, [] { return false; }, time);
    }

    // An ICMP echo to the server's tunnel address comes back through the tunnel.
    bool pings() {
        // Needs a connect that returned true, since both the pushed options and their IPv4 part
        // are dereferenced here.
        const in_addr_t own = inet_addr(delegate_->pushed->ipv4()->address.c_str());
        const in_addr_t gateway = inet_addr("10.96.0.1");
        // The match below is given the sender's address but no sequence number, so a reply left
        // over from an earlier call would otherwise pass for a new one.
        delegate_->tunnel->received.clear();
        // Sends up to five echoes and waits up to 500 ms after each, so a single lost packet does
        // not fail the check. A tunnel that is really dead gives false after about 2.5 seconds.
        for (int attempt = 0; attempt < 5; ++attempt) {
            delegate_->tunnel->inject({corvane::testing::icmpEcho(own, gateway, ++sequence_)});
            const bool replied = corvane::testing::runUntil(io_, [&] {
                for (const auto& packet : delegate_->tunnel->received) {
                    if (corvane::testing::isEchoReplyFrom(packet, gateway)) return true;
                }
                return false;
            }, std::chrono::milliseconds(500));
            if (replied) return true;
        }
        return false;
    }

    // Runs after every test, including skipped ones and those whose connect never made a session.
    // Shutdown is posted to io_ and given up to 3 seconds to reach the delegate before cleanup and
    // closing the link. The last 50 ms let handlers that are still queued finish while the
    // fixture's objects exist.
    void stop() {
        if (!session_) return;
        boost::asio::post(io_, [this] { session_->shutdown(nullptr); });
        corvane::testing::runUntil(io_, [&] { return delegate_->stops > 0; }, std::chrono::seconds(3));
        session_->cleanup();
        link_->close();
        io_.run_for(std::chrono::milliseconds(50));
    }

    std::string serverLog() const { return corvane::testing::textOf(log_); }

    // Members are destroyed in reverse order, so this order matters. The fixture lets go of the
    // session and link before io_ is destroyed, the server process goes before its namespace, and
    // the folder with the keys and logs goes last.
    orvinta::testing::TempFolder folder_;
    std::unique_ptr<orvinta::lab::Namespace> ns_;
    std::optional<orvinta::lab::ChildProcess> server_;
    std::filesystem::path log_;
    boost::asio::io_context io_;
    std::shared_ptr<corvane::testing::UDPLink> link_;
    std::shared_ptr<corvane::testing::RecordingDelegate> delegate_ =
        std::make_shared<corvane::testing::RecordingDelegate>();
    std::shared_ptr<OpenVPNSession> session_;
    std::uint16_t sequence_ = 0;
};

// Each wrap value gets a fixture of its own, with fresh keys, namespace, server and session, so
// counters never carry over from one wrap to the next.
class ForgedOnThePathTest : public ForgedControlFixture, public ::testing::TestWithParam<Wrap> {
protected:
    void SetUp() override { prepare(); }
    void TearDown() override { stop(); }
};

// A plain control packet under the server's session id, as an attacker
// writes it; a wrapped session must refuse it.
Data forgedControl(const Data& sessionId, PacketCode code, std::uint8_t key, std::uint32_t packetId,
                   std::optional<Data> payload) {
    PlainSerializer plain;
    return plain.serialize(ControlPacket(code, key, sessionId, packetId, std::move(payload)));
}

// Injects the same four packets for each wrap and expects two different outcomes. Without a wrap
// the soft resets are accepted and open renegotiations that must later be given up. With a wrap
// the session rejects all four and never leaves key 0.
TEST_P(ForgedOnThePathTest, ForgedResetsAndRecordsEndNothing) {
    const Wrap wrap = GetParam();
    std::unique_ptr<corvane::testing::PathInjector> injector;
    try {
        // An environment that does not let the injector be set up leads to a skip with the reason,
        // before a server is started.
        injector = std::make_unique<corvane::testing::PathInjector>(*ns_, forgedServerPort);
    } catch (const std::exception& error) {
        GTEST_SKIP() << error.what();
    }
    // Without a wrap the server renegotiates later, after the given-up ones.
    const int serverRenegotiation = 10;
    // The short interval makes the server renegotiate by itself within this test, which the last
    // block relies on. The wrapped runs keep the server's default interval, as they do not check
    // that step.
    ASSERT_NO_FATAL_FAILURE(startServer(wrap, wrap == Wrap::none ? std::vector<std::string>{
        "--reneg-sec", std::to_string(serverRenegotiation)} : std::vector<std::string>{}));
    ASSERT_TRUE(connect(wrap)) << serverLog();
    const auto started = std::chrono::steady_clock::now();
    // Short enough for an unanswered renegotiation to be given up within the 4 second waits below.
    session_->setRenegotiationTimeout(2.0);
    ASSERT_TRUE(pings()) << serverLog();

    // What the wire shows: the client's port and the server's session id.
    injector->observe();
    ASSERT_TRUE(injector->clientPort());
    ASSERT_TRUE(injector->serverSessionId());
    const Data sessionId = *injector->serverSessionId();
    // If the id read off the wire were not the one the client holds, the session would refuse the
    // packets for that reason alone and the checks below would prove nothing.
    ASSERT_EQ(sessionId, session_->controlChannel().remoteSessionId());
    const std::uint8_t nextKey = OpenVPNSession::nextKeyIdx(0);
    // Taken after the handshake and the first pings, so that only drops from here on are counted.
    // The later differences all refer to this snapshot and therefore add up.
    const auto before = DropSnapshot::of(*session_);

    // A soft reset under the next key, then the server's hard reset.
    injector->send(forgedControl(sessionId, PacketCode::softResetV1, nextKey, 0, Data{}));
    // The session has to handle the soft reset first, so that the hard reset finds a renegotiation
    // in progress.
    runFor(std::chrono::milliseconds(300));
    injector->send(forgedControl(sessionId, PacketCode::hardResetServerV2, nextKey, 0, Data{}));
    runFor(std::chrono::milliseconds(300));
    ASSERT_EQ(delegate_->stops, 0) << stopText(delegate_->stopError);
    EXPECT_TRUE(pings()) << serverLog();
    EXPECT_EQ(session_->currentKeyIdx(), std::optional<std::uint8_t>(0));
    if (wrap == Wrap::none) {
        EXPECT_EQ((DropSnapshot::of(*session_) - before).staleReset, 1u);
        // The renegotiation nobody answers is given up; key 0 goes on.
        EXPECT_EQ(session_->negotiationKeyIdx(), nextKey);
        EXPECT_TRUE(corvane::testing::runUntil(io_, [&] { return session_->abandonedRenegotiations() == 1; },
                                               std::chrono::seconds(4)));
        // Falling back to key 0 also frees the next key id, which the second soft reset below uses
        // again.
        EXPECT_EQ(session_->negotiationKeyIdx(), 0);
    } else {
        // Both packets fail the wrap check, so no renegotiation was opened and there is none to
        // give up.
        EXPECT_EQ((DropSnapshot::of(*session_) - before).rejected, 2u);
        EXPECT_EQ(session_->negotiationKeyIdx(), 0);
    }
    ASSERT_EQ(delegate_->stops, 0) << stopText(delegate_->stopError);
    EXPECT_TRUE(pings()) << serverLog();

    // A soft reset again, then a fatal TLS alert that breaks the new key's
    // handshake: that renegotiation is given up too, at its deadline.
    const Data alert{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
    injector->send(forgedControl(sessionId, PacketCode::softResetV1, nextKey, 0, Data{}));
    runFor(std::chrono::milliseconds(300));
    // The soft reset used packet id 0 under this key, so the record has to carry 1 to be next in
    // order.
    injector->send(forgedControl(sessionId, PacketCode::controlV1, nextKey, 1, alert));
    runFor(std::chrono::milliseconds(300));
    ASSERT_EQ(delegate_->stops, 0) << stopText(delegate_->stopError);
    if (wrap == Wrap::none) {
        EXPECT_TRUE(corvane::testing::runUntil(io_, [&] { return session_->abandonedRenegotiations() == 2; },
                                               std::chrono::seconds(4)));
    } else {
        // Still measured from the first snapshot: two packets from the first round and two from
        // this one.
        EXPECT_EQ((DropSnapshot::of(*session_) - before).rejected, 4u);
        EXPECT_EQ(session_->abandonedRenegotiations(), 0u);
    }
    EXPECT_EQ(session_->negotiationKeyIdx(), 0);
    EXPECT_EQ(session_->currentKeyIdx(), std::optional<std::uint8_t>(0));
    EXPECT_TRUE(pings()) << serverLog();
    // Confirms that all four packets were sent, so an undisturbed session is not merely the result
    // of nothing having arrived.
    EXPECT_EQ(injector->sent(), 4);

    if (wrap == Wrap::none) {
        // The server's own renegotiation still moves the data to a new key.
        ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(serverRenegotiation));
        // This handshake has a real peer, so the key id that was given up twice now becomes the
        // current one.
        EXPECT_TRUE(corvane::testing::runUntil(
            io_, [&] { return session_->currentKeyIdx() == std::optional<std::uint8_t>(nextKey); },
            std::chrono::seconds(serverRenegotiation + 5)))
            << serverLog();
        ASSERT_EQ(delegate_->stops, 0) << stopText(delegate_->stopError);
        EXPECT_TRUE(pings()) << serverLog();
    }
}

// The attacker's TLS server, with a certificate of a CA of its own.
class ImpostorTLS {
public:
    // Runs the handshake in memory without a socket: bytes from the client go into in_, and
    // whatever OpenSSL wants to send collects in out_. The accept state gives it the server's
    // role, which SSL_do_handshake needs to know.
    ImpostorTLS(const std::string& certificate, const std::string& key) : context_(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_use_certificate_file(context_, certificate.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM);
        ssl_ = SSL_new(context_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // Hands both BIOs over to ssl_, so SSL_free releases them and the destructor must not free
        // them again.
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    ~ImpostorTLS() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }
    // A copy would hold the same raw pointers and free them a second time.
    ImpostorTLS(const ImpostorTLS&) = delete;
    ImpostorTLS& operator=(const ImpostorTLS&) = delete;

    // The client's cipher text in, the server's flight out.
    Data answer(const Data& fromClient) {
        BIO_write(in_, fromClient.data(), static_cast<int>(fromClient.size()));
        // The result is not used, because the handshake cannot finish in this call: it stops to
        // wait for the client's next message after writing its own flight to out_.
        SSL_do_handshake(ssl_);
        Data flight;
        // The flight can be longer than this buffer, so it is drained in pieces until BIO_read
        // finds nothing more. A flight of 5000 bytes is collected as 4096 and then 904.
        std::uint8_t buffer[4096];
        int read = 0;
        while ((read = BIO_read(out_, buffer, sizeof buffer)) > 0) flight.insert(flight.end(), buffer, buffer + read);
        return flight;
    }

private:
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
};

// Uses no wrap, since the forged packets are plain and a wrapped session would reject them before
// any TLS record was read.
class ImpostorHandshakeTest : public ForgedControlFixture, public ::testing::Test {
protected:
    void SetUp() override { prepare(); }
    void TearDown() override { stop(); }
};

// A forged renegotiation whose handshake the attacker answers: the client
// refuses the attacker's certificate and gives the renegotiation up at once;
// the current key goes on.
TEST_F(ImpostorHandshakeTest, RefusedCertificateInARenegotiationEndsNothing) {
    std::unique_ptr<corvane::testing::PathInjector> injector;
    try {
        injector = std::make_unique<corvane::testing::PathInjector>(*ns_, forgedServerPort);
    } catch (const std::exception& error) {
        GTEST_SKIP() << error.what();
    }
    // The certificate carries the name server but is signed by its own key, so it does not chain
    // to the CA that the lab's PKI made.
    corvane::testing::runOrThrow({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", file("impostor.key"), "-out", file("impostor.crt"), "-subj",
                                  "/CN=server", "-days", "2"});
    ImpostorTLS impostor(file("impostor.crt"), file("impostor.key"));
    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::none));
    ASSERT_TRUE(connect(Wrap::none)) << serverLog();
    // Far longer than the 2 second wait for the give-up below, so that result can only come from
    // the refused handshake and not from the deadline.
    session_->setRenegotiationTimeout(30.0);
    ASSERT_TRUE(pings()) << serverLog();
    injector->observe();
    ASSERT_TRUE(injector->serverSessionId());
    const Data sessionId = *injector->serverSessionId();
    // Throws away the datagrams captured so far, so the search below sees only what the client
    // sent after the forged reset.
    injector->takeFromClient();

    injector->send(forgedControl(sessionId, PacketCode::softResetV1, 1, 0, Data{}));
    runFor(std::chrono::milliseconds(300));
    ASSERT_EQ(session_->negotiationKeyIdx(), 1);
    // The client's hello for key 1, off the wire.
    injector->observe();
    std::optional<Data> hello;
    PlainSerializer plain;
    for (const auto& datagram : injector->takeFromClient()) {
        // The first byte combines the packet code and the key id, so one comparison keeps the
        // control packets of key 1. The emptiness test has to come before that byte is read.
        if (datagram.empty() || datagram[0] != packetHeaderByte(PacketCode::controlV1, 1)) continue;
        const auto packet = plain.deserialize(datagram, 0, std::nullopt);
        // Only the client's first packet under key 1 is used, so the whole hello has to fit in it.
        // A retransmission has the same id and simply replaces the earlier copy.
        if (packet->packetId() == 0 && packet->payload()) hello = *packet->payload();
    }
    ASSERT_TRUE(hello);
    const Data flight = impostor.answer(*hello);
    ASSERT_FALSE(flight.empty());
    // Starts at 1 because the forged soft reset took id 0, and then rises by one per packet so the
    // client can put the records together in order.
    std::uint32_t packetId = 1;
    for (std::size_t at = 0; at < flight.size(); at += 1000, ++packetId) {
        // The minimum keeps the last piece inside the flight. For 2300 bytes the pieces are 0 to
        // 1000, 1000 to 2000 and 2000 to 2300, sent with ids 1, 2 and 3.
        const auto end = flight.begin() + static_cast<std::ptrdiff_t>(std::min(flight.size(), at + 1000));
        injector->send(forgedControl(sessionId, PacketCode::controlV1, 1, packetId,
                                     Data(flight.begin() + static_cast<std::ptrdiff_t>(at), end)));
    }
    EXPECT_TRUE(corvane::testing::runUntil(io_, [&] { return session_->abandonedRenegotiations() == 1; },
                                           std::chrono::seconds(2)));
    // Leaves time for a stop that might follow the give-up, before the checks that there was none.
    runFor(std::chrono::milliseconds(200));
    ASSERT_EQ(delegate_->stops, 0) << stopText(delegate_->stopError);
    EXPECT_EQ(session_->negotiationKeyIdx(), 0);
    EXPECT_EQ(session_->currentKeyIdx(), std::optional<std::uint8_t>(0));
    EXPECT_TRUE(pings()) << serverLog();
}

INSTANTIATE_TEST_SUITE_P(Wraps, ForgedOnThePathTest, ::testing::Values(Wrap::none, Wrap::auth, Wrap::crypt), wrapName);

// Hands packets straight to the link object, so these cases need no injector and do not depend on
// raw sockets.
class LinkDispatchTest : public ForgedControlFixture, public ::testing::Test {
protected:
    void SetUp() override { prepare(); }
    void TearDown() override { stop(); }
};

// Odd packets read from the link, each with what the session counts and says.
TEST_F(LinkDispatchTest, OddPacketsAreDroppedAndCounted) {
    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::none));
    ASSERT_TRUE(connect(Wrap::none)) << serverLog();
    // The renegotiation opened by the last case has to stay open through that case's checks.
    session_->setRenegotiationTimeout(30.0);
    const Data sessionId = *session_->controlChannel().remoteSessionId();
    // Builds a packet with a chosen first byte and random bytes after it. The length must be at
    // least 1, because the first byte is overwritten.
    const auto header = [](PacketCode code, std::uint8_t key, std::size_t length) {
        Data packet = SecureRandom::data(length);
        packet[0] = packetHeaderByte(code, key);
        return packet;
    };
    Data otherSession = sessionId;
    // Flipping all bits of one byte gives a different id whatever the original value was.
    otherSession[0] ^= 0xFF;

    // The expected drop is the exact change in all the counters, and an empty warning means that
    // the log is not checked for that case.
    struct Case {
        const char* name;
        std::vector<Data> packets;
        bool duringRenegotiation;
        DropSnapshot dropped;
        std::string warning;
    };
    // The cases share one session and run in order. The one that opens a renegotiation stands
    // last, because key 1 stays in negotiation afterwards. A DATA_V2 header takes 4 bytes, the
    // opcode byte and a 3 byte peer id, so 3 bytes count as truncated while 4 bytes pass the
    // header and fail in the data path for lack of content. Keys 3 and 5 are neither the current
    // key 0 nor the next key 1.
    const std::vector<Case> cases = {
        {"empty packet", {Data{}}, false, {.truncated = 1}, "Dropped malformed packet (missing opcode)"},
        {"DATA_V2 of 3 bytes", {header(PacketCode::dataV2, 0, 3)}, false, {.truncated = 1},
         "Dropped malformed packet (missing peerId)"},
        {"DATA_V2 of 4 bytes reaches the data path", {header(PacketCode::dataV2, 0, 4)}, false,
         {.dataPathMalformed = 1}, ""},
        {"DATA_V2 under an unknown key", {header(PacketCode::dataV2, 5, 60)}, false, {.unknownKey = 1},
         "Key with id 5 not found"},
        {"DATA_V1 under an unknown key", {header(PacketCode::dataV1, 5, 60)}, false, {.unknownKey = 1},
         "Key with id 5 not found"},
        {"control packet of another session",
         {forgedControl(otherSession, PacketCode::controlV1, 0, 7, Data{1, 2, 3})}, false, {.rejected = 1}, ""},
        {"control packet under an unknown key",
         {forgedControl(sessionId, PacketCode::controlV1, 3, 7, Data{1, 2, 3})}, false, {.rejected = 1}, ""},
        {"soft reset under a key that is not the next",
         {forgedControl(sessionId, PacketCode::softResetV1, 3, 0, Data{})}, false, {.rejected = 1}, ""},
        {"control packet beyond the receive window",
         {forgedControl(sessionId, PacketCode::controlV1, 0, 100000, Data{1, 2, 3})}, false, {.outsideWindow = 1},
         "Dropped control packet outside receive budget"},
        {"HARD_RESET_SERVER_V2 in the established session",
         {forgedControl(sessionId, PacketCode::hardResetServerV2, 0, 0, Data{})}, false, {.staleReset = 1},
         "Dropped server hard reset inside an established session"},
        {"HARD_RESET_SERVER_V2 during a renegotiation",
         {forgedControl(sessionId, PacketCode::hardResetServerV2, 1, 0, Data{})}, true, {.staleReset = 1},
         "Dropped server hard reset inside an established session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.duringRenegotiation) {
            // Sent before the snapshot and the count of acks are taken, so the effects of this
            // accepted reset are not charged to the packet under test.
            link_->inject({forgedControl(sessionId, PacketCode::softResetV1, 1, 0, Data{})});
            runFor(std::chrono::milliseconds(100));
            ASSERT_EQ(session_->negotiationKeyIdx(), 1);
        }
        const auto before = DropSnapshot::of(*session_);
        const auto acks = link_->opcodes[PacketCode::ackV1];
        // Made anew for each case, just before the injection, so that a warning from an earlier
        // case cannot satisfy this one.
        corvane::testing::LogLines log;
        link_->inject(c.packets);
        runFor(std::chrono::milliseconds(100));
        EXPECT_EQ(DropSnapshot::of(*session_) - before, c.dropped);
        if (!c.warning.empty()) EXPECT_TRUE(log.contains(LogLevel::warning, c.warning)) << log.joined();
        // A dropped packet is never acknowledged.
        EXPECT_EQ(link_->opcodes[PacketCode::ackV1], acks);
        ASSERT_EQ(delegate_->stops, 0) << stopText(delegate_->stopError);
        EXPECT_EQ(session_->currentKeyIdx(), std::optional<std::uint8_t>(0));
        if (c.duringRenegotiation) EXPECT_EQ(session_->negotiationKeyIdx(), 1);
    }
    // The same session has now taken every odd packet in turn and must still carry data.
    EXPECT_TRUE(pings()) << serverLog();
}

}  // namespace
