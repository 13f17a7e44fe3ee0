// The session against Debian's OpenVPN server in a network namespace, case by
// case: wraps and key directions, data ciphers and their negotiation, the
// compression stubs, the pushed options of both topologies, refused
// credentials, the generated token across a renegotiation, TCP transfers
// through a TUN device while keys rotate, and server restarts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "TempFolder.hpp"
#include "support/LogLines.hpp"
#include "support/SessionLab.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;
using namespace corvane::testing;
using orvinta::lab::Namespace;

namespace {

// Both ports are used inside the test's own namespaces, so they need not be free on the host.
constexpr int interopPort = 11990;
constexpr int transferPort = 5201;
const std::string serverTunnelAddress = "10.96.0.1";

// The digit in a name is the key direction on the server's command line. The client must use the
// opposite one, which builder works out.
enum class Wrap { none, authServer0, authServer1, authBidirectional, crypt, cryptV2 };
enum class Transport { udp, tcp };

// One session on one link, torn down with the object.
struct Connection {
    // Declared first and so destroyed last: links, tunnel and session hold on to its executor.
    boost::asio::io_context io;
    // One of udp and tcp is set, and link points at the same object. The typed pointers give
    // access to counters and injection, which the session's interface does not need.
    std::shared_ptr<UDPLink> udp;
    std::shared_ptr<TCPLink> tcp;
    std::shared_ptr<LinkInterface> link;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<OpenVPNSession> session;

    // The session lets go of the link before the link is closed. The short run at the end lets
    // handlers that were cancelled or already queued finish while the objects they refer to still
    // exist.
    ~Connection() {
        if (session) session->cleanup();
        closeLink();
        if (delegate->tunTunnel) delegate->tunTunnel->close();
        io.run_for(std::chrono::milliseconds(50));
    }
    void closeLink() {
        if (udp) udp->close();
        if (tcp) tcp->close();
    }
    // Needs a link from attachLink. Without one there is neither a UDP nor a TCP link to read.
    const OpcodeCounts& opcodes() const { return udp ? udp->opcodes : tcp->opcodes; }
    void inject(std::vector<Data> packets) {
        if (tcp) tcp->inject(std::move(packets));
        else udp->inject(std::move(packets));
    }
    bool started(std::chrono::seconds limit = std::chrono::seconds(15)) {
        // A stop ends the wait as well, so a refused connection fails at once instead of after the
        // full limit.
        runUntil(io, [&] { return delegate->starts > 0 || delegate->stops > 0; }, limit);
        return delegate->starts > 0 && delegate->stops == 0;
    }
    bool stopped(std::chrono::seconds limit) {
        return runUntil(io, [&] { return delegate->stops > 0; }, limit);
    }
    // An echo to the server's tunnel address through the memory tunnel.
    bool pingsServer() {
        // The session must have started, because the source address comes from the pushed options.
        // Both addresses stay in network byte order.
        const in_addr_t own = inet_addr(delegate->pushed->ipv4()->address.c_str());
        const in_addr_t server = inet_addr(serverTunnelAddress.c_str());
        // Remembers how much had arrived before, so a reply to an earlier call cannot count for
        // this one.
        const std::size_t before = delegate->tunnel->received.size();
        // Ten attempts of up to 500 ms each allow about five seconds in all, and a lost echo is
        // followed by another with the next sequence number. A late reply to an earlier attempt
        // counts too.
        for (std::uint16_t sequence = 1; sequence <= 10; ++sequence) {
            delegate->tunnel->inject({icmpEcho(own, server, sequence)});
            const bool replied = runUntil(io, [&] {
                for (std::size_t i = before; i < delegate->tunnel->received.size(); ++i) {
                    if (isEchoReplyFrom(delegate->tunnel->received[i], server)) return true;
                }
                return false;
            }, std::chrono::milliseconds(500));
            if (replied) return true;
        }
        return false;
    }
    void shutdownAndWait() {
        // Posted so that the shutdown runs on the session's own executor. Nothing happens until
        // stopped runs the context on the next line.
        boost::asio::post(io, [this] { session->shutdown(nullptr); });
        stopped(std::chrono::seconds(3));
    }
};

// SetUp makes the keys but starts no server. A test first calls startServer and then open with a
// configuration from builder, using the same wrap for both, or the two sides cannot read each
// other's control packets.
class SessionInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (orvinta::lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
        makePKI(folder_.path());
        // Keys for all kinds of wrap are made for each test, so startServer and builder can take
        // any of them without further preparation.
        runOrThrow({"openvpn", "--genkey", "secret", path("ta.key")});
        runOrThrow({"openvpn", "--genkey", "tls-crypt", path("tc.key")});
        runOrThrow({"openvpn", "--genkey", "tls-crypt-v2-server", path("v2server.key")});
        // The v2 client key is wrapped with the server key, so the server key has to exist first.
        runOrThrow({"openvpn", "--tls-crypt-v2", path("v2server.key"), "--genkey", "tls-crypt-v2-client",
                    path("v2client.key")});
        // Accepts the password "right"; records every user name it is asked about.
        const auto script = folder_ / "verify.sh";
        // The server hands over a file with the user name on the first line and the password on
        // the second. The closing test sets the exit status, and 0 accepts the login.
        std::ofstream(script) << "#!/bin/sh\n{ read user; read pass; } < \"$1\"\necho \"$user\" >> " << path("users")
                              << "\n[ \"$pass\" = right ]\n";
        ::chmod(script.c_str(), 0755);
        server_ns_ = std::make_unique<Namespace>();
        server_ns_->ip({"link", "set", "lo", "up"});
        // The servers that one test starts in turn are all given this path.
        log_ = folder_ / "server.log";
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // The server's half of the wrap. The switch in builder is the client's half, and a new
    // enumerator needs a case in both.
    std::vector<std::string> wrapOptions(Wrap wrap) const {
        switch (wrap) {
        case Wrap::none: return {};
        case Wrap::authServer0: return {"--tls-auth", path("ta.key"), "0"};
        case Wrap::authServer1: return {"--tls-auth", path("ta.key"), "1"};
        // Without a direction both sides use the same keys for sending and receiving, so the
        // client must leave its direction out as well.
        case Wrap::authBidirectional: return {"--tls-auth", path("ta.key")};
        case Wrap::crypt: return {"--tls-crypt", path("tc.key")};
        case Wrap::cryptV2: return {"--tls-crypt-v2", path("v2server.key")};
        }
        // Reached only by a value outside the enumerators.
        return {};
    }

    // Starts a server with the common options, then those of the wrap, then the test's own. The
    // ping every second matters to the renegotiation tests, where it brings the link reads that
    // trigger the client's check.
    void startServer(Wrap wrap, const std::vector<std::string>& extra, Transport transport = Transport::udp) {
        std::vector<std::string> argv = {
            "openvpn", "--proto", transport == Transport::tcp ? "tcp4-server" : "udp4", "--local", "127.0.0.1",
            "--lport", std::to_string(interopPort), "--dev", "tun", "--topology", "subnet", "--server", "10.96.0.0",
            "255.255.255.0", "--ca", path("ca.crt"), "--cert", path("server.crt"), "--key", path("server.key"),
            "--dh", "none", "--keepalive", "1", "30", "--script-security", "2", "--auth-user-pass-verify",
            path("verify.sh"), "via-file", "--verb", "4"};
        const auto wrapArgs = wrapOptions(wrap);
        argv.insert(argv.end(), wrapArgs.begin(), wrapArgs.end());
        // Last on purpose: for a repeated option OpenVPN keeps the later value. A test that adds
        // "--keepalive 2 7" thus replaces the 1 and 30 from above.
        argv.insert(argv.end(), extra.begin(), extra.end());
        // A fatal failure leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to end the test as well.
        ASSERT_TRUE(startOpenVPNServer(*server_ns_, argv, log_, server_)) << "server did not start: " << textOf(log_);
    }

    ConfigurationBuilder builder(Wrap wrap) const {
        // Begins with the settings shared by all clients of this folder, on which the tests then
        // put cipher, digest or renegotiation time.
        ConfigurationBuilder builder = corvane::testing::clientBuilder(folder_.path());
        const std::string ta = textOf(folder_ / "ta.key");
        switch (wrap) {
        case Wrap::none: break;
        case Wrap::authServer0:
            // The server holds direction 0 here, so the client takes the ordinary client
            // direction, the complement.
            builder.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, *StaticKey::fromFile(ta, StaticKey::Direction::client));
            break;
        case Wrap::authServer1:
            // The server holds direction 1, which leaves the other end of the key to the client:
            // it uses the direction named after the server.
            builder.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, *StaticKey::fromFile(ta, StaticKey::Direction::server));
            break;
        case Wrap::authBidirectional:
            // No direction on either side.
            builder.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, *StaticKey::fromFile(ta, std::nullopt));
            break;
        case Wrap::crypt:
            builder.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt,
                                      *StaticKey::fromFile(textOf(folder_ / "tc.key"), StaticKey::Direction::client));
            break;
        // The client reads its own v2 key, not the server's. That file also carries the wrapped
        // key which the client sends so that the server can recover it.
        case Wrap::cryptV2: builder.tlsWrap = *TLSWrap::fromCryptV2PEM(textOf(folder_ / "v2client.key")); break;
        }
        return builder;
    }

    // Calling it again is harmless, as an existing directory is no error. Sessions opened one
    // after another in a test share this directory.
    std::filesystem::path caches() const {
        const auto dir = folder_ / "caches";
        std::filesystem::create_directories(dir);
        return dir;
    }

    // A new link of the transport for the connection.
    void attachLink(Connection& connection, Transport transport) {
        if (transport == Transport::tcp) {
            const int fd = connectedSocket(*server_ns_, SOCK_STREAM, interopPort);
            ASSERT_GE(fd, 0);
            connection.tcp = std::make_shared<TCPLink>(connection.io, fd);
            // The link of the other kind is cleared because opcodes and closeLink go by which
            // pointer is set. A leftover one would give the counters of the old link.
            connection.udp.reset();
            connection.link = connection.tcp;
        } else {
            const int fd = connectedSocket(*server_ns_, SOCK_DGRAM, interopPort);
            ASSERT_GE(fd, 0);
            connection.udp = std::make_shared<UDPLink>(connection.io, fd);
            connection.tcp.reset();
            connection.link = connection.udp;
        }
    }

    std::unique_ptr<Connection> open(const Configuration& configuration, Transport transport = Transport::udp,
                                     const Credentials& credentials = Credentials("alice", "right")) {
        auto connection = std::make_unique<Connection>();
        attachLink(*connection, transport);
        // The session runs on the connection's io context, so nothing moves until a test runs that
        // context through started, stopped or runUntil.
        connection->session = OpenVPNSession::make(connection->io.get_executor(), configuration, caches());
        // Credentials and delegate are in place before the link, since setting the link is what
        // sets the negotiation going.
        connection->session->setCredentials(credentials);
        connection->session->setDelegate(connection->delegate);
        // The unique_ptr is moved out to the caller before the posted handler runs, but the object
        // it owns stays at the same address. The handler therefore captures the plain pointer.
        auto* raw = connection.get();
        boost::asio::post(connection->io, [raw] { raw->session->setLink(raw->link); });
        return connection;
    }

    // The provider's next attempt on the same session: clean-up, a new link.
    void reattach(Connection& connection, Transport transport) {
        // The same session object is kept, so what it learned from the last attempt, such as going
        // without local options, still holds in the next. The old link is closed only after the
        // session has been cleaned up.
        connection.session->cleanup();
        connection.closeLink();
        // Without the reset, started and stopped would take the events of the previous attempt for
        // new ones.
        connection.delegate->starts = 0;
        connection.delegate->stops = 0;
        connection.delegate->stopError = nullptr;
        attachLink(connection, transport);
        auto* raw = &connection;
        boost::asio::post(connection.io, [raw] { raw->session->setLink(raw->link); });
    }

    // A client namespace whose TUN device the session's tunnel serves, with
    // the pushed address on it.
    void useTunDevice(Connection& connection) {
        // To be called before the session starts: the delegate needs the tunnel and onStart by the
        // time the pushed options arrive.
        client_ns_ = std::make_unique<Namespace>();
        client_ns_->ip({"link", "set", "lo", "up"});
        auto fd = client_ns_->openTun("ovpn0");
        connection.delegate->tunTunnel = std::make_shared<TunTunnel>(connection.io, std::move(fd));
        // The namespace belongs to the fixture, which outlives the connections that a test holds,
        // so the plain pointer stays valid in the callback.
        Namespace* ns = client_ns_.get();
        connection.delegate->onStart = [ns](const Configuration& options) {
            const auto& ipv4 = *options.ipv4();
            int prefix = 0;
            for (in_addr_t mask = ntohl(inet_addr(ipv4.addressMask.c_str())); mask & 0x80000000u; mask <<= 1) ++prefix;
            // The address is known only from the push reply, so the device is set up in the start
            // callback and not when it is opened.
            ns->ip({"addr", "add", ipv4.address + "/" + std::to_string(prefix), "dev", "ovpn0"});
            ns->ip({"link", "set", "ovpn0", "mtu", "1500", "up"});
        };
    }

    // Destruction runs from the bottom up: the server ends before the namespaces go, and the
    // folder with the keys and the log goes last.
    orvinta::testing::TempFolder folder_;
    std::unique_ptr<Namespace> server_ns_;
    std::unique_ptr<Namespace> client_ns_;
    std::optional<orvinta::lab::ChildProcess> server_;
    std::filesystem::path log_;
};

// Wraps, key directions, data ciphers and transports: each connects, carries
// an echo, and sends its data in DATA_V2 under the pushed peer id.
struct WrapCase {
    const char* name;
    Wrap wrap;
    Transport transport;
    std::vector<std::string> serverOptions;
    // When set, it is also the single entry of the client's cipher list, so server and client have
    // just one cipher in common.
    std::optional<Cipher> cipher;
    // Empty for the GCM ciphers, which authenticate data packets themselves. For the CBC ciphers
    // it must agree with the server's --auth, or the packets fail authentication.
    std::optional<Digest> digest;
    Cipher expected;
};

// Lets googletest print the name of a case. It would otherwise dump the bytes of the struct.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WrapAndCipherTest : public SessionInteropTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(WrapAndCipherTest, ConnectsAndCarriesAnEcho) {
    const auto& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startServer(c.wrap, c.serverOptions, c.transport));
    auto b = builder(c.wrap);
    b.cipher = c.cipher;
    // The server chooses from this list, so one entry leaves it no other choice than the expected
    // cipher.
    if (c.cipher) b.dataCiphers = std::vector<Cipher>{*c.cipher};
    b.digest = c.digest;
    auto connection = open(b.build(), c.transport);
    ASSERT_TRUE(connection->started()) << textOf(log_);
    EXPECT_EQ(connection->delegate->pushed->cipher(), c.expected);
    // The name comes from the link and reaches the delegate at the start, which shows that the
    // session ran over the intended transport.
    EXPECT_EQ(connection->delegate->protocol, c.transport == Transport::tcp ? "TCP4" : "UDP4");
    EXPECT_TRUE(connection->pingsServer()) << textOf(log_);
    EXPECT_GT(connection->opcodes()[PacketCode::dataV2], 0u);
    // The older data packet has no room for a peer id, so a single one would show that the pushed
    // id was ignored.
    EXPECT_EQ(connection->opcodes()[PacketCode::dataV1], 0u);
    const auto drops = connection->session->dataDrops();
    // The total decides, and the separate counters in the message tell at which stage a packet was
    // lost: before a key was found, or inside the data path.
    EXPECT_EQ(drops.total(), 0u) << "truncated " << drops.truncated << ", unknown key " << drops.unknownKey
                                 << ", key not ready " << drops.keyNotReady << ", malformed "
                                 << drops.dataPath.malformed << ", authentication " << drops.dataPath.authentication
                                 << ", peer id " << drops.dataPath.peerId << ", replay " << drops.dataPath.replay;
    connection->shutdownAndWait();
    // The shutdown was requested with a null error, and the delegate must get it just so, not as a
    // failure.
    EXPECT_FALSE(connection->delegate->stopError);
}

// Between them the cases cover all six wraps, with GCM and CBC ciphers, and TCP with both kinds of
// tls-crypt. The last function turns the names into test names, which must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Server, WrapAndCipherTest,
    ::testing::Values(
        WrapCase{"TLSAuthServerDirection1AES256CBCSHA1", Wrap::authServer1, Transport::udp,
                 {"--auth", "SHA1", "--data-ciphers", "AES-256-CBC"}, Cipher::aes256cbc, Digest::sha1,
                 Cipher::aes256cbc},
        WrapCase{"TLSAuthServerDirection0AES256CBCSHA1", Wrap::authServer0, Transport::udp,
                 {"--auth", "SHA1", "--data-ciphers", "AES-256-CBC"}, Cipher::aes256cbc, Digest::sha1,
                 Cipher::aes256cbc},
        WrapCase{"TLSAuthWithoutDirectionAES128GCM", Wrap::authBidirectional, Transport::udp,
                 {"--data-ciphers", "AES-128-GCM"}, Cipher::aes128gcm, std::nullopt, Cipher::aes128gcm},
        WrapCase{"PlainAES128GCM", Wrap::none, Transport::udp, {"--data-ciphers", "AES-128-GCM"}, Cipher::aes128gcm,
                 std::nullopt, Cipher::aes128gcm},
        WrapCase{"TLSCryptAES128CBCSHA512", Wrap::crypt, Transport::udp,
                 {"--auth", "SHA512", "--data-ciphers", "AES-128-CBC"}, Cipher::aes128cbc, Digest::sha512,
                 Cipher::aes128cbc},
        WrapCase{"TLSCryptV2OverTCPAES256GCM", Wrap::cryptV2, Transport::tcp, {"--data-ciphers", "AES-256-GCM"},
                 Cipher::aes256gcm, std::nullopt, Cipher::aes256gcm},
        WrapCase{"TLSCryptOverTCPAES256CBCSHA256", Wrap::crypt, Transport::tcp,
                 {"--auth", "SHA256", "--data-ciphers", "AES-256-CBC"}, Cipher::aes256cbc, Digest::sha256,
                 Cipher::aes256cbc}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

// The server picks the data cipher from our IV_CIPHERS by its own order; the
// local "cipher" only stands in when nothing is pushed.
TEST_F(SessionInteropTest, ServerNegotiatesTheCipherFromOurList) {
    struct Case {
        const char* serverCiphers;
        std::vector<Cipher> ours;
        Cipher expected;
    };
    // In the first case the server prefers AES-256 but we offer only AES-128, so that wins. In the
    // second and third we offer both, and the server's first entry wins although ours is the other
    // way round.
    const std::vector<Case> cases = {
        {"AES-256-GCM:AES-128-GCM", {Cipher::aes128gcm}, Cipher::aes128gcm},
        {"AES-128-GCM:AES-256-GCM", {Cipher::aes256gcm, Cipher::aes128gcm}, Cipher::aes128gcm},
        {"AES-256-CBC:AES-256-GCM", {Cipher::aes256gcm, Cipher::aes256cbc}, Cipher::aes256cbc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serverCiphers);
        // Each pass replaces the server, as the order of its ciphers is fixed at its start.
        ASSERT_NO_FATAL_FAILURE(startServer(Wrap::crypt, {"--data-ciphers", c.serverCiphers}));
        auto b = builder(Wrap::crypt);
        // In none of the lists, so an expected cipher cannot have come from the local setting.
        b.cipher = Cipher::aes192cbc;
        b.dataCiphers = c.ours;
        auto connection = open(b.build());
        ASSERT_TRUE(connection->started()) << textOf(log_);
        EXPECT_EQ(connection->delegate->pushed->cipher(), c.expected);
        EXPECT_TRUE(connection->pingsServer()) << textOf(log_);
        connection->shutdownAndWait();
    }
    // The server read our list.
    EXPECT_NE(textOf(log_).find("IV_CIPHERS=AES-256-GCM:AES-256-CBC"), std::string::npos);
}

// The no-compression forms: the framing byte goes both ways.
struct CompressionCase {
    const char* name;
    std::vector<std::string> serverOptions;
    // The framing the client must have read out of the pushed option. It decides where the extra
    // byte of a data packet is put and looked for.
    CompressionFraming framing;
};

void PrintTo(const CompressionCase& c, std::ostream* os) { *os << c.name; }

class CompressionStubTest : public SessionInteropTest, public ::testing::WithParamInterface<CompressionCase> {};

TEST_P(CompressionStubTest, FramedTrafficPasses) {
    const auto& c = GetParam();
    auto options = c.serverOptions;
    // Added to a copy, because the parameter belongs to googletest and is const.
    options.insert(options.end(), {"--data-ciphers", "AES-256-GCM"});
    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::crypt, options));
    auto b = builder(Wrap::crypt);
    b.cipher = Cipher::aes256gcm;
    auto connection = open(b.build());
    ASSERT_TRUE(connection->started()) << textOf(log_);
    EXPECT_EQ(connection->delegate->pushed->compressionFraming(), c.framing);
    // Framing alone is agreed here; the payload travels uncompressed.
    EXPECT_NE(connection->delegate->pushed->compressionAlgorithm(), CompressionAlgorithm::LZO);
    // The echo proves the framing in both directions: with the byte missing or misplaced, the
    // server would not see a valid IP packet, nor would the client.
    EXPECT_TRUE(connection->pingsServer()) << textOf(log_);
    EXPECT_EQ(connection->session->dataDrops().total(), 0u);
    connection->shutdownAndWait();
}

INSTANTIATE_TEST_SUITE_P(
    Server, CompressionStubTest,
    ::testing::Values(CompressionCase{"CompLZONo", {"--comp-lzo", "no", "--push", "comp-lzo no"},
                                      CompressionFraming::compLZO},
                      CompressionCase{"Compress", {"--compress", "--push", "compress"}, CompressionFraming::compress}),
    [](const ::testing::TestParamInfo<CompressionCase>& info) { return std::string(info.param.name); });

// A pushed "compress stub-v2" is refused by the reply parser without LZO: the
// session shuts down with the parser's error before it starts.
TEST_F(SessionInteropTest, PushedCompressStubV2IsRefused) {
    ASSERT_NO_FATAL_FAILURE(
        startServer(Wrap::crypt, {"--compress", "stub-v2", "--push", "compress stub-v2", "--data-ciphers", "AES-256-GCM"}));
    auto connection = open(builder(Wrap::crypt).build());
    ASSERT_TRUE(connection->stopped(std::chrono::seconds(15))) << textOf(log_);
    // The reply is rejected while it is parsed, so the delegate must not have been told of a
    // start.
    EXPECT_EQ(connection->delegate->starts, 0);
    // Trying again would bring the same reply, hence a final stop and not a reconnect.
    EXPECT_FALSE(connection->delegate->reconnect);
    try {
        std::rethrow_exception(connection->delegate->stopError);
    } catch (const ConfigurationError& error) {
        EXPECT_EQ(error.kind(), ConfigurationError::Case::unsupportedConfiguration);
        // The error names the pushed option as the server wrote it, without the "--" of the
        // command line.
        EXPECT_EQ(error.option(), "compress stub-v2");
    } catch (...) {
        ADD_FAILURE() << "another error";
    }
}

// Everything the server pushes reaches the delegate, for both topologies.
class PushedOptionsTest : public SessionInteropTest, public ::testing::WithParamInterface<const char*> {};

// The topology and keepalive given here come after the ones startServer sets, and the later value
// counts. The server thus runs with the parameter's topology and with 2 and 7 instead of 1 and 30.
TEST_P(PushedOptionsTest, ReachTheDelegate) {
    const std::string topology = GetParam();
    ASSERT_NO_FATAL_FAILURE(startServer(
        Wrap::crypt, {"--topology", topology, "--server-ipv6", "fd00:96::/64", "--data-ciphers", "AES-256-GCM",
                      "--keepalive", "2", "7", "--push", "route 10.97.0.0 255.255.0.0", "--push",
                      "route-ipv6 fd00:97::/64", "--push", "dhcp-option DNS 10.96.0.53", "--push",
                      "dhcp-option DOMAIN tunnel.test", "--push", "redirect-gateway def1"}));
    auto b = builder(Wrap::crypt);
    b.cipher = Cipher::aes256gcm;
    auto connection = open(b.build());
    ASSERT_TRUE(connection->started()) << textOf(log_);
    const Configuration& pushed = *connection->delegate->pushed;
    ASSERT_TRUE(pushed.ipv4());
    if (topology == "subnet") {
        // In a subnet the client gets the network's mask and the server is the gateway. The server
        // has .1, so the first client is given .2.
        EXPECT_EQ(pushed.ipv4()->addressMask, "255.255.255.0");
        EXPECT_EQ(pushed.ipv4()->defaultGateway, "10.96.0.1");
        EXPECT_EQ(pushed.ipv4()->address, "10.96.0.2");
    } else {
        // The client's end of the first /30 the server hands out.
        EXPECT_EQ(pushed.ipv4()->addressMask, "255.255.255.255");
        EXPECT_EQ(pushed.ipv4()->address, "10.96.0.6");
        EXPECT_EQ(pushed.ipv4()->defaultGateway, "10.96.0.5");
    }
    ASSERT_TRUE(pushed.ipv6());
    EXPECT_EQ(pushed.ipv6()->addressPrefixLength, 64);
    EXPECT_EQ(pushed.ipv6()->address.rfind("fd00:96::", 0), 0u);
    ASSERT_TRUE(pushed.routes4());
    bool route = false;
    // Searched for and not taken by position, since a net30 server also pushes a route to its own
    // address.
    for (const auto& r : *pushed.routes4()) route = route || (r.destination == "10.97.0.0" && r.mask == "255.255.0.0");
    EXPECT_TRUE(route);
    ASSERT_TRUE(pushed.routes6());
    EXPECT_EQ((*pushed.routes6())[0].destination, "fd00:97::");
    EXPECT_EQ((*pushed.routes6())[0].prefixLength, 64);
    EXPECT_EQ(pushed.dnsServers(), std::vector<std::string>{"10.96.0.53"});
    EXPECT_EQ(pushed.dnsDomain(), "tunnel.test");
    EXPECT_EQ(pushed.routingPolicies(), std::vector<RoutingPolicy>{RoutingPolicy::IPv4});
    EXPECT_EQ(pushed.cipher(), Cipher::aes256gcm);
    ASSERT_TRUE(pushed.peerId());
    EXPECT_EQ(pushed.keepAliveInterval(), 2.0);
    EXPECT_EQ(pushed.keepAliveTimeout(), 7.0);
    // The session must work with the pushed times itself, not merely pass them on to the delegate.
    EXPECT_EQ(connection->session->keepAliveInterval(), 2.0);
    EXPECT_EQ(connection->session->keepAliveTimeout(), 7.0);
    ASSERT_TRUE(connection->session->serverConfiguration());
    // The session keeps the server's options of its own, and they must be the ones the delegate
    // was given.
    EXPECT_EQ(connection->session->serverConfiguration()->peerId(), pushed.peerId());
    EXPECT_TRUE(connection->pingsServer()) << textOf(log_);
    EXPECT_GT(connection->opcodes()[PacketCode::dataV2], 0u);
    EXPECT_EQ(connection->opcodes()[PacketCode::dataV1], 0u);
    connection->shutdownAndWait();
}

INSTANTIATE_TEST_SUITE_P(Server, PushedOptionsTest, ::testing::Values("subnet", "net30"));

// A refused password: one reconnect without local options, then a shutdown,
// both with badCredentials.
TEST_F(SessionInteropTest, RefusedPasswordReconnectsOnceThenShutsDown) {
    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::crypt, {"--data-ciphers", "AES-256-GCM"}));
    // Created before the connection, so that it covers the whole exchange in which the password is
    // used.
    corvane::testing::LogLines log;
    auto connection = open(builder(Wrap::crypt).build(), Transport::udp, Credentials("mallory", "wrong"));
    ASSERT_TRUE(connection->stopped(std::chrono::seconds(20))) << textOf(log_);
    EXPECT_EQ(connection->delegate->starts, 0);
    // The first refusal may be due to the local options, so the session asks for another attempt
    // and remembers to leave them out.
    EXPECT_TRUE(connection->delegate->reconnect);
    EXPECT_EQ(errorCase(connection->delegate->stopError), OpenVPNError::Case::badCredentials);
    EXPECT_TRUE(log.contains(LogLevel::warning, "Authentication failure, retrying without local options"));

    // Attaches the same session again. A new one would have forgotten that the retry was already
    // used and would ask for a reconnect once more.
    ASSERT_NO_FATAL_FAILURE(reattach(*connection, Transport::udp));
    ASSERT_TRUE(connection->stopped(std::chrono::seconds(20))) << textOf(log_);
    EXPECT_EQ(connection->delegate->starts, 0);
    EXPECT_FALSE(connection->delegate->reconnect);
    EXPECT_EQ(errorCase(connection->delegate->stopError), OpenVPNError::Case::badCredentials);
    // Two lines for two attempts: the server asked the script both times, and the client made no
    // third attempt by itself.
    EXPECT_EQ(textOf(folder_ / "users"), "mallory\nmallory\n");
    EXPECT_EQ(log.joined().find("wrong"), std::string::npos);
}

// The generated token stands in for the password at the server's
// renegotiation: the script is asked once, the token never reaches the log.
TEST_F(SessionInteropTest, GeneratedTokenCarriesTheRenegotiation) {
    // A renegotiation after about four seconds fits well into the wait of twelve below, and the
    // token's 120 seconds outlast the test.
    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::crypt, {"--data-ciphers", "AES-256-GCM", "--auth-gen-token", "120",
                                                      "--reneg-sec", "4", "--hand-window", "2"}));
    corvane::testing::LogLines log;
    auto connection = open(builder(Wrap::crypt).build());
    ASSERT_TRUE(connection->started()) << textOf(log_);
    const auto token = connection->delegate->pushed->authToken();
    ASSERT_TRUE(token);
    // The first key has index 0, so index 1 means that one renegotiation has completed, including
    // the server's check of the credentials.
    ASSERT_TRUE(runUntil(connection->io,
                         [&] { return connection->session->currentKeyIdx() == std::optional<std::uint8_t>(1); },
                         std::chrono::seconds(12)))
        << textOf(log_);
    EXPECT_EQ(connection->delegate->stops, 0);
    EXPECT_TRUE(connection->pingsServer()) << textOf(log_);
    // One line after two authentications: the second was settled by the token.
    EXPECT_EQ(textOf(folder_ / "users"), "alice\n");
    EXPECT_EQ(log.joined().find(*token), std::string::npos);
    connection->shutdownAndWait();
}

// A TCP transfer from the client namespace to the server's namespace through
// a TUN device and the session while the keys rotate twice: every byte
// arrives in order and no data packet is lost at a switch.
struct TransferCase {
    const char* name;
    Transport transport;
    // Chooses the side that starts the key changes. The other side keeps its long or absent
    // interval, so the two do not start them at the same time.
    bool clientRenegotiates;
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TransferTest : public SessionInteropTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTest, SurvivesKeyRotation) {
    const auto& c = GetParam();
    std::vector<std::string> options = {"--data-ciphers", "AES-256-GCM"};
    // The server rotates after three seconds in this branch; otherwise the client does so below.
    if (!c.clientRenegotiates) options.insert(options.end(), {"--reneg-sec", "3", "--hand-window", "20"});
    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::crypt, options, c.transport));
    corvane::testing::LogLines log;
    auto b = builder(Wrap::crypt);
    b.cipher = Cipher::aes256gcm;
    if (c.clientRenegotiates) b.renegotiatesAfter = 3.0;
    // Put together by hand and not with open, because the TUN device has to be attached to the
    // delegate before the session gets its link.
    auto connection = std::make_unique<Connection>();
    ASSERT_NO_FATAL_FAILURE(useTunDevice(*connection));
    ASSERT_NO_FATAL_FAILURE(attachLink(*connection, c.transport));
    connection->session = OpenVPNSession::make(connection->io.get_executor(), b.build(), caches());
    connection->session->setCredentials(Credentials("alice", "right"));
    connection->session->setDelegate(connection->delegate);
    // Capturing by reference is fine here: the connection stays in this function, and the handler
    // runs in the next line's wait.
    boost::asio::post(connection->io, [&] { connection->session->setLink(connection->link); });
    ASSERT_TRUE(connection->started()) << textOf(log_);

    // The sink has to listen before the source connects. They sit in different namespaces, so the
    // tunnel is the only way between them.
    TransferSink sink(*server_ns_, serverTunnelAddress, transferPort);
    // 2^40 bytes are far more than can pass in the time allowed. The stream therefore lasts until
    // stop is set and is sure to cover the key changes.
    TransferSource source(*client_ns_, serverTunnelAddress, transferPort, std::uint64_t{1} << 40);
    const auto rotated = [&](std::uint8_t key) {
        return connection->session->currentKeyIdx() == std::optional<std::uint8_t>(key);
    };
    // Keys go 0, 1, 2, so index 2 means two rotations. A stop ends the wait too and is reported on
    // its own below.
    ASSERT_TRUE(runUntil(connection->io, [&] { return rotated(2) || connection->delegate->stops > 0; },
                         std::chrono::seconds(20)))
        << textOf(log_);
    ASSERT_EQ(connection->delegate->stops, 0) << textOf(log_);
    // Keep going a little on the new key, then end the stream.
    runUntil(connection->io, [] { return false; }, std::chrono::milliseconds(500));
    // Only asks the source to stop. The context has to keep running afterwards, as the bytes still
    // in flight pass through the session.
    source.stop = true;
    const auto dropText = [&] {
        const auto drops = connection->session->dataDrops();
        return "unknown key " + std::to_string(drops.unknownKey) + ", not ready " +
               std::to_string(drops.keyNotReady) + ", authentication " +
               std::to_string(drops.dataPath.authentication) + ", replay " + std::to_string(drops.dataPath.replay);
    };
    // The source may sit in a send on a full window; under a loaded machine
    // the last window can take a while to drain through the tunnel.
    ASSERT_TRUE(runUntil(connection->io, [&] { return source.finished || source.failed; }, std::chrono::seconds(15)))
        << sink.received << " of " << source.sent << "; " << dropText() << "\n"
        << textOf(log_);
    // The sink can finish only after the source, once the last bytes and the end of the stream
    // have come through the tunnel.
    ASSERT_TRUE(runUntil(connection->io, [&] { return sink.finished.load(); }, std::chrono::seconds(10)))
        << sink.received << " of " << source.sent << "; " << dropText();
    EXPECT_FALSE(source.failed);
    EXPECT_FALSE(sink.corrupted);
    EXPECT_EQ(sink.received, source.sent);
    // Makes sure that the run was a real load; equal counts alone would also hold for a stream
    // that hardly moved.
    EXPECT_GT(sink.received, 1'000'000u);
    // What the session warned of says where a dropped packet went.
    const auto warnings = [&] {
        std::string text;
        for (const auto& line : log.lines()) {
            // Compares levels by their order, so warnings and anything more severe are kept.
            if (line.level >= LogLevel::warning) text += line.message + "\n";
        }
        return text;
    };
    // TCP would hide a lost packet by sending it again. The drop counters are what show that no
    // packet was lost when the keys changed.
    EXPECT_EQ(connection->session->dataDrops().total(), 0u) << dropText() << "\n" << warnings() << textOf(log_);
    EXPECT_EQ(connection->delegate->tunTunnel->writeErrors, 0u);
    // The data counters start over with each soft reset: the second key
    // carried half a second of the stream. A server that rotates every three
    // seconds may have moved on to a third key after the stream's last packet
    // on a slow run; its counters are then rightly empty.
    const auto key = connection->session->currentKeyIdx();
    const auto count = connection->session->dataCount();
    ASSERT_TRUE(count);
    if (key == std::optional<std::uint8_t>(2)) EXPECT_GT(count->sent, 0u);
    // The counter covers the current key alone and the sink the whole stream. If the counter had
    // not started over, it would be at least as large, with the packet headers on top.
    EXPECT_LT(count->sent, sink.received);
    connection->shutdownAndWait();
}

// Both transports, each with either side starting the renegotiation.
INSTANTIATE_TEST_SUITE_P(Server, TransferTest,
                         ::testing::Values(TransferCase{"UDPClientRenegotiates", Transport::udp, true},
                                           TransferCase{"UDPServerRenegotiates", Transport::udp, false},
                                           TransferCase{"TCPServerRenegotiates", Transport::tcp, false},
                                           TransferCase{"TCPClientRenegotiates", Transport::tcp, true}),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return std::string(info.param.name); });

// Our own renegotiation under every wrap: the server takes the soft resets
// (their wrap replay ids go on from the session's) and the keys rotate twice.
TEST_F(SessionInteropTest, ClientRenegotiatesUnderEveryWrap) {
    // One of the tls-auth directions stands for the others here; WrapAndCipherTest connects with
    // all of them.
    for (const Wrap wrap : {Wrap::none, Wrap::authServer0, Wrap::crypt, Wrap::cryptV2}) {
        // Printed as the enumerator's position: 0 for none, 1 for authServer0, 4 for crypt and 5
        // for cryptV2.
        SCOPED_TRACE(static_cast<int>(wrap));
        ASSERT_NO_FATAL_FAILURE(startServer(wrap, {"--data-ciphers", "AES-128-GCM"}));
        auto b = builder(wrap);
        b.cipher = Cipher::aes128gcm;
        // Two rotations take a little over four seconds, well inside the limit of fifteen.
        b.renegotiatesAfter = 2.0;
        auto connection = open(b.build());
        ASSERT_TRUE(connection->started()) << textOf(log_);
        // The check runs on link reads; the server's pings (every second) bring them.
        ASSERT_TRUE(runUntil(connection->io,
                             [&] {
                                 return connection->session->currentKeyIdx() == std::optional<std::uint8_t>(2) ||
                                        connection->delegate->stops > 0;
                             },
                             std::chrono::seconds(15)))
            << textOf(log_);
        ASSERT_EQ(connection->delegate->stops, 0) << textOf(log_);
        // One soft reset for each of the two rotations at the least.
        EXPECT_GE(connection->opcodes()[PacketCode::softResetV1], 2u);
        EXPECT_TRUE(connection->pingsServer()) << textOf(log_);
        // Checked after the rotations and the echo, so a packet that arrived under a key not yet
        // ready or already gone would show up here.
        EXPECT_EQ(connection->session->dataDrops().total(), 0u);
        connection->shutdownAndWait();
    }
}

// A server that goes down in order tells the client ("RESTART"): a shutdown
// with serverShutdown. Once it is back, the provider's next attempt on the
// same session connects again.
TEST_F(SessionInteropTest, ServerRestartNoticeThenReconnection) {
    // With --explicit-exit-notify the server announces its exit to UDP clients. Without it they
    // would learn of it from the ping timeout alone.
    const std::vector<std::string> options = {"--data-ciphers", "AES-256-GCM", "--explicit-exit-notify", "1"};
    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::crypt, options));
    auto connection = open(builder(Wrap::crypt).build());
    ASSERT_TRUE(connection->started()) << textOf(log_);
    // SIGTERM lets the server go down in order and send its notice, which SIGKILL in
    // ServerKilledTest does not.
    server_->signal(SIGTERM);
    ASSERT_TRUE(connection->stopped(std::chrono::seconds(10))) << textOf(log_);
    // The notice ends this session for good, so the delegate is not asked to reconnect.
    EXPECT_FALSE(connection->delegate->reconnect);
    EXPECT_EQ(errorCase(connection->delegate->stopError), OpenVPNError::Case::serverShutdown);
    // Waits for the process to be gone, which frees the port for the server started next.
    server_->wait();

    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::crypt, options));
    // A shutdown removed the cached CA: the provider makes a new session.
    auto again = open(builder(Wrap::crypt).build());
    ASSERT_TRUE(again->started()) << textOf(log_);
    EXPECT_TRUE(again->pingsServer()) << textOf(log_);
    again->shutdownAndWait();
}

// A server killed outright: over TCP the link breaks and the session stops
// (a failed write or the ping timeout); over UDP only the ping timeout tells.
// Both are shutdowns, so the provider's next attempt is a new session; it
// reaches the restarted server.
class ServerKilledTest : public SessionInteropTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(ServerKilledTest, StopsThenReconnectsToTheRestartedServer) {
    const Transport transport = GetParam();
    // The server pushes these times to the client: a ping every second and a timeout after three.
    // The loss is thus noticed well within the ten seconds allowed below.
    const std::vector<std::string> options = {"--data-ciphers", "AES-256-GCM", "--keepalive", "1", "3"};
    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::crypt, options, transport));
    auto connection = open(builder(Wrap::crypt).build(), transport);
    ASSERT_TRUE(connection->started()) << textOf(log_);
    // The process gets no chance to send a notice, so the client has to find out for itself.
    server_->signal(SIGKILL);
    server_->wait();
    ASSERT_TRUE(connection->stopped(std::chrono::seconds(10)));
    EXPECT_FALSE(connection->delegate->reconnect);
    const auto kind = errorCase(connection->delegate->stopError);
    if (transport == Transport::udp) {
        // UDP has no connection that could break, so silence is the only sign.
        EXPECT_EQ(kind, OpenVPNError::Case::pingTimeout);
    } else {
        // Which one comes first depends on timing: a write to the broken connection may fail
        // before the three seconds of silence are over.
        EXPECT_TRUE(kind == OpenVPNError::Case::pingTimeout || kind == OpenVPNError::Case::failedLinkWrite);
    }

    // The same port and options as before, so the new session differs from the first in nothing
    // but the server process it meets.
    ASSERT_NO_FATAL_FAILURE(startServer(Wrap::crypt, options, transport));
    auto again = open(builder(Wrap::crypt).build(), transport);
    ASSERT_TRUE(again->started()) << textOf(log_);
    EXPECT_TRUE(again->pingsServer()) << textOf(log_);
    again->shutdownAndWait();
}

INSTANTIATE_TEST_SUITE_P(Server, ServerKilledTest, ::testing::Values(Transport::udp, Transport::tcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             // Transport has no printable name of its own, so the test names are
                             // spelled out here.
                             return std::string(info.param == Transport::udp ? "UDP" : "TCP");
                         });

}  // namespace
