// The TLS box, the key-method-2 authenticator and the push-reply handling
// against Debian's OpenVPN server in server mode, inside a network namespace
// of their own. The test carries the TLS records in plain control packets of
// its own (reliable enough on loopback: in order, every packet acknowledged,
// duplicates dropped). Keys and certificates are made at test time.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNProtocol/Authenticator.hpp"
#include "CorvaneOpenVPNProtocol/ControlMessages.hpp"
#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "support/LogLines.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;
using orvinta::lab::Namespace;

namespace {

// The server listens inside the namespace that SetUp makes for the test, so a fixed port cannot
// meet a port in use on the host.
constexpr int serverPort = 11950;
// The opcode fills the upper five bits of a packet's first byte and the key id the lower three, so
// with key id 0 this reset goes out as 7 << 3 = 0x38.
constexpr std::uint8_t hardResetClientV2 = 7;
constexpr std::uint8_t hardResetServerV2 = 8;
constexpr std::uint8_t controlV1 = 4;
constexpr std::uint8_t ackV1 = 5;

// Gives an empty string when the file cannot be opened. startServer counts on that while it polls
// a log the server may not have created yet.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Big-endian, as the wire wants it: 0x01020304 is appended as 01 02 03 04. The shift is signed so
// that the loop can end at -8.
void put32(Data& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// Does no bounds check of its own: the caller must make sure that at + 4 does not pass the end, as
// receive does before it reads the message id.
std::uint32_t get32(const Data& in, std::size_t at) {
    return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) | in[at + 3];
}

// One plain control conversation over UDP: key id 0, in-order delivery.
class ControlConversation {
public:
    explicit ControlConversation(int socket) : socket_(socket) {
        // The session id is the fixed run 0x10 to 0x17, the same for every conversation. What
        // tells two conversations apart at the server is the source port, so each negotiation
        // needs a socket of its own.
        for (std::size_t i = 0; i < localSid_.size(); ++i) localSid_[i] = static_cast<std::uint8_t>(0x10 + i);
    }

    // Lays out opcode byte, own session id, acknowledgement count, the acknowledged ids with the
    // peer's session id, then message id and payload. The first hard reset acknowledges nothing
    // and carries nothing, so it has 1 + 8 + 1 + 4 = 14 bytes.
    void send(std::uint8_t code, const Data& payload) {
        Data packet{static_cast<std::uint8_t>(code << 3)};
        packet.insert(packet.end(), localSid_.begin(), localSid_.end());
        packet.push_back(static_cast<std::uint8_t>(pendingAcks_.size()));
        for (const auto id : pendingAcks_) put32(packet, id);
        // The peer's session id belongs in the packet only when ids are acknowledged. With a zero
        // count the server would read these eight bytes as message id and payload.
        if (!pendingAcks_.empty()) packet.insert(packet.end(), remoteSid_.begin(), remoteSid_.end());
        // Whatever packet goes out next carries the waiting acknowledgements, and they are dropped
        // here so that the following packet does not repeat them.
        pendingAcks_.clear();
        // A pure acknowledgement takes no message id. Using one up would leave a gap in the
        // sequence, and the server would wait for a message that does not exist.
        if (code != ackV1) {
            put32(packet, nextId_++);
            packet.insert(packet.end(), payload.begin(), payload.end());
        }
        ::send(socket_, packet.data(), packet.size(), 0);
    }
    // Cipher text in packets of at most 1000 payload bytes.
    void sendRecords(const Data& records) {
        // 2500 bytes leave as 1000, 1000 and 500, each with its own message id. TLS sees a byte
        // stream, so a record may be cut anywhere. Empty input sends nothing.
        for (std::size_t at = 0; at < records.size(); at += 1000) {
            const auto end = std::min(records.size(), at + 1000);
            send(controlV1, Data(records.begin() + static_cast<long>(at), records.begin() + static_cast<long>(end)));
        }
    }
    // Sends a packet of its own for ids that no outgoing record has carried yet, and nothing when
    // none are waiting.
    void acknowledge() {
        if (!pendingAcks_.empty()) send(ackV1, {});
    }

    // Waits for packets and returns the next in-order payloads (hard reset
    // payloads included); empty after the timeout.
    std::vector<Data> receive(int timeoutMs) {
        std::vector<Data> payloads;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Ends with the first packet that completes something in order, so a single call may give
        // several payloads if later ids were already held. Polling in slices of 50 ms lets the
        // deadline be noticed on a silent socket.
        while (payloads.empty() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            Data packet(2048);
            const ssize_t n = ::recv(socket_, packet.data(), packet.size(), 0);
            // Ten bytes are opcode, session id and acknowledgement count, the least that the fixed
            // reads below touch.
            if (n < 10) continue;
            packet.resize(static_cast<std::size_t>(n));
            const std::uint8_t code = packet[0] >> 3;
            // Taken from every packet that is long enough, acknowledgements included, because send
            // must name the server's session id as soon as there is an id to acknowledge.
            std::copy(packet.begin() + 1, packet.begin() + 9, remoteSid_.begin());
            std::size_t at = 9;
            const std::size_t acks = packet[at++];
            // The server's acknowledgements are skipped unread, as nothing here is sent twice.
            // With one acknowledged id the message id starts at 10 + 4 + 8 = 22, without any at
            // 10.
            at += acks * 4 + (acks > 0 ? 8 : 0);
            if (code == ackV1 || at + 4 > packet.size()) continue;
            if (code != controlV1 && code != hardResetServerV2) continue;
            const std::uint32_t id = get32(packet, at);
            // Duplicates are acknowledged too: a repeat means the server has not seen the earlier
            // acknowledgement and would go on repeating. Only the delivery below leaves them out.
            pendingAcks_.push_back(id);
            // An id below nextExpected_ was delivered before and is dropped. A repeat of an id
            // that is still waiting just replaces its equal in the map.
            if (id >= nextExpected_) held_[id] = Data(packet.begin() + static_cast<long>(at + 4), packet.end());
            // If id 2 comes before id 1 it stays in held_. When 1 arrives, both are released in
            // order by this loop.
            while (held_.count(nextExpected_) != 0) {
                payloads.push_back(std::move(held_[nextExpected_]));
                // The old value goes to erase while the counter already moves on to the next id.
                held_.erase(nextExpected_++);
            }
        }
        return payloads;
    }

private:
    int socket_;
    std::array<std::uint8_t, 8> localSid_{};
    std::array<std::uint8_t, 8> remoteSid_{};
    std::vector<std::uint32_t> pendingAcks_;
    std::uint32_t nextId_ = 0;
    // The server's hard reset carries its message id 0, so the reset is the first payload to be
    // released and the TLS records follow from 1.
    std::uint32_t nextExpected_ = 0;
    std::map<std::uint32_t, Data> held_;
};

// The session's side of the control messages, as far as this test needs it.
class ObservingSession : public ControlMessageSession {
public:
    // The tests set this before handling a refusal and read it afterwards: with true the handler
    // asks for a reconnect and sets it to false, with false it asks for a shutdown.
    std::optional<bool> withLocalOptions = true;
    std::optional<std::string> continuated;
    std::optional<PushReply> reply;
    // Collects each call instead of keeping the last, so that a test can demand exactly one stop
    // and look at its method and error.
    std::vector<std::pair<StopMethod, std::exception_ptr>> stops;
    // Starts as true, the state after a push request has been sent, and finishNegotiation clears
    // it. A fresh object is therefore ready for a push reply.
    bool awaits = true;
    bool started = false;

    std::optional<bool> authenticatorWithLocalOptions() const override { return withLocalOptions; }
    void setWithLocalOptions(bool value) override { withLocalOptions = value; }
    bool negotiationKeyAwaitsPushReply() const override { return awaits; }
    // Hands out a reference, so what the handler writes here is still present when the next
    // message of the same session is handled.
    std::optional<std::string>& continuatedPushReplyMessage() override { return continuated; }
    void setPushReply(PushReply value) override { reply = std::move(value); }
    void beginStop(StopMethod method, std::exception_ptr error) override { stops.emplace_back(method, error); }
    void finishNegotiation() override { awaits = false; }
    std::optional<std::string> linkRemoteAddress() const override { return std::string("127.0.0.1"); }
    std::optional<std::string> linkRemoteProtocol() const override { return std::string("UDP4"); }
    void sessionDidStart(const std::string&, const std::optional<std::string>&, const Configuration&) override {
        started = true;
    }
    void scheduleNextPing() override {}
};

// SetUp builds certificates, password script, namespace and a first server. A test then calls
// negotiate for the raw messages and feeds them to an ObservingSession, which keeps the TLS
// exchange and the message handling apart.
class AuthenticationAgainstServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        // A status of -1 alone counts as not installed. Any other exit status shows that the
        // program ran.
        if (orvinta::lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
        const auto dir = folder_.path().string();
        // The one CA signs both sides, which lets client and server verify each other. -nodes
        // leaves the key without a passphrase, so that the server can load it unattended.
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir + "/ca.key", "-out", dir + "/ca.crt", "-subj", "/CN=test-ca", "-days", "2"});
        // The common name follows the file name, and negotiate expects "server" as the peer's
        // name, so the two have to change together.
        for (const std::string name : {"server", "client"}) {
            run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
            // The stream is a temporary that closes at the end of the statement. The extension
            // file is therefore complete when openssl reads it below.
            std::ofstream(folder_ / (name + ".ext"))
                << "extendedKeyUsage=" << (name == "server" ? "serverAuth" : "clientAuth") << "\n";
            run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt", "-CAkey",
                 dir + "/ca.key", "-CAcreateserial", "-out", dir + "/" + name + ".crt", "-days", "2", "-extfile",
                 dir + "/" + name + ".ext"});
        }
        // Accepts the password "right" and records every user name it sees.
        const auto script = folder_ / "verify.sh";
        // With via-file the server passes the path of a file that has the user name on its first
        // line and the password on its second. The exit status of the last test decides: 0
        // accepts, anything else refuses.
        std::ofstream(script) << "#!/bin/sh\n{ read user; read pass; } < \"$1\"\necho \"$user\" >> " << dir
                              << "/users\n[ \"$pass\" = right ]\n";
        ::chmod(script.c_str(), 0755);
        namespace_ = std::make_unique<Namespace>();
        // The loopback device of a new namespace starts out down, and server and client talk over
        // 127.0.0.1.
        namespace_->ip({"link", "set", "lo", "up"});
        startServer("subnet");
    }

    // A failed command is a fatal failure that leaves this helper alone: SetUp still goes through
    // its remaining steps, and googletest then skips the test body.
    void run(const std::vector<std::string>& argv) {
        const auto result = orvinta::lab::runCommand(argv);
        ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.output;
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    void startServer(const std::string& topology) {
        // The old server has to go first, because the new one binds the same address and port.
        server_.reset();
        orvinta::lab::ProgramOptions options;
        // The tests depend on these values: the pushed options are compared one by one,
        // --auth-gen-token makes the server push a token, and the log must be verbose enough to
        // show the peer information.
        options.argv = {"openvpn", "--proto", "udp4", "--local", "127.0.0.1", "--lport", std::to_string(serverPort),
                        "--dev", "tun", "--topology", topology, "--server", "10.99.0.0", "255.255.255.0",
                        "--server-ipv6", "fd00:99::/64",
                        "--ca", path("ca.crt"), "--cert", path("server.crt"), "--key", path("server.key"),
                        "--dh", "none", "--data-ciphers", "AES-256-GCM:AES-128-GCM", "--keepalive", "10", "60",
                        "--push", "route 10.98.0.0 255.255.0.0", "--push", "dhcp-option DNS 10.99.0.1",
                        "--push", "redirect-gateway def1", "--script-security", "2", "--auth-user-pass-verify",
                        path("verify.sh"), "via-file", "--auth-gen-token", "3600", "--verb", "4"};
        // The log is named after the topology, so the wait below cannot be satisfied by the start
        // message of the server that SetUp ran before.
        log_ = folder_ / ("server-" + topology + ".log");
        options.outputFile = log_;
        server_.emplace(namespace_->spawn(options));
        // 150 looks, 20 ms apart, give the server about three seconds.
        for (int i = 0; i < 150; ++i) {
            if (readFile(log_).find("Initialization Sequence Completed") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "server did not start: " << readFile(log_);
    }

    int connectedSocket() {
        // A socket belongs to the namespace it was created in, whichever thread uses it later.
        // Only the creation has to run inside; the connect below already reaches the server there.
        const int fd = namespace_->run([] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(serverPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        // Kept open until TearDown, so a second negotiation in the same test cannot be given the
        // source port of the first.
        sockets_.push_back(fd);
        return fd;
    }

    // One negotiation up to the server's control messages: hard reset, TLS,
    // key-method-2 exchange, push request. Gives the messages that followed
    // the server's authentication reply.
    std::vector<std::string> negotiate(const std::string& user, const std::string& password, bool withLocalOptions = true) {
        ControlConversation conversation(connectedSocket());
        conversation.send(hardResetClientV2, {});
        // The server's reset has an empty payload but still counts as one entry in the result. Its
        // acknowledgement stays pending and travels with the first TLS record.
        if (conversation.receive(3000).empty()) {
            ADD_FAILURE() << "no hard reset from the server\n" << readFile(log_);
            return {};
        }
        // A member rather than a local, like the authenticator below, which the tests inspect
        // after the return. A second negotiation replaces both.
        box_ = std::make_unique<TLSBox>(path("ca.crt"), readFile(folder_ / "client.crt"), readFile(folder_ / "client.key"),
                                        true, false, std::nullopt);
        box_->setPeerCommonName(std::string("server"));
        std::optional<orvinta::platform::PlatformError> error;
        if (!box_->startWithError(&error)) {
            ADD_FAILURE() << "start failed";
            return {};
        }
        authenticator_ = std::make_unique<Authenticator>(user, password);
        authenticator_->withLocalOptions = withLocalOptions;
        ConfigurationBuilder builder(false);
        builder.cipher = Cipher::aes256gcm;
        // The list reaches the server as IV_CIPHERS in the peer information, which a test looks
        // for in the server's log.
        builder.dataCiphers = std::vector<Cipher>{Cipher::aes256gcm, Cipher::aes128gcm};
        const Configuration options = builder.build();

        // The three flags are set in this order: credentials out, the server's reply parsed, push
        // request out. Messages are gathered only after the last.
        bool authSent = false;
        bool replyParsed = false;
        bool pushRequested = false;
        std::vector<std::string> messages;
        std::vector<std::uint8_t> plain(TLSBoxMaxBufferLength);
        // A round waits about 200 ms for a silent server, so 100 rounds give up after some 20
        // seconds.
        for (int round = 0; round < 100 && messages.empty(); ++round) {
            while (const auto records = box_->pullCipherTextWithError(&error)) conversation.sendRecords(*records);
            // An empty result from the pull means either that nothing is left to send or that TLS
            // failed. The error tells the two apart.
            if (error) {
                ADD_FAILURE() << "TLS error " << error->code();
                return {};
            }
            if (box_->isConnected() && !authSent) {
                authenticator_->putAuth(*box_, options);
                authSent = true;
                // Goes round at once so that the records made by putAuth are sent before the code
                // waits for an answer to them.
                continue;
            }
            std::int64_t length = 0;
            // The authenticator's buffer collects the whole plain text, both the authentication
            // reply and the messages after it, since one record may end anywhere in either.
            while (box_->pullRawPlainText(plain.data(), &length, &error)) {
                authenticator_->controlBuffer()->appendData(ZeroingData(plain.data(), length));
            }
            // Tried again in each round until the reply has come in completely.
            if (authSent && !replyParsed && authenticator_->parseAuthReply()) {
                replyParsed = true;
            }
            if (replyParsed) {
                if (!pushRequested) {
                    // The server takes a control message only with its zero byte.
                    EXPECT_TRUE(box_->putPlainText(std::string("PUSH_REQUEST") + '\0', &error));
                    pushRequested = true;
                    continue;
                }
                const ZeroingData& buffer = *authenticator_->controlBuffer();
                std::int64_t offset = 0;
                while (const auto message = buffer.nullTerminatedStringFromOffset(offset)) {
                    // The zero bytes after the server's options (its empty
                    // credential and peer-information lengths) split into empty messages.
                    if (!message->empty()) messages.push_back(*message);
                    // The extra one steps over the zero byte: "AUTH_FAILED" has 11 characters, so
                    // the next message starts 12 further on.
                    offset += static_cast<std::int64_t>(message->size()) + 1;
                }
                // Takes out the finished messages and leaves an unterminated tail, which a later
                // round can complete.
                authenticator_->controlBuffer()->removeUntilOffset(offset);
                if (!messages.empty()) break;
            }
            for (const Data& payload : conversation.receive(200)) {
                EXPECT_TRUE(box_->putCipherText(payload, &error));
            }
            // Everything received in this round is acknowledged before it is interpreted in the
            // next, so leaving the loop with messages in hand owes the server nothing.
            conversation.acknowledge();
        }
        EXPECT_TRUE(replyParsed) << readFile(log_);
        return messages;
    }

    void TearDown() override {
        for (const int fd : sockets_) ::close(fd);
    }

    // Members are destroyed from the bottom up: the server goes before the namespace it runs in,
    // and the folder with its keys, script and log goes last. Keep this order.
    orvinta::testing::TempFolder folder_;
    std::unique_ptr<Namespace> namespace_;
    std::optional<orvinta::lab::ChildProcess> server_;
    std::filesystem::path log_;
    std::vector<int> sockets_;
    std::unique_ptr<TLSBox> box_;
    std::unique_ptr<Authenticator> authenticator_;
};

TEST_F(AuthenticationAgainstServerTest, CredentialsPeerInfoAndPushReply) {
    // Has to exist before the negotiation, as the checks for password and token below search the
    // lines it has captured.
    corvane::testing::LogLines log;
    const auto messages = negotiate("alice", "right");
    Authenticator* authenticator = authenticator_.get();
    ASSERT_FALSE(messages.empty()) << readFile(log_);
    ASSERT_TRUE(authenticator->serverRandom1() && authenticator->serverRandom2());
    // A single line shows that the server ran the script exactly once.
    EXPECT_EQ(readFile(folder_ / "users"), "alice\n");

    // The server read the peer information and negotiated a cipher from IV_CIPHERS.
    const std::string serverLog = readFile(log_);
    // The client names mac as its platform here too, although network namespaces exist only on
    // Linux.
    EXPECT_NE(serverLog.find("IV_PLAT=mac"), std::string::npos) << serverLog;
    EXPECT_NE(serverLog.find("IV_CIPHERS=AES-256-GCM:AES-128-GCM"), std::string::npos);

    ObservingSession session;
    for (const auto& message : messages) {
        handleControlMessage(message, session);
    }
    ASSERT_TRUE(session.stops.empty());
    ASSERT_TRUE(session.started);
    const Configuration& pushed = session.reply->options;
    ASSERT_TRUE(pushed.ipv4());
    EXPECT_EQ(pushed.ipv4()->addressMask, "255.255.255.0");
    EXPECT_EQ(pushed.ipv4()->defaultGateway, "10.99.0.1");
    // rfind with position 0 looks at the start of the string alone, so this is a prefix check: the
    // host part is left to the server.
    EXPECT_EQ(pushed.ipv4()->address.rfind("10.99.0.", 0), 0u);
    ASSERT_TRUE(pushed.ipv6());
    EXPECT_EQ(pushed.ipv6()->addressPrefixLength, 64);
    EXPECT_EQ(pushed.ipv6()->address.rfind("fd00:99::", 0), 0u);
    ASSERT_TRUE(pushed.routes4());
    EXPECT_EQ((*pushed.routes4())[0].destination, "10.98.0.0");
    EXPECT_EQ(pushed.dnsServers(), std::vector<std::string>{"10.99.0.1"});
    // redirect-gateway without the ipv6 flag moves the IPv4 default route only, although an IPv6
    // address was pushed as well.
    EXPECT_EQ(pushed.routingPolicies(), std::vector<RoutingPolicy>{RoutingPolicy::IPv4});
    EXPECT_EQ(pushed.cipher(), Cipher::aes256gcm);
    EXPECT_TRUE(pushed.peerId());
    // The server turns "--keepalive 10 60" into a pushed ping interval of 10 seconds.
    EXPECT_EQ(pushed.keepAliveInterval(), 10.0);
    // The generated token is kept for the next authentication and never logged.
    ASSERT_TRUE(pushed.authToken());
    EXPECT_GT(pushed.authToken()->size(), 10u);
    EXPECT_EQ(session.reply->description().find(*pushed.authToken()), std::string::npos);
    EXPECT_EQ(log.joined().find(*pushed.authToken()), std::string::npos);
    EXPECT_EQ(log.joined().find("right"), std::string::npos);

    // The token stands in for the password at the next authentication; the
    // server accepts it without asking the script.
    // The first negotiation ended with the server's push reply: its side of
    // that session is done.
    const std::string token = *pushed.authToken();
    const auto again = negotiate("alice", token);
    ASSERT_FALSE(again.empty()) << readFile(log_);
    ObservingSession renewed;
    for (const auto& message : again) handleControlMessage(message, renewed);
    EXPECT_TRUE(renewed.stops.empty()) << again[0];
    EXPECT_TRUE(renewed.started);
    EXPECT_EQ(log.joined().find(token), std::string::npos);
    // Still the one line from the first negotiation, which proves that the script was not asked
    // about the token.
    EXPECT_EQ(readFile(folder_ / "users"), "alice\n");
}

TEST_F(AuthenticationAgainstServerTest, Net30Topology) {
    // Replaces the subnet server from SetUp.
    startServer("net30");
    const auto messages = negotiate("alice", "right");
    ASSERT_FALSE(messages.empty()) << readFile(log_);
    ObservingSession session;
    for (const auto& message : messages) handleControlMessage(message, session);
    ASSERT_TRUE(session.started) << messages[0];
    const auto& ipv4 = session.reply->options.ipv4();
    ASSERT_TRUE(ipv4);
    // A point-to-point pair: the server's end of the /30 is the gateway.
    EXPECT_EQ(ipv4->addressMask, "255.255.255.255");
    EXPECT_EQ(ipv4->address, "10.99.0.6");
    EXPECT_EQ(ipv4->defaultGateway, "10.99.0.5");
}

TEST_F(AuthenticationAgainstServerTest, RefusedPasswordRetriesOnceWithoutLocalOptions) {
    auto messages = negotiate("mallory", "wrong");
    ASSERT_FALSE(messages.empty()) << readFile(log_);
    // The server logs nothing in to reply to: the refusal arrives as a control message after the
    // key exchange has been answered, so negotiate returns it like any other message.
    EXPECT_EQ(messages[0].rfind("AUTH_FAILED", 0), 0u) << messages[0];
    ObservingSession session;
    for (const auto& message : messages) handleControlMessage(message, session);
    ASSERT_EQ(session.stops.size(), 1u);
    EXPECT_EQ(session.stops[0].first, StopMethod::reconnect);
    EXPECT_EQ(session.withLocalOptions, false);

    // The second attempt goes without local options and ends the session;
    // the first ended with the server's refusal.
    messages = negotiate("mallory", "wrong", false);
    ASSERT_FALSE(messages.empty()) << readFile(log_);
    EXPECT_EQ(messages[0].rfind("AUTH_FAILED", 0), 0u);
    ObservingSession second;
    // A new object starts with no stops recorded, and false stands for the state the first refusal
    // left behind.
    second.withLocalOptions = false;
    for (const auto& message : messages) handleControlMessage(message, second);
    ASSERT_EQ(second.stops.size(), 1u);
    EXPECT_EQ(second.stops[0].first, StopMethod::shutdown);
    try {
        std::rethrow_exception(second.stops[0].second);
    } catch (const OpenVPNError& error) {
        EXPECT_EQ(error.kind(), OpenVPNError::Case::badCredentials);
    }
}

}  // namespace
