#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "../../src/PathMTU.hpp"
#include "Recovery/RecoveryTesting.hpp"

using namespace orvinta::rushline::quic;
using namespace orvinta::rushline::quic::detail;
using namespace orvinta::rushline::quic::testing;

namespace {

// Probes over a path that carries datagrams up to `pathLimit` bytes: each
// probe is acknowledged or lost at once. The sizes probed, in order.
std::vector<std::size_t> Search(PathMTUSearch& search, std::size_t pathLimit, PacketNumber& next) {
    std::vector<std::size_t> probed;
    for (int guard = 0; guard < 100; ++guard) {
        const std::size_t size = search.nextProbe(At(0));
        if (size == 0) break;
        probed.push_back(size);
        search.onProbeSent(next, size, At(0), Millis(100));
        if (size <= pathLimit) search.onProbeAcked(next);
        else search.onProbeLost(next);
        ++next;
    }
    return probed;
}

struct PathCase {
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const PathCase& test) { return out << test.name; }
    std::size_t pathLimit;
    std::size_t lowest, highest;  // where the search must end
    std::size_t maxProbes;
};

class PathMTUSearches : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathMTUSearches, EndWithinTheirStepBelowWhatThePathCarries) {
    const auto& test = GetParam();
    PathMTUSearch search(1200, 1452);
    PacketNumber next = 0;
    const auto probed = Search(search, test.pathLimit, next);
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed.front(), 1452u);  // the largest size goes first
    EXPECT_FALSE(search.searching());
    EXPECT_GE(search.current(), test.lowest);
    EXPECT_LE(search.current(), test.highest);
    EXPECT_LE(probed.size(), test.maxProbes);
    // Every size that failed was tried three times before the search moved below it.
    for (std::size_t size : probed) {
        if (size > test.pathLimit) {
            EXPECT_EQ(std::count(probed.begin(), probed.end(), size), PathMTUSearch::maxProbes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathMTUSearches,
    ::testing::Values(PathCase{"CarriesTheMaximum", 1500, 1452, 1452, 1},
                      PathCase{"Tunnel1300", 1272, 1272 - PathMTUSearch::closeEnough, 1272, 25},
                      PathCase{"JustAboveTheBase", 1210, 1200, 1210, 30},
                      PathCase{"NothingAboveTheBase", 1200, 1200, 1200, 30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathMTUSearch, UnansweredProbesTimeOutAndLateAnswersAreIgnored) {
    PathMTUSearch search(1200, 1452);
    ASSERT_EQ(search.nextProbe(At(0)), 1452u);
    search.onProbeSent(1, 1452, At(0), Millis(100));
    EXPECT_EQ(search.nextProbe(At(50)), 0u);  // one probe at a time
    EXPECT_EQ(search.deadline(), At(100));
    search.onTimer(At(100));
    EXPECT_EQ(search.nextProbe(At(100)), 1452u);
    EXPECT_FALSE(search.onProbeAcked(1));  // the timed-out probe
    EXPECT_EQ(search.current(), 1200u);
}

TEST(PathMTUSearch, LargePacketsLostInARowFallBackToTheBaseAndSearchAgain) {
    PathMTUSearch search(1200, 1452);
    PacketNumber next = 0;
    Search(search, 1452, next);
    ASSERT_EQ(search.current(), 1452u);
    // Small losses and an acknowledged large packet in between do not count.
    for (int i = 0; i < PathMTUSearch::blackHoleLosses - 1; ++i) EXPECT_FALSE(search.onPacketLost(1452));
    search.onPacketAcked(1452);
    EXPECT_FALSE(search.onPacketLost(1000));
    for (int i = 0; i < PathMTUSearch::blackHoleLosses - 1; ++i) EXPECT_FALSE(search.onPacketLost(1452));
    EXPECT_TRUE(search.onPacketLost(1452));
    EXPECT_EQ(search.current(), 1200u);
    EXPECT_TRUE(search.searching());
    // The search starts below the size that stopped working.
    const auto probed = Search(search, 1300, next);
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed.front(), 1451u);
    EXPECT_LE(search.current(), 1300u);
    EXPECT_GE(search.current(), 1300u - PathMTUSearch::closeEnough);
}

TEST(PathMTUSearch, AFinishedSearchRunsAgainAfterTheRaiseInterval) {
    PathMTUSearch search(1200, 1452);
    PacketNumber next = 0;
    Search(search, 1300, next);
    ASSERT_FALSE(search.searching());
    const TimePoint again = search.deadline();
    ASSERT_NE(again, TimePoint::max());
    EXPECT_EQ(search.nextProbe(again - Duration(1)), 0u);
    EXPECT_EQ(search.nextProbe(again), 1452u);
}

}  // namespace
