#include <gtest/gtest.h>

#include "rushline/quic/RTTStats.hpp"

using namespace orvinta::rushline::quic;
namespace {
constexpr Duration rttMillis(long count) { return std::chrono::milliseconds(count); }
}  // namespace

TEST(RTTStats, FirstSampleSetsEverythingAndLaterOnesSmooth) {
    RTTStats stats;
    EXPECT_FALSE(stats.HasSample());
    EXPECT_EQ(stats.SmoothedRTT(), Duration::zero());
    EXPECT_EQ(stats.MinRTT(), Duration::zero());
    // Without a sample the probe timeout starts from 333 ms: 333 + 4 * 166.5.
    EXPECT_EQ(stats.PTO(false), rttMillis(333) + 4 * (rttMillis(333) / 2));

    stats.UpdateRTT(rttMillis(100), rttMillis(10), false);
    EXPECT_EQ(stats.MinRTT(), rttMillis(100));
    EXPECT_EQ(stats.SmoothedRTT(), rttMillis(100));
    EXPECT_EQ(stats.MeanDeviation(), rttMillis(50));

    // 180 ms with 40 ms of ACK delay counts as 140 ms: smoothed 7/8*100+1/8*140.
    stats.UpdateRTT(rttMillis(180), rttMillis(40), false);
    EXPECT_EQ(stats.LatestRTT(), rttMillis(180));
    EXPECT_EQ(stats.MinRTT(), rttMillis(100));
    EXPECT_EQ(stats.SmoothedRTT(), rttMillis(105));
    EXPECT_EQ(stats.MeanDeviation(), Duration(47'500'000));
    EXPECT_EQ(stats.PTO(true), rttMillis(105) + 4 * stats.MeanDeviation() + rttMillis(25));
}

TEST(RTTStats, AckDelayIsCappedOnceConfirmedAndNeverGoesBelowTheMinimum) {
    RTTStats capped;
    capped.SetMaxAckDelay(rttMillis(25));
    capped.UpdateRTT(rttMillis(100), Duration::zero(), true);
    // A reported 60 ms delay counts as 25 ms once the handshake is confirmed.
    capped.UpdateRTT(rttMillis(165), rttMillis(60), true);
    EXPECT_EQ(capped.SmoothedRTT(), (7 * rttMillis(100) + rttMillis(140)) / 8);

    RTTStats floor;
    floor.UpdateRTT(rttMillis(100), Duration::zero(), false);
    // Subtracting 30 ms would go below the minimum RTT: the sample stays whole.
    floor.UpdateRTT(rttMillis(120), rttMillis(30), false);
    EXPECT_EQ(floor.SmoothedRTT(), (7 * rttMillis(100) + rttMillis(120)) / 8);
}
