// Sequences of server datagrams through a whole session: its dispatch, the
// control channel, the resets, the TLS client and the stop. With bit 0 of
// the first byte set, a server of the fuzzer's own (TLS, key method 2 and a
// push reply over the kit's control channel) first brings the session up,
// so that the sequence meets an established session with a current key;
// there, without a tls wrap, the sequence is what an attacker on the path
// could send, and it must never end the session.
//
// After that byte, each record is an operation byte, a 16-bit length and
// that many bytes:
//   op % 4 == 0  the bytes as a datagram
//   op % 4 == 1  a control packet under the server's session id: byte 0 the
//                opcode and key, byte 1 the packet id, byte 2 bit 0 asks to
//                acknowledge the client's packet id in byte 3; the rest is
//                the payload
//   op % 4 == 2  whatever the session has queued runs
//   op % 4 == 3  a data packet: byte 0 bit 0 picks DATA_V1 or DATA_V2, its
//                bits 1-3 the key; the rest follows the header byte
// With bit 2 of op set the datagram joins the batch of the one before.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNProtocol/ControlChannel.hpp"
#include "CorvaneOpenVPNProtocol/OpenVPNSession.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

namespace {

// A CA and a server certificate made once per process.
struct FuzzPKI {
    std::string caPEM;
    SSL_CTX* server = nullptr;
};

X509* certificate(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
    X509* made = X509_new();
    X509_set_version(made, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made), isCA ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(made), -3600);
    X509_gmtime_adj(X509_getm_notAfter(made), 86400L * 365);
    X509_set_pubkey(made, key);
    X509_NAME* subject = X509_get_subject_name(made);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(made, issuer ? X509_get_subject_name(issuer) : subject);
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer : made, made, nullptr, nullptr, 0);
    const char* constraints = isCA ? "critical,CA:TRUE" : "CA:FALSE";
    for (const auto& [nid, value] : {std::pair{NID_basic_constraints, constraints},
                                     std::pair{NID_ext_key_usage, isCA ? "" : "serverAuth"}}) {
        if (*value == 0) continue;
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(made, extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(made, issuerKey ? issuerKey : key, EVP_sha256());
    return made;
}

const FuzzPKI& pki() {
    static const FuzzPKI made = [] {
        FuzzPKI pki;
        EVP_PKEY* caKey = EVP_EC_gen("P-256");
        EVP_PKEY* serverKey = EVP_EC_gen("P-256");
        X509* ca = certificate(caKey, "fuzz-ca", nullptr, nullptr, true);
        X509* server = certificate(serverKey, "server", ca, caKey, false);
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, ca);
        char* text = nullptr;
        const long length = BIO_get_mem_data(out, &text);
        pki.caPEM.assign(text, static_cast<std::size_t>(length));
        BIO_free(out);
        pki.server = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(pki.server, server);
        SSL_CTX_use_PrivateKey(pki.server, serverKey);
        X509_free(server);
        X509_free(ca);
        EVP_PKEY_free(serverKey);
        EVP_PKEY_free(caKey);
        if (pki.caPEM.empty() || !pki.server) std::abort();
        return pki;
    }();
    return made;
}

class FuzzLink : public LinkInterface {
public:
    void setReadHandler(boost::asio::any_io_executor, ReadHandler h) override { handler = std::move(h); }
    void writePacket(Data packet, WriteCompletion completion) override {
        writePackets({std::move(packet)}, std::move(completion));
    }
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override {
        for (auto& packet : packets) written.push_back(std::move(packet));
        if (completion) completion(nullptr);
    }
    bool isReliable() const override { return false; }
    std::optional<std::string> remoteAddress() const override { return std::string("192.0.2.1"); }
    std::optional<std::string> remoteProtocol() const override { return std::string("UDP"); }
    int packetBufferSize() const override { return 200; }
    ReadHandler handler;
    std::vector<Data> written;
};

class QuietDelegate : public OpenVPNSessionDelegate {
public:
    void sessionDidStart(OpenVPNSession&, const std::string&, const std::optional<std::string>&,
                         const Configuration&) override {
        ++starts;
    }
    void sessionDidStop(OpenVPNSession&, std::exception_ptr, bool) override { ++stops; }
    int starts = 0;
    int stops = 0;
};

const std::filesystem::path& caches() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "session-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

const Configuration& configuration() {
    static const Configuration made = [] {
        ConfigurationBuilder builder(false);
        builder.ca = CryptoContainer(pki().caPEM);
        builder.cipher = Cipher::aes128gcm;
        return builder.build();
    }();
    return made;
}

// The server's side: answers the client's hard reset, runs TLS as the
// server, sends a key-method-2 reply and a push reply.
class FuzzServer {
public:
    FuzzServer() : channel_(std::make_shared<PlainSerializer>()) {
        channel_.reset(true);
        ssl_ = SSL_new(pki().server);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    ~FuzzServer() { SSL_free(ssl_); }
    FuzzServer(const FuzzServer&) = delete;
    FuzzServer& operator=(const FuzzServer&) = delete;

    const Data& sessionId() const { return *channel_.sessionId(); }

    // Takes what the client wrote and answers it; the answers go back
    // through `deliver`.
    std::vector<Data> answer(const std::vector<Data>& fromClient) {
        std::vector<Data> replies;
        for (const auto& bytes : fromClient) {
            if (bytes.empty()) continue;
            const auto code = static_cast<PacketCode>(bytes[0] >> 3);
            if (code == PacketCode::dataV1 || code == PacketCode::dataV2) continue;
            try {
                const ControlPacket packet = channel_.readInboundPacket(bytes, 0);
                if (code == PacketCode::ackV1) continue;
                if (code == PacketCode::hardResetClientV2) channel_.setRemoteSessionId(packet.sessionId());
                const auto released = channel_.enqueueInboundPacket(packet);
                replies.push_back(channel_.writeAcks(packet.key(), {packet.packetId()}, packet.sessionId()));
                for (const auto& inOrder : released) take(inOrder);
            } catch (const std::exception&) {
            }
        }
        for (auto& packet : channel_.writeOutboundPackets()) replies.push_back(std::move(packet));
        return replies;
    }

private:
    void take(const ControlPacket& packet) {
        if (packet.code() == PacketCode::hardResetClientV2) {
            channel_.enqueueOutboundPackets(PacketCode::hardResetServerV2, 0, ByteView{}, 1000);
            return;
        }
        if (packet.code() != PacketCode::controlV1 || !packet.payload()) return;
        BIO_write(in_, packet.payload()->data(), static_cast<int>(packet.payload()->size()));
        if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
        std::uint8_t plain[4096];
        int read = 0;
        while (SSL_is_init_finished(ssl_) && (read = SSL_read(ssl_, plain, sizeof plain)) > 0) {
            const std::string text(reinterpret_cast<const char*>(plain), static_cast<std::size_t>(read));
            if (!authReplied_) {
                authReplied_ = true;
                std::string reply("\0\0\0\0\x02", 5);
                for (int i = 0; i < 64; ++i) reply.push_back(static_cast<char>(i));
                const std::string options = std::string("V4,dev-type tun,tls-server") + '\0';
                reply.push_back(static_cast<char>(options.size() >> 8));
                reply.push_back(static_cast<char>(options.size() & 0xFF));
                reply += options;
                SSL_write(ssl_, reply.data(), static_cast<int>(reply.size()));
            }
            if (text.find("PUSH_REQUEST") != std::string::npos) {
                const std::string push = std::string("PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,"
                                                     "ping-restart 60,ifconfig 10.8.0.2 255.255.255.0,peer-id 3,"
                                                     "cipher AES-128-GCM") +
                                         '\0';
                SSL_write(ssl_, push.data(), static_cast<int>(push.size()));
            }
        }
        std::uint8_t cipher[16384];
        while ((read = BIO_read(out_, cipher, sizeof cipher)) > 0) {
            channel_.enqueueOutboundPackets(PacketCode::controlV1, 0, ByteView(cipher, static_cast<std::size_t>(read)),
                                            1000);
        }
    }

    ControlChannel channel_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    bool authReplied_ = false;
};

Data controlPacket(const std::shared_ptr<OpenVPNSession>& session, const Data& serverSessionId,
                   const std::uint8_t* bytes, std::size_t length) {
    if (length < 4) return Data(bytes, bytes + length);
    const auto code = static_cast<PacketCode>(bytes[0] >> 3);
    ControlPacket packet(code, bytes[0] & 0x07, serverSessionId, bytes[1], Data(bytes + 4, bytes + length));
    if ((bytes[2] & 1) != 0 && session->controlChannel().sessionId()) {
        packet.setAckIds(std::vector<std::uint32_t>{bytes[3]});
        packet.setAckRemoteSessionId(*session->controlChannel().sessionId());
    }
    PlainSerializer plain;
    try {
        return plain.serialize(packet);
    } catch (...) {
        return Data(bytes, bytes + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool established = (data[0] & 1) != 0;
    boost::asio::io_context io;
    auto link = std::make_shared<FuzzLink>();
    auto delegate = std::make_shared<QuietDelegate>();
    auto session = OpenVPNSession::make(io.get_executor(), configuration(), caches());
    session->setDelegate(delegate);
    session->setLink(link);
    if (!link->handler) __builtin_trap();
    const auto run = [&] {
        io.poll();
        io.restart();
    };

    Data serverSessionId{0x53, 0x45, 0x52, 0x56, 0x45, 0x52, 0x49, 0x44};
    std::optional<FuzzServer> server;
    if (established) {
        server.emplace();
        serverSessionId = server->sessionId();
        for (int round = 0; round < 64 && delegate->starts == 0 && delegate->stops == 0; ++round) {
            auto replies = server->answer(std::exchange(link->written, {}));
            if (!replies.empty()) link->handler(std::move(replies), nullptr);
            run();
        }
        // The fuzzer's own server must bring the session up.
        if (delegate->starts != 1 || delegate->stops != 0 || !session->currentKeyIdx()) __builtin_trap();
    }

    std::vector<Data> batch;
    const auto deliver = [&] {
        if (batch.empty()) return;
        link->handler(std::move(batch), nullptr);
        batch.clear();
        run();
    };
    std::size_t at = 1;
    while (at + 3 <= size) {
        const std::uint8_t op = data[at];
        const std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        const std::size_t end = std::min(size, at + length);
        const std::uint8_t* bytes = data + at;
        const std::size_t count = end - at;
        at = end;
        if ((op & 4) == 0) deliver();
        switch (op % 4) {
        case 0:
            batch.emplace_back(bytes, bytes + count);
            break;
        case 1:
            batch.push_back(controlPacket(session, serverSessionId, bytes, count));
            break;
        case 2:
            deliver();
            run();
            break;
        case 3: {
            if (count == 0) break;
            const auto code = (bytes[0] & 1) != 0 ? PacketCode::dataV1 : PacketCode::dataV2;
            Data packet{packetHeaderByte(code, static_cast<std::uint8_t>((bytes[0] >> 1) & 0x07))};
            packet.insert(packet.end(), bytes + 1, bytes + count);
            batch.push_back(std::move(packet));
            break;
        }
        }
        link->written.clear();
        // The channel's bounds hold whatever the sequence.
        const auto& channel = session->controlChannel();
        if (channel.inboundQueue().size() > ControlChannel::maxQueuedPackets + 1) __builtin_trap();
        if (channel.inboundQueuedBytes() > ControlChannel::maxQueuedBytes) __builtin_trap();
        if (session->negotiationKeyIdx() > 7) __builtin_trap();
    }
    deliver();
    // Nothing an attacker on the path sends ends an established session.
    if (established && delegate->stops != 0) __builtin_trap();
    if (delegate->stops > 1) __builtin_trap();
    session->shutdown(nullptr);
    run();
    session->cleanup();
    return 0;
}
