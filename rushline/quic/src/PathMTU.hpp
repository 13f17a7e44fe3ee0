#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic::detail {

// Datagram path MTU discovery (RFC 8899) as QUIC does it (RFC 9000,
// section 14.3): probes of PING and PADDING between the confirmed size and
// the largest size both ends take. The largest size goes first (most paths
// carry it), then a binary search; a size counts as failed after
// `maxProbes` lost probes.
//
// Black-hole detection: `blackHoleTimeouts` probe timeouts of the connection
// in a row (a single one is common under congestion loss), or
// `blackHoleLosses` packets above the base size lost with no later one of
// them acknowledged, only raise a suspicion. Probes check it: one of the
// base size (smaller packets still get through), then up to `maxProbes` of
// the current size. Only when the small one is answered and every one of the
// current size is lost does the size fall back to the base and the search
// start again; congestion loss alone leaves the size as it is. An ordinary
// packet of the current size sent after the suspicion and acknowledged
// settles the check too: the path carries the size.
class PathMTUSearch {
public:
    static constexpr int maxProbes = 3;
    static constexpr std::size_t closeEnough = 8;  // search ends when the range is this narrow
    static constexpr int blackHoleLosses = 6;
    static constexpr int blackHoleTimeouts = 2;
    static constexpr Duration raiseInterval = std::chrono::minutes(10);

    PathMTUSearch(std::size_t base, std::size_t maximum);

    std::size_t current() const { return current_; }
    bool searching() const { return searching_; }
    bool confirming() const { return confirm_ != Confirm::none; }

    // The size to probe now (0: none): no probe is outstanding and a
    // suspicion is checked, the search runs or the time to search again came.
    std::size_t nextProbe(TimePoint now);
    void onProbeSent(PacketNumber number, std::size_t size, TimePoint now, Duration timeout);
    // True when the confirmed size grew.
    bool onProbeAcked(PacketNumber number);
    // A probe with no answer within its timeout counts as lost. Both are
    // true when the size fell back to the base.
    bool onProbeLost(PacketNumber number);
    bool onTimer(TimePoint now);
    TimePoint deadline() const;

    // Ordinary packets, for black-hole detection. Acknowledgements of one
    // ACK frame go in before its losses.
    void onPacketAcked(PacketNumber number, std::size_t bytes);
    void onPacketLost(PacketNumber number, std::size_t bytes);
    // `inRow`: the connection's probe timeouts since its last acknowledgement.
    void onProbeTimeout(int inRow);

private:
    enum class Confirm { none, base, current };
    bool failed();
    void settle(TimePoint now);
    void suspect();
    void fallBack();
    void confirmed();
    void see(PacketNumber number) { largestSeen_ = std::max(largestSeen_, number); }

    std::size_t base_;
    std::size_t maximum_;
    std::size_t current_;
    std::size_t high_;  // the largest size not known to fail
    bool searching_ = true;
    bool triedHigh_ = false;
    int failures_ = 0;
    int largeLostInRow_ = 0;
    PacketNumber largestLargeAcked_ = -1;
    PacketNumber largestSeen_ = -1;     // of the packets the search heard of
    PacketNumber confirmAfter_ = -1;   // the largest one when the check began
    Confirm confirm_ = Confirm::none;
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
