#pragma once

#include <string>
#include <vector>

#include "rushline/proxycore/congestion/BbrSender.hpp"
#include "support/LinkModel.hpp"

namespace orvinta::rushline::proxycore::congestion::linkmodel {

// The BBR sender's state after one congestion event on a simulated link.
struct BbrSnapshot {
    Duration at;
    RoundTripCount round;
    BbrMode mode;
    double pacingGain;
    double congestionWindowGain;
    std::size_t cycleOffset;
    Bandwidth bandwidth;
    Bandwidth pacingRate;
    ByteCount congestionWindow;
    ByteCount bytesInFlight;
    ByteCount targetWindow;
    bool inRecovery;
    ByteCount maxAckHeight;
    Duration minRTT;
};

// Records a snapshot after every congestion event of the link.
class PhaseTrace {
public:
    PhaseTrace(LinkSimulation& link, const bbrSender& sender);

    const std::vector<BbrSnapshot>& Snapshots() const { return snapshots_; }
    // The snapshots where mode, pacing gain or gain-cycle phase changed.
    std::vector<BbrSnapshot> Changes() const;
    // The modes in the order they were entered (repeats collapsed).
    std::vector<BbrMode> Modes() const;
    // The first snapshot in the mode, or null.
    const BbrSnapshot* FirstIn(BbrMode mode) const;
    std::string Describe() const;

private:
    LinkSimulation& link_;
    const bbrSender& sender_;
    std::vector<BbrSnapshot> snapshots_;
};

}  // namespace orvinta::rushline::proxycore::congestion::linkmodel
