#pragma once

#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// Round-trip estimates of one connection (RFC 9002, section 5). Before the
// first sample the minimum, latest and smoothed RTT read as zero; the
// probe timeout then starts from the initial RTT.
class RTTStats {
public:
    static constexpr Duration defaultInitialRTT = std::chrono::milliseconds(333);
    static constexpr Duration timerGranularity = std::chrono::milliseconds(1);

    bool HasSample() const { return hasSample_; }
    Duration MinRTT() const { return minRTT_; }
    Duration LatestRTT() const { return latestRTT_; }
    Duration SmoothedRTT() const { return smoothedRTT_; }
    Duration MeanDeviation() const { return meanDeviation_; }
    Duration MaxAckDelay() const { return maxAckDelay_; }
    Duration InitialRTT() const { return initialRTT_; }

    // The peer's max_ack_delay transport parameter.
    void SetMaxAckDelay(Duration delay) { maxAckDelay_ = delay; }
    // Only before the first sample.
    void SetInitialRTT(Duration rtt);

    // One sample: the time from sending the largest newly acknowledged
    // ack-eliciting packet to receiving its acknowledgement, and the peer's
    // reported ACK delay. After the handshake is confirmed the ACK delay is
    // capped at max_ack_delay.
    void UpdateRTT(Duration sample, Duration ackDelay, bool handshakeConfirmed);

    // smoothed + max(4 * deviation, granularity), plus max_ack_delay when asked;
    // from the initial RTT before any sample.
    Duration PTO(bool includeMaxAckDelay) const;

    // After persistent congestion: the next sample starts the estimates afresh.
    void OnPersistentCongestion();

private:
    bool hasSample_ = false;
    Duration initialRTT_ = defaultInitialRTT;
    Duration minRTT_{0};
    Duration latestRTT_{0};
    Duration smoothedRTT_{0};
    Duration meanDeviation_{0};
    Duration maxAckDelay_ = std::chrono::milliseconds(25);
};

}  // namespace orvinta::rushline::quic
