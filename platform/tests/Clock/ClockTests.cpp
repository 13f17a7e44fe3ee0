#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Clock.hpp"

using orvinta::platform::ManualClock;
using orvinta::platform::systemClock;

TEST(SystemClock, ClocksAdvanceAndWallIsEpochBased) {
    auto& clock = systemClock();
    const double u0 = clock.uptime(), c0 = clock.continuous();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(clock.uptime() - u0, 0.015);
    EXPECT_GE(clock.continuous() - c0, 0.015);
    // Boot time includes sleep; uptime is read first, so a later reading of
    // the other clock cannot be behind it.
    const double uptime = clock.uptime();
    EXPECT_GE(clock.continuous(), uptime);
    EXPECT_GT(clock.wall(), 1.7e9);
}

TEST(ManualClock, SleepLeavesUptimeStill) {
    ManualClock clock(10, 10, 100);
    clock.advance(5);
    clock.sleep(60);
    EXPECT_DOUBLE_EQ(clock.uptime(), 15);
    EXPECT_DOUBLE_EQ(clock.continuous(), 75);
    EXPECT_DOUBLE_EQ(clock.wall(), 165);
}
