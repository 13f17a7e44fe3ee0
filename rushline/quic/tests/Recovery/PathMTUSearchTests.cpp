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

// Answers the checking probes the search asks for: those up to `pathLimit`
// bytes are acknowledged, the others lost. The sizes probed, in order.
std::vector<std::size_t> Confirm(PathMTUSearch& search, std::size_t pathLimit, PacketNumber& next) {
    std::vector<std::size_t> probed;
    while (search.confirming() && probed.size() < 10) {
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

TEST(PathMTUSearch, LargePacketsLostInARowAreOnlyASuspicionThatProbesCheck) {
    PathMTUSearch search(1200, 1452);
    PacketNumber next = 0;
    Search(search, 1452, next);
    ASSERT_EQ(search.current(), 1452u);
    // Lost large packets sent before a large one that arrived are not a row,
    // and small losses do not count.
    const PacketNumber first = next;
    next += 20;
    search.onPacketAcked(first + 10, 1452);
    for (PacketNumber n = first; n < first + 10; ++n) search.onPacketLost(n, 1452);
    for (PacketNumber n = first + 11; n < first + 20; ++n) search.onPacketLost(n, 1000);
    EXPECT_FALSE(search.confirming());
    for (int i = 0; i < PathMTUSearch::blackHoleLosses - 1; ++i) search.onPacketLost(next++, 1452);
    EXPECT_FALSE(search.confirming());
    search.onPacketLost(next++, 1452);
    ASSERT_TRUE(search.confirming());

    // Congestion: the path still carries the size, nothing changes.
    EXPECT_EQ(Confirm(search, 1452, next), (std::vector<std::size_t>{1200, 1452}));
    EXPECT_FALSE(search.confirming());
    EXPECT_EQ(search.current(), 1452u);

    // One probe timeout is common under congestion loss; a second in a row
    // raises the suspicion. Nothing gets through, small or large: not a
    // black hole either.
    search.onProbeTimeout(1);
    EXPECT_FALSE(search.confirming());
    search.onProbeTimeout(PathMTUSearch::blackHoleTimeouts);
    ASSERT_TRUE(search.confirming());
    EXPECT_EQ(Confirm(search, 0, next), (std::vector<std::size_t>{1200, 1200, 1200}));
    EXPECT_EQ(search.current(), 1452u);

    // Small packets arrive, the current size three times not: back to the
    // base, and the search starts below the size that stopped working.
    search.onProbeTimeout(PathMTUSearch::blackHoleTimeouts + 1);
    const auto checked = Confirm(search, 1300, next);
    EXPECT_EQ(checked, (std::vector<std::size_t>{1200, 1452, 1452, 1452}));
    EXPECT_EQ(search.current(), 1200u);
    EXPECT_TRUE(search.searching());
    const auto probed = Search(search, 1300, next);
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed.front(), 1451u);
    EXPECT_LE(search.current(), 1300u);
    EXPECT_GE(search.current(), 1300u - PathMTUSearch::closeEnough);
}

TEST(PathMTUSearch, ALargePacketSentAfterTheSuspicionAndAnsweredSettlesTheCheck) {
    PathMTUSearch search(1200, 1452);
    PacketNumber next = 0;
    Search(search, 1452, next);
    const PacketNumber inFlight = next++;  // sent before the losses were noticed
    for (int i = 0; i < PathMTUSearch::blackHoleLosses; ++i) search.onPacketLost(next++, 1452);
    ASSERT_TRUE(search.confirming());
    const PacketNumber after = next++;

    // Answers to packets from before the suspicion, or to small ones, say
    // nothing about the size.
    search.onPacketAcked(inFlight, 1452);
    search.onPacketAcked(next++, 1000);
    EXPECT_TRUE(search.confirming());

    // The checking probes are lost (as under a node dropping a run of
    // packets), but a large packet sent since got through: congestion.
    ASSERT_EQ(search.nextProbe(At(0)), 1200u);
    search.onProbeSent(next, 1200, At(0), Millis(100));
    search.onProbeAcked(next++);
    ASSERT_EQ(search.nextProbe(At(0)), 1452u);
    search.onProbeSent(next, 1452, At(0), Millis(100));
    EXPECT_FALSE(search.onProbeLost(next++));
    search.onPacketAcked(after, 1452);
    EXPECT_FALSE(search.confirming());
    EXPECT_EQ(search.current(), 1452u);
    EXPECT_EQ(search.nextProbe(At(0)), 0u);

    // A real black hole afterwards still takes the size back.
    for (int i = 0; i < PathMTUSearch::blackHoleLosses; ++i) search.onPacketLost(next++, 1452);
    ASSERT_TRUE(search.confirming());
    EXPECT_EQ(Confirm(search, 1300, next), (std::vector<std::size_t>{1200, 1452, 1452, 1452}));
    EXPECT_EQ(search.current(), 1200u);
}

TEST(PathMTUSearch, ACheckingProbeWithoutAnAnswerTimesOut) {
    PathMTUSearch search(1200, 1452);
    PacketNumber next = 0;
    Search(search, 1452, next);
    search.onProbeTimeout(PathMTUSearch::blackHoleTimeouts);
    ASSERT_EQ(search.nextProbe(At(0)), 1200u);
    search.onProbeSent(next, 1200, At(0), Millis(100));
    search.onProbeAcked(next++);
    for (int i = 0; i < PathMTUSearch::maxProbes; ++i) {
        const TimePoint sent = At(200 * (i + 1));
        ASSERT_EQ(search.nextProbe(sent), 1452u);
        search.onProbeSent(next++, 1452, sent, Millis(100));
        EXPECT_EQ(search.onTimer(sent + Millis(100)), i + 1 == PathMTUSearch::maxProbes);
    }
    EXPECT_EQ(search.current(), 1200u);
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
