/*
 * Checks the delayed callback on a strand with real time, so it takes at least 40 ms.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <vector>

#include "CorvaneUtils/Schedule.hpp"

TEST(Schedule, RunsOnceOnTheQueueAfterTheInterval) {
    boost::asio::io_context io;
    auto queue = boost::asio::make_strand(io);
    std::vector<int> order;
    bool onQueue = false;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};

    corvane::schedule(queue, std::chrono::milliseconds(40), [&] {
        order.push_back(2);
        onQueue = queue.running_in_this_thread();
        waited = std::chrono::steady_clock::now() - start;
    });
    // Scheduled second but due first, which shows that order follows the interval and not the
    // calls.
    corvane::schedule(queue, std::chrono::milliseconds(0), [&] { order.push_back(1); });
    EXPECT_TRUE(order.empty());  // returns at once
    // Returns once both timers have fired and no work is left.
    io.run();

    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(onQueue);
    EXPECT_GE(waited, std::chrono::milliseconds(40));
}
