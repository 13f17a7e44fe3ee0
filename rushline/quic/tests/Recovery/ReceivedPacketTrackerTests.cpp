/*
 * Drives ReceivedPacketTracker with made-up arrival times and checks when an ACK falls due, which
 * ranges it carries and which packet numbers are refused. Arrivals go in through OnPacketReceived,
 * which returns false for a number that already counts as seen. BuildAck then reports the kept
 * ranges and clears the due state, so the order of arrivals and ACKs decides the outcome. Due
 * times and range merging are tables of cases, the limits on what is remembered have their own
 * tests, and a seeded random run compares the ranges with a std::set after each arrival.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <random>
#include <set>

#include "Recovery/RecoveryTesting.hpp"
#include "rushline/quic/ReceivedPacketTracker.hpp"

using namespace orvinta::rushline::quic;
using namespace orvinta::rushline::quic::testing;

namespace {

// One step of a receive script: a packet arriving, or an ACK being sent.
struct ReceiveStep {
    // For SendAck only atMillis is read; number and ackEliciting are filler.
    enum Kind { Packet, SendAck } kind;
    PacketNumber number = 0;
    bool ackEliciting = true;
    std::int64_t atMillis = 0;
};
ReceiveStep Elicit(PacketNumber number, std::int64_t at = 0) { return {ReceiveStep::Packet, number, true, at}; }
ReceiveStep NonEliciting(PacketNumber number, std::int64_t at = 0) { return {ReceiveStep::Packet, number, false, at}; }
ReceiveStep SendAckAt(std::int64_t at = 0) { return {ReceiveStep::SendAck, 0, false, at}; }

// Both markers are negative so that they can't collide with a real deadline, which in these cases
// is a time of zero or later.
constexpr std::int64_t ackNow = -1;
constexpr std::int64_t noAck = -2;

struct AckDueCase {
    const char* name;
    // GoogleTest prints the parameter of a failing case through this operator; without it the
    // message would show the raw bytes of the struct.
    friend std::ostream& operator<<(std::ostream& out, const AckDueCase& test) { return out << test.name; }
    PacketNumberSpace space;
    std::vector<ReceiveStep> steps;
    std::int64_t deadlineMillis;  // ackNow, noAck or the time of the delayed ACK
};

class AckDue : public ::testing::TestWithParam<AckDueCase> {};

// Replays the script on a fresh tracker and looks at the deadline only after the last step, so a
// case describes the final state and not what was due in between.
TEST_P(AckDue, FollowsTheAckRules) {
    const auto& test = GetParam();
    ReceivedPacketTracker tracker(test.space, Millis(25));
    for (const auto& step : test.steps) {
        if (step.kind == ReceiveStep::SendAck) {
            ASSERT_TRUE(tracker.BuildAck(At(step.atMillis)).has_value());
        } else {
            // A refused packet ends the case here, so a script can't repeat a number or use one
            // the tracker has forgotten.
            ASSERT_TRUE(tracker.OnPacketReceived(step.number, At(step.atMillis), step.ackEliciting));
        }
    }
    const TimePoint deadline = tracker.AckDeadline();
    if (test.deadlineMillis == ackNow) {
        // Judged at the time of the last step, without any waiting. This reads steps.back(), so a
        // case needs at least one step.
        EXPECT_TRUE(tracker.AckDue(At(test.steps.back().atMillis)));
    } else if (test.deadlineMillis == noAck) {
        EXPECT_EQ(deadline, TimePoint::max());
    } else {
        EXPECT_EQ(deadline, At(test.deadlineMillis));
        // The deadline itself is inclusive: one clock tick earlier nothing is due, at the exact
        // time it is.
        EXPECT_FALSE(tracker.AckDue(At(test.deadlineMillis) - Duration(1)));
        EXPECT_TRUE(tracker.AckDue(At(test.deadlineMillis)));
    }
}

// The delayed cases add the 25 ms given to the tracker to the first unacknowledged ack-eliciting
// arrival: 10 + 25 = 35, and 5 + 25 = 30 once an ACK has restarted the count. A hole makes the ACK
// immediate only if an ack-eliciting packet came before it: 0 then 2 is due at once, while 3 after
// a non-eliciting 0 waits until 4 + 25 = 29.
INSTANTIATE_TEST_SUITE_P(
    Spaces, AckDue,
    ::testing::Values(
        AckDueCase{"InitialAtOnce", PacketNumberSpace::Initial, {Elicit(0)}, ackNow},
        AckDueCase{"HandshakeAtOnce", PacketNumberSpace::Handshake, {Elicit(0)}, ackNow},
        AckDueCase{"ApplicationWaitsMaxAckDelay", PacketNumberSpace::Application, {Elicit(0, 10)}, 35},
        AckDueCase{"DelayCountsFromTheFirstUnacked", PacketNumberSpace::Application,
                   {Elicit(0, 10), NonEliciting(1, 20)}, 35},
        AckDueCase{"SecondAckElicitingAtOnce", PacketNumberSpace::Application, {Elicit(0, 10), Elicit(1, 12)}, ackNow},
        AckDueCase{"NonElicitingNeverDue", PacketNumberSpace::Application, {NonEliciting(0), NonEliciting(1)}, noAck},
        AckDueCase{"NonElicitingInitialNeverDue", PacketNumberSpace::Initial, {NonEliciting(0)}, noAck},
        AckDueCase{"CountRestartsAfterAnAck", PacketNumberSpace::Application,
                   {Elicit(0, 0), Elicit(1, 1), SendAckAt(2), Elicit(2, 5)}, 30},
        AckDueCase{"HoleBeforeTheNewPacketAtOnce", PacketNumberSpace::Application,
                   {Elicit(0, 0), SendAckAt(1), Elicit(2, 5)}, ackNow},
        AckDueCase{"LateArrivalAtOnce", PacketNumberSpace::Application,
                   {Elicit(0, 0), SendAckAt(1), Elicit(2, 5), SendAckAt(6), Elicit(1, 7)}, ackNow},
        AckDueCase{"NonElicitingBetweenIsNoHole", PacketNumberSpace::Application,
                   {Elicit(0, 0), SendAckAt(1), NonEliciting(1, 2), Elicit(2, 5)}, 30},
        AckDueCase{"FirstAckElicitingAfterAHoleWaits", PacketNumberSpace::Application,
                   {NonEliciting(0, 0), Elicit(3, 4)}, 29},
        AckDueCase{"AckClearsTheDueState", PacketNumberSpace::Initial, {Elicit(0, 0), SendAckAt(1)}, noAck}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivedPacketTracker, SteadyThresholdAcksEveryTenthPacketAfterTheFirstOnesWithinTheSteadyDelay) {
    ReceivedPacketTracker tracker(PacketNumberSpace::Application, Millis(25));
    // The 10 is the steady packet count per ACK, and the 4 is how many packets are first handled
    // under the ordinary rule of two.
    tracker.SetSteadyThreshold(10, 4);
    tracker.SetSteadyDelay(Millis(2));
    PacketNumber next = 0;
    // ASSERT_TRUE returns only from this lambda, so a refused packet is reported but the test goes
    // on. Numbers are handed out in sequence, which keeps holes out unless next is advanced by
    // hand.
    auto receive = [&](std::int64_t at) { ASSERT_TRUE(tracker.OnPacketReceived(next++, At(at), true)); };
    // The first four: every second one is due at once, a single one waits max_ack_delay.
    receive(0);
    EXPECT_EQ(tracker.AckDeadline(), At(25));
    receive(0);
    EXPECT_TRUE(tracker.AckDue(At(0)));
    ASSERT_TRUE(tracker.BuildAck(At(0)));
    receive(1);
    receive(1);
    ASSERT_TRUE(tracker.AckDue(At(1)));
    ASSERT_TRUE(tracker.BuildAck(At(1)));
    // From then on: nine wait (at most the steady delay), the tenth is due at once.
    for (int i = 0; i < 9; ++i) receive(10);
    // The nine packets arrived at 10, so the 2 ms steady delay gives 12; max_ack_delay would have
    // given 35.
    EXPECT_EQ(tracker.AckDeadline(), At(12));
    receive(11);
    EXPECT_TRUE(tracker.AckDue(At(11)));
    ASSERT_TRUE(tracker.BuildAck(At(11)));
    // A hole still makes the ACK go at once.
    receive(20);
    EXPECT_FALSE(tracker.AckDue(At(20)));
    // Skips number 15. Packet 14 alone was waiting, and 16 then arrives above a hole, so the ACK
    // is due after two packets instead of ten.
    ++next;
    receive(21);
    EXPECT_TRUE(tracker.AckDue(At(21)));
}

struct RangesCase {
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const RangesCase& test) { return out << test.name; }
    // In order of arrival, without repeats, since the test expects each one to be accepted.
    std::vector<PacketNumber> received;
    // Both ends are inclusive, and the range with the largest numbers comes first.
    std::vector<AckRange> ranges;
};

class AckRanges : public ::testing::TestWithParam<RangesCase> {};

TEST_P(AckRanges, AreLargestFirstAndMerged) {
    ReceivedPacketTracker tracker(PacketNumberSpace::Application);
    for (auto number : GetParam().received) ASSERT_TRUE(tracker.OnPacketReceived(number, At(0), true)) << number;
    const auto ack = tracker.BuildAck(At(0));
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->ranges, GetParam().ranges);
    // LargestAcked must agree with the first range, which is why the order of the ranges matters.
    EXPECT_EQ(ack->LargestAcked(), GetParam().ranges.front().largest);
}

// FillBetweenTwoRanges takes the longest path: after 0, 1, 5, 6, 3 there are three ranges, {5, 6},
// {3, 3} and {0, 1}. Packet 2 joins the lower two into {0, 3}, and packet 4 closes the last gap to
// give {0, 6}.
INSTANTIATE_TEST_SUITE_P(
    Orders, AckRanges,
    ::testing::Values(RangesCase{"InOrder", {0, 1, 2, 3}, {{0, 3}}},
                      RangesCase{"HoleInTheMiddle", {0, 1, 3, 4}, {{3, 4}, {0, 1}}},
                      RangesCase{"HoleFilledMerges", {0, 2, 1}, {{0, 2}}},
                      RangesCase{"ExtendsDownward", {5, 4, 3}, {{3, 5}}},
                      RangesCase{"ManyHoles", {9, 1, 5, 7, 3}, {{9, 9}, {7, 7}, {5, 5}, {3, 3}, {1, 1}}},
                      RangesCase{"FillBetweenTwoRanges", {0, 1, 5, 6, 3, 2, 4}, {{0, 6}}},
                      RangesCase{"StartsAboveZero", {10, 12, 11}, {{10, 12}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivedPacketTracker, DuplicatesAreRefusedAndChangeNothing) {
    ReceivedPacketTracker tracker(PacketNumberSpace::Application);
    ASSERT_TRUE(tracker.OnPacketReceived(4, At(0), true));
    ASSERT_TRUE(tracker.OnPacketReceived(6, At(5), false));
    // Clears the pending state first, so that anything pending at the end could only come from the
    // refused packets.
    ASSERT_TRUE(tracker.BuildAck(At(6)).has_value());
    EXPECT_TRUE(tracker.IsDuplicate(4));
    EXPECT_TRUE(tracker.IsDuplicate(6));
    EXPECT_FALSE(tracker.IsDuplicate(5));
    // Lying below the lowest range is not enough to count as seen; here nothing has been forgotten
    // yet, so 0 may still arrive.
    EXPECT_FALSE(tracker.IsDuplicate(0));
    EXPECT_FALSE(tracker.OnPacketReceived(4, At(10), true));
    EXPECT_FALSE(tracker.OnPacketReceived(-1, At(10), true));
    // Neither a new packet to acknowledge nor an ACK due.
    EXPECT_FALSE(tracker.HasNewPackets());
    EXPECT_EQ(tracker.AckDeadline(), TimePoint::max());
}

TEST(ReceivedPacketTracker, AckDelayCountsFromTheLargestPacket) {
    ReceivedPacketTracker tracker(PacketNumberSpace::Application);
    tracker.OnPacketReceived(3, At(10), true);
    // A lower packet arriving later does not move the reference time.
    tracker.OnPacketReceived(1, At(20), true);
    EXPECT_TRUE(tracker.HasNewPackets());
    const auto ack = tracker.BuildAck(At(30));
    ASSERT_TRUE(ack.has_value());
    // Packet 3 arrived at 10 and the ACK is built at 30, hence 20 ms; counting from packet 1 would
    // give 10 ms.
    EXPECT_EQ(ack->ackDelay, Millis(20));
    EXPECT_EQ(ack->ranges, (std::vector<AckRange>{{3, 3}, {1, 1}}));
    EXPECT_FALSE(tracker.HasNewPackets());
    // With nothing received there is no range to report, so no ACK is built.
    EXPECT_FALSE(ReceivedPacketTracker(PacketNumberSpace::Initial).BuildAck(At(0)).has_value());
}

TEST(ReceivedPacketTracker, KeepsABoundedNumberOfRangesAndRefusesWhatItForgot) {
    // The third argument caps the ranges at 3. Every second number is a range of its own, so 6
    // pushes out {0, 0} and 8 pushes out {2, 2}, which leaves 4 as the lowest number kept.
    ReceivedPacketTracker tracker(PacketNumberSpace::Application, Millis(25), 3);
    for (PacketNumber number : {0, 2, 4, 6, 8}) ASSERT_TRUE(tracker.OnPacketReceived(number, At(0), true));
    EXPECT_EQ(tracker.Ranges(), (std::vector<AckRange>{{8, 8}, {6, 6}, {4, 4}}));
    EXPECT_EQ(tracker.IgnoredBelow(), 4);
    // Below the lowest range kept everything counts as seen, never processed twice.
    EXPECT_TRUE(tracker.IsDuplicate(0));
    // Packet 3 never arrived, but it can't be told apart from a forgotten one, so it is refused as
    // well.
    EXPECT_TRUE(tracker.IsDuplicate(3));
    EXPECT_FALSE(tracker.OnPacketReceived(1, At(1), true));
    // Holes within the kept ranges still fill.
    EXPECT_TRUE(tracker.OnPacketReceived(5, At(1), true));
    EXPECT_EQ(tracker.Ranges(), (std::vector<AckRange>{{8, 8}, {4, 6}}));
}

TEST(ReceivedPacketTracker, ForgetsWhatAnAcknowledgedAckCovered) {
    ReceivedPacketTracker tracker(PacketNumberSpace::Application);
    for (PacketNumber number : {0, 1, 2, 3, 4, 6, 7, 8, 9}) tracker.OnPacketReceived(number, At(0), true);
    // Number 7 lies inside {6, 9}, so that range is cut rather than dropped: 6 goes, 7 itself
    // stays, and {0, 4} disappears whole.
    tracker.OnAckAcknowledged(7);
    EXPECT_EQ(tracker.Ranges(), (std::vector<AckRange>{{7, 9}}));
    EXPECT_TRUE(tracker.IsDuplicate(5));  // acknowledged ranges are never reopened
    EXPECT_TRUE(tracker.OnPacketReceived(10, At(1), true));
    EXPECT_EQ(tracker.BuildAck(At(1))->ranges, (std::vector<AckRange>{{7, 10}}));

    // An older acknowledged ACK changes nothing; one above everything keeps
    // the largest packet so that ACKs stay possible.
    tracker.OnAckAcknowledged(3);
    EXPECT_EQ(tracker.Ranges(), (std::vector<AckRange>{{7, 10}}));
    tracker.OnAckAcknowledged(10);
    EXPECT_EQ(tracker.Ranges(), (std::vector<AckRange>{{10, 10}}));
    EXPECT_EQ(tracker.LargestReceived(), 10);
    EXPECT_TRUE(tracker.IsDuplicate(9));
}

}  // namespace

namespace {

// Random arrival orders against a plain set of what arrived.
TEST(ReceivedPacketTracker, RangesMatchWhatArrivedInAnyOrder) {
    // Numbers stay below 150, so at most 75 separate ranges can exist and the limit of 1000 is
    // never reached. The limit of 4 forces the tracker to forget.
    for (std::size_t maxRanges : {std::size_t{1000}, std::size_t{4}}) {
        for (unsigned seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " ranges " << maxRanges);
            // A fixed seed gives the same arrivals on each run, so the seed in the trace is enough
            // to repeat a failure.
            std::mt19937 random(seed);
            ReceivedPacketTracker tracker(PacketNumberSpace::Application, Millis(25), maxRanges);
            std::set<PacketNumber> arrived;
            for (int i = 0; i < 300; ++i) {
                const PacketNumber number = static_cast<PacketNumber>(random() % 150);
                // Must be asked before the packet is handed over, because accepting it makes the
                // number a duplicate.
                const bool fresh = !tracker.IsDuplicate(number);
                ASSERT_EQ(tracker.OnPacketReceived(number, At(i), random() % 2 == 0), fresh);
                // Only a packet never seen is taken; a forgotten one is refused.
                if (fresh) {
                    ASSERT_TRUE(arrived.insert(number).second);
                }

                const auto& ranges = tracker.Ranges();
                ASSERT_LE(ranges.size(), maxRanges);
                for (std::size_t r = 0; r < ranges.size(); ++r) {
                    ASSERT_LE(ranges[r].smallest, ranges[r].largest);
                    if (r > 0) {
                        // Strictly less, so at least one missing number separates two neighbours:
                        // {7, 9} above {4, 6} would fail, as 6 + 1 is not below 7, and should have
                        // been merged into {4, 9}.
                        ASSERT_LT(ranges[r].largest + 1, ranges[r - 1].smallest);
                    }
                    for (PacketNumber n = ranges[r].smallest; n <= ranges[r].largest; ++n) {
                        ASSERT_TRUE(arrived.count(n));
                    }
                }
                // Holds with the small limit too: a number whose range was dropped must still be
                // recognised, or the packet would be processed twice.
                for (PacketNumber n : arrived) {
                    ASSERT_TRUE(tracker.IsDuplicate(n));
                }
                if (maxRanges == 1000) {
                    // Nothing forgotten: the ranges are exactly what arrived.
                    std::size_t covered = 0;
                    for (const auto& range : ranges)
                        covered += static_cast<std::size_t>(range.largest - range.smallest + 1);
                    // The ranges are disjoint and hold only numbers that arrived, as checked
                    // above, so equal counts mean equal sets.
                    ASSERT_EQ(covered, arrived.size());
                    ASSERT_EQ(tracker.IgnoredBelow(), 0);
                }
            }
        }
    }
}

}  // namespace
