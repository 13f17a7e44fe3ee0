/*
 * Keeps a smoothed round-trip time and its deviation from ACK samples, uses an initial value until
 * the first sample arrives, and derives the probe timeout from them.
 */
#include "rushline/quic/RTTStats.hpp"

#include <algorithm>

namespace orvinta::rushline::quic {

void RTTStats::SetInitialRTT(Duration rtt) {
    if (!hasSample_ && rtt > Duration::zero()) initialRTT_ = rtt;
}

void RTTStats::UpdateRTT(Duration sample, Duration ackDelay, bool handshakeConfirmed) {
    if (sample <= Duration::zero()) return;
    latestRTT_ = sample;
    if (!hasSample_) {
        hasSample_ = true;
        minRTT_ = sample;
        smoothedRTT_ = sample;
        meanDeviation_ = sample / 2;
        return;
    }
    minRTT_ = std::min(minRTT_, sample);
    if (handshakeConfirmed) ackDelay = std::min(ackDelay, maxAckDelay_);
    Duration adjusted = sample;
    // The delay is left in when removing it would go below the minimum: with a minimum of 40 ms
    // and a delay of 10 ms, a 45 ms sample stays 45 and a 60 ms one becomes 50.
    if (ackDelay > Duration::zero() && sample >= minRTT_ + ackDelay) adjusted = sample - ackDelay;
    // Measured against the smoothed value before this sample moves it, so it has to precede the
    // update below.
    const Duration difference = smoothedRTT_ > adjusted ? smoothedRTT_ - adjusted : adjusted - smoothedRTT_;
    meanDeviation_ = (3 * meanDeviation_ + difference) / 4;
    smoothedRTT_ = (7 * smoothedRTT_ + adjusted) / 8;
}

Duration RTTStats::PTO(bool includeMaxAckDelay) const {
    const Duration smoothed = hasSample_ ? smoothedRTT_ : initialRTT_;
    const Duration deviation = hasSample_ ? meanDeviation_ : initialRTT_ / 2;
    Duration pto = smoothed + std::max(4 * deviation, timerGranularity);
    if (includeMaxAckDelay) pto += maxAckDelay_;
    return pto;
}

void RTTStats::OnPersistentCongestion() {
    // RFC 9002, section 7.6.2: the minimum may be stale; keep the latest
    // sample as the new minimum and let the smoothed values follow it.
    minRTT_ = latestRTT_;
    smoothedRTT_ = latestRTT_;
    meanDeviation_ = latestRTT_ / 2;
}

}  // namespace orvinta::rushline::quic
