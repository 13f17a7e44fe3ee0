/*
 * Simulates a sender, a bottleneck and a receiver as events on a virtual clock, with no real
 * waiting. Each step sends what the controller permits, moves the clock to the next event, send
 * time, loss deadline or limit, and handles what is due. A packet that is not dropped becomes an
 * Arrival, arrivals collect into an ack, and the ack comes back as an AckArrival that updates the
 * RTT and reports acked and lost packets together. Dropped packets stay outstanding until loss
 * detection finds them, so the controller learns of a drop only as a real sender would.
 */
#include "support/LinkModel.hpp"

#include <algorithm>
#include <memory>
#include <random>
#include <utility>

namespace orvinta::rushline::proxycore::congestion::linkmodel {

LossPattern NoLoss() {
    return [](std::uint64_t, Duration) { return false; };
}

// Sequence numbers start at 0, so n = 3 drops 2, 5 and 8. The test for n > 0 comes first because
// it guards the modulo; n = 0 drops nothing.
LossPattern EveryNth(std::uint64_t n) {
    return [n](std::uint64_t sequence, Duration) { return n > 0 && sequence % n == n - 1; };
}

LossPattern RandomLoss(double probability, std::uint64_t seed) {
    if (probability <= 0) return NoLoss();
    // Handled apart because the scaled threshold would round to 2^64, which does not fit in 64
    // bits.
    if (probability >= 1) return [](std::uint64_t, Duration) { return true; };
    // Shared, so copies of the returned function draw from one sequence instead of each replaying
    // it.
    auto engine = std::make_shared<std::mt19937_64>(seed);
    const auto threshold = static_cast<std::uint64_t>(probability * 18446744073709551615.0);
    return [engine, threshold](std::uint64_t, Duration) { return (*engine)() < threshold; };
}

LossPattern DropDuring(Duration from, Duration to) {
    return [from, to](std::uint64_t, Duration since) { return since >= from && since < to; };
}

LossPattern Either(LossPattern first, LossPattern second) {
    return [first = std::move(first), second = std::move(second)](std::uint64_t sequence, Duration since) {
        // Both see every packet, so random patterns stay in step.
        const bool a = first(sequence, since);
        const bool b = second(sequence, since);
        return a || b;
    };
}

namespace {
__extension__ using Wide = __int128;

// Time the bottleneck needs for these bytes, rounded up to a whole nanosecond: 1,280 bytes at
// 3,000,000 bytes per second take 426,667 ns. The 128-bit product keeps large byte counts from
// overflowing. The bandwidth must be above zero.
Duration transmissionTime(ByteCount bytes, std::int64_t bandwidth) {
    return Duration(static_cast<std::int64_t>((Wide(bytes) * 1'000'000'000 + bandwidth - 1) / bandwidth));
}
}  // namespace

LinkSimulation::LinkSimulation(LinkConfig config, quic::CongestionControllerEx& controller)
    : config_(std::move(config)), controller_(controller) {
    if (!config_.loss) config_.loss = NoLoss();
    if (config_.queueBytes <= 0) {
        // With the defaults this is 1,250,000 bytes per second x 50 ms = 62,500 bytes. The floor
        // of four packets keeps a slow or short link from having a queue too small to hold a
        // packet.
        config_.queueBytes = static_cast<ByteCount>(Wide(config_.bandwidth) * config_.rtt.count() / 1'000'000'000);
        config_.queueBytes = std::max(config_.queueBytes, 4 * config_.packetSize);
    }
    if (config_.ackEvery < 1) config_.ackEvery = 1;
    controller_.SetRTTStatsProvider(rtt_);
}

// The growing order number breaks ties, so events due at the same time are handled in the order
// they were scheduled.
void LinkSimulation::schedule(TimePoint time, EventType type, std::uint64_t value) {
    events_.push(Event{time, eventOrder_++, type, value});
}

double LinkSimulation::Goodput() const {
    const double seconds = std::chrono::duration<double>(Elapsed()).count();
    return seconds > 0 ? static_cast<double>(stats_.bytesDelivered) / seconds : 0;
}

// Turns the time the link stays busy into bytes, including the packet now being transmitted. At
// 1,250,000 bytes per second, 2.048 ms of remaining work is 2,560 bytes.
ByteCount LinkSimulation::QueuedBytes() const {
    if (linkFreeAt_ <= now_) return 0;
    return static_cast<ByteCount>(Wide((linkFreeAt_ - now_).count()) * config_.bandwidth / 1'000'000'000);
}

ByteCount LinkSimulation::DeliveredBetween(Duration from, Duration to) const {
    ByteCount total = 0;
    for (const auto& [at, bytes] : deliveries_) {
        if (at >= from && at < to) total += bytes;
    }
    return total;
}

ByteCount LinkSimulation::SentBetween(Duration from, Duration to) const {
    ByteCount total = 0;
    for (const auto& [at, bytes] : sends_) {
        if (at >= from && at < to) total += bytes;
    }
    return total;
}

// Events due exactly at the end are still handled, but sends they make possible wait for the next
// run, because a step sends before it moves the clock.
void LinkSimulation::RunFor(Duration duration) {
    const TimePoint end = now_ + duration;
    while (now_ < end) step(end);
}

bool LinkSimulation::RunUntil(const std::function<bool()>& predicate, Duration limit) {
    const TimePoint end = now_ + limit;
    while (now_ < end) {
        step(end);
        if (predicate()) return true;
    }
    // Also covers a limit of zero, where no step runs.
    return predicate();
}

std::optional<TimePoint> LinkSimulation::nextSendTime() const {
    // With the window full no send time exists; an ack or a detected loss has to free room first.
    if (!controller_.CanSend(bytesInFlight_)) return std::nullopt;
    TimePoint at = now_;
    if (config_.applicationRate) {
        const double missing = static_cast<double>(config_.packetSize) - applicationBytes_;
        if (missing > 0) {
            // The extra nanosecond makes up for the truncation, so a whole packet is on offer when
            // the clock gets there. With 1,280 bytes missing at 640,000 bytes per second the wait
            // is 2,000,001 ns.
            at = now_ + Duration(static_cast<std::int64_t>(missing * 1e9 / static_cast<double>(*config_.applicationRate)) + 1);
        }
    }
    if (!controller_.HasPacingBudget(at)) {
        TimePoint paced = controller_.TimeUntilSend(bytesInFlight_);
        // A pacing time that is not in the future would leave the clock where it is and the steps
        // would repeat without end, so it is pushed on by a microsecond.
        if (paced <= at) paced = at + std::chrono::microseconds(1);
        at = paced;
    }
    return at;
}

void LinkSimulation::trySend() {
    for (;;) {
        if (config_.applicationRate) {
            applicationBytes_ += std::chrono::duration<double>(now_ - applicationUpdated_).count() *
                                 static_cast<double>(*config_.applicationRate);
            applicationUpdated_ = now_;
            // An idle application does not bank unlimited data.
            applicationBytes_ = std::min(applicationBytes_, 10.0 * static_cast<double>(config_.packetSize));
            if (applicationBytes_ < static_cast<double>(config_.packetSize)) return;
        }
        if (!controller_.CanSend(bytesInFlight_) || !controller_.HasPacingBudget(now_)) return;

        const PacketNumber number = nextPacket_++;
        const ByteCount bytes = config_.packetSize;
        // The controller gets the bytes in flight without this packet, so the call comes before
        // the addition below.
        controller_.OnPacketSent(now_, bytesInFlight_, number, bytes, true);
        outstanding_.emplace(number, Outstanding{now_, bytes});
        bytesInFlight_ += bytes;
        if (config_.applicationRate) applicationBytes_ -= static_cast<double>(bytes);
        ++stats_.packetsSent;
        stats_.bytesSent += bytes;
        sends_.emplace_back(Elapsed(), bytes);

        const std::uint64_t sequence = static_cast<std::uint64_t>(number);
        // Checked once the packet is counted as sent and outstanding. A packet dropped here takes
        // no queue space and no link time.
        if (config_.loss(sequence, Elapsed())) {
            ++stats_.droppedByPattern;
            continue;
        }
        const ByteCount queued = QueuedBytes();
        if (queued + bytes > config_.queueBytes) {
            ++stats_.droppedByQueue;
            continue;
        }
        stats_.maxQueueBytes = std::max(stats_.maxQueueBytes, queued + bytes);
        // Transmission starts when the link is free, or now if it is idle. On an idle default link
        // a packet leaves after 1.024 ms and arrives 25 ms later.
        linkFreeAt_ = std::max(linkFreeAt_, now_) + transmissionTime(bytes, config_.bandwidth);
        schedule(linkFreeAt_ + config_.rtt / 2, EventType::Arrival, sequence);
    }
}

Duration LinkSimulation::lossDelay() const {
    // RFC 9002, section 6.1.2: 9/8 of the larger of smoothed and latest RTT.
    const Duration base = std::max(rtt_.SmoothedRTT(), rtt_.LatestRTT());
    return std::max<Duration>(base * 9 / 8, std::chrono::milliseconds(1));
}

Duration LinkSimulation::probeTimeout() const { return rtt_.PTO(true); }

// Looking at the oldest packet is enough: packets are sent in number order, so no later one
// reaches its deadline sooner.
std::optional<TimePoint> LinkSimulation::nextLossTime() const {
    if (outstanding_.empty()) return std::nullopt;
    const auto& [number, oldest] = *outstanding_.begin();
    if (number < largestAcked_) return oldest.sentTime + lossDelay();
    // Nothing after it acked: the packet counts as lost after a probe timeout.
    return oldest.sentTime + 3 * probeTimeout();
}

// Takes lost packets from the front and stops at the first that is not lost. With 10 as the
// largest acked, 7 and below are lost at once, while 8 and 9 wait for the loss delay. The caller
// must pass the result to deliver, which takes the bytes out of flight.
void LinkSimulation::detectLosses(std::vector<quic::LostPacketInfo>& lost) {
    const Duration delay = lossDelay();
    const Duration tailDelay = 3 * probeTimeout();
    while (!outstanding_.empty()) {
        const auto it = outstanding_.begin();
        const bool byThreshold =
            it->first < largestAcked_ && (largestAcked_ - it->first >= 3 || it->second.sentTime + delay <= now_);
        const bool byTimeout = it->second.sentTime + tailDelay <= now_;
        if (!byThreshold && !byTimeout) break;
        lost.push_back(quic::LostPacketInfo{it->first, it->second.bytes});
        outstanding_.erase(it);
    }
}

void LinkSimulation::onArrival(PacketNumber number) {
    ++stats_.packetsDelivered;
    stats_.bytesDelivered += config_.packetSize;
    deliveries_.emplace_back(Elapsed(), config_.packetSize);
    unackedAtReceiver_.emplace_back(number, now_);
    if (static_cast<int>(unackedAtReceiver_.size()) >= config_.ackEvery) {
        sendAck();
    } else if (unackedAtReceiver_.size() == 1) {
        // The new generation number makes timers scheduled earlier stale; sendAck raises it too,
        // which cancels this one.
        schedule(now_ + config_.maxAckDelay, EventType::AckTimer, ++ackTimerGeneration_);
    }
}

void LinkSimulation::sendAck() {
    if (unackedAtReceiver_.empty()) return;
    if (config_.ackBatchInterval > Duration::zero()) {
        if (ackSendScheduled_) return;
        const auto sinceStart = (now_ - startTime).count();
        const auto interval = config_.ackBatchInterval.count();
        // Rounds up to the next multiple of the interval: with 10 ms, an ack ready at 23 ms leaves
        // at 30 ms, and one ready at 30 ms leaves at once. Packets arriving before then join the
        // same ack.
        const auto slot = (sinceStart + interval - 1) / interval * interval;
        ackSendScheduled_ = true;
        schedule(startTime + Duration(slot), EventType::AckSend, 0);
        return;
    }
    Ack ack;
    ack.packets = std::move(unackedAtReceiver_);
    unackedAtReceiver_.clear();
    ack.ackDelay = now_ - ack.packets.back().second;
    ++ackTimerGeneration_;
    acks_.push_back(std::move(ack));
    // The event carries an index into acks_, which stays valid because entries are never removed.
    schedule(now_ + config_.rtt / 2, EventType::AckArrival, acks_.size() - 1);
}

void LinkSimulation::deliver(std::vector<quic::AckedPacketInfo>& acked, std::vector<quic::LostPacketInfo>& lost) {
    if (acked.empty() && lost.empty()) return;
    // Taken before the subtraction, since the controller is told the bytes in flight before this
    // event.
    const ByteCount prior = bytesInFlight_;
    for (const auto& packet : acked) bytesInFlight_ -= packet.bytes;
    for (const auto& packet : lost) bytesInFlight_ -= packet.bytes;
    stats_.packetsAcked += acked.size();
    stats_.packetsDeclaredLost += lost.size();
    ++stats_.ackEvents;
    controller_.OnCongestionEventEx(prior, now_, acked, lost);
    if (onCongestionEvent) onCongestionEvent(now_);
}

void LinkSimulation::onAckArrival(std::uint64_t ackIndex) {
    Ack ack = std::move(acks_[ackIndex]);
    std::vector<quic::AckedPacketInfo> acked;
    PacketNumber largestNew = quic::invalidPacketNumber;
    TimePoint largestSent{};
    for (const auto& [number, received] : ack.packets) {
        const auto it = outstanding_.find(number);
        // Declared lost already: a late ack the controller does not see.
        if (it == outstanding_.end()) continue;
        acked.push_back(quic::AckedPacketInfo{number, it->second.bytes, received});
        if (number > largestNew) {
            largestNew = number;
            largestSent = it->second.sentTime;
        }
        outstanding_.erase(it);
    }
    std::sort(acked.begin(), acked.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    // Only an ack that raises the largest acked number gives an RTT sample. This must precede
    // detectLosses, which uses both the number and the RTT.
    if (largestNew > largestAcked_) {
        largestAcked_ = largestNew;
        rtt_.UpdateRTT(now_ - largestSent, ack.ackDelay, true);
    }
    std::vector<quic::LostPacketInfo> lost;
    detectLosses(lost);
    deliver(acked, lost);
}

void LinkSimulation::step(TimePoint limit) {
    trySend();
    TimePoint next = limit;
    if (!events_.empty()) next = std::min(next, events_.top().time);
    if (const auto send = nextSendTime()) next = std::min(next, std::max(*send, now_));
    // At least one nanosecond ahead, so an overdue loss cannot hold the clock still.
    if (const auto loss = nextLossTime()) next = std::min(next, std::max(*loss, now_ + Duration(1)));
    now_ = std::max(now_, next);

    while (!events_.empty() && events_.top().time <= now_) {
        // Copied before the pop, as handlers may push new events while this one is in use.
        const Event event = events_.top();
        events_.pop();
        switch (event.type) {
        case EventType::Arrival: onArrival(static_cast<PacketNumber>(event.value)); break;
        case EventType::AckTimer:
            if (event.value == ackTimerGeneration_) sendAck();
            break;
        case EventType::AckSend: {
            ackSendScheduled_ = false;
            const Duration batch = config_.ackBatchInterval;
            // With batching still on, sendAck would only schedule another AckSend for this same
            // moment, without end. Setting the interval to zero for the call makes it build the
            // ack.
            config_.ackBatchInterval = Duration::zero();
            sendAck();
            config_.ackBatchInterval = batch;
            break;
        }
        case EventType::AckArrival: onAckArrival(event.value); break;
        }
    }
    // Catches losses that come due by time alone, when no ack arrives to reveal them.
    if (const auto loss = nextLossTime(); loss && *loss <= now_) {
        std::vector<quic::AckedPacketInfo> none;
        std::vector<quic::LostPacketInfo> lost;
        detectLosses(lost);
        deliver(none, lost);
    }
}

}  // namespace orvinta::rushline::proxycore::congestion::linkmodel
