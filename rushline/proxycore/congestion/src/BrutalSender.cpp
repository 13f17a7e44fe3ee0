/*
 * Sends at a configured rate instead of searching for one, and raises that rate to make up for
 * measured loss. OnCongestionEventEx counts acked and lost packets in per-second slots, and
 * updateAckRate turns the recent slots into the share of packets that arrive. Both the pacing rate
 * and the congestion window divide by that share, so loss makes the sender push harder rather than
 * back off. The pacer reads the current rate through a callback, so a new share takes effect
 * without being passed on.
 */
#include "rushline/proxycore/congestion/BrutalSender.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "rushline/proxycore/congestion/DebugText.hpp"
#include "rushline/quic/RTTStats.hpp"

namespace orvinta::rushline::proxycore::congestion {

namespace {
constexpr const char* debugTag = "BrutalSender";
}

BrutalSender::BrutalSender(std::int64_t bytesPerSecond, bool disableLossCompensation)
    : bps_(bytesPerSecond),
      disableLossCompensation_(disableLossCompensation),
      debug_(DebugSwitchedOn("RUSHLINE_BRUTAL_DEBUG")) {
    // The callback captures this, so the sender must not change address while the pacer exists.
    pacer_ = std::make_unique<Pacer>([this] { return PacingRate(); });
}

std::unique_ptr<BrutalSender> NewBrutalSender(std::int64_t bytesPerSecond, bool disableLossCompensation) {
    return std::make_unique<BrutalSender>(bytesPerSecond, disableLossCompensation);
}

// The configured rate is in bytes per second. With 1000000 configured and an ack rate of 0.8, it
// sends 1250000 so that about 1000000 arrive. The ack rate must stay above zero, which the lower
// clamp in updateAckRate is there for.
std::int64_t BrutalSender::PacingRate() const {
    return static_cast<std::int64_t>(static_cast<double>(bps_) / ackRate_);
}

// Holds a pointer, so the statistics have to outlive their use here.
void BrutalSender::SetRTTStatsProvider(const quic::RTTStats& stats) { rttStats_ = &stats; }

TimePoint BrutalSender::TimeUntilSend(ByteCount) const { return pacer_->TimeUntilSend(); }

bool BrutalSender::HasPacingBudget(TimePoint now) const { return pacer_->Budget(now) >= maxDatagramSize_; }

// Inclusive: with exactly a full window in flight, one more packet may still go.
bool BrutalSender::CanSend(ByteCount bytesInFlight) const { return bytesInFlight <= GetCongestionWindow(); }

// Twice the bandwidth-delay product, corrected for loss: 1000000 bytes per second, 100 ms and an
// ack rate of 0.8 give 250000 bytes. A fixed window serves until there is an RTT, and the result
// never falls below one datagram.
ByteCount BrutalSender::GetCongestionWindow() const {
    const Duration rtt = rttStats_ != nullptr ? rttStats_->SmoothedRTT() : Duration::zero();
    if (rtt <= Duration::zero()) return windowBeforeRTTSample;
    const double seconds = static_cast<double>(rtt.count()) / 1e9;
    const auto window = static_cast<ByteCount>(static_cast<double>(bps_) * seconds * 2 / ackRate_);
    return std::max(window, maxDatagramSize_);
}

void BrutalSender::OnPacketSent(TimePoint sentTime, ByteCount, PacketNumber, ByteCount bytes, bool) {
    pacer_->SentPacket(sentTime, bytes);
}

void BrutalSender::SetMaxDatagramSize(ByteCount size) {
    maxDatagramSize_ = size;
    pacer_->SetMaxDatagramSize(size);
    if (debug_) PrintDebugLine(debugTag, "SetMaxDatagramSize: " + std::to_string(size));
}

void BrutalSender::OnCongestionEventEx(ByteCount, TimePoint eventTime,
                                       std::span<const quic::AckedPacketInfo> ackedPackets,
                                       std::span<const quic::LostPacketInfo> lostPackets) {
    const std::int64_t t =
        std::chrono::duration_cast<std::chrono::seconds>(eventTime.time_since_epoch()).count();
    // The second modulo keeps the index in range for times before the clock's epoch, where %
    // yields a negative remainder: t = -1 lands on the last slot.
    pktInfo& slot = pktInfoSlots_[static_cast<std::size_t>(((t % slotCount) + slotCount) % slotCount)];
    if (slot.Timestamp == t) {
        slot.AckCount += ackedPackets.size();
        slot.LossCount += lostPackets.size();
    } else {
        // The slot still holds an earlier second that shares this index, so its counts are
        // overwritten, not added to.
        slot.Timestamp = t;
        slot.AckCount = ackedPackets.size();
        slot.LossCount = lostPackets.size();
    }
    updateAckRate(t);
}

std::int64_t BrutalSender::smoothedRTTMillis() const {
    if (rttStats_ == nullptr) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(rttStats_->SmoothedRTT()).count();
}

// Counts packets, not bytes, so a small lost packet weighs as much as a full one.
void BrutalSender::updateAckRate(std::int64_t t) {
    if (disableLossCompensation_) {
        ackRate_ = 1.0;
        return;
    }
    std::uint64_t ackCount = 0;
    std::uint64_t lossCount = 0;
    for (const pktInfo& slot : pktInfoSlots_) {
        // Skips slots left from before a quiet spell, since a slot is overwritten only when an
        // event falls on its index.
        if (slot.Timestamp < t - slotCount) continue;
        ackCount += slot.AckCount;
        lossCount += slot.LossCount;
    }
    const std::uint64_t total = ackCount + lossCount;
    // At least two seconds lie between printed lines, however often events arrive.
    const bool print = debug_ && t - lastAckPrintTimestamp_ > 1;
    char line[192];
    if (total < minSampleCount) {
        // A few losses among few packets would swing the rate wildly, so full delivery is assumed.
        ackRate_ = 1.0;
        std::snprintf(line, sizeof line,
                      "Not enough samples (total=%" PRIu64 ", ack=%" PRIu64 ", loss=%" PRIu64 ", rtt=%" PRId64 ")",
                      total, ackCount, lossCount, smoothedRTTMillis());
    } else {
        const double rate = static_cast<double>(ackCount) / static_cast<double>(total);
        if (rate < minAckRate) {
            // The floor caps the compensation: sending never exceeds the configured rate divided
            // by minAckRate, however heavy the loss.
            ackRate_ = minAckRate;
            std::snprintf(line, sizeof line,
                          "ACK rate too low: %.2f, clamped to %.2f (total=%" PRIu64 ", ack=%" PRIu64 ", loss=%" PRIu64
                          ", rtt=%" PRId64 ")",
                          rate, minAckRate, total, ackCount, lossCount, smoothedRTTMillis());
        } else {
            ackRate_ = rate;
            std::snprintf(line, sizeof line,
                          "ACK rate: %.2f (total=%" PRIu64 ", ack=%" PRIu64 ", loss=%" PRIu64 ", rtt=%" PRId64 ")",
                          rate, total, ackCount, lossCount, smoothedRTTMillis());
        }
    }
    if (print) {
        PrintDebugLine(debugTag, line);
        lastAckPrintTimestamp_ = t;
    }
}

}  // namespace orvinta::rushline::proxycore::congestion
