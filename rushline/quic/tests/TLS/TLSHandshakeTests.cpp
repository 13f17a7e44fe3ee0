/*
 * Runs a QUIC client's TLS 1.3 handshake against an in-process test server and checks what each
 * end reports. Most tests build a server from serverOptions(), a client from clientConfig(), spoil
 * or vary one setting, and let testing::pump carry the handshake bytes between them. Expected
 * failures go through runExpectingFailure, which turns the thrown TransportError into a value
 * whose code and origin can be compared. Other tests bypass pump and feed handleCryptoData by
 * hand, or take the ClientHello straight after start() and parse it. The fixture's CA signs the
 * server certificate and is also the client's trusted root, so an unmodified pair of
 * configurations completes.
 */
#include "rushline/quic/TLSHandshake.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "TLS/TLSTestPeer.hpp"
#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::quic {
namespace {

using testing::CertificateSpec;
using testing::ClientRun;
using testing::ServerOptions;
using testing::TestAuthority;
using testing::TestTLSServer;
using Bytes = std::vector<std::uint8_t>;

// The client and server values differ on purpose in content and length: an endpoint that handed
// back its own parameters instead of the peer's would fail the comparison.
const Bytes clientParameters{0x04, 0x04, 0x80, 0x10, 0x00, 0x00, 0x0e, 0x01, 0x04};
const Bytes serverParameters{0x01, 0x04, 0x80, 0x00, 0x75, 0x30, 0x03, 0x02, 0x45, 0xc0};

// Builds a GnuTLS priority string that removes all versions and ciphers before adding TLS 1.3 and
// the one given suite. The server then has a single suite to pick, so the negotiated result is
// known in advance, whatever order the client offers.
std::string serverPriority(const std::string& suite) {
    return "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+" + suite;
}

// One CA and a server certificate for node.example, made once per test.
class TLSHandshakeTest : public ::testing::Test {
protected:
    // Must stay declared before nodeCertificate, whose initializer calls ca.issue(): members are
    // initialized in declaration order.
    TestAuthority ca{"Rushline Test CA"};
    testing::TestCertificate nodeCertificate = ca.issue(CertificateSpec::names({"node.example"}));

    // Returns fresh options by value, so a test can change its copy without touching another
    // server. The certificate is passed by value too, which leaves the fixture's own copy intact
    // after the move.
    ServerOptions serverOptions(testing::TestCertificate certificate) const {
        ServerOptions options;
        options.certificate = std::move(certificate);
        options.transportParameters = serverParameters;
        return options;
    }

    // The baseline that the tests modify: the name matches nodeCertificate and the root list holds
    // just the fixture's CA. Browser shape is left at its default, which BrowserShapedClientHello
    // relies on.
    TLSHandshakeConfig clientConfig() const {
        TLSHandshakeConfig config;
        config.tls.ServerName = "node.example";
        config.tls.RootCAs = {ca.certificateDER()};
        config.transportParameters = clientParameters;
        return config;
    }
};

// Catches TransportError alone; another exception type escapes and fails the calling test. The
// error is returned by value because the caught object ends with the handler.
TransportError runExpectingFailure(TLSHandshake& client, TestTLSServer& server) {
    try {
        testing::pump(client, server);
    } catch (const TransportError& error) {
        return error;
    }
    // Records a non-fatal failure and then returns a dummy with code 0. The caller's checks still
    // run on it, so expect follow-up failures after this message.
    ADD_FAILURE() << "the handshake did not fail";
    return TransportError(0, "", false);
}

TEST_F(TLSHandshakeTest, CompletesWithEachSuiteAndAgreesOnEverySecret) {
    struct Case {
        const char* gnutlsSuite;
        CipherSuite suite;
        // The length follows the hash in the suite name: 32 bytes for SHA-256 and 48 for SHA-384.
        std::size_t secretSize;
        bool browserShape;
        std::size_t chunk;  // bytes per handleCryptoData call, 0 = whole flights
    };
    // Each suite runs in both ClientHello shapes. Chunks of 1 and 3 bytes are shorter than the
    // four-byte handshake message header, so they force the client to reassemble headers as well
    // as bodies across calls.
    const Case cases[] = {
        {"AES-128-GCM", CipherSuite::AES128GCMSHA256, 32, true, 0},
        {"AES-256-GCM", CipherSuite::AES256GCMSHA384, 48, true, 1},
        {"CHACHA20-POLY1305", CipherSuite::ChaCha20Poly1305SHA256, 32, true, 7},
        {"AES-128-GCM", CipherSuite::AES128GCMSHA256, 32, false, 3},
        {"AES-256-GCM", CipherSuite::AES256GCMSHA384, 48, false, 0},
        {"CHACHA20-POLY1305", CipherSuite::ChaCha20Poly1305SHA256, 32, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.gnutlsSuite) + (c.browserShape ? " browser" : " plain") + " chunk " +
                     std::to_string(c.chunk));
        auto options = serverOptions(nodeCertificate);
        options.priority = serverPriority(c.gnutlsSuite);
        TestTLSServer server(std::move(options));
        auto config = clientConfig();
        config.browserShape = c.browserShape;
        TLSHandshake client(std::move(config));
        const ClientRun run = testing::pump(client, server, c.chunk);

        ASSERT_TRUE(client.handshakeComplete());
        ASSERT_TRUE(server.complete());
        EXPECT_EQ(client.cipherSuite(), c.suite);
        EXPECT_EQ(server.suite(), c.suite);
        for (const auto suite : run.suites) EXPECT_EQ(suite, c.suite);

        // Our read secret is the server's write secret and the other way round.
        ASSERT_EQ(run.secrets.size(), 4u);
        for (const auto level : {EncryptionLevel::Handshake, EncryptionLevel::Application}) {
            const auto& read = run.secrets.at({level, Direction::Read});
            const auto& write = run.secrets.at({level, Direction::Write});
            EXPECT_EQ(read.size(), c.secretSize);
            EXPECT_EQ(read, server.secrets().at({level, Direction::Write}));
            EXPECT_EQ(write, server.secrets().at({level, Direction::Read}));
            // Guards against one secret being reported for both directions.
            EXPECT_NE(read, write);
        }
        // The accessor on the client must agree with the secrets collected while the handshake
        // ran.
        EXPECT_EQ(testing::toVector(client.applicationSecret(Direction::Read)),
                  run.secrets.at({EncryptionLevel::Application, Direction::Read}));
        EXPECT_EQ(testing::toVector(client.applicationSecret(Direction::Write)),
                  run.secrets.at({EncryptionLevel::Application, Direction::Write}));

        const auto peer = client.peerTransportParameters();
        EXPECT_EQ(Bytes(peer.begin(), peer.end()), serverParameters);
        EXPECT_EQ(server.clientParameters(), clientParameters);
        EXPECT_EQ(client.negotiatedALPN(), "h3");
        EXPECT_EQ(server.alpnSelected(), "h3");
        EXPECT_EQ(server.serverNameSeen(), "node.example");
        // The server's session ticket arrives at the application level and is ignored.
        EXPECT_GT(run.received[static_cast<std::size_t>(EncryptionLevel::Application)], 0u);
    }
}

// Drives a table of served certificate, requested name, trust roots, insecure flag and pin through
// full handshakes. Accepted rows must complete on both ends; refused rows must fail on the
// client's side with one common code, and stay failed.
TEST_F(TLSHandshakeTest, CertificateChecks) {
    TestAuthority otherCA("Another CA");
    // Carries addresses and no DNS names, so the two accepted IP rows can pass only by matching an
    // address entry.
    const auto ipCertificate = ca.issue(CertificateSpec::names({}, {"192.0.2.7", "2001:db8::7"}));
    auto expiredSpec = CertificateSpec::names({"node.example"});
    // Both bounds are negative offsets, so the validity window has already closed when the
    // certificate is used.
    expiredSpec.notBefore = -7200;
    expiredSpec.notAfter = -3600;
    const auto expiredCertificate = ca.issue(expiredSpec);
    // Has the same name as nodeCertificate but a different issuer, which separates chain failures
    // from name failures.
    const auto otherNodeCertificate = otherCA.issue(CertificateSpec::names({"node.example"}));
    auto clientOnlySpec = CertificateSpec::names({"node.example"});
    clientOnlySpec.clientAuth = true;
    const auto clientOnlyCertificate = ca.issue(clientOnlySpec);
    // The pin is the SHA-256 of the whole DER certificate, not of its public key alone, so a
    // reissued certificate has a different pin.
    const auto pinOf = [](const testing::TestCertificate& certificate) { return testing::sha256(certificate.der); };

    enum class Trust { OwnCA, OtherCA, SystemStore };
    enum class Pin { None, Node, OtherNode };
    struct Case {
        const char* name;
        // Points at the fixture's member or at locals of this test. Later checks compare these
        // addresses to learn which certificate was served, so a row must refer to the original
        // object and not to a copy.
        const testing::TestCertificate* served;
        std::string serverName;
        Trust trust;
        bool insecure;
        Pin pin;
        bool accepted;
    };
    // The first row is the good baseline. The pin rows show how the checks combine: with
    // verification on, a pin is an extra condition that cannot replace the chain or name check,
    // while in insecure mode it is the one check left that can refuse the server.
    const Case cases[] = {
        {"configured CA and matching name", &nodeCertificate, "node.example", Trust::OwnCA, false, Pin::None, true},
        {"wrong host name", &nodeCertificate, "other.example", Trust::OwnCA, false, Pin::None, false},
        {"name differs only by a label", &nodeCertificate, "www.node.example", Trust::OwnCA, false, Pin::None, false},
        {"issuer not trusted", &otherNodeCertificate, "node.example", Trust::OwnCA, false, Pin::None, false},
        {"configured CA does not sign it", &nodeCertificate, "node.example", Trust::OtherCA, false, Pin::None, false},
        {"system store by default", &nodeCertificate, "node.example", Trust::SystemStore, false, Pin::None, false},
        {"expired", &expiredCertificate, "node.example", Trust::OwnCA, false, Pin::None, false},
        {"made for client authentication", &clientOnlyCertificate, "node.example", Trust::OwnCA, false, Pin::None,
         false},
        {"IPv4 address name", &ipCertificate, "192.0.2.7", Trust::OwnCA, false, Pin::None, true},
        {"IPv6 address name", &ipCertificate, "2001:db8::7", Trust::OwnCA, false, Pin::None, true},
        {"other IP address", &ipCertificate, "192.0.2.8", Trust::OwnCA, false, Pin::None, false},
        {"insecure mode skips chain and name", &otherNodeCertificate, "other.example", Trust::OwnCA, true, Pin::None,
         true},
        {"pin matches", &nodeCertificate, "node.example", Trust::OwnCA, false, Pin::Node, true},
        {"pin differs though the chain is good", &nodeCertificate, "node.example", Trust::OwnCA, false,
         Pin::OtherNode, false},
        {"pin alone in insecure mode matches", &otherNodeCertificate, "node.example", Trust::SystemStore, true,
         Pin::OtherNode, true},
        {"pin alone in insecure mode differs", &otherNodeCertificate, "node.example", Trust::SystemStore, true,
         Pin::Node, false},
        {"pin does not rescue a wrong name", &nodeCertificate, "other.example", Trust::OwnCA, false, Pin::Node,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestTLSServer server(serverOptions(*c.served));
        auto config = clientConfig();
        config.tls.ServerName = c.serverName;
        config.tls.InsecureSkipVerify = c.insecure;
        if (c.trust == Trust::OtherCA) config.tls.RootCAs = {otherCA.certificateDER()};
        // An empty root list selects the system store, which does not contain the CA made for this
        // test.
        if (c.trust == Trust::SystemStore) config.tls.RootCAs.clear();
        if (c.pin != Pin::None) {
            // Captured by value below, because this local ends with the if block while the
            // callback runs later, inside pump.
            const Bytes pinned = pinOf(c.pin == Pin::Node ? nodeCertificate : otherNodeCertificate);
            // The callback refuses a certificate by throwing. The client has to turn this plain
            // runtime_error into a TransportError that keeps its text, which the "pin mismatch"
            // check further down looks for.
            config.tls.VerifyPeerCertificate = [pinned](const std::vector<DERCertificate>& raw) {
                if (raw.empty() || testing::sha256(raw.front()) != pinned)
                    throw std::runtime_error("certificate pin mismatch");
            };
        }
        TLSHandshake client(std::move(config));
        if (c.accepted) {
            ASSERT_NO_THROW(testing::pump(client, server));
            EXPECT_TRUE(client.handshakeComplete());
            EXPECT_TRUE(server.complete());
            // IP literals are never sent as SNI.
            EXPECT_EQ(server.serverNameSeen(), c.served == &ipCertificate ? "" : c.serverName);
            continue;
        }
        const TransportError error = runExpectingFailure(client, server);
        // QUIC reports a TLS alert as 0x100 plus the alert number: bad_certificate is 42, or 0x2a,
        // which gives 0x12a. The same code is expected for chain, name, expiry, usage and pin
        // failures.
        EXPECT_EQ(error.code, 0x12au) << error.what();  // bad_certificate
        EXPECT_FALSE(error.remote);
        EXPECT_FALSE(client.handshakeComplete());
        // A TLS 1.3 server completes only after the client's Finished, so this shows that the
        // client stopped before sending it.
        EXPECT_FALSE(server.complete());
        // Selects the rows whose pin does not belong to the served certificate. With
        // nodeCertificate served and Pin::OtherNode the reason must name the pin; with
        // nodeCertificate and Pin::Node the pin matches and the failure came from the host name,
        // so the text is not checked.
        if (c.pin != Pin::None && c.pin != (c.served == &nodeCertificate ? Pin::Node : Pin::OtherNode)) {
            EXPECT_NE(error.reason.find("pin mismatch"), std::string::npos) << error.reason;
        }
        // The failure sticks.
        try {
            // The call must throw the first error's code again, whatever it is given, so a caller
            // cannot revive a failed handshake by feeding it more data.
            client.handleCryptoData(EncryptionLevel::Handshake, Bytes{0x14, 0, 0, 0});
            ADD_FAILURE() << "no error after a failed handshake";
        } catch (const TransportError& again) {
            EXPECT_EQ(again.code, error.code);
        }
    }
}

// The client lists secp384r1 as a group but sends a key share for X25519 alone. A server limited
// to secp384r1 therefore has to ask for a second ClientHello before the handshake can go on.
TEST_F(TLSHandshakeTest, HelloRetryRequestForAGroupWithoutAKeyShare) {
    auto options = serverOptions(nodeCertificate);
    // Appended to the priority the options already hold, so the group limit comes last and
    // replaces the earlier group list.
    options.priority += ":-GROUP-ALL:+GROUP-SECP384R1";
    TestTLSServer server(std::move(options));
    TLSHandshake client(clientConfig());
    const ClientRun run = testing::pump(client, server);
    EXPECT_TRUE(client.handshakeComplete());
    EXPECT_TRUE(server.complete());
    // The retry must not make the client report extra secrets: the count is the same as for a
    // handshake without one.
    EXPECT_EQ(run.secrets.size(), 4u);
}

TEST_F(TLSHandshakeTest, VerificationCallbackSeesTheServerChainLeafFirst) {
    TestTLSServer server(serverOptions(nodeCertificate));
    auto config = clientConfig();
    // Declared before the client because the callback writes to it by reference during pump.
    std::vector<DERCertificate> seen;
    config.tls.VerifyPeerCertificate = [&seen](const std::vector<DERCertificate>& raw) { seen = raw; };
    TLSHandshake client(std::move(config));
    testing::pump(client, server);
    ASSERT_TRUE(client.handshakeComplete());
    // The server sends its leaf without the root, so the list holds one certificate even though
    // the chain was verified up to the CA.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front(), nodeCertificate.der);
}

// Refusal must come from the constructor as an Error, before start() and before any bytes exist to
// send. Each block takes the working configuration and spoils one field, so the throw can be tied
// to that field.
TEST_F(TLSHandshakeTest, ConfigurationsThatCannotBeHonouredAreRefusedUpFront) {
    auto noName = clientConfig();
    noName.tls.ServerName.clear();
    EXPECT_THROW(TLSHandshake{std::move(noName)}, Error);

    auto badPool = clientConfig();
    badPool.tls.RootCAs = {Bytes{0x30, 0x03, 0x02, 0x01, 0x00}};
    EXPECT_THROW(TLSHandshake{std::move(badPool)}, Error);

    auto ech = clientConfig();
    ech.tls.ECHConfigList = {0xfe, 0x0d, 0x00};
    EXPECT_THROW(TLSHandshake{std::move(ech)}, Error);

    auto noALPN = clientConfig();
    noALPN.alpn.clear();
    EXPECT_THROW(TLSHandshake{std::move(noALPN)}, Error);

    // Insecure mode needs no name.
    auto insecure = clientConfig();
    // The same empty name as in the first block, so the insecure flag alone makes the difference.
    insecure.tls.ServerName.clear();
    insecure.tls.InsecureSkipVerify = true;
    EXPECT_NO_THROW(TLSHandshake{std::move(insecure)});
}

// Covers the two ways to end without a common protocol. Both give 0x178, which is 0x100 plus alert
// 120 (0x78, no_application_protocol), and the remote flag tells who raised it.
TEST_F(TLSHandshakeTest, ApplicationProtocolMustBeNegotiated) {
    {
        SCOPED_TRACE("server offers only another protocol");
        auto options = serverOptions(nodeCertificate);
        options.alpn = {"h2"};
        TestTLSServer server(std::move(options));
        TLSHandshake client(clientConfig());
        const TransportError error = runExpectingFailure(client, server);
        EXPECT_EQ(error.code, 0x178u);
        // Here the server finds no overlap and sends the alert, so the client reports an error
        // that came from the peer.
        EXPECT_TRUE(error.remote);
        EXPECT_EQ(server.sentAlert(), 120);
    }
    {
        SCOPED_TRACE("server ignores ALPN");
        auto options = serverOptions(nodeCertificate);
        // With no protocols configured the server answers without the ALPN extension and raises no
        // alert. The client has to notice the absence itself, hence remote is false below.
        options.alpn.clear();
        TestTLSServer server(std::move(options));
        TLSHandshake client(clientConfig());
        const TransportError error = runExpectingFailure(client, server);
        EXPECT_EQ(error.code, 0x178u);
        EXPECT_FALSE(error.remote);
        EXPECT_FALSE(client.handshakeComplete());
        // Stays empty although the client offered a protocol: an offer must not be reported as a
        // result.
        EXPECT_EQ(client.negotiatedALPN(), "");
    }
}

TEST_F(TLSHandshakeTest, ServerWithoutTransportParametersIsRefused) {
    auto options = serverOptions(nodeCertificate);
    options.sendTransportParameters = false;
    TestTLSServer server(std::move(options));
    TLSHandshake client(clientConfig());
    const TransportError error = runExpectingFailure(client, server);
    // QUIC makes the transport parameters extension mandatory. The code is 0x100 plus alert 109
    // (0x6d).
    EXPECT_EQ(error.code, 0x16du);  // missing_extension
    EXPECT_FALSE(client.handshakeComplete());
}

// A client that has sent its ClientHello, and the real server flight for it.
struct Flight {
    // Held by pointer so that a Flight can be returned from the lambda without moving the
    // handshake object itself.
    std::unique_ptr<TLSHandshake> client;
    // The server's output is kept apart by encryption level, since handleCryptoData must be told
    // the level at which bytes arrived.
    Bytes initial;
    Bytes handshake;
};

TEST_F(TLSHandshakeTest, MalformedOrMisplacedServerDataClosesTheConnection) {
    // Makes a client that has sent its ClientHello but received nothing, plus the genuine reply to
    // it. The server is a local and is gone on return; the Flight keeps the bytes taken from it.
    const auto flight = [&] {
        Flight f;
        f.client = std::make_unique<TLSHandshake>(clientConfig());
        f.client->start();
        TestTLSServer server(serverOptions(nodeCertificate));
        server.handle(EncryptionLevel::Initial, f.client->takeCryptoData(EncryptionLevel::Initial));
        f.initial = server.take(EncryptionLevel::Initial);
        f.handshake = server.take(EncryptionLevel::Handshake);
        return f;
    };
    struct Case {
        const char* name;
        EncryptionLevel level;
        // Receives the flight because a genuine reply fits just the client whose ClientHello it
        // answers. Rows with fixed bytes ignore the argument.
        std::function<Bytes(const Flight&)> data;
        std::uint64_t code;  // 0: any TLS alert
    };
    // Codes below 0x100 are QUIC transport errors, for data at the wrong level (0x0a) or too much
    // of it (0x0d); 0x10a is the TLS alert unexpected_message. The buffer limit row sends just a
    // header announcing 0x100000 bytes, so the client must refuse on the announced length without
    // waiting for the body.
    const Case cases[] = {
        {"ServerHello with a garbage body", EncryptionLevel::Initial,
         [](const Flight&) { return Bytes{0x02, 0x00, 0x00, 0x05, 0xde, 0xad, 0xbe, 0xef, 0x00}; }, 0},
        {"ServerHello cut short inside", EncryptionLevel::Initial,
         [](const Flight& f) {
             // Keeps 40 bytes, a 4-byte header and 36 bytes of body, and rewrites the three length
             // bytes to 36. The message then looks complete to the framing while its content ends
             // early; with the old length the client would simply wait for the rest.
             Bytes b(f.initial.begin(), f.initial.begin() + 40);
             b[1] = 0;
             b[2] = 0;
             b[3] = 36;
             return b;
         },
         0},
        {"a second ClientHello instead of a ServerHello", EncryptionLevel::Initial,
         [](const Flight&) { return Bytes{0x01, 0x00, 0x00, 0x02, 0x03, 0x03}; }, 0},
        {"handshake data before handshake keys", EncryptionLevel::Handshake,
         [](const Flight& f) { return f.handshake; }, 0x0a},
        {"0-RTT data to a client", EncryptionLevel::EarlyData, [](const Flight&) { return Bytes{0x08, 0, 0, 0}; },
         0x0a},
        {"a message beyond the buffer limit", EncryptionLevel::Initial,
         [](const Flight&) { return Bytes{0x02, 0x10, 0x00, 0x00}; }, 0x0d},
        {"a partial message left when the keys change", EncryptionLevel::Initial,
         [](const Flight& f) {
             // Adds one byte after the complete ServerHello. That byte would start a new message
             // at the Initial level, but the ServerHello has moved the keys on, and a message may
             // not span a key change.
             Bytes b = f.initial;
             b.push_back(0x08);
             return b;
         },
         0x10a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client per case, because a failed handshake keeps its error and would spoil the
        // next row.
        Flight f = flight();
        try {
            f.client->handleCryptoData(c.level, c.data(f));
            ADD_FAILURE() << "accepted";
        } catch (const TransportError& error) {
            if (c.code != 0) {
                EXPECT_EQ(error.code, c.code) << error.what();
            } else {
                // Accepts 0x100 to 0x1ff, the range QUIC sets aside for TLS alerts, since the
                // exact alert for a garbled message is not fixed here.
                EXPECT_GE(error.code, 0x100u) << error.what();
                EXPECT_LT(error.code, 0x200u) << error.what();
            }
            EXPECT_FALSE(error.remote);
        }
        EXPECT_FALSE(f.client->handshakeComplete());
    }
}

TEST_F(TLSHandshakeTest, AfterTheHandshakeOnlySessionTicketsAreAccepted) {
    // Returns a client whose handshake has finished; its server no longer exists, so whatever the
    // client receives next is written by hand in the blocks below.
    const auto completed = [&] {
        auto client = std::make_unique<TLSHandshake>(clientConfig());
        TestTLSServer server(serverOptions(nodeCertificate));
        testing::pump(*client, server);
        return client;
    };
    {
        auto client = completed();
        ASSERT_TRUE(client->handshakeComplete());
        // A ticket split over two calls, then another one.
        EXPECT_NO_THROW(client->handleCryptoData(EncryptionLevel::Application, Bytes{0x04, 0x00, 0x00}));
        // Joined to the previous call, the bytes read 04 00 00 02 aa bb: type 4, length 2 and a
        // two-byte body. A second ticket of length 0 follows in the same call. Neither body is a
        // well-formed ticket, so acceptance shows that the content is not parsed.
        EXPECT_NO_THROW(client->handleCryptoData(EncryptionLevel::Application, Bytes{0x02, 0xaa, 0xbb, 0x04, 0, 0, 0}));
        // Nothing is left over from the handshake, and tickets add no secrets.
        EXPECT_TRUE(client->takeSecrets().empty());
    }
    {
        auto client = completed();
        try {
            // QUIC has its own key update, so the TLS KeyUpdate message is an error even though it
            // arrives at the right level and is complete.
            client->handleCryptoData(EncryptionLevel::Application, Bytes{0x18, 0x00, 0x00, 0x01, 0x00});
            ADD_FAILURE() << "TLS KeyUpdate accepted";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code, 0x10au);  // unexpected_message
        }
    }
    {
        auto client = completed();
        try {
            client->handleCryptoData(EncryptionLevel::Handshake, Bytes{0x14, 0x00, 0x00, 0x00});
            ADD_FAILURE() << "new handshake-level data accepted after completion";
        } catch (const TransportError& error) {
            // The level itself is closed by now, so this is a plain transport error and not a TLS
            // alert as in the block above.
            EXPECT_EQ(error.code, 0x0au);
        }
    }
}

// The extensions of a ClientHello, in order.
struct ParsedHello {
    std::size_t sessionIDLength = 0;
    std::vector<std::uint16_t> suites;
    std::vector<std::pair<std::uint16_t, Bytes>> extensions;

    // Returns a pointer into this object, valid while the ParsedHello lives and its list is
    // unchanged, or null if the type is absent. If a type occurs twice, the first one wins.
    const Bytes* find(std::uint16_t type) const {
        for (const auto& [t, body] : extensions)
            if (t == type) return &body;
        return nullptr;
    }
};

// Walks one ClientHello from front to back. Missing fixed fields read as 0 and the walk goes on,
// so a short message shows up as empty or shortened lists in the caller's checks. The input must
// be exactly one message, because the extension loop runs to the end of the data.
ParsedHello parseHello(const Bytes& message) {
    ParsedHello hello;
    ByteReader reader(message);
    EXPECT_EQ(reader.u8(), 1);  // ClientHello
    // Skips the message length (3), the legacy version (2) and the random (32).
    reader.skip(3 + 2 + 32);
    hello.sessionIDLength = reader.u8().value_or(0);
    reader.skip(hello.sessionIDLength);
    const auto suiteBytes = reader.u16().value_or(0);
    // The length counts bytes and a suite takes two, so a length of 6 gives three suites.
    for (unsigned i = 0; i < suiteBytes / 2; ++i) hello.suites.push_back(reader.u16().value_or(0));
    reader.skip(reader.u8().value_or(0));
    // Skips the total length of the extensions, which the loop below does not use.
    reader.skip(2);
    while (!reader.empty()) {
        const auto type = reader.u16();
        const auto length = reader.u16();
        const auto body = reader.bytes(length.value_or(0));
        if (!type || !length || !body) {
            ADD_FAILURE() << "truncated extension";
            // Leaves the loop at once, so ending it does not depend on the reader using up a
            // leftover it could not read.
            break;
        }
        hello.extensions.emplace_back(*type, Bytes(body->begin(), body->end()));
    }
    return hello;
}

// Reads big-endian 16-bit values after a length prefix of the given size. With prefix 2, the body
// 00 04 00 1d 00 17 gives 0x001d and 0x0017.
std::vector<std::uint16_t> u16List(const Bytes& body, std::size_t prefix) {
    std::vector<std::uint16_t> values;
    // Comparing i + 1 with the size drops an odd last byte and works for an empty body, where
    // size() - 1 would wrap around.
    for (std::size_t i = prefix; i + 1 < body.size(); i += 2)
        values.push_back(static_cast<std::uint16_t>(body[i] << 8 | body[i + 1]));
    return values;
}

// Needs no server: start() alone produces the ClientHello. Suites, groups and signature schemes
// are compared as ordered lists, so a change of preference fails as well as a missing entry.
TEST_F(TLSHandshakeTest, BrowserShapedClientHello) {
    TLSHandshake client(clientConfig());
    client.start();
    const ParsedHello hello = parseHello(client.takeCryptoData(EncryptionLevel::Initial));

    EXPECT_EQ(hello.sessionIDLength, 0u);  // no TLS 1.3 compatibility mode in QUIC
    EXPECT_EQ(hello.suites, (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303}));
    ASSERT_NE(hello.find(0x000a), nullptr);
    // The prefix of 2 steps over the list's own length. The last group, 0x0018, has no key share,
    // and the HelloRetryRequest test depends on that.
    EXPECT_EQ(u16List(*hello.find(0x000a), 2), (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018}));
    ASSERT_NE(hello.find(0x000d), nullptr);
    EXPECT_EQ(u16List(*hello.find(0x000d), 2),
              (std::vector<std::uint16_t>{0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}));
    // One key share, X25519.
    ASSERT_NE(hello.find(0x0033), nullptr);
    const Bytes& keyShare = *hello.find(0x0033);
    ASSERT_GE(keyShare.size(), 6u);
    EXPECT_EQ(keyShare[2] << 8 | keyShare[3], 0x001d);
    // List length (2), group and key length (4), and a 32-byte X25519 key make 38 bytes. The exact
    // size leaves no room for a second share.
    EXPECT_EQ(keyShare.size(), 2u + 4u + 32u);
    // An absent extension is compared as empty bytes, so it fails the check and no null pointer is
    // followed. The next two checks use the same form.
    EXPECT_EQ(hello.find(0x002b) ? *hello.find(0x002b) : Bytes{}, (Bytes{0x02, 0x03, 0x04}));
    EXPECT_EQ(hello.find(0x0010) ? *hello.find(0x0010) : Bytes{}, (Bytes{0x00, 0x03, 0x02, 'h', '3'}));
    EXPECT_EQ(hello.find(0x0039) ? *hello.find(0x0039) : Bytes{}, clientParameters);
    ASSERT_NE(hello.find(0x0000), nullptr);
    const Bytes& sni = *hello.find(0x0000);
    // The name starts after the list length (2), the name type (1) and the name length (2).
    EXPECT_EQ(std::string(sni.begin() + 5, sni.end()), "node.example");
    // TLS 1.2-only extensions a TLS 1.3-only browser leaves out.
    for (const std::uint16_t gone : {0x0016, 0x0017, 0x0023, 0xff01}) EXPECT_EQ(hello.find(gone), nullptr) << gone;
    // Two different GREASE extensions, one empty and one with a zero byte.
    std::vector<std::pair<std::uint16_t, Bytes>> grease;
    // A GREASE value has two equal bytes that end in the hex digit a. The mask tests the low
    // digits and the shifts compare the high ones: 0x3a3a passes, while 0x3a4a fails because 3
    // differs from 4.
    for (const auto& extension : hello.extensions)
        if ((extension.first & 0x0f0f) == 0x0a0a && (extension.first >> 12) == ((extension.first >> 4) & 0x0f))
            grease.push_back(extension);
    ASSERT_EQ(grease.size(), 2u);
    // TLS forbids two extensions of the same type in one ClientHello, so the two random picks must
    // not collide.
    EXPECT_NE(grease[0].first, grease[1].first);
    EXPECT_EQ(grease[0].second, Bytes{});
    EXPECT_EQ(grease[1].second, Bytes{0x00});
}

// The plain shape must still offer the same suites and TLS 1.3 alone. The address is used as the
// server name here because SNI can carry DNS names only.
TEST_F(TLSHandshakeTest, PlainClientHelloAndIPAddressNames) {
    auto config = clientConfig();
    config.browserShape = false;
    config.tls.ServerName = "192.0.2.7";
    TLSHandshake client(std::move(config));
    client.start();
    const ParsedHello hello = parseHello(client.takeCryptoData(EncryptionLevel::Initial));
    EXPECT_EQ(hello.sessionIDLength, 0u);
    EXPECT_EQ(hello.suites, (std::vector<std::uint16_t>{0x1301, 0x1302, 0x1303}));
    EXPECT_EQ(hello.find(0x002b) ? *hello.find(0x002b) : Bytes{}, (Bytes{0x02, 0x03, 0x04}));
    EXPECT_EQ(hello.find(0x0000), nullptr);  // no SNI for an address
    EXPECT_NE(hello.find(0x0039), nullptr);
}

TEST_F(TLSHandshakeTest, KeyLogLinesCarryTheSecretsTheConnectionGets) {
    std::vector<std::string> lines;
    auto config = clientConfig();
    // The line arrives as a string_view, so it is copied into a string that outlives the call.
    config.keyLog = [&lines](std::string_view line) { lines.emplace_back(line); };
    TestTLSServer server(serverOptions(nodeCertificate));
    TLSHandshake client(std::move(config));
    const ClientRun run = testing::pump(client, server);
    ASSERT_TRUE(client.handshakeComplete());

    std::map<std::string, std::string> byLabel;
    // Keeps the text before the first space as the label and the text after the last space as the
    // secret, passing over the client random between them. A label logged twice would keep its
    // later line.
    for (const auto& line : lines) byLabel[line.substr(0, line.find(' '))] = line.substr(line.rfind(' ') + 1);
    const auto hex = [](const std::vector<std::uint8_t>& bytes) {
        std::string text;
        // Writes the high digit first in lower case, so 0x4f becomes "4f". The comparison is
        // textual, so the case has to match the log's.
        for (const auto b : bytes) text += "0123456789abcdef"[b >> 4], text += "0123456789abcdef"[b & 15];
        return text;
    };
    // The labels name the sender, so CLIENT secrets pair with the client's Write direction and
    // SERVER secrets with Read. A label that was not logged yields an empty string and fails the
    // comparison.
    EXPECT_EQ(byLabel["CLIENT_HANDSHAKE_TRAFFIC_SECRET"],
              hex(run.secrets.at({EncryptionLevel::Handshake, Direction::Write})));
    EXPECT_EQ(byLabel["SERVER_HANDSHAKE_TRAFFIC_SECRET"],
              hex(run.secrets.at({EncryptionLevel::Handshake, Direction::Read})));
    EXPECT_EQ(byLabel["CLIENT_TRAFFIC_SECRET_0"], hex(run.secrets.at({EncryptionLevel::Application, Direction::Write})));
    EXPECT_EQ(byLabel["SERVER_TRAFFIC_SECRET_0"], hex(run.secrets.at({EncryptionLevel::Application, Direction::Read})));
}

TEST_F(TLSHandshakeTest, ClientCertificateWhenTheServerAsks) {
    auto clientSpec = CertificateSpec::names({"client.example"});
    clientSpec.clientAuth = true;
    const auto clientCertificate = ca.issue(clientSpec);
    {
        auto options = serverOptions(nodeCertificate);
        // Giving the server a CA for clients is what makes it request a certificate; the other
        // tests leave this unset.
        options.clientCA = ca.certificatePEM();
        TestTLSServer server(std::move(options));
        auto config = clientConfig();
        int asked = 0;
        // Captures by reference, so asked and clientCertificate must outlive the client; both are
        // declared before it.
        config.tls.GetClientCertificate = [&] {
            ++asked;
            ClientCertificate chosen;
            chosen.Chain = {clientCertificate.der};
            chosen.PrivateKey = SecretBytes(clientCertificate.keyDER);
            return chosen;
        };
        TLSHandshake client(std::move(config));
        testing::pump(client, server);
        EXPECT_TRUE(client.handshakeComplete());
        EXPECT_TRUE(server.complete());
        // One request must lead to one call of the callback, not one per message or per chunk.
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(server.clientCertificateCount(), 1u);
    }
    {
        SCOPED_TRACE("no certificate to give");
        auto options = serverOptions(nodeCertificate);
        options.clientCA = ca.certificatePEM();
        TestTLSServer server(std::move(options));
        TLSHandshake client(clientConfig());
        const TransportError error = runExpectingFailure(client, server);
        // Without a callback the client has nothing to present, and it is the server that refuses,
        // hence the remote flag. The client's own handshakeComplete() is not checked, because a
        // TLS 1.3 client finishes its side before the server has judged its certificate.
        EXPECT_TRUE(error.remote) << error.what();
        EXPECT_FALSE(server.complete());
    }
}

}  // namespace
}  // namespace orvinta::rushline::quic
