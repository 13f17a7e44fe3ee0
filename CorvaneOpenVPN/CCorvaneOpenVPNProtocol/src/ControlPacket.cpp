/*
 * Lays out OpenVPN control and ack packets as bytes in three wire forms: plain, authenticated with
 * an HMAC, and encrypted with the clear fields as associated data. Each form joins writeHeader,
 * which gives the opcode byte and session id, with rawSerializeTo, which gives the ack block,
 * packet id and payload. The writers do no bounds checks, so a buffer must first be sized with the
 * capacity method of the same form. Replay id and timestamp are not part of the packet and come in
 * with each call.
 */
#include "CCorvaneOpenVPNProtocol/ControlPacket.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "CorvaneUtils/Fatal.hpp"

namespace corvane {

namespace {

// Big-endian whatever the host order: 0x01020304 becomes 01 02 03 04. Four bytes must be free at
// the target.
void writeUInt32(std::uint8_t* to, std::uint32_t value) {
    to[0] = static_cast<std::uint8_t>(value >> 24);
    to[1] = static_cast<std::uint8_t>(value >> 16);
    to[2] = static_cast<std::uint8_t>(value >> 8);
    to[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

// There is no default case, so a compiler that checks switches can flag a missing enumerator. A
// value outside the enum, such as one cast from a received byte, ends up as UNKNOWN.
std::string_view description(PacketCode code) {
    switch (code) {
    case PacketCode::softResetV1: return "SOFT_RESET_V1";
    case PacketCode::controlV1: return "CONTROL_V1";
    case PacketCode::ackV1: return "ACK_V1";
    case PacketCode::dataV1: return "DATA_V1";
    case PacketCode::hardResetClientV2: return "HARD_RESET_CLIENT_V2";
    case PacketCode::hardResetServerV2: return "HARD_RESET_SERVER_V2";
    case PacketCode::dataV2: return "DATA_V2";
    case PacketCode::hardResetClientV3: return "HARD_RESET_CLIENT_V3";
    case PacketCode::controlWkcV1: return "CONTROL_WKC_V1";
    }
    return "UNKNOWN";
}

ControlPacket::ControlPacket(PacketCode code, std::uint8_t key, Data sessionId, std::uint32_t packetId,
                             std::optional<Data> payload)
    : code_(code), key_(key), sessionId_(std::move(sessionId)), packetId_(packetId), payload_(std::move(payload)) {
    // Checks the member because the parameter has already been moved from. writeHeader later
    // copies this many bytes without looking at the size.
    CORVANE_PRECONDITION(static_cast<std::int64_t>(sessionId_.size()) == PacketSessionIdLength,
                         "sessionId.length == PacketSessionIdLength");
}

// The packet id set here never reaches the wire, since rawSerializeTo writes neither packet id nor
// payload for ackV1.
ControlPacket::ControlPacket(std::uint8_t key, Data sessionId, std::vector<std::uint32_t> ackIds,
                             Data ackRemoteSessionId)
    : code_(PacketCode::ackV1), key_(key), sessionId_(std::move(sessionId)), packetId_(PacketIdAck) {
    CORVANE_PRECONDITION(static_cast<std::int64_t>(sessionId_.size()) == PacketSessionIdLength,
                         "sessionId.length == PacketSessionIdLength");
    CORVANE_PRECONDITION(static_cast<std::int64_t>(ackRemoteSessionId.size()) == PacketSessionIdLength,
                         "ackRemoteSessionId.length == PacketSessionIdLength");
    if (ackIds.empty()) fatalError("Ack packet must provide positive ackLength");
    ackIds_ = std::move(ackIds);
    ackRemoteSessionId_ = std::move(ackRemoteSessionId);
}

// Covers the body alone, without the header. Two acks in an ackV1 packet give 1 + 8 +
// PacketSessionIdLength; a control packet with no acks and a 100-byte payload gives 1 + 4 + 100 =
// 105.
std::int64_t ControlPacket::rawCapacity() const {
    std::int64_t size = 1;
    if (ackIds_ && !ackIds_->empty()) size += 4 * static_cast<std::int64_t>(ackIds_->size()) + PacketSessionIdLength;
    // Sized by what rawSerializeTo writes, so that no id can overrun it.
    if (code_ != PacketCode::ackV1) {
        size += 4;
        if (payload_) size += static_cast<std::int64_t>(payload_->size());
    }
    return size;
}

std::int64_t ControlPacket::rawSerializeTo(std::uint8_t* buffer) const {
    std::uint8_t* p = buffer;
    const std::size_t count = ackIds_ ? ackIds_->size() : 0;
    // The count is sent as one byte, so 256 ids would wrap to 0 and the ids would be read as other
    // fields. The constructor sets no upper limit.
    CORVANE_PRECONDITION(count <= 255, "ackIds.count <= 255");
    *p++ = static_cast<std::uint8_t>(count);
    // The remote session id belongs to the ack block, so with a count of zero the packet id
    // follows at once.
    if (count > 0) {
        for (std::uint32_t id : *ackIds_) {
            writeUInt32(p, id);
            p += 4;
        }
        CORVANE_PRECONDITION(ackRemoteSessionId_ &&
                                 static_cast<std::int64_t>(ackRemoteSessionId_->size()) == PacketSessionIdLength,
                             "self.ackRemoteSessionId.length == PacketSessionIdLength");
        std::memcpy(p, ackRemoteSessionId_->data(), PacketSessionIdLength);
        p += PacketSessionIdLength;
    }
    if (code_ != PacketCode::ackV1) {
        writeUInt32(p, packetId_);
        p += 4;
        if (payload_ && !payload_->empty()) {
            std::memcpy(p, payload_->data(), payload_->size());
            p += payload_->size();
        }
    }
    return p - buffer;
}

std::int64_t ControlPacket::writeHeader(std::uint8_t* buffer) const {
    buffer[0] = packetHeaderByte(code_, key_);
    std::memcpy(buffer + 1, sessionId_.data(), PacketSessionIdLength);
    return 1 + PacketSessionIdLength;
}

Data ControlPacket::serialized() const {
    Data out(static_cast<std::size_t>(capacity()));
    const std::int64_t header = writeHeader(out.data());
    const std::int64_t body = rawSerializeTo(out.data() + header);
    out.resize(static_cast<std::size_t>(header + body));
    return out;
}

std::int64_t ControlPacket::capacityWithAuthenticator(const Encrypter& authenticator) const {
    return capacity() + authenticator.digestLength() + PacketReplayIdLength + PacketReplayTimestampLength;
}

// Builds [digest gap][replay id, time][header][body], lets the authenticator fill the gap in
// place, then moves the header to the front. When this returns false the buffer is unfinished and
// must not be sent.
bool ControlPacket::serializeTo(std::uint8_t* buffer, Encrypter& authenticator, std::uint32_t replayId,
                                std::uint32_t timestamp, CryptoErrorOut error) const {
    const std::int64_t digest = authenticator.digestLength();
    // Keeps the digest and the 8 replay bytes within scratch below.
    CORVANE_PRECONDITION(digest <= 64, "digestLength <= 64");
    std::uint8_t* p = buffer + digest;
    writeUInt32(p, replayId);
    writeUInt32(p + 4, timestamp);
    const std::int64_t header = writeHeader(p + 8);
    const std::int64_t body = rawSerializeTo(p + 8 + header);
    const std::int64_t subjectLength = 8 + header + body;
    std::int64_t written = 0;
    if (!authenticator.encryptBytes(p, subjectLength, buffer, &written, nullptr, error)) return false;
    // An authenticator that adds an IV or padding, as CryptoCBC does with a cipher, would break
    // the fixed offsets used below.
    if (written != subjectLength + digest) fatalError("Encrypted packet size != (Digest + Subject)");
    // [HMAC, replay id, time][opcode, sid] -> [opcode, sid][HMAC, replay id, time]
    const std::int64_t authLength = digest + 8;
    std::uint8_t scratch[64 + 8];
    std::memcpy(scratch, buffer, static_cast<std::size_t>(authLength));
    // With a 20-byte digest, authLength is 28: the header moves from offset 28 to 0 and the saved
    // 28 bytes land right after it. The body already sits at 28 + header and stays put.
    std::memmove(buffer, buffer + authLength, static_cast<std::size_t>(header));
    std::memcpy(buffer + header, scratch, static_cast<std::size_t>(authLength));
    OPENSSL_cleanse(scratch, sizeof(scratch));
    return true;
}

std::optional<Data> ControlPacket::serializedWithAuthenticator(Encrypter& authenticator, std::uint32_t replayId,
                                                               std::uint32_t timestamp, CryptoErrorOut error) const {
    // The buffer is returned untrimmed, so the capacity must equal what serializeTo writes; extra
    // bytes would trail the packet outside the HMAC.
    Data out(static_cast<std::size_t>(capacityWithAuthenticator(authenticator)));
    if (!serializeTo(out.data(), authenticator, replayId, timestamp, error)) return std::nullopt;
    return out;
}

std::int64_t ControlPacket::capacityWithEncrypter(const Encrypter& encrypter) const {
    return encrypter.encryptionCapacityWithLength(capacity()) + 17;
}

bool ControlPacket::serializeTo(std::uint8_t* buffer, Encrypter& encrypter, std::uint32_t replayId,
                                std::uint32_t timestamp, std::int64_t* length, std::int64_t adLength,
                                CryptoErrorOut error) const {
    const std::int64_t header = writeHeader(buffer);
    writeUInt32(buffer + header, replayId);
    writeUInt32(buffer + header + 4, timestamp);
    // adLength is both the length of the associated data and the offset of the ciphertext, so
    // another value would leave a gap or overwrite clear fields.
    if (adLength != header + 8) {
        fatalError("Incorrect AD bytes (" + std::to_string(header + 8) + " != " + std::to_string(adLength) + ")");
    }
    // The body is built outside the output, so the encrypter can put a tag or IV ahead of the
    // ciphertext without overwriting its own input.
    Data body(static_cast<std::size_t>(rawCapacity()));
    const std::int64_t bodyLength = rawSerializeTo(body.data());
    CryptoCallFlags flags;
    flags.ad = buffer;
    flags.adLength = adLength;
    std::int64_t encrypted = 0;
    if (!encrypter.encryptBytes(body.data(), bodyLength, buffer + adLength, &encrypted, &flags, error)) return false;
    *length = adLength + encrypted;
    return true;
}

std::optional<Data> ControlPacket::serializedWithEncrypter(Encrypter& encrypter, std::uint32_t replayId,
                                                           std::uint32_t timestamp, std::int64_t adLength,
                                                           CryptoErrorOut error) const {
    Data out(static_cast<std::size_t>(capacityWithEncrypter(encrypter)));
    std::int64_t length = 0;
    if (!serializeTo(out.data(), encrypter, replayId, timestamp, &length, adLength, error)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string ControlPacket::description() const {
    std::string text = "{";
    // Qualified because the member description() hides the free function here.
    text += corvane::description(code_);
    text += " | " + std::to_string(key_);
    text += ", sid: " + toHex(sessionId_);
    if (ackIds_ && ackRemoteSessionId_) {
        text += ", acks: {[";
        for (std::size_t i = 0; i < ackIds_->size(); ++i) {
            if (i > 0) text += ", ";
            text += std::to_string((*ackIds_)[i]);
        }
        text += "], " + toHex(*ackRemoteSessionId_) + "}";
    }
    if (!isAck()) text += ", pid: " + std::to_string(packetId_);
    if (payload_) text += ", [" + std::to_string(payload_->size()) + " bytes]";
    text += "}";
    return text;
}

namespace ProtocolMacros {
// The static is built on the first call and lives until exit, so the returned view stays valid.
// The two functions below work the same way.
ByteView tlsPrefix() {
    static const Data bytes = dataFromHex("0000000002");
    return bytes;
}
ByteView pingString() {
    static const Data bytes = dataFromHex("2a187bf3641eb4cb07ed2d0a981fc748");
    return bytes;
}
ByteView occString() {
    static const Data bytes = dataFromHex("287f346bd4ef7a812d56b8d3afc5459c");
    return bytes;
}
}  // namespace ProtocolMacros

}  // namespace corvane
