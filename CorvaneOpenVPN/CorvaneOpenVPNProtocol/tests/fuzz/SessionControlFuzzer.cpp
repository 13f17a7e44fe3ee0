// Sequences of server datagrams through a whole session: its dispatch, the
// control channel, the resets, the TLS client and the stop, from the first
// hard reset on. Each record is an operation byte, a 16-bit length and that
// many bytes:
//   op % 4 == 0  the bytes as a datagram
//   op % 4 == 1  a control packet under the server's session id: byte 0 the
//                opcode and key, byte 1 the packet id, byte 2 bit 0 asks to
//                acknowledge the client's packet id in byte 3; the rest is
//                the payload
//   op % 4 == 2  the time moves on: whatever the session has queued runs
//   op % 4 == 3  a data packet: byte 0 bit 0 picks DATA_V1 or DATA_V2, its
//                bits 1-3 the key; the rest follows the header byte
// With bit 2 of op set the datagram joins the batch of the one before.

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
#include "CorvaneOpenVPNProtocol/OpenVPNSession.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

namespace {

constexpr const char* fuzzCA = R"(-----BEGIN CERTIFICATE-----
MIIBejCCASGgAwIBAgIUdoGTQET35OswmcE5x5nLmgzT9EwwCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHZnV6ei1jYTAgFw0yNjEyMTYxMTU0MzhaGA8yMTI2MTEyMjEx
NTQzOFowEjEQMA4GA1UEAwwHZnV6ei1jYTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABOGWt5NpardCywvnKjvMTbnl8vtrjqOU2X7XpwonJL0oGYVpwCTWTVsv66Ez
T38Wzqw0BtK6FDX+AnDQ9G6j9HWjUzBRMB0GA1UdDgQWBBT/Mg73rmilrHQTHHFe
L0YcLL/cYTAfBgNVHSMEGDAWgBT/Mg73rmilrHQTHHFeL0YcLL/cYTAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIDrgakFN7/FwqjABR2hep4gYNuf1
Fuhgg/yvx99mkU/bAiBBpaZtRGv8AkDMuWElE0fJ6H9E2LXsemI1pVZQPWnEMQ==
-----END CERTIFICATE-----
)";

const Data serverSessionId{0x53, 0x45, 0x52, 0x56, 0x45, 0x52, 0x49, 0x44};

class FuzzLink : public LinkInterface {
public:
    void setReadHandler(boost::asio::any_io_executor, ReadHandler h) override { handler = std::move(h); }
    void writePacket(Data packet, WriteCompletion completion) override {
        writePackets({std::move(packet)}, std::move(completion));
    }
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override {
        written += packets.size();
        if (completion) completion(nullptr);
    }
    bool isReliable() const override { return false; }
    std::optional<std::string> remoteAddress() const override { return std::string("192.0.2.1"); }
    std::optional<std::string> remoteProtocol() const override { return std::string("UDP"); }
    int packetBufferSize() const override { return 200; }
    ReadHandler handler;
    std::size_t written = 0;
};

class QuietDelegate : public OpenVPNSessionDelegate {
public:
    void sessionDidStart(OpenVPNSession&, const std::string&, const std::optional<std::string>&,
                         const Configuration&) override {}
    void sessionDidStop(OpenVPNSession&, std::exception_ptr, bool) override { ++stops; }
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
        builder.ca = CryptoContainer(std::string(fuzzCA));
        builder.cipher = Cipher::aes128gcm;
        return builder.build();
    }();
    return made;
}

Data controlPacket(const std::shared_ptr<OpenVPNSession>& session, const std::uint8_t* bytes, std::size_t length) {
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
    boost::asio::io_context io;
    auto link = std::make_shared<FuzzLink>();
    auto delegate = std::make_shared<QuietDelegate>();
    auto session = OpenVPNSession::make(io.get_executor(), configuration(), caches());
    session->setDelegate(delegate);
    session->setLink(link);
    if (!link->handler) __builtin_trap();

    std::vector<Data> batch;
    const auto deliver = [&] {
        if (batch.empty()) return;
        link->handler(std::move(batch), nullptr);
        batch.clear();
        io.poll();
        io.restart();
    };
    std::size_t at = 0;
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
            batch.push_back(controlPacket(session, bytes, count));
            break;
        case 2:
            deliver();
            io.poll();
            io.restart();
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
        // The channel's bounds hold whatever the sequence.
        const auto& channel = session->controlChannel();
        if (channel.inboundQueue().size() > ControlChannel::maxQueuedPackets + 1) __builtin_trap();
        if (channel.inboundQueuedBytes() > ControlChannel::maxQueuedBytes) __builtin_trap();
        if (session->negotiationKeyIdx() > 7) __builtin_trap();
    }
    deliver();
    if (delegate->stops > 1) __builtin_trap();
    session->shutdown(nullptr);
    io.poll();
    session->cleanup();
    return 0;
}
