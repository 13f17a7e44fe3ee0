#include <gtest/gtest.h>

#include "rushline/proxycore/congestion/WindowedFilter.hpp"

using namespace orvinta::rushline::proxycore::congestion;

namespace {
using MaxFilter = WindowedFilter<std::int64_t, IdentityKey>;
}

TEST(WindowedFilter, KeepsTheMaximumOfTheWindowAndLetsItExpire) {
    MaxFilter filter(10);
    filter.Update(100, 1);
    filter.Update(50, 2);
    filter.Update(80, 5);
    EXPECT_EQ(filter.GetBest(), 100);
    // A larger sample takes over at once.
    filter.Update(120, 6);
    EXPECT_EQ(filter.GetBest(), 120);
    EXPECT_EQ(filter.GetSecondBest(), 120);
    // Smaller samples later on keep it until it is older than the window.
    for (std::uint64_t t = 7; t <= 16; ++t) filter.Update(60, t);
    EXPECT_EQ(filter.GetBest(), 120);
    filter.Update(60, 17);
    EXPECT_EQ(filter.GetBest(), 60);
}

TEST(WindowedFilter, SecondAndThirdBestRefreshAfterAQuarterAndAHalfWindow) {
    MaxFilter filter(8);
    filter.Update(100, 0);
    // Within a quarter window (2) a smaller sample becomes no estimate.
    filter.Update(90, 2);
    EXPECT_EQ(filter.GetSecondBest(), 100);
    // After a quarter window the second and third best move to it.
    filter.Update(90, 3);
    EXPECT_EQ(filter.GetBest(), 100);
    EXPECT_EQ(filter.GetSecondBest(), 90);
    EXPECT_EQ(filter.GetThirdBest(), 90);
    // After half a window more the third best takes a newer, smaller sample.
    filter.Update(70, 8);
    EXPECT_EQ(filter.GetThirdBest(), 70);
    // Best expires: the second best (90 from t=3) is promoted.
    filter.Update(60, 9);
    EXPECT_EQ(filter.GetBest(), 90);
    EXPECT_EQ(filter.GetSecondBest(), 70);
}

TEST(WindowedFilter, ZeroOrAGapLongerThanTheWindowStartsAfresh) {
    MaxFilter filter(10);
    filter.Update(0, 1);
    filter.Update(5, 2);
    EXPECT_EQ(filter.GetBest(), 5);
    filter.Update(100, 3);
    filter.Update(1, 30);
    EXPECT_EQ(filter.GetBest(), 1);
    EXPECT_EQ(filter.GetThirdBest(), 1);
}
