#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "wireguard/ReplayWindow.hpp"

namespace {

using orvinta::backend::wireguard::ReplayWindow;

struct Step {
    std::uint64_t counter;
    bool accepted;
};

TEST(WireGuardReplayWindow, Table) {
    const std::uint64_t w = ReplayWindow::kWindowSize;
    ASSERT_GE(w, 2048u);
    const std::vector<std::vector<Step>> cases = {
        {{0, true}, {0, false}, {1, true}, {1, false}},
        {{5, true}, {3, true}, {4, true}, {3, false}, {5, false}, {6, true}},
        // the oldest counter still inside the window, and one past it
        {{w, true}, {1, true}, {0, false}, {1, false}},
        {{w + 10, true}, {11, true}, {10, false}},
        // a jump further than the window forgets everything older
        {{10, true}, {10 + 3 * w, true}, {10, false}, {10 + 2 * w, false}, {10 + 3 * w - 1, true}},
        // words that wrap around the ring are cleared, not reused
        {{63, true}, {64 * 40, true}, {64 * 40 - 1, true}, {63 + 64 * 33, true}, {63 + 64 * 33, false}},
        {{UINT64_MAX - 1, true}, {UINT64_MAX - 2, true}, {UINT64_MAX - 1, false}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ReplayWindow window;
        for (const auto& step : cases[i])
            EXPECT_EQ(window.accept(step.counter), step.accepted) << "case " << i << " counter " << step.counter;
    }
}

TEST(WireGuardReplayWindow, EveryCounterOnceInAnyOrderWithinTheWindow) {
    ReplayWindow window;
    // Counters 0..4095 in an order that goes back up to 2047 behind the top.
    std::vector<std::uint64_t> order;
    for (std::uint64_t block = 0; block < 4096; block += 2048)
        for (std::uint64_t i = 0; i < 2048; ++i) order.push_back(block + 2047 - i);
    for (auto c : order) EXPECT_TRUE(window.accept(c)) << c;
    for (auto c : order) EXPECT_FALSE(window.accept(c)) << c;
    EXPECT_TRUE(window.check(4096));
    window.reset();
    EXPECT_TRUE(window.accept(0));
}

}  // namespace
