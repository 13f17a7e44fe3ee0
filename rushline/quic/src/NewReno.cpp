#include "rushline/quic/NewReno.hpp"

#include <algorithm>
#include <limits>

namespace orvinta::rushline::quic {

namespace {
constexpr ByteCount unlimited = std::numeric_limits<ByteCount>::max();
constexpr ByteCount initialWindowCap = 14'720;
}  // namespace

ByteCount NewReno::InitialWindow(ByteCount maxDatagramSize) {
    return std::min(10 * maxDatagramSize, std::max(initialWindowCap, 2 * maxDatagramSize));
}

NewReno::NewReno(ByteCount maxDatagramSize)
    : maxDatagramSize_(std::max<ByteCount>(maxDatagramSize, 1)),
      congestionWindow_(InitialWindow(maxDatagramSize_)),
      slowStartThreshold_(unlimited) {}

TimePoint NewReno::TimeUntilSend(ByteCount) const { return TimePoint{}; }

bool NewReno::HasPacingBudget(TimePoint) const { return true; }

void NewReno::OnPacketSent(TimePoint, ByteCount, PacketNumber packetNumber, ByteCount, bool) {
    largestSent_ = std::max(largestSent_, packetNumber);
}

bool NewReno::InRecovery() const {
    return recoveryStartNumber_ != invalidPacketNumber && largestAcked_ <= recoveryStartNumber_;
}

void NewReno::OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight, TimePoint eventTime) {
    largestAcked_ = std::max(largestAcked_, number);
    // Packets sent before the recovery period do not grow the window.
    if (SentBeforeRecovery(number)) return;
    // Nor does an underused window (RFC 9002, section 7.8): before the ACK
    // the sender had room for at least one more full datagram. The packets of
    // one ACK share its event time and prior bytes in flight, so the test is
    // made once per ACK, against the window before it.
    if (eventTime != ackEventTime_ || priorInFlight != ackEventPriorInFlight_) {
        ackEventTime_ = eventTime;
        ackEventPriorInFlight_ = priorInFlight;
        ackEventWindowLimited_ = priorInFlight + maxDatagramSize_ > congestionWindow_;
    }
    if (!ackEventWindowLimited_) return;
    if (InSlowStart()) {
        congestionWindow_ += ackedBytes;
        return;
    }
    // One datagram per window of acknowledged bytes.
    bytesAckedInAvoidance_ += ackedBytes;
    if (bytesAckedInAvoidance_ >= congestionWindow_) {
        bytesAckedInAvoidance_ -= congestionWindow_;
        congestionWindow_ += maxDatagramSize_;
    }
}

void NewReno::OnCongestionEvent(PacketNumber number, ByteCount, ByteCount) {
    // One reduction per round: losses of packets sent before the current
    // recovery period began are part of it.
    if (SentBeforeRecovery(number)) return;
    recoveryStartNumber_ = std::max(largestSent_, number);
    slowStartThreshold_ = congestionWindow_ / 2;
    congestionWindow_ = std::max(slowStartThreshold_, MinimumWindow(maxDatagramSize_));
    bytesAckedInAvoidance_ = 0;
}

void NewReno::OnPersistentCongestion() {
    congestionWindow_ = MinimumWindow(maxDatagramSize_);
    recoveryStartNumber_ = invalidPacketNumber;
    bytesAckedInAvoidance_ = 0;
}

// A probe timeout by itself does not change the window (RFC 9002, section
// 7.6); persistent congestion does, through OnPersistentCongestion.
void NewReno::OnRetransmissionTimeout(bool) {}

void NewReno::SetMaxDatagramSize(ByteCount size) {
    if (size <= 0 || size == maxDatagramSize_) return;
    const bool atInitialWindow = congestionWindow_ == InitialWindow(maxDatagramSize_);
    const bool smaller = size < maxDatagramSize_;
    maxDatagramSize_ = size;
    // RFC 9002, section 7.2: an untouched initial window follows the size, and
    // a smaller size restarts from the new initial window.
    if (atInitialWindow || smaller) congestionWindow_ = InitialWindow(size);
    congestionWindow_ = std::max(congestionWindow_, MinimumWindow(size));
}

}  // namespace orvinta::rushline::quic
