#pragma once

// The sliding window of received transport counters (a ring of bit words):
// 2,048 counters behind the highest one seen are remembered.

#include <array>
#include <cstdint>

namespace orvinta::backend::wireguard {

class ReplayWindow {
public:
    static constexpr unsigned kWordBits = 64;
    static constexpr unsigned kWords = 33;  // one word more than the window
    static constexpr std::uint64_t kWindowSize = (kWords - 1) * kWordBits;

    // True when the counter is neither too old nor seen before; changes nothing.
    bool check(std::uint64_t counter) const;
    // Marks the counter as seen (after the packet authenticated); false when it
    // was already seen or is too old.
    bool accept(std::uint64_t counter);
    void reset();

private:
    std::uint64_t highest_ = 0;
    bool any_ = false;
    std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace orvinta::backend::wireguard
