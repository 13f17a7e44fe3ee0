#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "rushline/quic/AckFrame.hpp"
#include "rushline/quic/PacketNumberSpace.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// The packets received in one packet-number space and the ACK frames that
// acknowledge them (RFC 9000, section 13.2). Keeps at most maxRanges ranges;
// packets below the lowest range it still keeps count as duplicates, so a
// forgotten packet is never processed twice.
class ReceivedPacketTracker {
public:
    static constexpr std::size_t defaultMaxRanges = 64;
    // Ack-eliciting Application packets received before an ACK goes at once.
    static constexpr int ackElicitingThreshold = 2;
    static constexpr Duration defaultMaxAckDelay = std::chrono::milliseconds(25);

    // maxAckDelay is our own max_ack_delay transport parameter.
    explicit ReceivedPacketTracker(PacketNumberSpace space, Duration maxAckDelay = defaultMaxAckDelay,
                                   std::size_t maxRanges = defaultMaxRanges);

    PacketNumberSpace Space() const { return space_; }

    // Fewer ACKs on a long transfer (RFC 9000, section 13.2.2 leaves the
    // count open): once `afterPackets` ack-eliciting packets have arrived,
    // an ACK goes after every `threshold` of them instead of every second.
    // Off (0) by default.
    void SetSteadyThreshold(int threshold, std::uint64_t afterPackets) {
        steadyThreshold_ = threshold;
        steadyAfter_ = afterPackets;
    }
    // In that steady state a delayed ACK waits at most this long (below
    // max_ack_delay, for example a quarter of the path's minimum RTT, so a
    // sender with a small window is not held up); zero: max_ack_delay.
    void SetSteadyDelay(Duration delay) { steadyDelay_ = delay; }

    // A packet received before, or one below what the tracker still keeps:
    // the connection drops it without processing.
    bool IsDuplicate(PacketNumber number) const;

    // Records a packet after it was decrypted and processed; false (and no
    // change) for a duplicate.
    bool OnPacketReceived(PacketNumber number, TimePoint receivedTime, bool ackEliciting);

    // When the next ACK must go: a time at or before now means at once,
    // TimePoint::max() means no ACK is due.
    TimePoint AckDeadline() const;
    bool AckDue(TimePoint now) const { return AckDeadline() <= now; }
    // Packets arrived that no ACK built so far covers; the connection may
    // add an ACK to any packet it sends in this space.
    bool HasNewPackets() const { return newPackets_; }

    // The ACK frame of every range kept, largest first, with the time since
    // the largest packet arrived as its delay; clears the due state. None
    // before the first packet.
    std::optional<AckFrame> BuildAck(TimePoint now);

    // One of our ACK frames, whose Largest Acknowledged was largestAcked, has
    // been acknowledged by the peer: stop acknowledging packets up to it.
    void OnAckAcknowledged(PacketNumber largestAcked);

    PacketNumber LargestReceived() const { return ranges_.empty() ? invalidPacketNumber : ranges_.front().largest; }
    // Packets below this count as duplicates.
    PacketNumber IgnoredBelow() const { return ignoreBelow_; }
    const std::vector<AckRange>& Ranges() const { return ranges_; }

private:
    void Insert(PacketNumber number);
    void DropBelow(PacketNumber number);

    PacketNumberSpace space_;
    Duration maxAckDelay_;
    std::size_t maxRanges_;
    std::vector<AckRange> ranges_;  // largest first, disjoint, not adjacent
    PacketNumber ignoreBelow_ = 0;
    TimePoint largestReceivedTime_{};
    PacketNumber largestAckEliciting_ = invalidPacketNumber;
    int ackElicitingSinceAck_ = 0;
    std::uint64_t ackElicitingReceived_ = 0;
    int steadyThreshold_ = 0;
    std::uint64_t steadyAfter_ = 0;
    Duration steadyDelay_{0};
    bool newPackets_ = false;
    bool ackNow_ = false;
    TimePoint delayedAckDeadline_ = TimePoint::max();
};

}  // namespace orvinta::rushline::quic
