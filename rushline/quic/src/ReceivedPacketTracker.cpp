/*
 * Records which packet numbers of one space have arrived and decides when an acknowledgement is
 * due. New numbers are merged into ranges held largest first, and each ack-eliciting one either
 * asks for an ACK at once or starts a delay. BuildAck copies the ranges into a frame and resets
 * that timing state. Numbers below ignoreBelow_ count as duplicates, which lets old ranges be
 * dropped.
 */
#include "rushline/quic/ReceivedPacketTracker.hpp"

#include <algorithm>

namespace orvinta::rushline::quic {

ReceivedPacketTracker::ReceivedPacketTracker(PacketNumberSpace space, Duration maxAckDelay, std::size_t maxRanges)
    : space_(space), maxAckDelay_(maxAckDelay), maxRanges_(std::max<std::size_t>(maxRanges, 1)) {}

bool ReceivedPacketTracker::IsDuplicate(PacketNumber number) const {
    if (number < ignoreBelow_) return true;
    for (const auto& range : ranges_) {
        // Ranges descend, so a number above this one lies in the gap before it. With 8-10 and 3-5,
        // number 6 passes the first range and is found new at the second.
        if (number > range.largest) return false;
        if (number >= range.smallest) return true;
    }
    return false;
}

void ReceivedPacketTracker::Insert(PacketNumber number) {
    // First range at or below the number (ranges run largest first).
    std::size_t index = 0;
    while (index < ranges_.size() && ranges_[index].smallest > number) ++index;
    const bool joinsBelow = index < ranges_.size() && ranges_[index].largest + 1 == number;
    const bool joinsAbove = index > 0 && ranges_[index - 1].smallest - 1 == number;
    // The number fills the last hole between two ranges: with 8-10 and 4-6, number 7 leaves the
    // single range 4-10.
    if (joinsBelow && joinsAbove) {
        ranges_[index - 1].smallest = ranges_[index].smallest;
        ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (joinsBelow) {
        ranges_[index].largest = number;
    } else if (joinsAbove) {
        ranges_[index - 1].smallest = number;
    } else {
        ranges_.insert(ranges_.begin() + static_cast<std::ptrdiff_t>(index), AckRange{number, number});
    }
    if (ranges_.size() > maxRanges_) {
        // The lowest ranges go, and ignoreBelow_ rises with them so that their numbers are not
        // accepted a second time.
        ranges_.resize(maxRanges_);
        ignoreBelow_ = ranges_.back().smallest;
    }
}

bool ReceivedPacketTracker::OnPacketReceived(PacketNumber number, TimePoint receivedTime, bool ackEliciting) {
    if (number < 0 || IsDuplicate(number)) return false;
    // Read before Insert, which may raise it.
    const PacketNumber previousLargest = LargestReceived();
    Insert(number);
    if (number > previousLargest) largestReceivedTime_ = receivedTime;
    newPackets_ = true;
    if (!ackEliciting) return true;

    // Out of order: below an ack-eliciting packet already seen, or above the
    // largest one with a hole between them (RFC 9000, section 13.2.1).
    bool reordered = false;
    if (largestAckEliciting_ != invalidPacketNumber) {
        if (number < largestAckEliciting_) {
            reordered = true;
        } else {
            const auto range = std::find_if(ranges_.begin(), ranges_.end(),
                                            [number](const AckRange& r) { return r.smallest <= number; });
            // Without a hole, the range now holding the number reaches down to the earlier
            // ack-eliciting packet. Other packets fill holes too: after ack-eliciting 5 and plain
            // 6, number 7 is in order.
            reordered = range == ranges_.end() || range->smallest > largestAckEliciting_;
        }
    }
    largestAckEliciting_ = std::max(largestAckEliciting_, number);
    ++ackElicitingSinceAck_;
    ++ackElicitingReceived_;
    const bool steady = steadyThreshold_ > 0 && ackElicitingReceived_ > steadyAfter_;
    const int threshold = steady ? steadyThreshold_ : ackElicitingThreshold;
    if (space_ != PacketNumberSpace::Application || reordered || ackElicitingSinceAck_ >= threshold) {
        ackNow_ = true;
    } else if (delayedAckDeadline_ == TimePoint::max()) {
        // Only the first waiting packet sets the deadline; later ones do not push it back.
        Duration delay = maxAckDelay_;
        if (steady && steadyDelay_ > Duration::zero()) delay = std::min(delay, steadyDelay_);
        delayedAckDeadline_ = receivedTime + delay;
    }
    return true;
}

TimePoint ReceivedPacketTracker::AckDeadline() const {
    // The earliest possible time is due whatever the clock says.
    if (ackNow_) return TimePoint::min();
    return delayedAckDeadline_;
}

std::optional<AckFrame> ReceivedPacketTracker::BuildAck(TimePoint now) {
    if (ranges_.empty()) return std::nullopt;
    AckFrame frame;
    frame.ranges = ranges_;
    frame.ackDelay = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(now - largestReceivedTime_));
    ackElicitingSinceAck_ = 0;
    ackNow_ = false;
    newPackets_ = false;
    delayedAckDeadline_ = TimePoint::max();
    return frame;
}

void ReceivedPacketTracker::DropBelow(PacketNumber number) {
    if (number <= ignoreBelow_) return;
    ignoreBelow_ = number;
    while (!ranges_.empty() && ranges_.back().largest < number) ranges_.pop_back();
    // A range that straddles the limit is cut, not removed: dropping below 4 turns 3-5 into 4-5.
    if (!ranges_.empty() && ranges_.back().smallest < number) ranges_.back().smallest = number;
}

void ReceivedPacketTracker::OnAckAcknowledged(PacketNumber largestAcked) {
    // Keeps the Largest Acknowledged itself, so an ACK can always be built and
    // its delay still counts from the largest packet.
    if (largestAcked == invalidPacketNumber || ranges_.empty()) return;
    DropBelow(std::min(largestAcked, LargestReceived()));
}

}  // namespace orvinta::rushline::quic
