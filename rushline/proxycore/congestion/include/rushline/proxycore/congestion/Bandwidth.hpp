#pragma once

#include <cstdint>
#include <limits>

#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::proxycore::congestion {

using quic::ByteCount;
using quic::Duration;
using quic::PacketNumber;
using quic::TimePoint;

// A rate in bits per second.
using Bandwidth = std::int64_t;
inline constexpr Bandwidth infiniteBandwidth = std::numeric_limits<Bandwidth>::max();

// bytes delivered over delta, in bits per second; infinite for a delta of
// zero or less.
Bandwidth BandwidthFromDelta(ByteCount bytes, Duration delta);
// The bytes that a rate moves in the given time, rounded down.
ByteCount BytesInTime(Bandwidth bandwidth, Duration time);
// gain x bandwidth, rounded down, saturating at infinite.
Bandwidth ScaleBandwidth(Bandwidth bandwidth, double gain);

}  // namespace orvinta::rushline::proxycore::congestion
