/*
 * Remembers which message counters were accepted, as bits in a ring of words behind the highest
 * one. check changes nothing, so a counter can be tested before its message is authenticated and
 * recorded with accept afterwards.
 */
#include "wireguard/ReplayWindow.hpp"

namespace orvinta::backend::wireguard {

bool ReplayWindow::check(std::uint64_t counter) const {
    if (!any_ || counter > highest_) return true;
    if (highest_ - counter >= kWindowSize) return false;
    const std::uint64_t block = (counter / kWordBits) % kWords;
    return (bits_[block] & (std::uint64_t{1} << (counter % kWordBits))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
    if (!check(counter)) return false;
    if (!any_ || counter > highest_) {
        const std::uint64_t top = any_ ? highest_ / kWordBits : 0;
        const std::uint64_t newTop = counter / kWordBits;
        if (!any_) {
            bits_.fill(0);
        } else {
            // Words entered by the jump still hold bits of much older counters and must be
            // cleared. The cap clears each word at most once.
            std::uint64_t diff = newTop - top;
            if (diff > kWords) diff = kWords;
            for (std::uint64_t i = 1; i <= diff; ++i) bits_[(top + i) % kWords] = 0;
        }
        highest_ = counter;
        any_ = true;
    }
    bits_[(counter / kWordBits) % kWords] |= std::uint64_t{1} << (counter % kWordBits);
    return true;
}

void ReplayWindow::reset() {
    highest_ = 0;
    any_ = false;
    bits_.fill(0);
}

}  // namespace orvinta::backend::wireguard
