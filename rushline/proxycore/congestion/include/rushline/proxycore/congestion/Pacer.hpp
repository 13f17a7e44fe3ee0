#pragma once

#include <cstdint>
#include <functional>

#include "rushline/proxycore/congestion/Bandwidth.hpp"

namespace orvinta::rushline::proxycore::congestion {

// A token bucket that both replacement controllers pace with. The rate comes
// from a callback in bytes per second and is read afresh at every use.
class Pacer {
public:
    static constexpr ByteCount initialBudget = 12'800;
    static constexpr ByteCount initialMaxDatagramSize = 1'280;

    using BandwidthFunction = std::function<std::int64_t()>;

    explicit Pacer(BandwidthFunction getBandwidth);

    // The bytes that may go at now, at most the maximum burst.
    ByteCount Budget(TimePoint now) const;
    void SentPacket(TimePoint sendTime, ByteCount bytes);
    // The zero time when a full datagram may go now; otherwise the time at
    // which the bucket holds one again, never less than 1 ms after the last send.
    TimePoint TimeUntilSend() const;
    void SetMaxDatagramSize(ByteCount size) { maxDatagramSize_ = size; }

    ByteCount MaxBurstSize() const;
    ByteCount MaxDatagramSize() const { return maxDatagramSize_; }

private:
    ByteCount budgetAtLastSent_ = initialBudget;
    ByteCount maxDatagramSize_ = initialMaxDatagramSize;
    TimePoint lastSentTime_{};
    BandwidthFunction getBandwidth_;
};

}  // namespace orvinta::rushline::proxycore::congestion
