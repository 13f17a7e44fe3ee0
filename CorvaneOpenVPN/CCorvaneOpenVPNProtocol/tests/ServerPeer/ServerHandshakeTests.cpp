// The control-packet serializers against Debian's OpenVPN server: the client's
// first packet in every wrap, and the server's answer read back. The server
// runs in a network namespace of its own in peer-to-peer TLS mode with no
// tunnel device; keys and certificates are made at test time.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "CCorvaneOpenVPNProtocol/ControlChannelSerializer.hpp"
#include "CCorvaneOpenVPNProtocol/PacketStream.hpp"
#include "CorvaneOpenVPNCore/StaticKey.hpp"
#include "CorvaneOpenVPNCore/TLSWrap.hpp"
#include "TempFolder.hpp"
#include "lab/NetworkLab.hpp"
#include "support/ProtocolTestSupport.hpp"

using namespace corvane;
using namespace corvane::testing;
using orvinta::lab::Namespace;

namespace {

constexpr int serverPort = 11940;
const Data clientSid = hex("0102030405060708");

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void mustRun(const std::vector<std::string>& argv) {
    const auto result = orvinta::lab::runCommand(argv);
    ASSERT_EQ(result.status, 0) << argv[0] << " " << argv[1] << ": " << result.output;
}

class ServerHandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (orvinta::lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
        const auto dir = folder_.path().string();
        mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 dir + "/ca.key", "-out", dir + "/ca.crt", "-subj", "/CN=test-ca", "-days", "2"});
        mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=server"});
        std::ofstream(folder_ / "ext") << "extendedKeyUsage=serverAuth\n";
        mustRun({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.crt", "-CAkey", dir + "/ca.key",
                 "-CAcreateserial", "-out", dir + "/server.crt", "-days", "2", "-extfile", dir + "/ext"});
        namespace_ = std::make_unique<Namespace>();
        namespace_->ip({"link", "set", "lo", "up"});
    }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // Starts the server with the extra options and waits until it listens:
    // peer-to-peer with no device, or in server mode with a TUN in the namespace.
    void startServer(const std::vector<std::string>& extra, bool serverMode = false, bool tcp = false) {
        std::vector<std::string> argv{"openvpn", "--proto", tcp ? "tcp4-server" : "udp4", "--local", "127.0.0.1", "--lport",
                                      std::to_string(serverPort), "--tls-server", "--ca", path("ca.crt"), "--cert",
                                      path("server.crt"), "--key", path("server.key"), "--dh", "none", "--verb", "4"};
        if (serverMode) {
            argv.insert(argv.end(), {"--dev", "tun", "--topology", "subnet", "--server", "10.99.0.0", "255.255.255.0"});
        } else {
            argv.insert(argv.end(), {"--dev", "null"});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        server_.reset();
        log_ = folder_ / ("server" + std::to_string(++starts_) + ".log");
        orvinta::lab::ProgramOptions options;
        options.argv = argv;
        options.outputFile = log_;
        server_.emplace(namespace_->spawn(options));
        for (int i = 0; i < 100; ++i) {
            const std::string log = readFile(log_);
            if (log.find("link local (bound)") != std::string::npos || log.find("Listening for incoming TCP") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "server did not start: " << readFile(log_);
    }

    // Sends one datagram to the server from the test's one socket (a fixed
    // address for the whole conversation) and gives the first answer, or
    // nothing after the timeout.
    Data exchange(const Data& datagram, int timeoutMs = 3000) {
        if (socket_ < 0) {
            socket_ = namespace_->run([] { return ::socket(AF_INET, SOCK_DGRAM, 0); });
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(serverPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(socket_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return {};
        }
        // Resends of an earlier server are no answer to this datagram.
        std::uint8_t stale[2048];
        while (::recv(socket_, stale, sizeof(stale), MSG_DONTWAIT) >= 0) {
        }
        Data answer;
        if (::send(socket_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size())) {
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) == 1) {
                answer.resize(2048);
                const ssize_t n = ::recv(socket_, answer.data(), answer.size(), 0);
                answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            }
        }
        return answer;
    }

    void TearDown() override {
        if (socket_ >= 0) ::close(socket_);
    }

    // The bytes of the TCP connection from `clientPort` that the server has
    // not read yet, as its kernel counts them; -1 while none is listed.
    long unreadByServer(std::uint16_t clientPort) const {
        return namespace_->run([clientPort] {
            std::ifstream table("/proc/thread-self/net/tcp");
            std::string line;
            std::getline(table, line);  // the heading
            const auto port = [](const std::string& address) {
                return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
            };
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues;
                fields >> slot >> local >> remote >> state >> queues;
                if (state == "01" && port(local) == serverPort && port(remote) == clientPort)
                    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
            }
            return -1L;
        });
    }

    // The client's hard reset through the serializer, the server's answer through it again.
    void expectServerReset(OpenVPN::ControlChannelSerializer& serializer, PacketCode resetCode = PacketCode::hardResetClientV2) {
        const Data reset = serializer.serialize(ControlPacket(resetCode, 0, clientSid, 0, std::nullopt));
        const Data answer = exchange(reset);
        ASSERT_FALSE(answer.empty()) << "no answer; server log:\n" << readFile(log_);
        const auto packet = serializer.deserialize(answer, 0, std::nullopt);
        EXPECT_EQ(packet->code(), PacketCode::hardResetServerV2);
        EXPECT_EQ(packet->packetId(), 0u);
        ASSERT_TRUE(packet->ackIds());
        EXPECT_EQ(*packet->ackIds(), std::vector<std::uint32_t>{0});
        EXPECT_EQ(*packet->ackRemoteSessionId(), clientSid);

        // The same reset with one byte changed is dropped by the server.
        Data forged = serializer.serialize(ControlPacket(resetCode, 0, hex("1112131415161718"), 0, std::nullopt));
        forged[20] ^= 0x01;
        const Data reply = exchange(forged, 700);
        EXPECT_TRUE(reply.empty()) << toHex(reply) << "\n" << readFile(log_);
    }

    orvinta::testing::TempFolder folder_;
    std::unique_ptr<Namespace> namespace_;
    std::optional<orvinta::lab::ChildProcess> server_;
    std::filesystem::path log_;
    int starts_ = 0;
    int socket_ = -1;
};

TEST_F(ServerHandshakeTest, Plain) {
    startServer({});
    OpenVPN::PlainSerializer plain;
    const Data answer = exchange(plain.serialize(ControlPacket(PacketCode::hardResetClientV2, 0, clientSid, 0, std::nullopt)));
    ASSERT_FALSE(answer.empty());
    const auto packet = plain.deserialize(answer, 0, std::nullopt);
    EXPECT_EQ(packet->code(), PacketCode::hardResetServerV2);
    EXPECT_EQ(*packet->ackRemoteSessionId(), clientSid);
}

TEST_F(ServerHandshakeTest, TLSAuthBothKeyDirectionsAndDigests) {
    mustRun({"openvpn", "--genkey", "secret", path("ta.key")});
    const std::string text = readFile(folder_ / "ta.key");
    using Direction = OpenVPN::StaticKey::Direction;
    struct Case {
        std::string serverDirection;
        std::optional<Direction> client;
        std::string digest;
    };
    const Case cases[] = {{"0", Direction::client, "SHA1"}, {"1", Direction::server, "SHA256"},
                          {"", std::nullopt, "SHA512"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        std::vector<std::string> options{"--tls-auth", path("ta.key")};
        if (!c.serverDirection.empty()) options.push_back(c.serverDirection);
        options.insert(options.end(), {"--auth", c.digest});
        startServer(options);
        const auto key = OpenVPN::StaticKey::fromFile(text, c.client);
        ASSERT_TRUE(key);
        OpenVPN::AuthSerializer serializer(c.digest, *key->hmacSendKey(), *key->hmacReceiveKey());
        expectServerReset(serializer);
    }
}

TEST_F(ServerHandshakeTest, TLSCrypt) {
    mustRun({"openvpn", "--genkey", "tls-crypt", path("tc.key")});
    startServer({"--tls-crypt", path("tc.key")});
    const auto key = OpenVPN::StaticKey::fromFile(readFile(folder_ / "tc.key"), OpenVPN::StaticKey::Direction::client);
    ASSERT_TRUE(key);
    OpenVPN::CryptSerializer serializer(*key->cipherEncryptKey(), *key->cipherDecryptKey(), *key->hmacSendKey(),
                                        *key->hmacReceiveKey(), std::nullopt);
    expectServerReset(serializer);
}

TEST_F(ServerHandshakeTest, TLSCryptV2WithTheWrappedClientKey) {
    mustRun({"openvpn", "--genkey", "tls-crypt-v2-server", path("v2server.key")});
    mustRun({"openvpn", "--tls-crypt-v2", path("v2server.key"), "--genkey", "tls-crypt-v2-client", path("v2client.key")});
    startServer({"--tls-crypt-v2", path("v2server.key")});
    const auto wrap = OpenVPN::TLSWrap::fromCryptV2PEM(readFile(folder_ / "v2client.key"));
    ASSERT_TRUE(wrap);
    const auto& key = wrap->key();
    OpenVPN::CryptSerializer serializer(*key.cipherEncryptKey(), *key.cipherDecryptKey(), *key.hmacSendKey(),
                                        *key.hmacReceiveKey(), wrap->wrappedClientKey());
    expectServerReset(serializer, PacketCode::hardResetClientV3);
}

}  // namespace

namespace {

// A client that announces in its reset that it can resend the wrapped key
// (early-negotiation flags 0x0001) is asked by the server to do so.
TEST_F(ServerHandshakeTest, TLSCryptV2EarlyNegotiationAsksForTheWrappedKey) {
    mustRun({"openvpn", "--genkey", "tls-crypt-v2-server", path("v2server.key")});
    mustRun({"openvpn", "--tls-crypt-v2", path("v2server.key"), "--genkey", "tls-crypt-v2-client", path("v2client.key")});
    startServer({"--tls-crypt-v2", path("v2server.key")}, true);
    const auto wrap = OpenVPN::TLSWrap::fromCryptV2PEM(readFile(log_.parent_path() / "v2client.key"));
    ASSERT_TRUE(wrap);
    const auto& key = wrap->key();
    OpenVPN::CryptSerializer serializer(*key.cipherEncryptKey(), *key.cipherDecryptKey(), *key.hmacSendKey(),
                                        *key.hmacReceiveKey(), wrap->wrappedClientKey());
    const Data reset =
        serializer.serialize(ControlPacket(PacketCode::hardResetClientV3, 0, clientSid, 0, hex("000100020001")));
    const Data answer = exchange(reset);
    ASSERT_FALSE(answer.empty()) << readFile(log_);
    const auto packet = serializer.deserialize(answer, 0, std::nullopt);
    EXPECT_EQ(packet->code(), PacketCode::hardResetServerV2);
    EXPECT_TRUE(serializer.needsWrappedKey()) << (packet->payload() ? toHex(*packet->payload()) : "no payload");

    // The wrapped key again, riding on the acknowledgement of the server's reset.
    ControlPacket wkc(PacketCode::controlWkcV1, 0, clientSid, 1, Data{});
    wkc.setAckIds(std::vector<std::uint32_t>{0});
    wkc.setAckRemoteSessionId(packet->sessionId());
    serializer.setQueuedWrappedKey(true);
    const Data reply = exchange(serializer.serialize(wkc));
    ASSERT_FALSE(reply.empty()) << readFile(log_);
    const auto ack = serializer.deserialize(reply, 0, std::nullopt);
    EXPECT_EQ(ack->code(), PacketCode::ackV1) << ack->description();
    ASSERT_TRUE(ack->ackIds());
    EXPECT_EQ(*ack->ackIds(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(*ack->ackRemoteSessionId(), clientSid);
}

}  // namespace

namespace {

// Over TCP every packet is a record with a 16-bit length in front; the
// server's answer may arrive in pieces.
TEST_F(ServerHandshakeTest, TLSCryptOverTCPRecords) {
    mustRun({"openvpn", "--genkey", "tls-crypt", path("tc.key")});
    startServer({"--tls-crypt", path("tc.key")}, false, true);
    const auto key = OpenVPN::StaticKey::fromFile(readFile(log_.parent_path() / "tc.key"),
                                                  OpenVPN::StaticKey::Direction::client);
    ASSERT_TRUE(key);
    OpenVPN::CryptSerializer serializer(*key->cipherEncryptKey(), *key->cipherDecryptKey(), *key->hmacSendKey(),
                                        *key->hmacReceiveKey(), std::nullopt);
    const int fd = namespace_->run([] { return ::socket(AF_INET, SOCK_STREAM, 0); });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(serverPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    const Data record = PacketStream::outboundStreamFromPacket(
        serializer.serialize(ControlPacket(PacketCode::hardResetClientV2, 0, clientSid, 0, std::nullopt)), 0, std::nullopt);
    // Written in two pieces: the server must reassemble too.
    ASSERT_EQ(::send(fd, record.data(), 5, 0), 5);
    // The rest goes once the server has read the first piece: acknowledged,
    // and no longer waiting in the server's socket.
    sockaddr_in self{};
    socklen_t selfLength = sizeof self;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength), 0);
    const std::uint16_t clientPort = ntohs(self.sin_port);
    const auto firstRead = [&] {
        int unsent = -1;
        return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 && unreadByServer(clientPort) == 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!firstRead() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(firstRead()) << readFile(log_);
    ASSERT_EQ(::send(fd, record.data() + 5, record.size() - 5, 0), static_cast<ssize_t>(record.size() - 5));
    PacketStreamReassembler reassembler(0, std::nullopt);
    std::vector<Data> packets;
    for (int i = 0; i < 20 && packets.empty(); ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 250) != 1) continue;
        std::uint8_t buffer[64];  // small reads: records arrive in pieces
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        packets = reassembler.append(ByteView(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    ASSERT_EQ(packets.size(), 1u) << readFile(log_);
    const auto packet = serializer.deserialize(packets[0], 0, std::nullopt);
    EXPECT_EQ(packet->code(), PacketCode::hardResetServerV2);
    EXPECT_EQ(*packet->ackRemoteSessionId(), clientSid);
}

}  // namespace
