#include "rushline/quic/PersistentCongestion.hpp"

#include <algorithm>

#include "rushline/quic/RTTStats.hpp"

namespace orvinta::rushline::quic {

Duration PersistentCongestionDuration(const RTTStats& rtt) {
    return rtt.PTO(true) * persistentCongestionThreshold;
}

bool InPersistentCongestion(std::span<const SentPacket> lost, TimePoint firstRTTSampleTime, Duration duration) {
    // Walk runs of consecutive packet numbers; within a run nothing was acked.
    const SentPacket* runStart = nullptr;  // first ack-eliciting packet of the run
    PacketNumber previous = invalidPacketNumber;
    for (const auto& packet : lost) {
        if (packet.sentTime <= firstRTTSampleTime) {
            // Sent before an RTT sample existed: the period cannot start here,
            // and it cannot span this packet either.
            runStart = nullptr;
            previous = packet.number;
            continue;
        }
        if (previous == invalidPacketNumber || packet.number != previous + 1) runStart = nullptr;
        previous = packet.number;
        if (!packet.ackEliciting) continue;
        if (runStart == nullptr) {
            runStart = &packet;
        } else if (packet.sentTime - runStart->sentTime > duration) {
            return true;
        }
    }
    return false;
}

}  // namespace orvinta::rushline::quic
