#include "PathMTU.hpp"

#include <algorithm>

namespace orvinta::rushline::quic::detail {

PathMTUSearch::PathMTUSearch(std::size_t base, std::size_t maximum)
    : base_(base), maximum_(std::max(base, maximum)), current_(base), high_(maximum_) {
    searching_ = high_ > current_;
}

std::size_t PathMTUSearch::nextProbe(TimePoint now) {
    lastNow_ = now;
    if (!searching_ && now >= searchAgainAt_) {
        // Now and then the path may have grown.
        searchAgainAt_ = TimePoint::max();
        high_ = maximum_;
        triedHigh_ = false;
        failures_ = 0;
        searching_ = high_ > current_;
    }
    if (!searching_ || probe_) return 0;
    if (!triedHigh_) return high_;
    return current_ + (high_ - current_ + 1) / 2;
}

void PathMTUSearch::onProbeSent(PacketNumber number, std::size_t size, TimePoint now, Duration timeout) {
    probe_ = Probe{number, size, now + timeout};
    lastNow_ = now;
}

bool PathMTUSearch::onProbeAcked(PacketNumber number) {
    if (!probe_ || probe_->number != number) return false;
    const std::size_t size = probe_->size;
    probe_.reset();
    failures_ = 0;
    triedHigh_ = true;
    if (size <= current_) return false;
    current_ = size;
    largeLostInRow_ = 0;
    settle(lastNow_);
    return true;
}

void PathMTUSearch::onProbeLost(PacketNumber number) {
    if (!probe_ || probe_->number != number) return;
    failed();
}

void PathMTUSearch::onTimer(TimePoint now) {
    lastNow_ = now;
    if (probe_ && now >= probe_->timeoutAt) failed();
}

TimePoint PathMTUSearch::deadline() const { return probe_ ? probe_->timeoutAt : searchAgainAt_; }

void PathMTUSearch::failed() {
    const std::size_t size = probe_->size;
    probe_.reset();
    if (++failures_ < maxProbes) return;
    failures_ = 0;
    triedHigh_ = true;
    high_ = std::min(high_, size - 1);
    settle(lastNow_);
}

void PathMTUSearch::settle(TimePoint now) {
    if (high_ < current_ + closeEnough) {
        searching_ = false;
        searchAgainAt_ = now + raiseInterval;
    }
}

bool PathMTUSearch::onPacketLost(std::size_t bytes) {
    if (bytes <= base_ || current_ == base_) return false;
    if (++largeLostInRow_ < blackHoleLosses) return false;
    // The path no longer carries what it did: start again from the base.
    largeLostInRow_ = 0;
    high_ = current_ - 1;
    current_ = base_;
    probe_.reset();
    failures_ = 0;
    triedHigh_ = false;
    searching_ = high_ > current_;
    searchAgainAt_ = TimePoint::max();
    return true;
}

void PathMTUSearch::onPacketAcked(std::size_t bytes) {
    if (bytes > base_) largeLostInRow_ = 0;
}

}  // namespace orvinta::rushline::quic::detail
