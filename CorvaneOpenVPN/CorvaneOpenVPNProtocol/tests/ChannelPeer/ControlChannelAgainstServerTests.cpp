// The reliable control channel against Debian's OpenVPN server in a network
// namespace: hard reset, TLS, key method 2 and the push reply carried by the
// channel over a UDP socket with tls-auth or tls-crypt, then data-channel keys
// from the exchange and an ICMP echo to the server's tunnel address through
// the data path. Keys and certificates are made at test time.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "CCorvaneOpenVPNProtocol/DataPath.hpp"
#include "CCorvaneOpenVPNProtocol/DataPathCrypto.hpp"
#include "CCorvaneOpenVPNProtocol/EncryptionBridge.hpp"
#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"
#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "CorvaneOpenVPNProtocol/Authenticator.hpp"
#include "CorvaneOpenVPNProtocol/ControlChannel.hpp"
#include "CorvaneOpenVPNProtocol/ControlMessages.hpp"
#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "packet/Checksum.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;
using orvinta::lab::Namespace;

namespace {

// The server binds this port and the client socket connects to it. Both live in the test's own
// network namespace, so it cannot clash with a listener on the host.
constexpr int channelServerPort = 11960;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened yields an empty string, so startServer can poll the log before the
// server has created it.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An IPv4 ICMP echo request.
Data echoRequest(in_addr_t source, in_addr_t destination, std::uint16_t sequence) {
    // 20 bytes of IP header, 8 of ICMP header and 16 of payload, 44 in all. The zero fill matters:
    // both checksum fields must be zero while their sums are computed.
    Data packet(20 + 8 + 16, 0);
    // Version 4 with a header of five 32-bit words, which is 20 bytes.
    packet[0] = 0x45;
    // The low byte of the total length. 44 fits into it, so the high byte stays zero.
    packet[3] = static_cast<std::uint8_t>(packet.size());
    packet[8] = 64;
    packet[9] = 1;
    // The addresses are already in network byte order and are copied unchanged.
    std::memcpy(&packet[12], &source, 4);
    std::memcpy(&packet[16], &destination, 4);
    // Computed once the other header fields are filled in, because a later change to one of them
    // would invalidate the sum.
    const auto ipSum = orvinta::packet::checksum({packet.data(), 20});
    packet[10] = static_cast<std::uint8_t>(ipSum >> 8);
    packet[11] = static_cast<std::uint8_t>(ipSum);
    // ICMP type 8 is an echo request; its code 0 comes from the zero fill.
    packet[20] = 8;
    // The identifier 0x1234, which isEchoReply looks for in the answer.
    packet[24] = 0x12;
    packet[25] = 0x34;
    packet[26] = static_cast<std::uint8_t>(sequence >> 8);
    packet[27] = static_cast<std::uint8_t>(sequence);
    for (std::size_t i = 28; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
    // The ICMP sum covers header and payload, so the payload has to be written first.
    const auto icmpSum = orvinta::packet::checksum({packet.data() + 20, packet.size() - 20});
    packet[22] = static_cast<std::uint8_t>(icmpSum >> 8);
    packet[23] = static_cast<std::uint8_t>(icmpSum);
    return packet;
}

// Accepts an ICMP packet of type 0 from the given address that carries the identifier of
// echoRequest. The ICMP header is located through the length in the low four bits of the first
// byte, so 0x45 gives offset 20. The sequence number is not compared: a reply to any of the
// repeated requests will do.
bool isEchoReply(const Data& packet, in_addr_t from) {
    if (packet.size() < 28 || (packet[0] >> 4) != 4 || packet[9] != 1) return false;
    in_addr_t source = 0;
    std::memcpy(&source, &packet[12], 4);
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    return source == from && packet.size() > header && packet[header] == 0 && packet[header + 4] == 0x12 &&
           packet[header + 5] == 0x34;
}

// The session that handleControlMessage acts on in this test. It records the push reply and the
// end of the negotiation for connect to examine, and answers the remaining queries with fixed
// values.
class PushObserver : public ControlMessageSession {
public:
    std::optional<bool> withLocalOptions = true;
    std::optional<std::string> continuated;
    std::optional<PushReply> reply;
    int stops = 0;
    // True until finishNegotiation is called. Connect waits for both a stored reply and this
    // change before it builds the data path.
    bool awaits = true;

    std::optional<bool> authenticatorWithLocalOptions() const override { return withLocalOptions; }
    void setWithLocalOptions(bool value) override { withLocalOptions = value; }
    bool negotiationKeyAwaitsPushReply() const override { return awaits; }
    // Handed out by mutable reference, so the text can be changed by the message handler and kept
    // between messages.
    std::optional<std::string>& continuatedPushReplyMessage() override { return continuated; }
    void setPushReply(PushReply value) override { reply = std::move(value); }
    void beginStop(StopMethod, std::exception_ptr) override { ++stops; }
    void finishNegotiation() override { awaits = false; }
    std::optional<std::string> linkRemoteAddress() const override { return std::string("127.0.0.1"); }
    std::optional<std::string> linkRemoteProtocol() const override { return std::string("UDP4"); }
    void sessionDidStart(const std::string&, const std::optional<std::string>&, const Configuration&) override {}
    void scheduleNextPing() override {}
};

// What one negotiation achieved. The flags start false and are set as stages are reached; failure
// stays empty unless connect gives up, so a test can print it beside the server log.
struct Outcome {
    bool pushReply = false;
    bool echoReply = false;
    // Set when a tampered datagram was rejected and the outbound queue kept its size.
    bool forgedRefused = false;
    // Counts authenticated packets other than pure acknowledgements. The count is taken before
    // queueing, so repeats are included.
    std::size_t controlPackets = 0;
    std::optional<Cipher> cipher;
    std::string failure;
};

// Prepares certificates, keys and a password check in a temporary folder, then a network namespace
// for the server. A test starts the server, opens the socket and calls connect, in that order,
// since connect uses the socket at once.
class ControlChannelAgainstServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. TearDown still runs, which is why it
        // checks the socket first.
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (orvinta::lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
        const auto dir = folder_.path().string();
        // Creates a self-signed authority. The option -nodes leaves the private key unencrypted,
        // so no tool stops to ask for a passphrase.
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir + "/ca.key", "-out", dir + "/ca.crt", "-subj", "/CN=test-ca", "-days", "2"});
        // Both sides get a certificate from the same authority. The common name equals the loop
        // name, and connect later expects the peer to be called "server".
        for (const std::string name : {"server", "client"}) {
            run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + name});
            // Each certificate is limited to its role in TLS. The stream is a temporary that
            // closes at the end of the statement, so the file is complete before openssl reads it.
            std::ofstream(folder_ / (name + ".ext"))
                << "extendedKeyUsage=" << (name == "server" ? "serverAuth" : "clientAuth") << "\n";
            run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.crt", "-CAkey",
                 dir + "/ca.key", "-CAcreateserial", "-out", dir + "/" + name + ".crt", "-days", "2", "-extfile",
                 dir + "/" + name + ".ext"});
        }
        // One key for tls-auth and one for tls-crypt. Server and client read the same file.
        run({"openvpn", "--genkey", "secret", dir + "/ta.key"});
        run({"openvpn", "--genkey", "tls-crypt", dir + "/tc.key"});
        const auto script = folder_ / "verify.sh";
        // With via-file, OpenVPN passes the path of a file holding user name and password on two
        // lines. The exit status of the last command decides, so any user with the password
        // "right" is accepted.
        std::ofstream(script) << "#!/bin/sh\n{ read user; read pass; } < \"$1\"\n[ \"$pass\" = right ]\n";
        ::chmod(script.c_str(), 0755);
        namespace_ = std::make_unique<Namespace>();
        namespace_->ip({"link", "set", "lo", "up"});
    }

    void TearDown() override {
        if (socket_ >= 0) ::close(socket_);
    }

    // An ASSERT can be used here because the function returns void. It reports the tool's own
    // output when a command fails.
    void run(const std::vector<std::string>& argv) {
        const auto result = orvinta::lab::runCommand(argv);
        ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.output;
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // Starts the server inside the namespace and returns once its log reports that it is ready.
    // The wrap arguments select tls-auth or tls-crypt and go at the end of the common command
    // line.
    void startServer(const std::vector<std::string>& wrap, const std::string& ciphers) {
        orvinta::lab::ProgramOptions options;
        options.argv = {"openvpn", "--proto", "udp4", "--local", "127.0.0.1", "--lport",
                        std::to_string(channelServerPort), "--dev", "tun", "--topology", "subnet", "--server",
                        "10.97.0.0", "255.255.255.0", "--ca", path("ca.crt"), "--cert", path("server.crt"), "--key",
                        path("server.key"), "--dh", "none", "--data-ciphers", ciphers, "--auth", "SHA256",
                        "--keepalive", "10", "60", "--script-security", "2", "--auth-user-pass-verify",
                        path("verify.sh"), "via-file", "--verb", "4"};
        options.argv.insert(options.argv.end(), wrap.begin(), wrap.end());
        log_ = folder_ / "server.log";
        options.outputFile = log_;
        server_.emplace(namespace_->spawn(options));
        // 150 rounds of 20 ms allow about 3 seconds.
        for (int i = 0; i < 150; ++i) {
            if (fileText(log_).find("Initialization Sequence Completed") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "server did not start: " << fileText(log_);
    }

    void openSocket() {
        // A socket belongs to the namespace in which it was created, so it is created inside;
        // afterwards it can be used from the test's own thread.
        socket_ = namespace_->run([] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(channelServerPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address and
        // datagrams from other senders are not delivered.
        ASSERT_EQ(::connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    }

    void sendDatagram(const Data& bytes) { ::send(socket_, bytes.data(), bytes.size(), 0); }

    // Drives one negotiation through the channel up to an echo reply through the tunnel.
    Outcome connect(const Configuration& configuration) {
        // A single loop drives all stages: hard reset, TLS handshake, key exchange, push reply,
        // then echo. A round sends what is queued, drains the socket, moves data through TLS and
        // queues the result for the next round. The presence of box and dataPath and the flags
        // below tell which stage has been reached.
        Outcome outcome;
        ControlChannel channel(ControlChannel::makeSerializer(configuration));
        channel.reset(true);
        // The hard reset carries no payload. It is queued here and leaves in the first round of
        // the loop.
        channel.enqueueOutboundPackets(PacketCode::hardResetClientV2, 0, ByteView{}, 1000);

        std::unique_ptr<TLSBox> box;
        // The password has to be the one that verify.sh accepts.
        Authenticator authenticator(std::string("alice"), std::string("right"));
        PushObserver observer;
        // Declared before dataPath, which is built from its encrypter and decrypter, so it is
        // destroyed after it.
        std::unique_ptr<EncryptionBridge> bridge;
        std::unique_ptr<DataPath> dataPath;
        std::optional<orvinta::platform::PlatformError> error;
        bool authSent = false;
        bool replyParsed = false;
        // A default time point is the clock's epoch, normally far in the past, so the first push
        // request and the first echo need not wait for their intervals.
        auto lastPushRequest = Clock::time_point{};
        auto lastEcho = Clock::time_point{};
        std::uint16_t sequence = 0;
        in_addr_t ownAddress = 0;
        const in_addr_t serverAddress = inet_addr("10.97.0.1");
        // The pull call below is given no buffer size, so the buffer has the maximum length TLSBox
        // defines.
        std::vector<std::uint8_t> plain(TLSBoxMaxBufferLength);

        // The third argument is evaluated per packet: it is true until the server's session id is
        // known, and false from then on.
        const auto validator = [&](const ControlPacket& packet) {
            channel.validateInboundPacket(packet, 0, !channel.remoteSessionId().has_value(), std::nullopt);
        };
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline && !outcome.echoReply) {
            // Sends what the previous round queued, including TLS records produced at its end.
            for (const Data& bytes : channel.writeOutboundPackets()) sendDatagram(bytes);
            pollfd p{socket_, POLLIN, 0};
            // Goes on until the socket has been quiet for 20 ms, which also paces the outer loop
            // when nothing arrives.
            while (::poll(&p, 1, 20) == 1) {
                // Larger than any UDP payload, so no datagram is cut; the buffer then shrinks to
                // the received size.
                Data datagram(65536);
                const ssize_t n = ::recv(socket_, datagram.data(), datagram.size(), 0);
                if (n <= 0) break;
                datagram.resize(static_cast<std::size_t>(n));
                // The upper five bits of the first byte are the packet code and the lower three
                // the key id. A first byte of 0x40 gives code 8 with key 0.
                const auto code = static_cast<PacketCode>(datagram[0] >> 3);
                if (code == PacketCode::dataV1 || code == PacketCode::dataV2) {
                    // Data packets that arrive before the keys exist cannot be opened and are
                    // dropped.
                    if (!dataPath) continue;
                    bool keepAlive = false;
                    const auto packets = dataPath->decryptPackets({datagram}, &keepAlive, &error);
                    if (!packets) {
                        outcome.failure = "data packet refused";
                        return outcome;
                    }
                    // Once an echo reply has been seen the flag stays true, even if later packets
                    // in the batch are something else.
                    for (const auto& packet : *packets) outcome.echoReply |= isEchoReply(packet, serverAddress);
                    continue;
                }
                // Waits for the server's session id, so that the forgery belongs to an established
                // session, and stops once a refusal has been recorded.
                if (channel.remoteSessionId() && !outcome.forgedRefused) {
                    // A forged copy of a real packet is refused and changes nothing.
                    Data forged = datagram;
                    // A single flipped bit in the last byte is enough to break authentication. The
                    // forgery goes in before the genuine datagram, which is read right after it.
                    forged.back() ^= 0x01;
                    const auto queued = channel.outboundQueue().size();
                    try {
                        channel.readInboundPacket(forged, 0, validator);
                    } catch (const OpenVPNError&) {
                        // An accepted acknowledgement could remove entries from the outbound
                        // queue, so its size must be the same as before the forgery.
                        outcome.forgedRefused = channel.outboundQueue().size() == queued;
                    }
                }
                std::optional<ControlPacket> packet;
                try {
                    packet = channel.readInboundPacket(datagram, 0, validator);
                } catch (const OpenVPNError&) {
                    // A refused packet is skipped and does not end the attempt. If this happens to
                    // all of them, the deadline reports it.
                    continue;
                }
                // Taken from the first packet that was read successfully. The data-channel keys
                // are later derived with this id.
                if (!channel.remoteSessionId()) channel.setRemoteSessionId(packet->sessionId());
                // Pure acknowledgements are neither queued nor acknowledged in turn; otherwise the
                // two sides could answer each other without end.
                if (packet->code() == PacketCode::ackV1) continue;
                ++outcome.controlPackets;
                std::vector<ControlPacket> released;
                try {
                    released = channel.enqueueInboundPacket(*packet);
                } catch (const OpenVPNError&) {
                    continue;
                }
                // The acknowledgement names the packet just received, even if nothing was released
                // for processing, and goes out before TLS handles the content.
                sendDatagram(channel.writeAcks(packet->key(), {packet->packetId()}, packet->sessionId()));
                for (const auto& inOrder : released) {
                    // The server's hard reset starts TLS. A second one is ignored because the box
                    // already exists.
                    if (inOrder.code() == PacketCode::hardResetServerV2 && !box) {
                        box = std::make_unique<TLSBox>(path("ca.crt"), fileText(folder_ / "client.crt"),
                                                       fileText(folder_ / "client.key"), true, false, std::nullopt);
                        // Must equal the common name of the server certificate made in SetUp, and
                        // is set before the handshake starts.
                        box->setPeerCommonName(std::string("server"));
                        if (!box->startWithError(&error)) {
                            outcome.failure = "TLS start";
                            return outcome;
                        }
                    } else if (inOrder.code() == PacketCode::controlV1 && box && inOrder.payload()) {
                        // TLS expects a continuous stream of bytes, so it is fed from the released
                        // packets in their order and not straight from the socket.
                        if (!box->putCipherText(*inOrder.payload(), &error)) {
                            outcome.failure = "TLS input";
                            return outcome;
                        }
                    }
                }
            }
            // Without TLS there is nothing to read or write yet, so the round ends here.
            if (!box) continue;

            // Sending the key message before the handshake is complete makes putAuth throw, so
            // this waits for the connection and then happens once.
            if (box->isConnected() && !authSent) {
                authenticator.putAuth(*box, configuration);
                authSent = true;
            }
            std::int64_t length = 0;
            // Moves all decrypted bytes into the authenticator's buffer, which holds the key reply
            // first and the control messages after it.
            while (box->pullRawPlainText(plain.data(), &length, &error)) {
                authenticator.controlBuffer()->appendData(ZeroingData(plain.data(), length));
            }
            // Parsing gives false until the reply is complete, so it is repeated in later rounds.
            // Success leaves any bytes behind the reply for the message loop below.
            if (authSent && !replyParsed) replyParsed = authenticator.parseAuthReply();
            if (replyParsed && !outcome.pushReply) {
                // The request is repeated every 2 seconds until the push reply has been handled.
                if (Clock::now() - lastPushRequest > std::chrono::seconds(2)) {
                    box->putPlainText(std::string("PUSH_REQUEST") + '\0', &error);
                    lastPushRequest = Clock::now();
                }
                const ZeroingData& buffer = *authenticator.controlBuffer();
                std::int64_t offset = 0;
                // Messages end with a NUL, so the offset moves by the length plus one: a text of
                // 10 characters advances it by 11. An empty message is passed over but still
                // advances by 1.
                while (const auto message = buffer.nullTerminatedStringFromOffset(offset)) {
                    if (!message->empty()) handleControlMessage(*message, observer);
                    offset += static_cast<std::int64_t>(message->size()) + 1;
                }
                // Removed after the loop, because the offsets refer to the unchanged buffer. A
                // message without its NUL stays until the rest arrives.
                authenticator.controlBuffer()->removeUntilOffset(offset);
                if (observer.reply && !observer.awaits) {
                    outcome.pushReply = true;
                    const Configuration& pushed = observer.reply->options;
                    outcome.cipher = pushed.cipher();
                    // Both values are needed next: the address as source of the echo, the cipher
                    // for the data-channel keys.
                    if (!pushed.ipv4() || !pushed.cipher()) {
                        outcome.failure = "push reply without address or cipher";
                        return outcome;
                    }
                    ownAddress = inet_addr(pushed.ipv4()->address.c_str());
                    // The keys come from the secrets of both sides and both session ids, so the
                    // exchange must be finished by now. The cipher is the one the server pushed,
                    // not the one configured locally.
                    bridge = std::make_unique<EncryptionBridge>(
                        rawValue(*pushed.cipher()), rawValue(configuration.fallbackDigest()),
                        authenticator.keyMethod2Secrets(), *channel.sessionId(), *channel.remoteSessionId());
                    dataPath = std::make_unique<DataPath>(bridge->box().encrypter()->dataPathEncrypter(),
                                                          bridge->box().decrypter()->dataPathDecrypter(),
                                                          pushed.peerId().value_or(DataPathNoPeerId),
                                                          FramingDisabled, AlgorithmDisabled, 200, true);
                }
            }
            // Comes after all steps that may make TLS produce records: handshake input, the key
            // message and the push request.
            while (const auto records = box->pullCipherTextWithError(&error)) {
                channel.enqueueOutboundPackets(PacketCode::controlV1, 0, *records, 1000);
            }
            // The pull loops end both when there is nothing to read and on failure; the shared
            // error value tells the two apart.
            if (error) {
                outcome.failure = "TLS error " + std::to_string(error->code());
                return outcome;
            }
            // A new echo request goes out every half second, so a lost packet does not fail the
            // test. The sequence number starts at 1.
            if (dataPath && Clock::now() - lastEcho > std::chrono::milliseconds(500)) {
                const auto wire =
                    dataPath->encryptPackets({echoRequest(ownAddress, serverAddress, ++sequence)}, 0, &error);
                if (!wire) {
                    outcome.failure = "data packet not sealed";
                    return outcome;
                }
                for (const Data& bytes : *wire) sendDatagram(bytes);
                lastEcho = Clock::now();
            }
        }
        // A more exact reason recorded earlier is kept.
        if (!outcome.echoReply && outcome.failure.empty()) outcome.failure = "timed out";
        return outcome;
    }

    // Members are destroyed in reverse order: the server object goes before the namespace it runs
    // in, and the folder with its keys and log goes last.
    orvinta::testing::TempFolder folder_;
    std::unique_ptr<Namespace> namespace_;
    std::optional<orvinta::lab::ChildProcess> server_;
    std::filesystem::path log_;
    int socket_ = -1;
};

// The server takes key direction 0, so the client must use the opposite one, which is what
// Direction::client stands for.
TEST_F(ControlChannelAgainstServerTest, TLSAuthUpToEchoThroughTheTunnel) {
    startServer({"--tls-auth", path("ta.key"), "0"}, "AES-256-GCM:AES-128-GCM");
    openSocket();
    const auto key = StaticKey::fromFile(fileText(folder_ / "ta.key"), StaticKey::Direction::client);
    ASSERT_TRUE(key);
    ConfigurationBuilder builder(false);
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, *key);
    // With tls-auth this digest signs the control packets, so it must match the server's --auth
    // SHA256; otherwise even the hard reset would be dropped.
    builder.digest = Digest::sha256;
    builder.cipher = Cipher::aes256gcm;
    // Both sides allow two ciphers. AES-256-GCM stands first in the server's list and is the
    // expected choice.
    builder.dataCiphers = std::vector<Cipher>{Cipher::aes256gcm, Cipher::aes128gcm};
    const Outcome outcome = connect(builder.build());
    EXPECT_TRUE(outcome.pushReply) << outcome.failure << "\n" << fileText(log_);
    EXPECT_TRUE(outcome.echoReply) << outcome.failure << "\n" << fileText(log_);
    EXPECT_TRUE(outcome.forgedRefused);
    EXPECT_EQ(outcome.cipher, Cipher::aes256gcm);
    // The server's certificate chain alone takes several packets.
    EXPECT_GT(outcome.controlPackets, 2u);
}

// The same path with encrypted control packets. The server takes no direction argument here, and
// its list holds a single cipher.
TEST_F(ControlChannelAgainstServerTest, TLSCryptUpToEchoThroughTheTunnel) {
    startServer({"--tls-crypt", path("tc.key")}, "AES-128-GCM");
    openSocket();
    const auto key = StaticKey::fromFile(fileText(folder_ / "tc.key"), StaticKey::Direction::client);
    ASSERT_TRUE(key);
    ConfigurationBuilder builder(false);
    // No digest is configured, because tls-crypt has fixed algorithms and the GCM data cipher
    // authenticates its own packets.
    builder.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, *key);
    builder.cipher = Cipher::aes128gcm;
    builder.dataCiphers = std::vector<Cipher>{Cipher::aes128gcm};
    const Outcome outcome = connect(builder.build());
    EXPECT_TRUE(outcome.pushReply) << outcome.failure << "\n" << fileText(log_);
    EXPECT_TRUE(outcome.echoReply) << outcome.failure << "\n" << fileText(log_);
    EXPECT_TRUE(outcome.forgedRefused);
    // Confirms the cipher the server pushed, which is the one the echo was encrypted with.
    EXPECT_EQ(outcome.cipher, Cipher::aes128gcm);
}

}  // namespace
