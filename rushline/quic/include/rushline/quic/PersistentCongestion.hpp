#pragma once

#include <span>

#include "rushline/quic/SentPacket.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

class RTTStats;

// A congestion controller that collapses its window on persistent
// congestion; recovery tells every controller that implements this too.
class PersistentCongestionListener {
public:
    virtual ~PersistentCongestionListener() = default;
    virtual void OnPersistentCongestion() = 0;
};

inline constexpr int persistentCongestionThreshold = 3;

// (smoothed RTT + max(4 * deviation, granularity) + max_ack_delay) * 3
// (RFC 9002, section 7.6.1).
Duration PersistentCongestionDuration(const RTTStats& rtt);

// Whether packets lost together in one packet-number space show persistent
// congestion (RFC 9002, section 7.6.2): two ack-eliciting packets, both sent
// after the first RTT sample, further apart than the duration, with no packet
// acknowledged between them. `lost` runs in packet-number order; a packet
// between two lost ones that is not in `lost` counts as acknowledged, which
// holds for one loss-detection pass since every unacknowledged packet below
// the largest lost one is lost in that pass too.
bool InPersistentCongestion(std::span<const SentPacket> lost, TimePoint firstRTTSampleTime, Duration duration);

}  // namespace orvinta::rushline::quic
