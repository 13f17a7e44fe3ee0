#pragma once

// The three serializers of the control channel: plain, tls-auth (an HMAC over
// every packet) and tls-crypt / tls-crypt-v2 (every packet encrypted and
// authenticated, the wrapped client key appended where the protocol wants it).

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "CCorvaneOpenVPNProtocol/ControlPacket.hpp"
#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CorvaneCore/BidirectionalState.hpp"
#include "CorvaneCore/ZeroingData.hpp"

namespace corvane {

// A malformed control packet or a serializer refusal. The protocol layer
// reports it as OpenVPNError.controlChannel with the same message. Packets
// whose HMAC or tag does not match throw the crypto layer's PlatformError
// (domain "CorvaneOpenVPN", 102 or 103) instead; both mean: drop the packet.
class ControlChannelError : public std::runtime_error {
public:
    explicit ControlChannelError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

namespace OpenVPN {

class ControlChannelSerializer {
public:
    virtual ~ControlChannelSerializer() = default;
    // Back to the state of a new session.
    virtual void reset() = 0;
    virtual Data serialize(const ControlPacket& packet) = 0;
    // One received packet from `start` to `end` (the end of `data` when absent).
    virtual std::shared_ptr<ControlPacket> deserialize(const Data& data, std::size_t start,
                                                       std::optional<std::size_t> end) = 0;
};

class PlainSerializer final : public ControlChannelSerializer {
public:
    void reset() override {}
    Data serialize(const ControlPacket& packet) override;
    std::shared_ptr<ControlPacket> deserialize(const Data& data, std::size_t start,
                                               std::optional<std::size_t> end) override;
};

// tls-auth. The keys are the static key's HMAC send and receive slices for the
// configured direction; the timestamp is taken once, at creation.
class AuthSerializer final : public ControlChannelSerializer {
public:
    // Throws the box's PlatformError when it cannot be keyed.
    AuthSerializer(std::string_view digestName, const ZeroingData& hmacSendKey, const ZeroingData& hmacReceiveKey,
                   std::optional<std::uint32_t> timestamp = std::nullopt);

    void reset() override { currentReplayId_.reset(); }
    Data serialize(const ControlPacket& packet) override;
    std::shared_ptr<ControlPacket> deserialize(const Data& data, std::size_t start,
                                               std::optional<std::size_t> end) override;

    std::int64_t hmacLength() const { return hmacLength_; }
    std::int64_t preambleLength() const { return preambleLength_; }
    std::uint32_t timestamp() const { return timestamp_; }
    const BidirectionalState<std::uint32_t>& currentReplayId() const { return currentReplayId_; }

private:
    std::shared_ptr<Encrypter> encrypter_;
    std::shared_ptr<Decrypter> decrypter_;
    std::int64_t prefixLength_ = 9;
    std::int64_t hmacLength_ = 0;
    std::int64_t authLength_ = 0;
    std::int64_t preambleLength_ = 0;
    BidirectionalState<std::uint32_t> currentReplayId_{1};
    std::uint32_t timestamp_ = 0;
    PlainSerializer plain_;
};

// tls-crypt and tls-crypt-v2: AES-256-CTR with HMAC-SHA256, keyed with the
// static key's four slices for the configured direction.
class CryptSerializer final : public ControlChannelSerializer {
public:
    static constexpr std::uint32_t wrappedKeyInitialReplayId = 0x0F000000;

    // Throws the box's PlatformError when it cannot be keyed.
    CryptSerializer(const ZeroingData& cipherEncryptKey, const ZeroingData& cipherDecryptKey,
                    const ZeroingData& hmacSendKey, const ZeroingData& hmacReceiveKey,
                    std::optional<Data> wrappedClientKey, std::optional<std::uint32_t> timestamp = std::nullopt);

    void reset() override;
    Data serialize(const ControlPacket& packet) override;
    std::shared_ptr<ControlPacket> deserialize(const Data& data, std::size_t start,
                                               std::optional<std::size_t> end) override;

    const std::optional<Data>& wrappedClientKey() const { return wrappedClientKey_; }
    // The server asked for the wrapped client key again.
    bool needsWrappedKey() const { return needsWrappedKey_; }
    // The channel has queued the packet that carries the wrapped key.
    bool queuedWrappedKey() const { return queuedWrappedKey_; }
    void setQueuedWrappedKey(bool queued) { queuedWrappedKey_ = queued; }
    std::uint32_t timestamp() const { return timestamp_; }
    const BidirectionalState<std::uint32_t>& currentReplayId() const { return currentReplayId_; }

private:
    void readEarlyNegotiation(const Data& payload);

    std::shared_ptr<Encrypter> encrypter_;
    std::shared_ptr<Decrypter> decrypter_;
    std::int64_t headerLength_ = 9;
    std::int64_t adLength_ = 17;
    std::int64_t tagLength_ = 0;
    BidirectionalState<std::uint32_t> currentReplayId_;
    std::uint32_t timestamp_ = 0;
    PlainSerializer plain_;
    std::optional<Data> wrappedClientKey_;
    bool needsWrappedKey_ = false;
    bool queuedWrappedKey_ = false;
};

}  // namespace OpenVPN
}  // namespace corvane
