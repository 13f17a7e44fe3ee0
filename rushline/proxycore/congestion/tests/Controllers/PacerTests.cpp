/*
 * Checks a token bucket that limits sending to a rate obtained from a callback. A send lowers the
 * budget and fixes the time from which refilling is counted; Budget and TimeUntilSend then derive
 * their answers from that state. The tests usually empty the bucket with one send and query it at
 * chosen times.
 */
#include <gtest/gtest.h>

#include <limits>

#include "rushline/proxycore/congestion/Pacer.hpp"

using namespace orvinta::rushline::proxycore::congestion;
using namespace std::chrono_literals;

namespace {
const TimePoint pacerEpoch = TimePoint{} + 100s;
}

TEST(Pacer, FreshBurstIsTheLargerOfFourMillisecondsAndTenDatagrams) {
    struct Case {
        std::int64_t rate;
        ByteCount burst;
    };
    // 10,000,000 bytes/s * 4 ms = 40,000 beats ten datagrams of 1,280. At 3,200,000 both give
    // 12,800, and 250 bytes/s more tip it to 12,801.
    for (const Case& c : {Case{10'000'000, 40'000}, Case{1'000'000, 12'800}, Case{3'200'000, 12'800},
                          Case{3'200'250, 12'801}, Case{0, 12'800}}) {
        Pacer pacer([rate = c.rate] { return rate; });
        EXPECT_EQ(pacer.Budget(pacerEpoch), c.burst) << c.rate;
        // Nothing sent yet: a full datagram may go now.
        EXPECT_EQ(pacer.TimeUntilSend(), TimePoint{}) << c.rate;
    }
}

TEST(Pacer, BudgetRefillsAtTheRateUpToTheBurst) {
    Pacer pacer([] { return std::int64_t{1'000'000}; });
    pacer.SentPacket(pacerEpoch, 12'800);
    EXPECT_EQ(pacer.Budget(pacerEpoch), 0);
    // 1 MB/s refills 1 byte per microsecond, whole bytes only.
    EXPECT_EQ(pacer.Budget(pacerEpoch + 1ms), 1'000);
    // 1.999 bytes are cut to 1. The queried times go back and forth, which works because a query
    // does not move the refill start.
    EXPECT_EQ(pacer.Budget(pacerEpoch + 1'999ns), 1);
    EXPECT_EQ(pacer.Budget(pacerEpoch + 1s), 12'800);
    // Sending more than the budget leaves it at zero, not below.
    pacer.SentPacket(pacerEpoch + 1ms, 5'000);
    EXPECT_EQ(pacer.Budget(pacerEpoch + 1ms), 0);
    // The 4,000 bytes sent beyond the budget leave no debt: refilling starts again from zero.
    EXPECT_EQ(pacer.Budget(pacerEpoch + 2ms), 1'000);
}

TEST(Pacer, HugeElapsedTimesAndRatesSaturateAtTheBurst) {
    // This rate times the elapsed nanoseconds is far beyond 64 bits, so the calculation has to
    // saturate instead of wrapping.
    std::int64_t rate = std::numeric_limits<std::int64_t>::max() / 2;
    Pacer pacer([rate] { return rate; });
    pacer.SentPacket(pacerEpoch, 1'280);
    const TimePoint later = pacerEpoch + std::chrono::hours(24 * 365 * 100);
    EXPECT_EQ(pacer.Budget(later), pacer.MaxBurstSize());
    // Needed besides the equality, which would also hold if both values had wrapped to the same
    // negative number.
    EXPECT_GT(pacer.Budget(later), 0);
}

TEST(Pacer, TimeUntilSendWaitsForOneDatagramButAtLeastOneMillisecond) {
    struct Case {
        std::int64_t rate;
        // Equals the fresh burst at that rate, so the send leaves a budget of exactly zero.
        ByteCount sentBeyondBudget;
        Duration wait;
    };
    // 1 MB/s: 1,280 missing bytes take 1.28 ms; 1 GB/s would take 1.28 us,
    // floored at 1 ms; 3 bytes/s rounds up to whole nanoseconds.
    for (const Case& c : {Case{1'000'000, 12'800, 1'280us}, Case{1'000'000'000, 4'000'000, 1ms},
                          Case{3, 12'800, Duration(426'666'666'667)}}) {
        Pacer pacer([rate = c.rate] { return rate; });
        pacer.SentPacket(pacerEpoch, c.sentBeyondBudget);
        ASSERT_EQ(pacer.Budget(pacerEpoch), 0);
        EXPECT_EQ(pacer.TimeUntilSend(), pacerEpoch + c.wait) << c.rate;
        EXPECT_GE(pacer.TimeUntilSend(), pacerEpoch + 1ms);
        // At that time the bucket holds a datagram again.
        EXPECT_GE(pacer.Budget(pacer.TimeUntilSend()), 1'280) << c.rate;
    }
}

TEST(Pacer, RateIsReadAtEveryUseAndDatagramSizeMovesTheFloor) {
    std::int64_t rate = 1'000'000;
    // Captured by reference, so later assignments to rate reach the pacer.
    Pacer pacer([&rate] { return rate; });
    pacer.SentPacket(pacerEpoch, 12'800);
    rate = 2'000'000;
    EXPECT_EQ(pacer.Budget(pacerEpoch + 1ms), 2'000);
    // 1,280 bytes at 2 MB/s take 0.64 ms, raised to the 1 ms minimum.
    EXPECT_EQ(pacer.TimeUntilSend(), pacerEpoch + 1ms);

    pacer.SetMaxDatagramSize(1'500);
    rate = 1'000'000;
    EXPECT_EQ(pacer.MaxBurstSize(), 15'000);
    // The wait is for a datagram of the new size: 1,500 bytes at 1 MB/s.
    EXPECT_EQ(pacer.TimeUntilSend(), pacerEpoch + 1'500us);
}
