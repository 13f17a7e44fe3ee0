/*
 * Paces sending with a token bucket that refills at the rate getBandwidth_ reports, in bytes per
 * second. SentPacket settles the budget at each send, and TimeUntilSend works from that stored
 * budget to find when one full datagram fits.
 */
#include "rushline/proxycore/congestion/Pacer.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace orvinta::rushline::proxycore::congestion {

namespace {
// A rate times nanoseconds can exceed 64 bits, so products are formed in 128.
__extension__ using Wide = __int128;
constexpr std::int64_t nanosPerSecond = 1'000'000'000;
constexpr ByteCount overflowBudget = (ByteCount(1) << 62) - 1;
constexpr Duration minPacingDelay = std::chrono::milliseconds(1);
}  // namespace

Pacer::Pacer(BandwidthFunction getBandwidth) : getBandwidth_(std::move(getBandwidth)) {}

ByteCount Pacer::MaxBurstSize() const {
    // rate x 4 ms
    const ByteCount rateBurst = static_cast<ByteCount>(Wide(std::max<std::int64_t>(getBandwidth_(), 0)) * 4 / 1000);
    return std::max(rateBurst, 10 * maxDatagramSize_);
}

ByteCount Pacer::Budget(TimePoint now) const {
    // A default time point means nothing was sent yet, so a full burst is available.
    if (lastSentTime_ == TimePoint{}) return MaxBurstSize();
    const std::int64_t rate = std::max<std::int64_t>(getBandwidth_(), 0);
    const std::int64_t elapsed = std::max<std::int64_t>((now - lastSentTime_).count(), 0);
    // At 1,000,000 bytes/s, 2 ms add 2,000 bytes.
    const Wide sum = Wide(budgetAtLastSent_) + Wide(elapsed) * rate / nanosPerSecond;
    const ByteCount budget = sum > Wide(std::numeric_limits<ByteCount>::max()) ? overflowBudget
                                                                               : static_cast<ByteCount>(sum);
    return std::min(budget, MaxBurstSize());
}

void Pacer::SentPacket(TimePoint sendTime, ByteCount bytes) {
    // Stops at zero, so an oversized send leaves no debt.
    budgetAtLastSent_ = std::max<ByteCount>(Budget(sendTime) - bytes, 0);
    lastSentTime_ = sendTime;
}

TimePoint Pacer::TimeUntilSend() const {
    // The default time point tells the caller there is no wait.
    if (budgetAtLastSent_ >= maxDatagramSize_) return TimePoint{};
    const std::int64_t rate = getBandwidth_();
    // Without a rate the bucket never fills again.
    if (rate <= 0) return TimePoint::max();
    const Wide missing = Wide(maxDatagramSize_ - budgetAtLastSent_) * nanosPerSecond;
    // Rounds up so the budget suffices on waking: 1,000 bytes at 3,000 bytes/s take 333,333,334
    // ns.
    const Wide wait = (missing + rate - 1) / rate;
    // Half the range leaves room for adding lastSentTime_.
    const Duration delay = wait > Wide(std::numeric_limits<std::int64_t>::max() / 2)
                               ? Duration(std::numeric_limits<std::int64_t>::max() / 2)
                               : Duration(static_cast<std::int64_t>(wait));
    return lastSentTime_ + std::max(minPacingDelay, delay);
}

}  // namespace orvinta::rushline::proxycore::congestion
