/*
 * Estimates delivery rate from the bytes sent and acked around each packet. OnPacketSent stores a
 * snapshot of the running totals with the packet; when its ack arrives, the differences from that
 * snapshot give a send rate and an ack rate, and the smaller is the sample. OnCongestionEvent
 * handles losses, then acks, and finally passes the newly acked bytes to the ack height tracker,
 * which measures how far acks run ahead of the estimated bandwidth. The byte totals only grow, and
 * a packet's record goes at its first ack or loss, so it is sampled at most once.
 */
#include "rushline/proxycore/congestion/BandwidthSampler.hpp"

#include <algorithm>

namespace orvinta::rushline::proxycore::congestion {

// MaxAckHeightTracker

void MaxAckHeightTracker::startEpoch(TimePoint ackTime, ByteCount bytesAcked) {
    aggregationEpochBytes_ = bytesAcked;
    aggregationEpochStartTime_ = ackTime;
    epochStarted_ = true;
    ++numAckAggregationEpochs_;
}

// Measures the acked bytes beyond what the bandwidth explains since the epoch began. At 8 Mbit/s,
// 10 ms explains 10,000 bytes: with 24,000 bytes in the epoch and a threshold of 2.0, an ack of
// 1,000 more gives an excess of 15,000. With 20,000 or fewer before that ack, a new epoch starts
// and the result is 0.
ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                                      RoundTripCount roundTripCount, TimePoint ackTime, ByteCount bytesAcked) {
    if (reduceExtraAckedOnBandwidthIncrease_ && isNewMaxBandwidth) {
        // Recompute the stored events against the new, larger bandwidth.
        const ExtraAckedEvent kept[3] = {filter_.GetBest(), filter_.GetSecondBest(), filter_.GetThirdBest()};
        filter_.Clear();
        for (ExtraAckedEvent event : kept) {
            const ByteCount expected = BytesInTime(bandwidthEstimate, event.timeDelta);
            // A higher bandwidth explains more of the same bytes, so the excess shrinks; an event
            // it explains fully is left out of the filter.
            if (expected < event.bytesAcked) {
                event.extraAcked = event.bytesAcked - expected;
                filter_.Update(event, event.round);
            }
        }
    }

    if (!epochStarted_) {
        startEpoch(ackTime, bytesAcked);
        return 0;
    }
    const Duration aggregationDelta = ackTime - aggregationEpochStartTime_;
    const ByteCount expectedBytesAcked = BytesInTime(bandwidthEstimate, aggregationDelta);
    // Acks arriving no faster than the bandwidth (times the threshold) end the epoch.
    if (static_cast<double>(aggregationEpochBytes_) <=
        ackAggregationBandwidthThreshold_ * static_cast<double>(expectedBytesAcked)) {
        startEpoch(ackTime, bytesAcked);
        return 0;
    }
    // The epoch test above used the bytes before this ack; only a surviving epoch takes them in.
    aggregationEpochBytes_ += bytesAcked;
    const ByteCount extraBytesAcked = aggregationEpochBytes_ - expectedBytesAcked;
    ExtraAckedEvent event;
    event.extraAcked = extraBytesAcked;
    event.bytesAcked = aggregationEpochBytes_;
    event.timeDelta = aggregationDelta;
    event.round = roundTripCount;
    filter_.Update(event, roundTripCount);
    return extraBytesAcked;
}

void MaxAckHeightTracker::Reset(ByteCount newHeight, RoundTripCount newTime) {
    ExtraAckedEvent event;
    event.extraAcked = newHeight;
    event.round = newTime;
    filter_.Reset(event, newTime);
}

// RecentAckPoints

void bandwidthSampler::RecentAckPoints::Update(TimePoint ackTime, ByteCount totalBytesAcked) {
    if (ackTime < points_[1].ackTime) {
        // A clock that went back: keep the older time.
        points_[1].ackTime = ackTime;
    } else if (ackTime > points_[1].ackTime) {
        // Only a later time shifts the newest point down, so the two points hold different ack
        // times rather than two packets of one ack.
        points_[0] = points_[1];
        points_[1].ackTime = ackTime;
    }
    // Acks with an equal time merge into one point that carries the latest total.
    points_[1].totalBytesAcked = totalBytesAcked;
}

// bandwidthSampler

bandwidthSampler::bandwidthSampler(RoundTripCount maxAckHeightTrackerWindowLength)
    : maxAckHeightTracker_(maxAckHeightTrackerWindowLength) {}

void bandwidthSampler::EnableOverestimateAvoidance() {
    // A repeated call changes nothing, so the threshold is set once.
    if (overestimateAvoidance_) return;
    overestimateAvoidance_ = true;
    // An epoch now lasts only while its bytes exceed twice what the bandwidth explains.
    maxAckHeightTracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void bandwidthSampler::OnPacketSent(TimePoint sentTime, PacketNumber packetNumber, ByteCount bytes,
                                    ByteCount bytesInFlight, bool isRetransmittable) {
    // Recorded even for packets that are not tracked, because OnAppLimited uses it to mark the end
    // of its phase.
    lastSentPacket_ = packetNumber;
    if (!isRetransmittable) return;
    totalBytesSent_ += bytes;

    // A packet sent into an empty pipe opens a new sampling interval: its
    // send time serves as the earlier ack point. That underestimates the
    // bandwidth a little but gives samples right from the start.
    if (bytesInFlight == 0) {
        lastAckedPacketAckTime_ = sentTime;
        if (overestimateAvoidance_) {
            recentAckPoints_.Clear();
            recentAckPoints_.Update(sentTime, totalBytesAcked_);
            a0Candidates_.Clear();
            a0Candidates_.PushBack(recentAckPoints_.MostRecentPoint());
        }
        // This total already includes the packet itself and the send times match, so its send rate
        // counts as infinite and the ack rate alone decides the sample.
        totalBytesSentAtLastAckedPacket_ = totalBytesSent_;
        lastAckedPacketSentTime_ = sentTime;
    } else if (overestimateAvoidance_) {
        // The ack point before the newest one is this packet's candidate A0.
        const AckPoint& candidate = recentAckPoints_.LessRecentPoint();
        // Adding a point only when its total has risen keeps the candidates in strictly increasing
        // order, which chooseA0Point relies on.
        if (a0Candidates_.Empty() || candidate.totalBytesAcked > a0Candidates_.Back().totalBytesAcked) {
            a0Candidates_.PushBack(candidate);
        }
    }

    ConnectionStateOnSentPacket state;
    state.sentTime = sentTime;
    state.size = bytes;
    state.totalBytesSentAtLastAckedPacket = totalBytesSentAtLastAckedPacket_;
    state.lastAckedPacketSentTime = lastAckedPacketSentTime_;
    state.lastAckedPacketAckTime = lastAckedPacketAckTime_;
    state.sendTimeState.isValid = true;
    state.sendTimeState.isAppLimited = isAppLimited_;
    state.sendTimeState.totalBytesSent = totalBytesSent_;
    state.sendTimeState.totalBytesAcked = totalBytesAcked_;
    state.sendTimeState.totalBytesLost = totalBytesLost_;
    // The caller passes the bytes in flight before this packet, so its own size is added here.
    state.sendTimeState.bytesInFlight = bytesInFlight + bytes;
    connectionStateMap_.Emplace(packetNumber, state);
}

// Sums up one event: the highest bandwidth sample, the lowest RTT, the most bytes delivered during
// a packet's flight and the ack excess. With losses only, just the newest lost packet's send state
// is filled in. The acks must be processed before onAckEventEnd, which reads the acked total and
// ack time they update.
CongestionEventSample bandwidthSampler::OnCongestionEvent(TimePoint ackTime,
                                                          std::span<const quic::AckedPacketInfo> ackedPackets,
                                                          std::span<const quic::LostPacketInfo> lostPackets,
                                                          Bandwidth maxBandwidth, Bandwidth estBandwidthUpperBound,
                                                          RoundTripCount roundTripCount) {
    CongestionEventSample eventSample;

    SendTimeState lastLostPacketSendState;
    PacketNumber largestLost = quic::invalidPacketNumber;
    for (const quic::LostPacketInfo& packet : lostPackets) {
        const SendTimeState state = onPacketLost(packet.number, packet.bytes);
        // The highest lost number that still had a record wins, whatever the order of the span.
        if (state.isValid && packet.number >= largestLost) {
            lastLostPacketSendState = state;
            largestLost = packet.number;
        }
    }

    if (ackedPackets.empty()) {
        eventSample.lastPacketSendState = lastLostPacketSendState;
        return eventSample;
    }

    SendTimeState lastAckedPacketSendState;
    PacketNumber largestAcked = quic::invalidPacketNumber;
    for (const quic::AckedPacketInfo& packet : ackedPackets) {
        const BandwidthSample sample = onPacketAcknowledged(ackTime, packet.number);
        // Skips packets without a record and those whose ack gave no rate; the latter have still
        // been added to the acked total.
        if (!sample.stateAtSend.isValid) continue;
        if (packet.number >= largestAcked) {
            lastAckedPacketSendState = sample.stateAtSend;
            largestAcked = packet.number;
        }
        if (sample.rtt > Duration::zero()) eventSample.sampleRTT = std::min(eventSample.sampleRTT, sample.rtt);
        if (sample.bandwidth > eventSample.sampleMaxBandwidth) {
            eventSample.sampleMaxBandwidth = sample.bandwidth;
            // The flag follows the packet that gave the maximum, so it describes that sample and
            // not the whole event.
            eventSample.sampleIsAppLimited = sample.stateAtSend.isAppLimited;
        }
        // Bytes delivered since the newest acked packet was sent: a total of 50,000 at its sending
        // and 80,000 now give 30,000.
        const ByteCount inflightSample = totalBytesAcked_ - lastAckedPacketSendState.totalBytesAcked;
        eventSample.sampleMaxInflight = std::max(eventSample.sampleMaxInflight, inflightSample);
    }

    if (!lastLostPacketSendState.isValid) {
        eventSample.lastPacketSendState = lastAckedPacketSendState;
    } else if (!lastAckedPacketSendState.isValid) {
        eventSample.lastPacketSendState = lastLostPacketSendState;
    } else {
        // A late loss timer can declare a packet lost that was sent after the
        // newest one acked: the newer packet's state counts.
        eventSample.lastPacketSendState = largestLost > largestAcked ? lastLostPacketSendState : lastAckedPacketSendState;
    }

    // Compared before the next line raises maxBandwidth; afterwards a new maximum could no longer
    // be told apart.
    const bool isNewMaxBandwidth = eventSample.sampleMaxBandwidth > maxBandwidth;
    maxBandwidth = std::max(maxBandwidth, eventSample.sampleMaxBandwidth);
    eventSample.extraAcked = onAckEventEnd(std::min(estBandwidthUpperBound, maxBandwidth), isNewMaxBandwidth,
                                           roundTripCount);
    return eventSample;
}

ByteCount bandwidthSampler::onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth,
                                          RoundTripCount roundTripCount) {
    const ByteCount newlyAckedBytes = totalBytesAcked_ - totalBytesAckedAfterLastAckEvent_;
    // An event that acked only packets without a record adds no bytes and must not touch the
    // tracker's epoch.
    if (newlyAckedBytes == 0) return 0;
    totalBytesAckedAfterLastAckEvent_ = totalBytesAcked_;
    return maxAckHeightTracker_.Update(bandwidthEstimate, isNewMaxBandwidth, roundTripCount, lastAckedPacketAckTime_,
                                       newlyAckedBytes);
}

bandwidthSampler::BandwidthSample bandwidthSampler::onPacketAcknowledged(TimePoint ackTime,
                                                                         PacketNumber packetNumber) {
    BandwidthSample sample;
    lastAckedPacket_ = packetNumber;
    const ConnectionStateOnSentPacket* found = connectionStateMap_.GetEntry(packetNumber);
    // Not retransmittable, already acked or lost, or never sent.
    if (found == nullptr) return sample;
    // Copied because Remove blanks the entry that found points to.
    const ConnectionStateOnSentPacket sent = *found;
    connectionStateMap_.Remove(packetNumber);

    totalBytesAcked_ += sent.size;
    // These three values become the baseline for packets sent from now on; the acked packet's own
    // sample uses the older baseline saved in its record.
    totalBytesSentAtLastAckedPacket_ = sent.sendTimeState.totalBytesSent;
    lastAckedPacketSentTime_ = sent.sentTime;
    lastAckedPacketAckTime_ = ackTime;
    if (overestimateAvoidance_) recentAckPoints_.Update(ackTime, totalBytesAcked_);

    // The application-limited phase ends once a packet sent after it is acked.
    if (isAppLimited_ && (endOfAppLimitedPhase_ == quic::invalidPacketNumber || packetNumber > endOfAppLimitedPhase_)) {
        isAppLimited_ = false;
    }

    // Send rate: bytes sent between the previously acked packet's sending and
    // this one's. Infinite when both went at once.
    Bandwidth sendRate = infiniteBandwidth;
    if (sent.sentTime > sent.lastAckedPacketSentTime) {
        // For example, totals of 60,000 and 45,000 bytes with 10 ms between the sendings give
        // 15,000 bytes in 10 ms, or 12 Mbit/s.
        sendRate = BandwidthFromDelta(sent.sendTimeState.totalBytesSent - sent.totalBytesSentAtLastAckedPacket,
                                      sent.sentTime - sent.lastAckedPacketSentTime);
    }

    AckPoint a0;
    // Without a chosen candidate, the ack interval starts at the last ack known when this packet
    // was sent.
    if (!(overestimateAvoidance_ && chooseA0Point(sent.sendTimeState.totalBytesAcked, a0))) {
        a0.ackTime = sent.lastAckedPacketAckTime;
        a0.totalBytesAcked = sent.sendTimeState.totalBytesAcked;
    }
    // An ack no later than the earlier ack point gives no rate (the first
    // packet after quiescence, or clock jitter).
    if (ackTime <= a0.ackTime) return sample;

    const Bandwidth ackRate = BandwidthFromDelta(totalBytesAcked_ - a0.totalBytesAcked, ackTime - a0.ackTime);
    // Acks that arrive bunched together inflate the ack rate, so the send rate caps it: 12 Mbit/s
    // sent and 20 Mbit/s acked count as 12.
    sample.bandwidth = std::min(sendRate, ackRate);
    sample.rtt = ackTime - sent.sentTime;
    sample.sendRate = sendRate;
    sample.stateAtSend = sent.sendTimeState;
    sample.stateAtSend.isValid = true;
    return sample;
}

// Picks the newest candidate whose total does not exceed the bytes acked when the packet was sent.
// With candidates at 10,000, 20,000 and 30,000 and a total of 25,000, the third is too high, so
// the second is taken and the first dropped. The first candidate itself is never compared and
// serves as the fallback.
bool bandwidthSampler::chooseA0Point(ByteCount totalBytesAcked, AckPoint& a0) {
    if (a0Candidates_.Empty()) return false;
    if (a0Candidates_.Size() == 1) {
        a0 = a0Candidates_.Front();
        return true;
    }
    for (std::size_t i = 1; i < a0Candidates_.Size(); ++i) {
        if (a0Candidates_[i].totalBytesAcked > totalBytesAcked) {
            a0 = a0Candidates_[i - 1];
            // Pops i - 1 points, which leaves the chosen one at the front for later packets that
            // need the same start.
            for (std::size_t dropped = 1; dropped < i; ++dropped) a0Candidates_.PopFront();
            return true;
        }
    }
    // No later candidate exceeds the total, so the newest one fits and everything older can go.
    a0 = a0Candidates_.Back();
    while (a0Candidates_.Size() > 1) a0Candidates_.PopFront();
    return true;
}

SendTimeState bandwidthSampler::onPacketLost(PacketNumber packetNumber, ByteCount bytes) {
    // Counted even when the packet has no record; the returned state then stays invalid and the
    // caller passes over it.
    totalBytesLost_ += bytes;
    SendTimeState state;
    if (const ConnectionStateOnSentPacket* sent = connectionStateMap_.GetEntry(packetNumber)) {
        state = sent->sendTimeState;
        state.isValid = true;
        // With the record gone, an ack that arrives after the loss finds nothing and yields no
        // sample.
        connectionStateMap_.Remove(packetNumber);
    }
    return state;
}

void bandwidthSampler::OnAppLimited() {
    isAppLimited_ = true;
    // The phase lasts until a packet numbered above this one is acked, so calling again after
    // further sends extends it.
    endOfAppLimitedPhase_ = lastSentPacket_;
}

void bandwidthSampler::RemoveObsoletePackets(PacketNumber leastUnacked) {
    // Discards the records below leastUnacked without counting their bytes as acked or lost.
    connectionStateMap_.RemoveUpTo(leastUnacked);
}

}  // namespace orvinta::rushline::proxycore::congestion
