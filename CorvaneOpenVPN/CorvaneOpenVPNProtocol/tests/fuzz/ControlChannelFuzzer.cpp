// A run of server datagrams through the control channel's read, validation
// and ordering. Each datagram is preceded by its 16-bit length. Checks the
// bounds the channel keeps: sorted, bounded inbound queue with the right weight.

#include <cstdint>
#include <exception>
#include <memory>

#include "CorvaneOpenVPNCore/OpenVPNError.hpp"
#include "CorvaneOpenVPNProtocol/ControlChannel.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;

namespace {

// Feeds untrusted datagrams to one ControlChannel per input and traps when its state breaks a
// rule. A packet that passes reading and validation is queued, its released packets are compared
// with the remote session id, and an ack is written. The queue is then checked here: ids strictly
// increasing, all above the last one delivered, and weights adding up to the channel's own byte
// count.
void checkBounds(const ControlChannel& channel) {
    const auto& queue = channel.inboundQueue();
    if (queue.size() > ControlChannel::maxQueuedPackets + 1) __builtin_trap();
    std::int64_t weight = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        weight += ControlChannel::weight(queue[i]);
        if (queue[i].packetId() <= channel.currentPacketId().inbound) __builtin_trap();
        if (i > 0 && queue[i - 1].packetId() >= queue[i].packetId()) __builtin_trap();
    }
    if (weight != channel.inboundQueuedBytes() || weight > ControlChannel::maxQueuedBytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ControlChannel channel(std::make_shared<PlainSerializer>());
    channel.reset(true);
    std::size_t at = 0;
    while (at + 2 <= size) {
        // The length is big-endian, so bytes 01 02 mean 258. One that runs past the input is cut
        // to what remains.
        const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        const std::size_t end = std::min(size, at + length);
        const Data datagram(data + at, data + end);
        at = end;
        try {
            const ControlPacket packet = channel.readInboundPacket(datagram, 0, [&](const ControlPacket& p) {
                // The flag is true only until the first accepted packet sets the remote session id
                // below.
                channel.validateInboundPacket(p, 0, !channel.remoteSessionId().has_value(), 1);
            });
            if (!channel.remoteSessionId()) channel.setRemoteSessionId(packet.sessionId());
            if (packet.code() == PacketCode::ackV1) continue;
            for (const auto& released : channel.enqueueInboundPacket(packet)) {
                if (released.sessionId() != *channel.remoteSessionId()) __builtin_trap();
            }
            channel.writeAcks(packet.key(), {packet.packetId()}, packet.sessionId());
        } catch (const OpenVPNError&) {
        }
        checkBounds(channel);
    }
    return 0;
}
