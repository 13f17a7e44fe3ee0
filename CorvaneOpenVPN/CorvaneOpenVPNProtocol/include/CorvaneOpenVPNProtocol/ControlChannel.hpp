#pragma once

// The reliability layer of the control channel: session ids, outgoing packet
// numbering and resends, in-order release of incoming packets with bounds on
// what a peer may make it hold, and acknowledgements. Every byte passes
// through the one serializer it was built with.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "CCorvaneOpenVPNProtocol/ControlChannelSerializer.hpp"
#include "CCorvaneOpenVPNProtocol/ControlPacket.hpp"
#include "CorvaneCore/BidirectionalState.hpp"
#include "CorvaneCore/ZeroingData.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"

namespace corvane::OpenVPN {

class ControlChannel {
public:
    using PlainSerializer = OpenVPN::PlainSerializer;
    using AuthSerializer = OpenVPN::AuthSerializer;
    using CryptSerializer = OpenVPN::CryptSerializer;

    // Seconds on a monotonic clock; tests give their own.
    using Clock = std::function<double()>;
    // Throws to refuse a received packet.
    using Validator = std::function<void(const ControlPacket&)>;

    static constexpr std::size_t maxDatagramLength = 65535;
    static constexpr std::uint32_t receiveWindow = 1023;
    static constexpr std::size_t maxPayloadLength = 65535;
    static constexpr std::size_t maxQueuedPackets = 255;
    static constexpr std::int64_t maxQueuedBytes = 1048576;
    static constexpr double resendInterval = 0.1;
    static constexpr std::int64_t plainBufferLength = 16384;

    // The serializer for the configuration's tls wrap. Throws
    // ConfigurationError::malformed("tls-crypt-v2") for a v2 wrap without a
    // wrapped client key, and the serializer's error when it cannot be keyed.
    static std::shared_ptr<ControlChannelSerializer> makeSerializer(const Configuration& configuration);

    explicit ControlChannel(std::shared_ptr<ControlChannelSerializer> serializer, Clock clock = {});

    void reset(bool forNewSession);

    ControlPacket readInboundPacket(const Data& data, std::size_t offset, const Validator& validator = {});
    void validateInboundPacket(const ControlPacket& packet, std::uint8_t key, bool acceptsServerReset,
                               std::optional<std::uint8_t> nextKey) const;
    std::vector<ControlPacket> enqueueInboundPacket(const ControlPacket& packet);

    void enqueueOutboundPackets(PacketCode code, std::uint8_t key, ByteView payload, std::size_t maxPacketSize);
    std::vector<Data> writeOutboundPackets();

    void readAcks(const std::vector<std::uint32_t>& ids, const Data& acksRemoteSessionId);
    Data writeAcks(std::uint8_t key, const std::vector<std::uint32_t>& ackPacketIds, const Data& ackRemoteSessionId);

    ControlChannelSerializer& serializer() { return *serializer_; }
    const std::optional<Data>& sessionId() const { return sessionId_; }
    const std::optional<Data>& remoteSessionId() const { return remoteSessionId_; }
    void setRemoteSessionId(std::optional<Data> id);
    ZeroingData& plainBuffer() { return *plainBuffer_; }
    BidirectionalState<std::int64_t>& dataCount() { return dataCount_; }
    const BidirectionalState<std::int64_t>& dataCount() const { return dataCount_; }

    // Read-only views for the session and tests.
    const std::vector<ControlPacket>& inboundQueue() const { return queue_.inbound; }
    const std::vector<ControlPacket>& outboundQueue() const { return queue_.outbound; }
    std::int64_t inboundQueuedBytes() const { return inboundQueuedBytes_; }
    const BidirectionalState<std::uint32_t>& currentPacketId() const { return currentPacketId_; }
    const std::set<std::uint32_t>& pendingAcks() const { return pendingAcks_; }

    // Payload + 4 per ack id + 32.
    static std::int64_t weight(const ControlPacket& packet);

private:
    std::shared_ptr<ControlChannelSerializer> serializer_;
    Clock clock_;
    std::optional<Data> sessionId_;
    std::optional<Data> remoteSessionId_;
    BidirectionalState<std::vector<ControlPacket>> queue_{{}};
    std::int64_t inboundQueuedBytes_ = 0;
    BidirectionalState<std::uint32_t> currentPacketId_{0};
    std::set<std::uint32_t> pendingAcks_;
    std::shared_ptr<ZeroingData> plainBuffer_;
    BidirectionalState<std::int64_t> dataCount_{0};
};

}  // namespace corvane::OpenVPN
