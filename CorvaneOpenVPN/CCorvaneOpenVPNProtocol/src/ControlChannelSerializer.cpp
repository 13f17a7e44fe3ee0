/*
 * Turns control-channel packets into wire bytes and back in three forms: plain, authenticated with
 * an HMAC, and encrypted with a tag. The two protected forms check a received packet first, then
 * rebuild it in the plain layout and hand it to the plain parser, so the field checks exist once.
 * Each of them keeps an outbound replay id that advances after a packet is sealed, and a timestamp
 * fixed at construction. Layout errors leave as ControlChannelError, crypto errors as
 * PlatformError.
 */
#include "CCorvaneOpenVPNProtocol/ControlChannelSerializer.hpp"

#include <cmath>
#include <cstring>

#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CorvaneCore/Log.hpp"
#include "platform/Clock.hpp"

namespace corvane::OpenVPN {

namespace {

// Big-endian: bytes 00 00 01 02 give 258. The caller must already have checked that four bytes are
// there.
std::uint32_t readUInt32(const std::uint8_t* from) {
    return (std::uint32_t{from[0]} << 24) | (std::uint32_t{from[1]} << 16) | (std::uint32_t{from[2]} << 8) | from[3];
}

// A given value, zero included, wins over the clock; otherwise the wall time is cut to whole
// seconds.
std::uint32_t currentTimestamp(std::optional<std::uint32_t> given) {
    if (given) return *given;
    return static_cast<std::uint32_t>(std::floor(orvinta::platform::systemClock().wall()));
}

[[noreturn]] void controlChannelFailure(const char* message) { throw ControlChannelError(message); }

// Logs a parse failure after a successful HMAC or tag check, then rethrows it.
template <class F>
auto loggingChannelFailure(F&& parse) -> decltype(parse()) {
    try {
        return parse();
    } catch (const std::exception& error) {
        CORVANE_LOG(LogLevel::error, std::string("Control: Channel failure ") + error.what());
        // A bare throw keeps the exception's own type, so callers can still tell a
        // ControlChannelError from another error.
        throw;
    }
}

}  // namespace

// Plain

Data PlainSerializer::serialize(const ControlPacket& packet) { return packet.serialized(); }

// Walks the packet with one running offset: opcode and key, session id, ack count, acks with the
// remote session id, packet id, payload. Each read comes after a length check, and the order of
// the checks decides which message a short packet gets.
std::shared_ptr<ControlPacket> PlainSerializer::deserialize(const Data& data, std::size_t start,
                                                            std::optional<std::size_t> end) {
    const std::size_t stop = std::min(end.value_or(data.size()), data.size());
    // A start at or past the end counts as nothing available; the bare unsigned subtraction would
    // wrap to a huge length.
    const std::size_t available = stop > start ? stop - start : 0;
    if (available < 1) controlChannelFailure("Missing opcode");
    const std::uint8_t* p = data.data() + start;
    // The upper five bits are the code and the lower three the key: 0x22 gives code 4 and key 2.
    const auto code = static_cast<PacketCode>(p[0] >> 3);
    const std::uint8_t key = p[0] & 0x07;
    CORVANE_LOG(LogLevel::debug, std::string("Control: Try read packet with code ") + std::string(description(code)) +
                                     " and key " + std::to_string(key));
    if (available < 1 + PacketSessionIdLength) controlChannelFailure("Missing sessionId");
    Data sessionId(p + 1, p + 1 + PacketSessionIdLength);
    std::size_t offset = 1 + PacketSessionIdLength;
    if (available < offset + 1) controlChannelFailure("Missing ackSize");
    const std::size_t ackCount = p[offset];
    offset += 1;
    std::vector<std::uint32_t> ackIds;
    Data ackRemoteSessionId;
    if (ackCount > 0) {
        // The count comes from one byte, so the ids take at most 4 * 255 = 1020 bytes and the sum
        // cannot overflow.
        if (available < offset + 4 * ackCount) controlChannelFailure("Missing acks");
        ackIds.reserve(ackCount);
        for (std::size_t i = 0; i < ackCount; ++i) {
            ackIds.push_back(readUInt32(p + offset));
            offset += 4;
        }
        // The remote session id is on the wire only when there is at least one ack.
        if (available < offset + PacketSessionIdLength) controlChannelFailure("Missing remoteSessionId");
        ackRemoteSessionId.assign(p + offset, p + offset + PacketSessionIdLength);
        offset += PacketSessionIdLength;
        // A pure ack ends here: it has no packet id, so going on would reject it with "Missing
        // packetId".
        if (code == PacketCode::ackV1) {
            return std::make_shared<ControlPacket>(key, std::move(sessionId), std::move(ackIds),
                                                   std::move(ackRemoteSessionId));
        }
    } else if (code == PacketCode::ackV1) {
        controlChannelFailure("Ack packet without ids");
    }
    if (available < offset + 4) controlChannelFailure("Missing packetId");
    const std::uint32_t packetId = readUInt32(p + offset);
    offset += 4;
    std::optional<Data> payload;
    // With nothing after the packet id the payload stays absent rather than becoming an empty
    // buffer.
    if (available > offset) payload = Data(p + offset, p + available);
    auto packet = std::make_shared<ControlPacket>(code, key, std::move(sessionId), packetId, std::move(payload));
    if (ackCount > 0) {
        packet->setAckIds(std::move(ackIds));
        packet->setAckRemoteSessionId(std::move(ackRemoteSessionId));
    }
    return packet;
}

// tls-auth

AuthSerializer::AuthSerializer(std::string_view digestName, const ZeroingData& hmacSendKey,
                               const ZeroingData& hmacReceiveKey, std::optional<std::uint32_t> timestamp)
    : timestamp_(currentTimestamp(timestamp)) {
    // Digest only, hence no cipher name and null cipher keys below. The box is local; the
    // serializer keeps just its two halves and the digest length.
    CryptoBox box(std::nullopt, digestName);
    std::optional<orvinta::platform::PlatformError> error;
    if (!box.configureWithCipherEncKey(nullptr, nullptr, &hmacSendKey, &hmacReceiveKey, &error)) {
        throw error.value_or(OpenVPNErrorWithCode(OpenVPNErrorCodeUnsupportedCipher));
    }
    encrypter_ = box.encrypter();
    decrypter_ = box.decrypter();
    hmacLength_ = box.digestLength();
    // Depends on the digest, so the offsets are computed per instance: an HMAC takes 20 bytes with
    // SHA1 and 32 with SHA256.
    authLength_ = hmacLength_ + PacketReplayIdLength + PacketReplayTimestampLength;
    preambleLength_ = prefixLength_ + authLength_;
}

Data AuthSerializer::serialize(const ControlPacket& packet) {
    std::optional<orvinta::platform::PlatformError> error;
    std::optional<Data> out =
        packet.serializedWithAuthenticator(*encrypter_, currentReplayId_.outbound, timestamp_, &error);
    if (!out) throw error.value_or(OpenVPNErrorWithCode(OpenVPNErrorCodeCipherOperation));
    // Reached only after success, so a packet that failed to seal uses up no id.
    currentReplayId_.outbound += 1;
    return std::move(*out);
}

// The range arguments are ignored: the whole buffer is one packet.
std::shared_ptr<ControlPacket> AuthSerializer::deserialize(const Data& data, std::size_t, std::optional<std::size_t>) {
    // Also keeps the length of the third copy below from wrapping. A packet of exactly this size
    // has an empty body and is left for the plain parser to reject.
    if (static_cast<std::int64_t>(data.size()) < preambleLength_) controlChannelFailure("Missing HMAC");
    // [opcode, sid][HMAC, replay id, time][body] -> [HMAC, replay id, time][opcode, sid][body]
    Data buffer(data.size());
    const auto prefix = static_cast<std::size_t>(prefixLength_);
    const auto auth = static_cast<std::size_t>(authLength_);
    std::memcpy(buffer.data(), data.data() + prefix, auth);
    std::memcpy(buffer.data() + auth, data.data(), prefix);
    std::memcpy(buffer.data() + auth + prefix, data.data() + prefix + auth, data.size() - prefix - auth);
    std::optional<orvinta::platform::PlatformError> error;
    // The reordering above puts the HMAC first and everything it covers in one run behind it. No
    // field is parsed before this check passes.
    if (!decrypter_->verifyBytes(buffer.data(), static_cast<std::int64_t>(buffer.size()), nullptr, &error)) {
        throw error.value_or(OpenVPNErrorWithCode(OpenVPNErrorCodeDigestMismatch));
    }
    // Starting at the opcode skips the HMAC, replay id and time, leaving an ordinary plain packet.
    return loggingChannelFailure([&] { return plain_.deserialize(buffer, auth, std::nullopt); });
}

// tls-crypt

CryptSerializer::CryptSerializer(const ZeroingData& cipherEncryptKey, const ZeroingData& cipherDecryptKey,
                                 const ZeroingData& hmacSendKey, const ZeroingData& hmacReceiveKey,
                                 std::optional<Data> wrappedClientKey, std::optional<std::uint32_t> timestamp)
    : currentReplayId_(wrappedClientKey ? wrappedKeyInitialReplayId : 1),
      timestamp_(currentTimestamp(timestamp)),
      wrappedClientKey_(std::move(wrappedClientKey)) {
    CryptoBox box(std::string_view("AES-256-CTR"), std::string_view("SHA256"));
    std::optional<orvinta::platform::PlatformError> error;
    if (!box.configureWithCipherEncKey(&cipherEncryptKey, &cipherDecryptKey, &hmacSendKey, &hmacReceiveKey, &error)) {
        throw error.value_or(OpenVPNErrorWithCode(OpenVPNErrorCodeUnsupportedCipher));
    }
    encrypter_ = box.encrypter();
    decrypter_ = box.decrypter();
    tagLength_ = box.tagLength();
}

// Returns to the state before negotiation. The keys, the timestamp and the wrapped client key are
// kept.
void CryptSerializer::reset() {
    currentReplayId_.reset();
    needsWrappedKey_ = false;
    queuedWrappedKey_ = false;
}

Data CryptSerializer::serialize(const ControlPacket& packet) {
    std::optional<orvinta::platform::PlatformError> error;
    std::optional<Data> out =
        packet.serializedWithEncrypter(*encrypter_, currentReplayId_.outbound, timestamp_, adLength_, &error);
    if (!out) throw error.value_or(OpenVPNErrorWithCode(OpenVPNErrorCodeCipherOperation));
    // The wrapped key goes on after sealing, so neither the encryption nor the tag covers it. Only
    // these two codes carry it.
    if (packet.code() == PacketCode::hardResetClientV3 || packet.code() == PacketCode::controlWkcV1) {
        if (!wrappedClientKey_) controlChannelFailure("Missing wrapped client key");
        out->insert(out->end(), wrappedClientKey_->begin(), wrappedClientKey_->end());
    }
    currentReplayId_.outbound += 1;
    return std::move(*out);
}

std::shared_ptr<ControlPacket> CryptSerializer::deserialize(const Data& data, std::size_t start,
                                                            std::optional<std::size_t> end) {
    const std::size_t stop = std::min(end.value_or(data.size()), data.size());
    // Rules out a start beyond the end too, so the unsigned subtraction below cannot wrap.
    if (stop < start + static_cast<std::size_t>(adLength_ + tagLength_)) controlChannelFailure("Missing AD+TAG");
    const std::uint8_t* packet = data.data() + start;
    // Everything after the associated data, the tag included.
    const auto encryptedLength = static_cast<std::int64_t>(stop - start) - adLength_;
    // Room for the header in front: the plaintext is written behind it, and together they form a
    // plain packet.
    Data buffer(static_cast<std::size_t>(decrypter_->encryptionCapacityWithLength(encryptedLength) + headerLength_));
    CryptoCallFlags flags;
    // The leading bytes travel in clear but are authenticated, so a changed header fails the
    // opening.
    flags.ad = packet;
    flags.adLength = adLength_;
    std::int64_t decrypted = 0;
    std::optional<orvinta::platform::PlatformError> error;
    if (!decrypter_->decryptBytes(packet + adLength_, encryptedLength, buffer.data() + headerLength_, &decrypted,
                                  &flags, &error)) {
        throw error.value_or(OpenVPNErrorWithCode(OpenVPNErrorCodeCipherOperation));
    }
    std::memcpy(buffer.data(), packet, static_cast<std::size_t>(headerLength_));
    // Drops the spare capacity, which the plain parser would otherwise take for payload.
    buffer.resize(static_cast<std::size_t>(headerLength_ + decrypted));
    return loggingChannelFailure([&] {
        std::shared_ptr<ControlPacket> parsed = plain_.deserialize(buffer, 0, std::nullopt);
        // Runs inside the logging wrapper, so a malformed list is logged and fails the whole
        // packet. It is skipped once queuedWrappedKey_ is set.
        if (wrappedClientKey_ && parsed->code() == PacketCode::hardResetServerV2 && !queuedWrappedKey_ &&
            parsed->payload()) {
            readEarlyNegotiation(*parsed->payload());
        }
        return parsed;
    });
}

// Reads a list of records: two bytes of type, two of length, then the value, all big-endian. 00 01
// 00 02 00 01 is type 1 with flags 1 and sets needsWrappedKey_. Other types are skipped, and if
// type 1 repeats the last one wins.
void CryptSerializer::readEarlyNegotiation(const Data& payload) {
    std::size_t offset = 0;
    std::optional<bool> needsKey;
    while (offset < payload.size()) {
        // The offset is below the size here, so the subtraction cannot wrap.
        if (payload.size() - offset < 4) controlChannelFailure("Truncated early negotiation");
        const std::uint16_t type = static_cast<std::uint16_t>((payload[offset] << 8) | payload[offset + 1]);
        const std::uint16_t length = static_cast<std::uint16_t>((payload[offset + 2] << 8) | payload[offset + 3]);
        offset += 4;
        if (payload.size() - offset < length) controlChannelFailure("Invalid early negotiation length");
        if (type == 1) {
            if (length != 2) controlChannelFailure("Invalid early negotiation flags");
            const std::uint16_t flags = static_cast<std::uint16_t>((payload[offset] << 8) | payload[offset + 1]);
            needsKey = (flags & 0x0001) != 0;
        }
        // A zero length is fine: the four header bytes have already moved the offset on, so the
        // loop still ends.
        offset += length;
    }
    // Applied only once the whole list has been read.
    if (needsKey) needsWrappedKey_ = *needsKey;
}

}  // namespace corvane::OpenVPN
