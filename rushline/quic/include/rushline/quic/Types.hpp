#pragma once

#include <chrono>
#include <cstdint>

namespace orvinta::rushline::quic {

// The connection's monotonic clock. Every time that the recovery code and the
// congestion controllers see is given to them as an argument, so tests can run
// them on virtual time.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// Byte counts are signed so that differences stay plain arithmetic.
using ByteCount = std::int64_t;

// Full packet numbers, 0 to 2^62 - 1; invalidPacketNumber marks none.
using PacketNumber = std::int64_t;
inline constexpr PacketNumber invalidPacketNumber = -1;

}  // namespace orvinta::rushline::quic
