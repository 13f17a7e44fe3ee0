/*
 * Converts between byte counts, durations and bit rates, with 128-bit intermediates so that
 * products cannot overflow before Saturate clamps the result to 64 bits.
 */
#include "rushline/proxycore/congestion/Bandwidth.hpp"

namespace orvinta::rushline::proxycore::congestion {

namespace {
__extension__ using Wide = __int128;
constexpr Wide nanosPerSecond = 1'000'000'000;

std::int64_t Saturate(Wide value) {
    if (value > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (value < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}
}  // namespace

Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta) {
    if (delta <= Duration::zero()) return infiniteBandwidth;
    // 1,500 bytes in 1 ms: 12,000 bits times 1,000,000,000 over 1,000,000 ns gives 12,000,000 bits
    // per second.
    return Saturate(Wide(bytes) * 8 * nanosPerSecond / delta.count());
}

ByteCount BytesInTime(Bandwidth bandwidth, Duration time) {
    if (time <= Duration::zero() || bandwidth <= 0) return 0;
    return Saturate(Wide(bandwidth) * time.count() / (8 * nanosPerSecond));
}

Bandwidth ScaleBandwidth(Bandwidth bandwidth, double gain) {
    const double scaled = static_cast<double>(bandwidth) * gain;
    // The limit is tested as a double before the cast, because converting an out-of-range double
    // to an integer is undefined.
    if (scaled >= static_cast<double>(infiniteBandwidth)) return infiniteBandwidth;
    if (scaled <= 0) return 0;
    return static_cast<Bandwidth>(scaled);
}

}  // namespace orvinta::rushline::proxycore::congestion
