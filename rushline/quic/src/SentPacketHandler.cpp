/*
 * Tracks sent packets in each packet-number space until they are acknowledged, declared lost or
 * dropped with their space, and keeps the RTT estimate, the congestion controller and one
 * loss-detection timer in step with them. OnPacketSent appends a record; OnAckReceived and
 * OnLossDetectionTimeout settle records through Remove, look for losses, report to the controller
 * and set the timer again. Packets must be sent in strict number order, since a record is found by
 * its distance from the first one kept. Settled records stay in place until TrimFront, so pointers
 * to them hold while an ACK is processed.
 */
#include "rushline/quic/SentPacketHandler.hpp"

#include <algorithm>
#include <stdexcept>

#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::quic {

namespace {

constexpr std::uint64_t frameEncodingError = 0x07;
constexpr std::uint64_t protocolViolation = 0x0a;
constexpr std::uint64_t ackFrameType = 0x02;
constexpr std::uint64_t ackECNFrameType = 0x03;

// d * 2^count, saturating.
Duration Backoff(Duration duration, int count) {
    if (count <= 0) return duration;
    // The bound is tested by shifting the maximum down, so the multiplication below cannot
    // overflow. A duration of 100 ms with a count of 3 gives 800 ms.
    if (count >= 62 || duration.count() > (Duration::max().count() >> count)) return Duration::max();
    return duration * (std::int64_t{1} << count);
}

// Compares with the room left instead of adding first. A duration saturated by Backoff gives
// TimePoint::max(), which is also how timer_ says that it is not set.
TimePoint Later(TimePoint time, Duration duration) {
    if (duration > TimePoint::max() - time) return TimePoint::max();
    return time + duration;
}

// Rejects a malformed ACK before OnAckReceived changes any state. Ranges must descend with at
// least one unacknowledged number between them: after a range starting at 8 the next one may end
// at 6, while 7 would be adjacent and is refused.
void CheckRanges(const AckFrame& ack) {
    const std::uint64_t type = ack.ecn ? ackECNFrameType : ackFrameType;
    if (ack.ranges.empty()) throw TransportError(frameEncodingError, "ACK frame without ranges", false, type);
    PacketNumber below = invalidPacketNumber;
    for (const auto& range : ack.ranges) {
        if (range.smallest < 0 || range.smallest > range.largest ||
            (below != invalidPacketNumber && range.largest >= below - 1))
            throw TransportError(frameEncodingError, "ACK ranges out of order", false, type);
        below = range.smallest;
    }
}

}  // namespace

SentPacketHandler::SentPacketHandler(std::unique_ptr<CongestionController> controller) {
    SetCongestionController(std::move(controller));
}

void SentPacketHandler::SetCongestionController(std::unique_ptr<CongestionController> controller) {
    if (!controller) throw std::invalid_argument("SentPacketHandler needs a congestion controller");
    controller_ = std::move(controller);
    // Both casts give null when the controller lacks the optional interface. The raw pointers
    // refer to the object controller_ owns, so they have to change together with it.
    controllerEx_ = dynamic_cast<CongestionControllerEx*>(controller_.get());
    persistentCongestionListener_ = dynamic_cast<PersistentCongestionListener*>(controller_.get());
    controller_->SetRTTStatsProvider(rtt_);
}

// Records are contiguous by packet number, so the index is a subtraction: with firstNumber 5,
// packet 8 is at index 3. Settled records still waiting for TrimFront give null, which keeps a
// repeated ACK from counting a packet twice.
SentPacketHandler::Record* SentPacketHandler::Find(Space& space, PacketNumber number) {
    if (number < space.firstNumber) return nullptr;
    const auto index = static_cast<std::size_t>(number - space.firstNumber);
    if (index >= space.records.size()) return nullptr;
    Record& record = space.records[index];
    return record.outstanding ? &record : nullptr;
}

// Takes back what OnPacketSent added to the counters, so it must run once per record, while that
// is outstanding. The record is flagged and stays in the container, which keeps the indexes used
// by Find right.
SentPacket SentPacketHandler::Remove(Space& space, Record& record) {
    record.outstanding = false;
    if (!record.packet.ackEliciting) --space.nonElicitingOutstanding;
    if (record.packet.inFlight) {
        bytesInFlight_ -= record.packet.bytes;
        if (record.packet.ackEliciting) --space.ackElicitingInFlight;
    }
    return record.packet;
}

// Pops settled records up to the first outstanding one: with 5 and 7 settled and 6 outstanding,
// only 5 goes. No pointer to a popped record may be used afterwards.
void SentPacketHandler::TrimFront(Space& space) {
    while (!space.records.empty() && !space.records.front().outstanding) {
        space.records.pop_front();
        ++space.firstNumber;
    }
    if (space.records.empty()) space.firstNumber = space.nextNumber;
}

void SentPacketHandler::OnPacketSent(const SentPacket& sent) {
    Space& space = SpaceFor(sent.space);
    if (space.discarded) throw std::invalid_argument("packet sent in a discarded packet-number space");
    // A gap would break the index arithmetic in Find. All three checks come before the first
    // change, so a throw leaves the handler as it was.
    if (sent.number != space.nextNumber) throw std::invalid_argument("packet sent out of packet-number order");
    if (sent.bytes < 0) throw std::invalid_argument("packet with a negative size");

    Record record;
    record.packet = sent;
    // Ack-eliciting packets are always in flight.
    record.packet.inFlight = (sent.inFlight || sent.ackEliciting) && !sent.mtuProbe;
    record.outstanding = true;
    if (space.records.empty()) space.firstNumber = sent.number;
    ++space.nextNumber;
    if (sent.space == PacketNumberSpace::Initial && !firstInitialSent_) firstInitialSent_ = sent.sentTime;
    if (sent.ackEliciting && space.probesPending > 0) --space.probesPending;
    if (!sent.ackEliciting) ++space.nonElicitingOutstanding;

    // Such packets, MTU probes among them, are recorded so that an ACK can settle them, but the
    // controller hears neither of their sending nor of their loss, and sending one leaves the
    // timer alone.
    if (!record.packet.inFlight) {
        space.records.push_back(record);
        return;
    }
    if (sent.ackEliciting) {
        space.lastAckElicitingSent = sent.sentTime;
        ++space.ackElicitingInFlight;
    }
    // One controller serves all spaces, whose packet numbers overlap. A separate running number
    // lets it tell Initial packet 0 from Handshake packet 0.
    record.controllerNumber = nextControllerNumber_++;
    controller_->OnPacketSent(sent.sentTime, bytesInFlight_, record.controllerNumber, sent.bytes, sent.ackEliciting);
    bytesInFlight_ += sent.bytes;
    space.records.push_back(record);
    SetLossDetectionTimer(sent.sentTime);
}

AckOutcome SentPacketHandler::OnAckReceived(PacketNumberSpace spaceID, const AckFrame& ack, TimePoint now) {
    Space& space = SpaceFor(spaceID);
    AckOutcome outcome;
    if (space.discarded) return outcome;
    CheckRanges(ack);
    if (ack.LargestAcked() >= space.nextNumber)
        throw TransportError(protocolViolation, "ACK of a packet never sent", false,
                             ack.ecn ? ackECNFrameType : ackFrameType);
    if (spaceID == PacketNumberSpace::Handshake) handshakeAcked_ = true;

    // Taken before Remove lowers the total, because the controller is told what was in flight when
    // the ACK arrived.
    const ByteCount priorInFlight = bytesInFlight_;
    space.largestAcked = std::max(space.largestAcked, ack.LargestAcked());

    // Newly acknowledged packets, lowest first: ranges run largest first.
    std::vector<Record*> newlyAcked;
    // Clamping to the records held bounds the loop by what was sent and kept, however wide the
    // peer's ranges are. With records 10 to 14, a range of 0 to 12 visits 10, 11 and 12; with no
    // records lastNumber is below firstNumber and nothing is visited.
    const PacketNumber lastNumber = space.firstNumber + static_cast<PacketNumber>(space.records.size()) - 1;
    for (auto range = ack.ranges.rbegin(); range != ack.ranges.rend(); ++range) {
        const PacketNumber from = std::max(range->smallest, space.firstNumber);
        const PacketNumber to = std::min(range->largest, lastNumber);
        for (PacketNumber number = from; number <= to; ++number)
            if (Record* record = Find(space, number)) newlyAcked.push_back(record);
    }
    if (newlyAcked.empty()) return outcome;

    // An RTT sample when the largest acknowledged packet is newly acknowledged
    // and at least one ack-eliciting packet is (RFC 9002, section 5.1).
    const Record& largest = *newlyAcked.back();
    const bool anyAckEliciting =
        std::any_of(newlyAcked.begin(), newlyAcked.end(), [](const Record* r) { return r->packet.ackEliciting; });
    if (largest.packet.number == ack.LargestAcked() && anyAckEliciting) {
        const Duration sample = now - largest.packet.sentTime;
        // Initial ACKs are never delayed on purpose; their delay is ignored.
        const Duration ackDelay = spaceID == PacketNumberSpace::Initial ? Duration::zero() : ack.ackDelay;
        if (sample > Duration::zero()) {
            rtt_.UpdateRTT(sample, ackDelay, handshakeConfirmed_);
            outcome.rttSampled = true;
            if (!firstRTTSampleTime_) firstRTTSampleTime_ = now;
        }
    }

    std::vector<Record> acked;
    acked.reserve(newlyAcked.size());
    outcome.acked.reserve(newlyAcked.size());
    for (Record* record : newlyAcked) {
        acked.push_back(*record);
        outcome.acked.push_back(Remove(space, *record));
        outcome.ackedAckLargest = std::max(outcome.ackedAckLargest, record->packet.largestAcked);
    }

    // Runs after the acknowledged packets are removed, so that they cannot be declared lost, and
    // after the RTT update, so that the loss delay uses the new sample.
    const std::vector<Record> lost = DetectLostPackets(spaceID, now);
    outcome.persistentCongestion = OnCongestionSignals(spaceID, priorInFlight, now, acked, lost);
    outcome.lost.reserve(lost.size());
    for (const auto& record : lost) outcome.lost.push_back(record.packet);

    // A client keeps its backoff until it knows the server validated its
    // address (RFC 9002, section 6.2.1).
    if (PeerCompletedAddressValidation()) ptoCount_ = 0;
    // Waits until here because newlyAcked points into the records.
    TrimFront(space);
    SetLossDetectionTimer(now);
    return outcome;
}

// Removes and returns the packets up to the largest acknowledged one that are too old or too far
// behind it, and leaves in lossTime the moment when the next survivor will be old enough.
std::vector<SentPacketHandler::Record> SentPacketHandler::DetectLostPackets(PacketNumberSpace spaceID, TimePoint now) {
    Space& space = SpaceFor(spaceID);
    space.lossTime.reset();
    std::vector<Record> lost;
    if (space.largestAcked == invalidPacketNumber) return lost;

    const Duration smoothed = rtt_.HasSample() ? rtt_.SmoothedRTT() : rtt_.InitialRTT();
    Duration lossDelay = std::max(rtt_.LatestRTT(), smoothed) * timeThresholdNumerator / timeThresholdDenominator;
    lossDelay = std::max(lossDelay, RTTStats::timerGranularity);
    const TimePoint lostSendTime = now - lossDelay;

    for (auto& record : space.records) {
        // Records run in number order, so the rest were sent after the largest acknowledged packet
        // and cannot be judged yet.
        if (record.packet.number > space.largestAcked) break;
        if (!record.outstanding) continue;
        // The time test includes equality, so a timer firing exactly at lossTime finds its packet
        // lost. The second test works on distance: with a packetThreshold of 3 and 10
        // acknowledged, 7 is lost and 8 is not.
        if (record.packet.sentTime <= lostSendTime || space.largestAcked >= record.packet.number + packetThreshold) {
            Remove(space, record);
            lost.push_back(record);
        } else {
            const TimePoint lossTime = record.packet.sentTime + lossDelay;
            if (!space.lossTime || lossTime < *space.lossTime) space.lossTime = lossTime;
        }
    }
    return lost;
}

// Translates settled packets to controller numbers and reports them. Packets not in flight, such
// as MTU probes, are left out of the reports. Each report carries the same priorInFlight, taken
// before the packets were removed, so it does not shift from one call to the next.
bool SentPacketHandler::OnCongestionSignals(PacketNumberSpace, ByteCount priorInFlight, TimePoint now,
                                            const std::vector<Record>& acked, const std::vector<Record>& lost) {
    std::vector<AckedPacketInfo> ackedInfo;
    std::vector<LostPacketInfo> lostInfo;
    for (const auto& record : acked)
        if (record.packet.inFlight) ackedInfo.push_back({record.controllerNumber, record.packet.bytes, now});
    for (const auto& record : lost)
        if (record.packet.inFlight) lostInfo.push_back({record.controllerNumber, record.packet.bytes});

    bool persistent = false;
    if (firstRTTSampleTime_ && !lost.empty()) {
        std::vector<SentPacket> lostPackets;
        lostPackets.reserve(lost.size());
        for (const auto& record : lost)
            if (!record.packet.mtuProbe) lostPackets.push_back(record.packet);
        persistent = InPersistentCongestion(lostPackets, *firstRTTSampleTime_, PersistentCongestionDuration(rtt_));
    }

    if (!ackedInfo.empty()) controller_->MaybeExitSlowStart();
    if (controllerEx_) {
        if (!ackedInfo.empty() || !lostInfo.empty())
            controllerEx_->OnCongestionEventEx(priorInFlight, now, ackedInfo, lostInfo);
    } else {
        for (const auto& info : lostInfo) controller_->OnCongestionEvent(info.number, info.bytes, priorInFlight);
    }
    // Persistent congestion resets the window before the acknowledgements of
    // the same ACK are counted (RFC 9002, appendix B.8).
    if (persistent) {
        rtt_.OnPersistentCongestion();
        if (persistentCongestionListener_) persistentCongestionListener_->OnPersistentCongestion();
    }
    if (!controllerEx_)
        for (const auto& info : ackedInfo)
            controller_->OnPacketAcked(info.number, info.bytes, priorInFlight, info.receivedTime);
    return persistent;
}

// While this is false, OnAckReceived keeps ptoCount_ and SetLossDetectionTimer arms a timer even
// with nothing in flight.
bool SentPacketHandler::PeerCompletedAddressValidation() const { return handshakeAcked_ || handshakeConfirmed_; }

bool SentPacketHandler::HasAckElicitingInFlight() const {
    return std::any_of(spaces_.begin(), spaces_.end(),
                       [](const Space& space) { return !space.discarded && space.ackElicitingInFlight > 0; });
}

// The index doubles as the PacketNumberSpace value, so spaces_ must stay in the order of that
// enum. On a tie the lower index wins, because the comparison is strict.
std::optional<std::pair<TimePoint, PacketNumberSpace>> SentPacketHandler::EarliestLossTime() const {
    std::optional<std::pair<TimePoint, PacketNumberSpace>> earliest;
    for (std::size_t index = 0; index < spaces_.size(); ++index) {
        const Space& space = spaces_[index];
        if (space.discarded || !space.lossTime) continue;
        if (!earliest || *space.lossTime < earliest->first)
            earliest = std::pair{*space.lossTime, static_cast<PacketNumberSpace>(index)};
    }
    return earliest;
}

std::optional<std::pair<TimePoint, PacketNumberSpace>> SentPacketHandler::PTOTimeAndSpace(TimePoint now) const {
    const Duration duration = Backoff(rtt_.PTO(false), ptoCount_);
    if (!HasAckElicitingInFlight()) {
        // Anti-deadlock: the server may be blocked by its amplification
        // limit; the probe timeout counts from now.
        const bool handshake = handshakeKeys_ && !spaces_[SpaceIndex(PacketNumberSpace::Handshake)].discarded;
        return std::pair{Later(now, duration), handshake ? PacketNumberSpace::Handshake : PacketNumberSpace::Initial};
    }
    std::optional<std::pair<TimePoint, PacketNumberSpace>> earliest;
    for (std::size_t index = 0; index < spaces_.size(); ++index) {
        const Space& space = spaces_[index];
        if (space.discarded || space.ackElicitingInFlight == 0 || !space.lastAckElicitingSent) continue;
        const auto id = static_cast<PacketNumberSpace>(index);
        Duration spaceDuration = duration;
        if (id == PacketNumberSpace::Application) {
            // No Application probe timeout before the handshake is confirmed.
            if (!handshakeConfirmed_) break;
            spaceDuration = Backoff(rtt_.PTO(true), ptoCount_);
        }
        const TimePoint time = Later(*space.lastAckElicitingSent, spaceDuration);
        if (!earliest || time < earliest->first) earliest = std::pair{time, id};
    }
    return earliest;
}

// A pending loss time takes precedence over the probe timeout, even a sooner one.
// OnLossDetectionTimeout decides in the same order, so what the timer stands for need not be
// stored.
void SentPacketHandler::SetLossDetectionTimer(TimePoint now) {
    if (const auto loss = EarliestLossTime()) {
        timer_ = loss->first;
        return;
    }
    if (!HasAckElicitingInFlight() && PeerCompletedAddressValidation()) {
        timer_ = TimePoint::max();
        return;
    }
    const auto pto = PTOTimeAndSpace(now);
    timer_ = pto ? pto->first : TimePoint::max();
}

TimeoutOutcome SentPacketHandler::OnLossDetectionTimeout(TimePoint now) {
    TimeoutOutcome outcome;
    if (timer_ == TimePoint::max() || now < timer_) return outcome;

    if (const auto loss = EarliestLossTime()) {
        const ByteCount priorInFlight = bytesInFlight_;
        const std::vector<Record> lost = DetectLostPackets(loss->second, now);
        // A larger RTT since the timer was set can postpone the loss: then
        // the timer is only set again.
        if (!lost.empty()) outcome.kind = TimeoutOutcome::Kind::LossDetected;
        outcome.persistentCongestion = OnCongestionSignals(loss->second, priorInFlight, now, {}, lost);
        for (const auto& record : lost) outcome.lost.push_back(record.packet);
        TrimFront(SpaceFor(loss->second));
        SetLossDetectionTimer(now);
        return outcome;
    }

    const auto pto = PTOTimeAndSpace(now);
    if (!pto) {
        SetLossDetectionTimer(now);
        return outcome;
    }
    outcome.kind = TimeoutOutcome::Kind::Probe;
    outcome.probeSpace = pto->second;
    Space& expired = SpaceFor(pto->second);
    if (!HasAckElicitingInFlight()) {
        // Anti-deadlock: one padded Initial or one Handshake packet.
        expired.probesPending = std::max(expired.probesPending, 1);
    } else {
        expired.probesPending = std::max(expired.probesPending, probePacketCount);
        // The peer may hold the keys of only one of the spaces with data in
        // flight: probe those too (RFC 9002, section 6.2.4).
        for (auto& space : spaces_)
            if (&space != &expired && !space.discarded && space.ackElicitingInFlight > 0)
                space.probesPending = std::max(space.probesPending, 1);
    }
    ++ptoCount_;
    SetLossDetectionTimer(now);
    return outcome;
}

void SentPacketHandler::OnHandshakeKeysAvailable(TimePoint now) {
    handshakeKeys_ = true;
    SetLossDetectionTimer(now);
}

// Confirmation lets PTOTimeAndSpace count the Application space, so the timer may have to be armed
// now.
void SentPacketHandler::OnHandshakeConfirmed(TimePoint now) {
    handshakeConfirmed_ = true;
    SetLossDetectionTimer(now);
}

// Empties the space through Remove, so bytesInFlight_ falls too, without a report to the
// controller. nextNumber is kept: numbers go on after a Retry and none is used twice.
void SentPacketHandler::ResetSpace(Space& space, std::vector<SentPacket>& removed) {
    for (auto& record : space.records)
        if (record.outstanding) removed.push_back(Remove(space, record));
    space.records.clear();
    space.firstNumber = space.nextNumber;
    space.lossTime.reset();
    space.lastAckElicitingSent.reset();
    space.probesPending = 0;
}

std::vector<SentPacket> SentPacketHandler::DiscardSpace(PacketNumberSpace spaceID, TimePoint now) {
    if (spaceID == PacketNumberSpace::Application)
        throw std::invalid_argument("the Application packet-number space is never discarded");
    Space& space = SpaceFor(spaceID);
    std::vector<SentPacket> removed;
    if (space.discarded) return removed;
    ResetSpace(space, removed);
    space.discarded = true;
    ptoCount_ = 0;
    SetLossDetectionTimer(now);
    return removed;
}

// Drops the outstanding Initial packets and starts the backoff over. An Initial first sent at 0 ms
// and a Retry at 80 ms give an initial RTT of 80 ms.
std::vector<SentPacket> SentPacketHandler::OnRetry(TimePoint now) {
    std::vector<SentPacket> removed;
    Space& initial = SpaceFor(PacketNumberSpace::Initial);
    if (initial.discarded) return removed;
    ResetSpace(initial, removed);
    initial.largestAcked = invalidPacketNumber;
    // The time from the first Initial to the Retry stands in for the initial
    // RTT (RFC 9002, section 6.3).
    if (firstInitialSent_ && now > *firstInitialSent_) rtt_.SetInitialRTT(now - *firstInitialSent_);
    ptoCount_ = 0;
    SetLossDetectionTimer(now);
    return removed;
}

// Reads without removing: the packets stay outstanding, so an ACK of the original still settles
// them. A packet with nothing to track can yield handle 0.
std::vector<FrameHandle> SentPacketHandler::OldestUnackedFrames(PacketNumberSpace spaceID, std::size_t count) const {
    std::vector<FrameHandle> frames;
    const Space& space = spaces_[SpaceIndex(spaceID)];
    for (const auto& record : space.records) {
        if (frames.size() >= count) break;
        if (record.outstanding && record.packet.ackEliciting) frames.push_back(record.packet.frames);
    }
    return frames;
}

// Asks for something to draw an ACK when just packets that need none are outstanding, since the
// peer might not acknowledge those by themselves and their records would pile up. The wait of one
// round trip since the last ack-eliciting packet limits how often.
bool SentPacketHandler::WantsAckEliciting(PacketNumberSpace spaceID, TimePoint now) const {
    const Space& space = spaces_[SpaceIndex(spaceID)];
    if (space.discarded || space.nonElicitingOutstanding == 0 || space.ackElicitingInFlight > 0) return false;
    const Duration roundTrip = rtt_.HasSample() ? rtt_.SmoothedRTT() : rtt_.InitialRTT();
    return !space.lastAckElicitingSent || now - *space.lastAckElicitingSent >= roundTrip;
}

std::size_t SentPacketHandler::OutstandingPackets(PacketNumberSpace spaceID) const {
    const Space& space = spaces_[SpaceIndex(spaceID)];
    return static_cast<std::size_t>(
        std::count_if(space.records.begin(), space.records.end(), [](const Record& r) { return r.outstanding; }));
}

}  // namespace orvinta::rushline::quic
