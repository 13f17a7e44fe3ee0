#include "PathMTU.hpp"

#include <algorithm>

namespace orvinta::rushline::quic::detail {

PathMTUSearch::PathMTUSearch(std::size_t base, std::size_t maximum)
    : base_(base), maximum_(std::max(base, maximum)), current_(base), high_(maximum_) {
    searching_ = high_ > current_;
}

std::size_t PathMTUSearch::nextProbe(TimePoint now) {
    lastNow_ = now;
    if (confirm_ != Confirm::none) {
        if (probe_) return 0;
        return confirm_ == Confirm::base ? base_ : current_;
    }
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
    see(number);
}

bool PathMTUSearch::onProbeAcked(PacketNumber number) {
    if (!probe_ || probe_->number != number) return false;
    const std::size_t size = probe_->size;
    probe_.reset();
    failures_ = 0;
    if (confirm_ == Confirm::base) {
        // Small packets get through: now the current size.
        confirm_ = Confirm::current;
        return false;
    }
    if (confirm_ == Confirm::current) {
        // The path still carries the current size: the losses were congestion.
        confirmed();
        return false;
    }
    triedHigh_ = true;
    if (size <= current_) return false;
    current_ = size;
    largeLostInRow_ = 0;
    settle(lastNow_);
    return true;
}

bool PathMTUSearch::onProbeLost(PacketNumber number) {
    if (!probe_ || probe_->number != number) return false;
    return failed();
}

bool PathMTUSearch::onTimer(TimePoint now) {
    lastNow_ = now;
    if (probe_ && now >= probe_->timeoutAt) return failed();
    return false;
}

TimePoint PathMTUSearch::deadline() const {
    if (probe_) return probe_->timeoutAt;
    return confirm_ != Confirm::none ? TimePoint::max() : searchAgainAt_;
}

bool PathMTUSearch::failed() {
    const std::size_t size = probe_->size;
    probe_.reset();
    if (++failures_ < maxProbes) return false;
    failures_ = 0;
    if (confirm_ == Confirm::base) {
        // Nothing gets through, small or large: not a question of size.
        confirm_ = Confirm::none;
        largeLostInRow_ = 0;
        return false;
    }
    if (confirm_ == Confirm::current) {
        fallBack();
        return true;
    }
    triedHigh_ = true;
    high_ = std::min(high_, size - 1);
    settle(lastNow_);
    return false;
}

void PathMTUSearch::settle(TimePoint now) {
    if (high_ < current_ + closeEnough) {
        searching_ = false;
        searchAgainAt_ = now + raiseInterval;
    }
}

void PathMTUSearch::onPacketAcked(PacketNumber number, std::size_t bytes) {
    see(number);
    if (confirm_ != Confirm::none && bytes >= current_ && number > confirmAfter_) {
        confirmed();
        probe_.reset();
        failures_ = 0;
    }
    if (bytes <= base_ || number <= largestLargeAcked_) return;
    largestLargeAcked_ = number;
    largeLostInRow_ = 0;
}

void PathMTUSearch::onPacketLost(PacketNumber number, std::size_t bytes) {
    see(number);
    // A large packet sent before one that was acknowledged is not part of a row.
    if (bytes <= base_ || current_ == base_ || number <= largestLargeAcked_) return;
    if (++largeLostInRow_ >= blackHoleLosses) suspect();
}

void PathMTUSearch::onProbeTimeout(int inRow) {
    if (current_ > base_ && inRow >= blackHoleTimeouts) suspect();
}

void PathMTUSearch::suspect() {
    if (confirm_ != Confirm::none) return;
    // A search probe still out no longer counts; the search resumes afterwards.
    probe_.reset();
    failures_ = 0;
    confirm_ = Confirm::base;
    confirmAfter_ = largestSeen_;
}

void PathMTUSearch::confirmed() {
    confirm_ = Confirm::none;
    largeLostInRow_ = 0;
}

void PathMTUSearch::fallBack() {
    // The path no longer carries what it did: start again from the base.
    confirm_ = Confirm::none;
    largeLostInRow_ = 0;
    high_ = current_ - 1;
    current_ = base_;
    probe_.reset();
    failures_ = 0;
    triedHigh_ = false;
    searching_ = high_ > current_;
    searchAgainAt_ = TimePoint::max();
}

}  // namespace orvinta::rushline::quic::detail
