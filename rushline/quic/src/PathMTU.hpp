#pragma once

#include <cstddef>
#include <optional>

#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic::detail {

// Datagram path MTU discovery (RFC 8899) as QUIC does it (RFC 9000,
// section 14.3): probes of PING and PADDING between the confirmed size and
// the largest size both ends take. The largest size goes first (most paths
// carry it), then a binary search; a size counts as failed after
// `maxProbes` lost probes. Full-sized packets lost in a row while smaller
// ones get through mean the path shrank: back to the base size and search
// again (black-hole detection).
class PathMTUSearch {
public:
    static constexpr int maxProbes = 3;
    static constexpr std::size_t closeEnough = 8;  // search ends when the range is this narrow
    static constexpr int blackHoleLosses = 6;
    static constexpr Duration raiseInterval = std::chrono::minutes(10);

    PathMTUSearch(std::size_t base, std::size_t maximum);

    std::size_t current() const { return current_; }
    bool searching() const { return searching_; }

    // The size to probe now (0: none): no probe is outstanding and the
    // search runs, or the time to search again came.
    std::size_t nextProbe(TimePoint now);
    void onProbeSent(PacketNumber number, std::size_t size, TimePoint now, Duration timeout);
    // True when the confirmed size grew.
    bool onProbeAcked(PacketNumber number);
    void onProbeLost(PacketNumber number);
    // A probe with no answer within its timeout counts as lost.
    void onTimer(TimePoint now);
    TimePoint deadline() const;

    // Ordinary packets, for black-hole detection; true when the size fell back.
    bool onPacketLost(std::size_t bytes);
    void onPacketAcked(std::size_t bytes);

private:
    void failed();
    void settle(TimePoint now);

    std::size_t base_;
    std::size_t maximum_;
    std::size_t current_;
    std::size_t high_;  // the largest size not known to fail
    bool searching_ = true;
    bool triedHigh_ = false;
    int failures_ = 0;
    int largeLostInRow_ = 0;
    TimePoint searchAgainAt_ = TimePoint::max();
    struct Probe {
        PacketNumber number;
        std::size_t size;
        TimePoint timeoutAt;
    };
    std::optional<Probe> probe_;
    TimePoint lastNow_{};
};

}  // namespace orvinta::rushline::quic::detail
