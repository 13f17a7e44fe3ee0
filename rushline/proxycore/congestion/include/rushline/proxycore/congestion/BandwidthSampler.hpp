#pragma once

#include <cstdint>
#include <span>

#include "rushline/proxycore/congestion/Bandwidth.hpp"
#include "rushline/proxycore/congestion/PacketNumberIndexedQueue.hpp"
#include "rushline/proxycore/congestion/RingBuffer.hpp"
#include "rushline/proxycore/congestion/WindowedFilter.hpp"
#include "rushline/quic/CongestionController.hpp"

namespace orvinta::rushline::proxycore::congestion {

using RoundTripCount = std::uint64_t;

// The sampler's counters at the moment a packet was sent.
struct SendTimeState {
    bool isValid = false;
    // Whether the sender was application-limited when the packet went.
    bool isAppLimited = false;
    ByteCount totalBytesSent = 0;
    ByteCount totalBytesAcked = 0;
    ByteCount totalBytesLost = 0;
    // Bytes in flight right after the packet was sent.
    ByteCount bytesInFlight = 0;
};

// One acknowledgement point: when, and how many bytes had been acked by then.
struct AckPoint {
    TimePoint ackTime{};
    ByteCount totalBytesAcked = 0;
};

// An ack aggregation epoch's bytes beyond what the bandwidth estimate explains.
struct ExtraAckedEvent {
    ByteCount extraAcked = 0;
    ByteCount bytesAcked = 0;
    Duration timeDelta{0};
    RoundTripCount round = 0;
};

struct ExtraAckedKey {
    ByteCount operator()(const ExtraAckedEvent& event) const { return event.extraAcked; }
};

// Ack aggregation: bytes acknowledged in an epoch beyond bandwidth x the
// epoch's length, kept as a windowed maximum over round trips.
class MaxAckHeightTracker {
public:
    explicit MaxAckHeightTracker(RoundTripCount windowLength) : filter_(windowLength) {}

    // Returns the extra bytes acked in this event (0 when it starts an epoch).
    ByteCount Update(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, RoundTripCount roundTripCount,
                     TimePoint ackTime, ByteCount bytesAcked);

    ByteCount Get() const { return filter_.GetBest().extraAcked; }
    void Reset(ByteCount newHeight, RoundTripCount newTime);
    void SetAckAggregationBandwidthThreshold(double threshold) { ackAggregationBandwidthThreshold_ = threshold; }
    double AckAggregationBandwidthThreshold() const { return ackAggregationBandwidthThreshold_; }
    void SetReduceExtraAckedOnBandwidthIncrease(bool on) { reduceExtraAckedOnBandwidthIncrease_ = on; }
    bool ReduceExtraAckedOnBandwidthIncrease() const { return reduceExtraAckedOnBandwidthIncrease_; }
    std::uint64_t NumAckAggregationEpochs() const { return numAckAggregationEpochs_; }

private:
    void startEpoch(TimePoint ackTime, ByteCount bytesAcked);

    WindowedFilter<ExtraAckedEvent, ExtraAckedKey> filter_;
    TimePoint aggregationEpochStartTime_{};
    bool epochStarted_ = false;
    ByteCount aggregationEpochBytes_ = 0;
    double ackAggregationBandwidthThreshold_ = 1.0;
    bool reduceExtraAckedOnBandwidthIncrease_ = false;
    std::uint64_t numAckAggregationEpochs_ = 0;
};

// What one acknowledgement event tells about the path.
struct CongestionEventSample {
    // The largest bandwidth sample of the event, 0 when there is none.
    Bandwidth sampleMaxBandwidth = 0;
    bool sampleIsAppLimited = false;
    // The smallest RTT sample of the event; Duration::max() when there is none.
    Duration sampleRTT = Duration::max();
    ByteCount sampleMaxInflight = 0;
    // The send state of the newest packet acked (or, without acks, lost).
    SendTimeState lastPacketSendState;
    ByteCount extraAcked = 0;
};

// Delivery-rate samples from the acknowledgement of each sent packet: the
// smaller of the send rate and the ack rate between the packet's sending and
// its acknowledgement, flagged when the sender was application-limited.
class bandwidthSampler {
public:
    explicit bandwidthSampler(RoundTripCount maxAckHeightTrackerWindowLength);

    // bytesInFlight: before this packet.
    void OnPacketSent(TimePoint sentTime, PacketNumber packetNumber, ByteCount bytes, ByteCount bytesInFlight,
                      bool isRetransmittable);
    CongestionEventSample OnCongestionEvent(TimePoint ackTime, std::span<const quic::AckedPacketInfo> ackedPackets,
                                            std::span<const quic::LostPacketInfo> lostPackets,
                                            Bandwidth maxBandwidth, Bandwidth estBandwidthUpperBound,
                                            RoundTripCount roundTripCount);
    // Marks packets from now on as application-limited until one sent after
    // the newest packet so far is acknowledged.
    void OnAppLimited();
    void RemoveObsoletePackets(PacketNumber leastUnacked);

    ByteCount TotalBytesSent() const { return totalBytesSent_; }
    ByteCount TotalBytesAcked() const { return totalBytesAcked_; }
    ByteCount TotalBytesLost() const { return totalBytesLost_; }
    bool IsAppLimited() const { return isAppLimited_; }
    PacketNumber EndOfAppLimitedPhase() const { return endOfAppLimitedPhase_; }
    std::size_t TrackedPackets() const { return connectionStateMap_.NumberOfPresentEntries(); }
    // Slots from the oldest tracked packet to the newest, holes included.
    std::size_t TrackedPacketSlots() const { return connectionStateMap_.EntrySlotsUsed(); }

    ByteCount MaxAckHeight() const { return maxAckHeightTracker_.Get(); }
    void ResetMaxAckHeightTracker(ByteCount newHeight, RoundTripCount newTime) {
        maxAckHeightTracker_.Reset(newHeight, newTime);
    }
    MaxAckHeightTracker& AckHeightTracker() { return maxAckHeightTracker_; }
    const MaxAckHeightTracker& AckHeightTracker() const { return maxAckHeightTracker_; }

    // Also raises the ack-aggregation threshold to 2.0.
    void EnableOverestimateAvoidance();
    bool IsOverestimateAvoidanceEnabled() const { return overestimateAvoidance_; }

private:
    struct ConnectionStateOnSentPacket {
        TimePoint sentTime{};
        ByteCount size = 0;
        ByteCount totalBytesSentAtLastAckedPacket = 0;
        TimePoint lastAckedPacketSentTime{};
        TimePoint lastAckedPacketAckTime{};
        SendTimeState sendTimeState;
    };
    struct BandwidthSample {
        Bandwidth bandwidth = 0;
        Duration rtt{0};
        Bandwidth sendRate = infiniteBandwidth;
        SendTimeState stateAtSend;
    };
    // The two newest distinct ack times.
    class RecentAckPoints {
    public:
        void Update(TimePoint ackTime, ByteCount totalBytesAcked);
        void Clear() { points_[0] = points_[1] = AckPoint{}; }
        const AckPoint& MostRecentPoint() const { return points_[1]; }
        const AckPoint& LessRecentPoint() const { return points_[0].totalBytesAcked != 0 ? points_[0] : points_[1]; }

    private:
        AckPoint points_[2];
    };

    BandwidthSample onPacketAcknowledged(TimePoint ackTime, PacketNumber packetNumber);
    SendTimeState onPacketLost(PacketNumber packetNumber, ByteCount bytes);
    bool chooseA0Point(ByteCount totalBytesAcked, AckPoint& a0);
    ByteCount onAckEventEnd(Bandwidth bandwidthEstimate, bool isNewMaxBandwidth, RoundTripCount roundTripCount);

    ByteCount totalBytesSent_ = 0;
    ByteCount totalBytesAcked_ = 0;
    ByteCount totalBytesLost_ = 0;
    ByteCount totalBytesSentAtLastAckedPacket_ = 0;
    TimePoint lastAckedPacketSentTime_{};
    TimePoint lastAckedPacketAckTime_{};
    PacketNumber lastSentPacket_ = quic::invalidPacketNumber;
    PacketNumber lastAckedPacket_ = quic::invalidPacketNumber;
    bool isAppLimited_ = false;
    PacketNumber endOfAppLimitedPhase_ = quic::invalidPacketNumber;
    packetNumberIndexedQueue<ConnectionStateOnSentPacket> connectionStateMap_;
    RecentAckPoints recentAckPoints_;
    RingBuffer<AckPoint> a0Candidates_{256};
    MaxAckHeightTracker maxAckHeightTracker_;
    ByteCount totalBytesAckedAfterLastAckEvent_ = 0;
    bool overestimateAvoidance_ = false;
};

}  // namespace orvinta::rushline::proxycore::congestion
