#pragma once

// The OpenVPN control-channel packet and its plain, tls-auth and tls-crypt
// wire forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CorvaneUtils/Data.hpp"

namespace corvane {

// The opcode in the upper five bits of a packet's first byte. Any value can be
// held; values outside the table are described as "UNKNOWN".
enum class PacketCode : std::uint8_t {
    softResetV1 = 3,
    controlV1 = 4,
    ackV1 = 5,
    dataV1 = 6,
    hardResetClientV2 = 7,
    hardResetServerV2 = 8,
    dataV2 = 9,
    hardResetClientV3 = 10,
    controlWkcV1 = 11,
};

// "SOFT_RESET_V1", "CONTROL_V1", ... or "UNKNOWN".
std::string_view description(PacketCode code);

inline constexpr std::int64_t PacketSessionIdLength = 8;
inline constexpr std::int64_t PacketReplayIdLength = 4;
inline constexpr std::int64_t PacketReplayTimestampLength = 4;
inline constexpr std::uint32_t PacketIdAck = 0xFFFFFFFF;

// The opcode/key byte: code << 3 | key & 7.
inline std::uint8_t packetHeaderByte(PacketCode code, std::uint8_t key) {
    return static_cast<std::uint8_t>((static_cast<std::uint8_t>(code) << 3) | (key & 0x07));
}

class ControlPacket {
public:
    // A control packet; acks and send date start absent.
    ControlPacket(PacketCode code, std::uint8_t key, Data sessionId, std::uint32_t packetId,
                  std::optional<Data> payload);
    // An acknowledgement-only packet ("ACK_V1", packet id 0xFFFFFFFF, no payload).
    ControlPacket(std::uint8_t key, Data sessionId, std::vector<std::uint32_t> ackIds, Data ackRemoteSessionId);

    PacketCode code() const { return code_; }
    std::uint8_t key() const { return key_; }
    const Data& sessionId() const { return sessionId_; }
    std::uint32_t packetId() const { return packetId_; }
    const std::optional<Data>& payload() const { return payload_; }
    const std::optional<std::vector<std::uint32_t>>& ackIds() const { return ackIds_; }
    const std::optional<Data>& ackRemoteSessionId() const { return ackRemoteSessionId_; }
    const std::optional<double>& sentDate() const { return sentDate_; }

    void setAckIds(std::optional<std::vector<std::uint32_t>> ids) { ackIds_ = std::move(ids); }
    void setAckRemoteSessionId(std::optional<Data> id) { ackRemoteSessionId_ = std::move(id); }
    void setSentDate(std::optional<double> date) { sentDate_ = date; }

    bool isAck() const { return packetId_ == PacketIdAck; }
    // Size of the body (everything after opcode and session id).
    std::int64_t rawCapacity() const;
    std::int64_t capacity() const { return rawCapacity() + 1 + PacketSessionIdLength; }

    // Writes the body at `buffer` (room for rawCapacity()); gives its length.
    std::int64_t rawSerializeTo(std::uint8_t* buffer) const;
    // The plain form.
    Data serialized() const;

    // tls-auth: the authenticator's output is its HMAC followed by its input.
    std::int64_t capacityWithAuthenticator(const Encrypter& authenticator) const;
    bool serializeTo(std::uint8_t* buffer, Encrypter& authenticator, std::uint32_t replayId, std::uint32_t timestamp,
                     CryptoErrorOut error) const;
    std::optional<Data> serializedWithAuthenticator(Encrypter& authenticator, std::uint32_t replayId,
                                                    std::uint32_t timestamp, CryptoErrorOut error) const;

    // tls-crypt, without the wrapped client key.
    std::int64_t capacityWithEncrypter(const Encrypter& encrypter) const;
    bool serializeTo(std::uint8_t* buffer, Encrypter& encrypter, std::uint32_t replayId, std::uint32_t timestamp,
                     std::int64_t* length, std::int64_t adLength, CryptoErrorOut error) const;
    std::optional<Data> serializedWithEncrypter(Encrypter& encrypter, std::uint32_t replayId, std::uint32_t timestamp,
                                                std::int64_t adLength, CryptoErrorOut error) const;

    // "{CONTROL_V1 | 0, sid: ..., acks: {[1], ...}, pid: 3, [12 bytes]}"
    std::string description() const;

private:
    std::int64_t writeHeader(std::uint8_t* buffer) const;

    PacketCode code_;
    std::uint8_t key_;
    Data sessionId_;
    std::uint32_t packetId_;
    std::optional<Data> payload_;
    std::optional<std::vector<std::uint32_t>> ackIds_;
    std::optional<Data> ackRemoteSessionId_;
    std::optional<double> sentDate_;
};

// Fixed byte strings of the protocol.
namespace ProtocolMacros {
// A zero 32-bit word and key method 2.
ByteView tlsPrefix();
// The keep-alive ping payload.
ByteView pingString();
// Prefix of the OCC exit notice.
ByteView occString();
}  // namespace ProtocolMacros

}  // namespace corvane
