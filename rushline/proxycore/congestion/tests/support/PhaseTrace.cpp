/*
 * Records how a BBR sender's state develops on a simulated link and condenses the record for
 * tests. The constructor takes a first snapshot and hooks into the link's congestion callback,
 * which adds another after the controller has handled each event. The queries then scan that
 * growing list, so they see only what happened before they were called.
 */
#include "support/PhaseTrace.hpp"

#include <cstdio>

namespace orvinta::rushline::proxycore::congestion::linkmodel {

namespace {
// The values are matched by position, so their order must follow the fields of BbrSnapshot. The
// target window is taken at a gain of 1.0, whatever gain is in use.
BbrSnapshot snapshotOf(const bbrSender& sender, Duration at) {
    return BbrSnapshot{at,
                       sender.RoundTrips(),
                       sender.Mode(),
                       sender.PacingGain(),
                       sender.CongestionWindowGain(),
                       sender.GainCycleOffset(),
                       sender.BandwidthEstimate(),
                       sender.PacingRate(),
                       sender.GetCongestionWindow(),
                       sender.BytesInFlight(),
                       sender.GetTargetCongestionWindow(1.0),
                       sender.InRecovery(),
                       sender.Sampler().MaxAckHeight(),
                       sender.GetMinRTT()};
}
}  // namespace

PhaseTrace::PhaseTrace(LinkSimulation& link, const bbrSender& sender) : link_(link), sender_(sender) {
    snapshots_.push_back(snapshotOf(sender, Duration::zero()));
    // Replaces any callback set before, so a link feeds one trace at a time. It captures this, so
    // the trace must stay in place and alive while the link runs.
    link_.onCongestionEvent = [this](TimePoint now) {
        snapshots_.push_back(snapshotOf(sender_, now - LinkSimulation::startTime));
    };
}

std::vector<BbrSnapshot> PhaseTrace::Changes() const {
    std::vector<BbrSnapshot> changes;
    for (const BbrSnapshot& snapshot : snapshots_) {
        // Compares with the last snapshot kept, so changes in window or bandwidth alone add
        // nothing.
        if (changes.empty() || changes.back().mode != snapshot.mode || changes.back().pacingGain != snapshot.pacingGain ||
            changes.back().cycleOffset != snapshot.cycleOffset) {
            changes.push_back(snapshot);
        }
    }
    return changes;
}

std::vector<BbrMode> PhaseTrace::Modes() const {
    std::vector<BbrMode> modes;
    for (const BbrSnapshot& snapshot : snapshots_) {
        // A mode entered again later is listed again: modes 1, 1, 2, 1 give 1, 2, 1.
        if (modes.empty() || modes.back() != snapshot.mode) modes.push_back(snapshot.mode);
    }
    return modes;
}

const BbrSnapshot* PhaseTrace::FirstIn(BbrMode mode) const {
    for (const BbrSnapshot& snapshot : snapshots_) {
        // The pointer goes into snapshots_, so running the link further may invalidate it.
        if (snapshot.mode == mode) return &snapshot;
    }
    return nullptr;
}

std::string PhaseTrace::Describe() const {
    std::string text;
    for (const BbrSnapshot& change : Changes()) {
        char line[240];
        // Bounded by the buffer, so an overlong line is cut, not overrun.
        std::snprintf(line, sizeof line,
                      "%9.3f s round %4llu %-9s pacing %.3f (phase %zu) cwnd gain %.2f bw %lld cwnd %lld inflight %lld "
                      "target %lld%s\n",
                      std::chrono::duration<double>(change.at).count(), static_cast<unsigned long long>(change.round),
                      BbrModeName(change.mode), change.pacingGain, change.cycleOffset, change.congestionWindowGain,
                      static_cast<long long>(change.bandwidth), static_cast<long long>(change.congestionWindow),
                      static_cast<long long>(change.bytesInFlight), static_cast<long long>(change.targetWindow),
                      change.inRecovery ? " recovery" : "");
        text += line;
    }
    return text;
}

}  // namespace orvinta::rushline::proxycore::congestion::linkmodel
