/*
 * Checks SentPacketHandler's loss recovery one rule at a time: RTT samples, refused frames, loss
 * thresholds, probe timeouts, controller calls, persistent congestion, and discarded spaces. Most
 * tests send packets through the harness at chosen virtual times, acknowledge some of them, then
 * compare the outcome, the timer and the controller's record with values worked out by hand.
 * Packet numbers count from 0 in each space, so the order of the Send calls decides which number
 * an ACK range means. The handler takes the time from its arguments, so a timeout happens only
 * when a test calls OnLossDetectionTimeout.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "Recovery/RecoveryHarness.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/NewReno.hpp"

using namespace orvinta::rushline::quic;
using namespace orvinta::rushline::quic::testing;

namespace {

using Space = PacketNumberSpace;
using Recording = Harness<RecordingController>;
using Numbers_ = std::vector<PacketNumber>;

// ---- RTT samples ----

struct SampleCase {
    const char* name;
    // Lets GoogleTest print a failing parameter by its name instead of its raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const SampleCase& test) { return out << test.name; }
    std::vector<bool> ackEliciting;                // packet i goes at i ms
    std::vector<std::vector<AckRange>> acks;       // ACK k arrives at 100 * (k + 1) ms
    bool lastSampled;
    std::int64_t latestRTTMillis;                  // after the last ACK, 0 for none
};

class RTTSample : public ::testing::TestWithParam<SampleCase> {};

// A sample is the ACK's arrival less the send time of the largest packet it names. With packets
// sent at 0, 1 and 2 ms, an ACK of 0 to 2 at 100 ms gives 98 ms. A later ACK with the same largest
// gives no sample, even if it newly acknowledges packet 0, so the last value stays at 98.
TEST_P(RTTSample, OnlyWhenTheLargestIsNewlyAckedWithSomethingAckEliciting) {
    const auto& test = GetParam();
    Recording h;
    for (std::size_t i = 0; i < test.ackEliciting.size(); ++i)
        h.Send(Space::Application, static_cast<double>(i), test.ackEliciting[i]);
    // Overwritten by each ACK, so the checks below see only the last one's outcome.
    AckOutcome outcome;
    for (std::size_t k = 0; k < test.acks.size(); ++k)
        outcome = h.Ack(Space::Application, test.acks[k], 100.0 * static_cast<double>(k + 1));
    EXPECT_EQ(outcome.rttSampled, test.lastSampled);
    EXPECT_EQ(h.handler.RTT().LatestRTT(), Millis(test.latestRTTMillis));
}

// In the last case the first ACK samples packet 0 at 100 ms and the second samples packet 2, sent
// at 2 ms and acknowledged at 200 ms, hence 198. The case names become parts of test names, so
// they must be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, RTTSample,
    ::testing::Values(
        SampleCase{"LargestNewlyAcked", {true, true, true}, {{{0, 2}}}, true, 98},
        SampleCase{"LargestAckedBefore", {true, true, true}, {{{2, 2}}, {{0, 2}}}, false, 98},
        SampleCase{"LargestNotInTheNewOnes", {true, true, true}, {{{2, 2}}, {{2, 2}, {0, 0}}}, false, 98},
        SampleCase{"NothingAckEliciting", {false, false}, {{{0, 1}}}, false, 0},
        // The sample is the largest packet's, even when only a lower one elicited.
        SampleCase{"LargestNotAckEliciting", {true, false}, {{{0, 1}}}, true, 99},
        SampleCase{"LowerRangeOnlyThenLargest", {true, true, true}, {{{0, 0}}, {{1, 2}}}, true, 198}),
    [](const auto& info) { return std::string(info.param.name); });

struct AckDelayCase {
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const AckDelayCase& test) { return out << test.name; }
    Space space;
    bool confirmed;
    Duration smoothed;  // after samples of 100 ms, then 180 ms with a 60 ms ACK delay
};

class AckDelay : public ::testing::TestWithParam<AckDelayCase> {};

// The first sample sets the smoothed RTT to 100 ms; the second weighs one eighth. Of its 180 ms,
// Initial keeps all and gives 110 ms. Handshake, and Application before confirmation, take off the
// full 60 ms and give 102.5 ms. Once confirmed, Application takes off at most max_ack_delay, here
// 25 ms, which gives 106.875 ms.
TEST_P(AckDelay, IsIgnoredInInitialAndCappedOnceConfirmed) {
    const auto& test = GetParam();
    Recording h;
    h.handler.RTT().SetMaxAckDelay(Millis(25));
    // Confirmation is what turns the cap on; the 25 ms limit is set in every case but leaves the
    // unconfirmed ones alone.
    if (test.confirmed) h.handler.OnHandshakeConfirmed(At(0));
    h.Send(test.space, 0);
    h.Ack(test.space, {{0, 0}}, 100);
    h.Send(test.space, 200);
    h.Ack(test.space, {{1, 1}}, 380, Millis(60));
    EXPECT_EQ(h.handler.RTT().SmoothedRTT(), test.smoothed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AckDelay,
    ::testing::Values(AckDelayCase{"Initial", Space::Initial, false, (7 * Millis(100) + Millis(180)) / 8},
                      AckDelayCase{"Handshake", Space::Handshake, false, (7 * Millis(100) + Millis(120)) / 8},
                      AckDelayCase{"ApplicationBeforeConfirmation", Space::Application, false,
                                   (7 * Millis(100) + Millis(120)) / 8},
                      AckDelayCase{"ApplicationConfirmed", Space::Application, true,
                                   (7 * Millis(100) + Millis(155)) / 8}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- ACK frames that are wrong ----

TEST(SentPacketHandler, RefusesAcksOfUnsentPacketsAndBrokenRanges) {
    struct Bad {
        std::vector<AckRange> ranges;
        std::uint64_t code;
    };
    const std::vector<Bad> cases = {
        {{{3, 3}}, 0x0a},          // never sent
        {{{0, 7}}, 0x0a},          // the range reaches past the last sent
        {{}, 0x07},                // no range
        {{{2, 1}}, 0x07},          // smallest above largest
        {{{0, 0}, {2, 2}}, 0x07},  // ascending
        {{{2, 2}, {1, 1}}, 0x07},  // adjacent ranges
        {{{-1, 1}}, 0x07},
    };
    for (const auto& bad : cases) {
        // A fresh handler for each case, so state left by one frame can't hide or cause a failure
        // in the next.
        Recording h;
        for (int i = 0; i < 3; ++i) h.Send(Space::Application, i);
        try {
            h.Ack(Space::Application, bad.ranges, 50);
            // Reached only when Ack returned without throwing.
            ADD_FAILURE() << "accepted an ACK that should fail with " << bad.code;
        } catch (const TransportError& error) {
            EXPECT_EQ(error.code, bad.code);
            EXPECT_EQ(error.frameType, 0x02u);
            EXPECT_FALSE(error.remote);
        }
        // Nothing changed.
        EXPECT_EQ(h.handler.BytesInFlight(), 3 * 1200);
        EXPECT_EQ(h.handler.LargestAcked(Space::Application), invalidPacketNumber);
        EXPECT_TRUE(h.controller->calls.empty());
    }
}

TEST(SentPacketHandler, RefusesSendsOutOfOrderOrInADiscardedSpace) {
    Recording h;
    SentPacket packet;
    packet.space = Space::Handshake;
    // The space has sent nothing, so it expects 0; a skipped number is refused.
    packet.number = 1;
    packet.ackEliciting = true;
    EXPECT_THROW(h.handler.OnPacketSent(packet), std::invalid_argument);
    h.handler.DiscardSpace(Space::Handshake, At(0));
    // 0 is the number that was expected before, so only the discarded space can be the reason for
    // this refusal.
    packet.number = 0;
    EXPECT_THROW(h.handler.OnPacketSent(packet), std::invalid_argument);
    EXPECT_THROW(h.handler.DiscardSpace(Space::Application, At(0)), std::invalid_argument);
    EXPECT_THROW(SentPacketHandler(nullptr), std::invalid_argument);
}

// ---- loss detection ----

struct ThresholdCase {
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const ThresholdCase& test) { return out << test.name; }
    std::vector<AckRange> ack;
    Numbers_ lost;
    Numbers_ waiting;  // unacknowledged below the largest: on the loss timer
};

class PacketThreshold : public ::testing::TestWithParam<ThresholdCase> {};

// A packet is lost at once when the largest acknowledged number is at least 3 above it. With 6
// acknowledged, 6 - 3 = 3 makes packet 3 lost, while 4 and 5 wait for the timer. All packets leave
// at 0 ms, so age can't tell them apart.
TEST_P(PacketThreshold, LosesPacketsThreeBelowTheLargestAcked) {
    const auto& test = GetParam();
    Recording h;
    h.handler.OnHandshakeConfirmed(At(0));
    for (int i = 0; i < 7; ++i) h.Send(Space::Application, 0);
    const auto outcome = h.Ack(Space::Application, test.ack, 10);
    EXPECT_EQ(Numbers(outcome.lost), test.lost);
    // The 10 ms sample makes the time threshold 11.25 ms after the send.
    if (test.waiting.empty()) {
        // Only the contiguous ACK leaves nothing waiting, so no loss deadline may be armed.
        EXPECT_GT(h.handler.LossDetectionTimer(), Recording::AtExact(11.25));
    } else {
        EXPECT_EQ(h.handler.LossDetectionTimer(), Recording::AtExact(11.25));
        const auto timeout = h.handler.OnLossDetectionTimeout(Recording::AtExact(11.25));
        EXPECT_EQ(timeout.kind, TimeoutOutcome::Kind::LossDetected);
        // Packets above the largest acknowledged are just as old but aren't lost: with 3
        // acknowledged, the timer takes 1 and 2 and leaves 4 to 6.
        EXPECT_EQ(Numbers(timeout.lost), test.waiting);
    }
}

// With two ranges, 6 is the largest, so 0 and 3 are lost at once although 1 and 2 between them
// arrived; 4 is only two below and waits.
INSTANTIATE_TEST_SUITE_P(Cases, PacketThreshold,
                         ::testing::Values(ThresholdCase{"LargestThree", {{3, 3}}, {0}, {1, 2}},
                                           ThresholdCase{"LargestSix", {{6, 6}}, {0, 1, 2, 3}, {4, 5}},
                                           ThresholdCase{"LargestTwo", {{2, 2}}, {}, {0, 1}},
                                           ThresholdCase{"TwoRanges", {{5, 6}, {1, 2}}, {0, 3}, {4}},
                                           ThresholdCase{"Contiguous", {{0, 6}}, {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SentPacketHandler, TimeThresholdLosesAfterNineEighthsOfTheRTT) {
    Recording h;
    h.handler.OnHandshakeConfirmed(At(0));
    h.Send(Space::Application, 0);
    h.Ack(Space::Application, {{0, 0}}, 100);  // RTT 100 ms
    h.Send(Space::Application, 240);
    h.Send(Space::Application, 250);
    // Packet 1 is one number below the largest and 110 ms old, short of both the packet threshold
    // of 3 and the 112.5 ms time threshold, so only the timer can declare it lost.
    const auto outcome = h.Ack(Space::Application, {{2, 2}}, 350);
    EXPECT_TRUE(outcome.lost.empty());
    // 240 + 9/8 * 100 ms.
    EXPECT_EQ(h.handler.LossDetectionTimer(), Recording::AtExact(352.5));
    // A call before the deadline has to leave everything as it was, so packet 1 still counts in
    // flight below.
    EXPECT_EQ(h.handler.OnLossDetectionTimeout(Recording::AtExact(352.4)).kind, TimeoutOutcome::Kind::None);
    EXPECT_EQ(h.handler.BytesInFlight(), 1200);
    const auto timeout = h.handler.OnLossDetectionTimeout(Recording::AtExact(352.5));
    EXPECT_EQ(timeout.kind, TimeoutOutcome::Kind::LossDetected);
    EXPECT_EQ(Numbers(timeout.lost), Numbers_{1});
    EXPECT_EQ(h.handler.BytesInFlight(), 0);
    // Nothing in flight and the handshake confirmed: no timer.
    EXPECT_EQ(h.handler.LossDetectionTimer(), TimePoint::max());
    // A late ACK of the lost packet acknowledges nothing new.
    EXPECT_TRUE(h.Ack(Space::Application, {{0, 2}}, 400).acked.empty());
}

// The RTT is shared by all spaces, so a sample from one can move a loss deadline in another. The
// handler has to compare packet ages with the current threshold when the timer fires, not trust
// the deadline it was set for.
TEST(SentPacketHandler, LossTimerThatALargerRTTPostponedOnlyMovesOn) {
    Recording h;
    h.handler.OnHandshakeConfirmed(At(0));
    h.Send(Space::Handshake, 0);
    h.Send(Space::Application, 0);
    h.Ack(Space::Application, {{0, 0}}, 100);
    h.Send(Space::Application, 200);
    h.Send(Space::Application, 210);
    h.Ack(Space::Application, {{2, 2}}, 310);
    ASSERT_EQ(h.handler.LossDetectionTimer(), Recording::AtExact(312.5));
    // A 311 ms sample in another space: packet 1 is not late enough yet.
    h.Ack(Space::Handshake, {{0, 0}}, 311);
    const auto timeout = h.handler.OnLossDetectionTimeout(Recording::AtExact(312.5));
    EXPECT_EQ(timeout.kind, TimeoutOutcome::Kind::None);
    EXPECT_TRUE(timeout.lost.empty());
    // The time threshold uses the larger of the latest and the smoothed RTT: 9/8 of 311 ms is
    // 349.875 ms, so the deadline moves from 312.5 to 549.875 ms.
    EXPECT_EQ(h.handler.LossDetectionTimer(), Recording::AtExact(200 + 311 * 9.0 / 8));
    EXPECT_EQ(h.handler.BytesInFlight(), 1200);
}

// ---- probe timeout ----

TEST(SentPacketHandler, ProbeTimeoutBacksOffAndAsksForTwoProbes) {
    Recording h;
    h.handler.OnHandshakeConfirmed(At(0));
    h.Send(Space::Application, 0);
    h.Ack(Space::Application, {{0, 0}}, 100);
    // smoothed 100, deviation 50, max_ack_delay 25: a probe timeout of 325 ms.
    const Duration pto = Millis(325);
    // The argument adds max_ack_delay: 100 + 4 * 50 + 25. Without it the result would be 300 ms.
    ASSERT_EQ(h.handler.RTT().PTO(true), pto);
    h.Send(Space::Application, 200);
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(200) + pto);
    EXPECT_EQ(h.handler.OnLossDetectionTimeout(At(524)).kind, TimeoutOutcome::Kind::None);

    auto timeout = h.handler.OnLossDetectionTimeout(At(525));
    EXPECT_EQ(timeout.kind, TimeoutOutcome::Kind::Probe);
    EXPECT_EQ(timeout.probeSpace, Space::Application);
    EXPECT_TRUE(timeout.lost.empty());  // a probe timeout declares nothing lost
    EXPECT_EQ(h.handler.PTOCount(), 1);
    EXPECT_EQ(h.handler.ProbesPending(Space::Application), 2);
    // The doubled period still counts from the send at 200 ms, not from the timeout, so the timer
    // stands at 850 ms until a probe goes out.
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(200) + 2 * pto);
    EXPECT_EQ(h.handler.BytesInFlight(), 1200);

    // The probes go; the timer counts from the last one, doubled.
    h.Send(Space::Application, 525);
    EXPECT_EQ(h.handler.ProbesPending(Space::Application), 1);
    h.Send(Space::Application, 525);
    EXPECT_EQ(h.handler.ProbesPending(Space::Application), 0);
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(525) + 2 * pto);
    timeout = h.handler.OnLossDetectionTimeout(At(525) + 2 * pto);
    EXPECT_EQ(timeout.kind, TimeoutOutcome::Kind::Probe);
    EXPECT_EQ(h.handler.PTOCount(), 2);
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(525) + 4 * pto);

    // An ACK ends the backoff.
    h.Ack(Space::Application, {{3, 3}}, 1900);
    EXPECT_EQ(h.handler.PTOCount(), 0);
    // Packet 1 is lost by then, packet 2 still waits.
    EXPECT_EQ(h.handler.OldestUnackedFrames(Space::Application, 5).size(), 1u);
    // The controller never hears of probe timeouts.
    for (const auto& call : h.controller->calls) EXPECT_NE(call, "rto");
}

// Each space's deadline counts from its own last ack-eliciting packet: 999 ms for Initial, 1009 ms
// for Handshake. The earlier one sets the timer and names the space to probe.
TEST(SentPacketHandler, ProbeTimeoutTakesTheEarliestSpaceWithoutAckDelayDuringTheHandshake) {
    Recording h;
    h.Send(Space::Initial, 0);
    h.handler.OnHandshakeKeysAvailable(At(5));
    h.Send(Space::Handshake, 10);
    // No sample: 333 ms + 4 * 166.5 ms, no max_ack_delay outside Application.
    const Duration pto = Millis(999);
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(0) + pto);
    // Application data sent before confirmation must not move the timer.
    h.Send(Space::Application, 20);
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(0) + pto);

    const auto timeout = h.handler.OnLossDetectionTimeout(At(0) + pto);
    EXPECT_EQ(timeout.probeSpace, Space::Initial);
    // The peer may only read one of the spaces: each gets a probe.
    EXPECT_EQ(h.handler.ProbesPending(Space::Initial), 2);
    EXPECT_EQ(h.handler.ProbesPending(Space::Handshake), 1);
    EXPECT_EQ(h.handler.ProbesPending(Space::Application), 1);
}

// Application packets don't arm the probe timer until the handshake is confirmed, since the peer
// may not be able to read them yet. Confirmation must then arm it for packets already sent,
// counting from their send time: 60 + 175 = 235 ms.
TEST(SentPacketHandler, NoApplicationProbeTimeoutBeforeTheHandshakeIsConfirmed) {
    Recording h;
    h.handler.OnHandshakeKeysAvailable(At(0));
    h.Send(Space::Handshake, 0);
    h.Ack(Space::Handshake, {{0, 0}}, 50);  // the server has validated us
    h.Send(Space::Application, 60);
    EXPECT_EQ(h.handler.LossDetectionTimer(), TimePoint::max());
    h.handler.OnHandshakeConfirmed(At(70));
    // 50 + 4 * 25 + 25.
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(60) + Millis(175));
}

// Follows a client through address validation. Until a Handshake packet is acknowledged the timer
// stays armed with nothing in flight, and ACKs in Initial leave the backoff alone.
TEST(SentPacketHandler, ClientKeepsProbingUntilTheServerValidatedItsAddress) {
    Recording h;
    h.Send(Space::Initial, 0);
    h.Ack(Space::Initial, {{0, 0}}, 100);
    // Nothing in flight, but the server may be stuck at its amplification
    // limit: the timer runs from now (100 + 100 + 4 * 50).
    EXPECT_EQ(h.handler.BytesInFlight(), 0);
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(400));
    auto timeout = h.handler.OnLossDetectionTimeout(At(400));
    EXPECT_EQ(timeout.kind, TimeoutOutcome::Kind::Probe);
    EXPECT_EQ(timeout.probeSpace, Space::Initial);
    EXPECT_EQ(h.handler.ProbesPending(Space::Initial), 1);
    // One timeout has doubled the 300 ms period, and with nothing in flight it runs from the
    // moment of the call: 400 + 600 = 1000 ms.
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(400) + Millis(600));

    // An Initial ACK does not end the backoff before validation.
    h.Send(Space::Initial, 400);
    h.Ack(Space::Initial, {{1, 1}}, 450);
    EXPECT_EQ(h.handler.PTOCount(), 1);

    // With Handshake keys the anti-deadlock probe is a Handshake packet.
    h.handler.OnHandshakeKeysAvailable(At(500));
    // The 50 ms sample brings the smoothed RTT to 93.75 ms and leaves the deviation at 50, so the
    // period is 293.75 ms. Doubled and counted from 500, the timer stands at 1087.5 ms.
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(500) + 2 * h.handler.RTT().PTO(false));
    timeout = h.handler.OnLossDetectionTimeout(h.handler.LossDetectionTimer());
    EXPECT_EQ(timeout.probeSpace, Space::Handshake);
    EXPECT_EQ(h.handler.ProbesPending(Space::Handshake), 1);
    EXPECT_EQ(h.handler.PTOCount(), 2);

    // A Handshake ACK completes validation: backoff and timer end.
    h.Send(Space::Handshake, 1200);
    h.Ack(Space::Handshake, {{0, 0}}, 1250);
    EXPECT_EQ(h.handler.PTOCount(), 0);
    EXPECT_EQ(h.handler.LossDetectionTimer(), TimePoint::max());
}

// ---- congestion-controller calls ----

TEST(SentPacketHandler, PlainControllerHearsLossesThenAcksPerPacket) {
    Recording h;
    h.handler.OnHandshakeConfirmed(At(0));
    for (int i = 0; i < 5; ++i) h.Send(Space::Application, i, true, 1000);
    h.Send(Space::Application, 5, false, 50);  // ACK only: not in flight
    const auto outcome = h.Ack(Space::Application, {{2, 5}}, 100);
    EXPECT_EQ(Numbers(outcome.acked), (Numbers_{2, 3, 4, 5}));
    EXPECT_EQ(Numbers(outcome.lost), (Numbers_{0, 1}));
    // Packet 5 is in the outcome but not here: it was never in flight, so the controller heard
    // neither its send nor its ACK.
    EXPECT_EQ(h.controller->calls,
              (std::vector<std::string>{"maybe-exit", "lost 0", "lost 1", "acked 2", "acked 3", "acked 4"}));
    // Every call for one ACK reports the bytes in flight before the ACK was applied, 5 * 1000, not
    // a total that shrinks packet by packet.
    for (auto prior : h.controller->priorInFlights) EXPECT_EQ(prior, 5000);
    ASSERT_EQ(h.controller->sent.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        // The value leaves out the packet being sent, so the first send reports 0.
        EXPECT_EQ(h.controller->sent[i].priorInFlight, static_cast<ByteCount>(1000 * i));
        EXPECT_TRUE(h.controller->sent[i].retransmittable);
    }
    EXPECT_EQ(h.handler.BytesInFlight(), 0);
}

// An extended controller gets the losses and acknowledgements of one ACK together in a single
// call, with none of the per-packet calls.
TEST(SentPacketHandler, ExtendedControllerHearsOneEventPerAck) {
    Harness<RecordingControllerEx> h;
    h.handler.OnHandshakeConfirmed(At(0));
    for (int i = 0; i < 5; ++i) h.Send(Space::Application, i, true, 1000);
    h.Ack(Space::Application, {{2, 4}}, 100);
    EXPECT_EQ(h.controller->calls, (std::vector<std::string>{"maybe-exit", "ex"}));
    ASSERT_EQ(h.controller->events.size(), 1u);
    const auto& event = h.controller->events[0];
    EXPECT_EQ(event.priorInFlight, 5000);
    EXPECT_EQ(event.time, At(100));
    ASSERT_EQ(event.acked.size(), 3u);
    EXPECT_EQ(event.acked[0].number, 2);
    EXPECT_EQ(event.acked[2].number, 4);
    EXPECT_EQ(event.acked[0].bytes, 1000);
    EXPECT_EQ(event.acked[0].receivedTime, At(100));
    ASSERT_EQ(event.lost.size(), 2u);
    EXPECT_EQ(event.lost[1].number, 1);

    // A loss found by the timer is an event of its own, without acks.
    h.Send(Space::Application, 150, true, 1000);
    h.Send(Space::Application, 151, true, 1000);
    // Packet 5 is only one below the largest and 100 ms old, against a threshold of 9/8 * 99 =
    // 111.375 ms, so this ACK leaves it to the timer.
    h.Ack(Space::Application, {{6, 6}}, 250);
    h.handler.OnLossDetectionTimeout(h.handler.LossDetectionTimer());
    ASSERT_EQ(h.controller->events.size(), 3u);
    EXPECT_TRUE(h.controller->events[2].acked.empty());
    ASSERT_EQ(h.controller->events[2].lost.size(), 1u);
    EXPECT_EQ(h.controller->events[2].lost[0].number, 5);
    // Packet 6 left the flight with the ACK before, so only packet 5's bytes remain.
    EXPECT_EQ(h.controller->events[2].priorInFlight, 1000);
}

// Numbers restart at 0 in each space, so the controller gets a numbering of its own that rises
// over all in-flight packets. The ACK-only Initial packet takes no number in it, which makes
// Handshake packet 1 the controller's 3.
TEST(SentPacketHandler, ControllerNumbersRiseAcrossSpaces) {
    Recording h;
    h.Send(Space::Initial, 0);
    h.Send(Space::Initial, 1, false, 60);
    h.handler.OnHandshakeKeysAvailable(At(2));
    h.Send(Space::Handshake, 3);
    h.Send(Space::Application, 4);
    h.Send(Space::Handshake, 5);
    std::vector<PacketNumber> numbers;
    for (const auto& sent : h.controller->sent) numbers.push_back(sent.number);
    EXPECT_EQ(numbers, (Numbers_{0, 1, 2, 3}));
    h.Ack(Space::Handshake, {{1, 1}}, 50);
    EXPECT_EQ(h.controller->calls, (std::vector<std::string>{"maybe-exit", "acked 3"}));
}

// ---- persistent congestion ----

struct PersistentCase {
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const PersistentCase& test) { return out << test.name; }
    std::vector<SentPacket> lost;
    bool persistent;
};

// Always in flight, even when not ack-eliciting, so a case can put such a packet inside a run of
// losses.
SentPacket Lost(PacketNumber number, std::int64_t sentMillis, bool ackEliciting = true) {
    SentPacket packet;
    packet.number = number;
    packet.sentTime = At(sentMillis);
    packet.ackEliciting = ackEliciting;
    packet.inFlight = true;
    packet.bytes = 1200;
    return packet;
}

class PersistentCongestionTable : public ::testing::TestWithParam<PersistentCase> {};

// Needs a run of consecutive lost numbers whose first and last ack-eliciting packets were sent
// more than the period apart. A missing number means that packet was acknowledged, which breaks
// the run.
TEST_P(PersistentCongestionTable, NeedsTwoAckElicitingPacketsFurtherApartWithNothingAckedBetween) {
    // The first RTT sample at 0 ms, a period of 300 ms.
    EXPECT_EQ(InPersistentCongestion(GetParam().lost, At(0), Millis(300)), GetParam().persistent);
}

// The bounds are strict: 311 - 10 = 301 ms is enough, 310 - 10 = 300 is not, and a packet sent
// exactly at the first sample doesn't count. In ALaterRun, the gap at 3 ends a run of 10 ms, but
// packets 4 and 5 span 370 ms. Packets that aren't ack-eliciting neither break a run nor mark its
// ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, PersistentCongestionTable,
    ::testing::Values(PersistentCase{"LongerThanThePeriod", {Lost(1, 10), Lost(2, 200, false), Lost(3, 311)}, true},
                      PersistentCase{"ExactlyThePeriod", {Lost(1, 10), Lost(2, 310)}, false},
                      PersistentCase{"AckedBetween", {Lost(1, 10), Lost(3, 400)}, false},
                      PersistentCase{"EndsNotAckEliciting",
                                     {Lost(1, 10, false), Lost(2, 100), Lost(3, 400, false)}, false},
                      PersistentCase{"SentBeforeTheFirstSample", {Lost(1, -10), Lost(2, 100), Lost(3, 305)}, false},
                      PersistentCase{"SentAtTheFirstSample", {Lost(1, 0), Lost(2, 310)}, false},
                      PersistentCase{"ALaterRun", {Lost(1, 10), Lost(2, 20), Lost(4, 30), Lost(5, 400)}, true},
                      PersistentCase{"OnePacket", {Lost(1, 10)}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SentPacketHandler, PersistentCongestionCollapsesNewRenoToTheMinimumWindow) {
    for (bool longEnough : {true, false}) {
        SCOPED_TRACE(longEnough);
        Harness<NewReno> h;
        h.handler.OnHandshakeConfirmed(At(0));
        h.Send(Space::Application, 0);
        h.Ack(Space::Application, {{0, 0}}, 100);
        // The only difference between the two runs: packet 5 moves the span of the losses to one
        // side of the 993.75 ms period or the other.
        const double last = longEnough ? 1300 : 1000;
        for (double at : {200.0, 300.0, 400.0, 500.0, last}) h.Send(Space::Application, at);
        h.Send(Space::Application, 1350);
        // A 150 ms sample: smoothed 106.25, deviation 50, a period of
        // 3 * (106.25 + 200 + 25) = 993.75 ms; everything before packet 6 is
        // lost by packet or time threshold, spanning 1,100 or 800 ms.
        const auto outcome = h.Ack(Space::Application, {{6, 6}}, 1500);
        // Packets 1 to 3 are at least three below the largest; 4 and 5 are lost by age, since even
        // the send at 1300 ms is 200 ms old against a threshold of 168.75 ms.
        EXPECT_EQ(Numbers(outcome.lost), (Numbers_{1, 2, 3, 4, 5}));
        EXPECT_EQ(outcome.persistentCongestion, longEnough);
        const ByteCount minimum = NewReno::MinimumWindow(1200);
        if (longEnough) {
            // The minimum window, then slow start from it for packet 6 acked
            // in the same ACK; the RTT estimate starts from the latest sample.
            EXPECT_EQ(h.controller->GetCongestionWindow(), minimum + 1200);
            EXPECT_TRUE(h.controller->InSlowStart());
            EXPECT_EQ(h.handler.RTT().MinRTT(), Millis(150));
        } else {
            // Ordinary loss halves the window once for the whole ACK, however many packets it
            // lost, and the RTT minimum from packet 0 is kept.
            EXPECT_EQ(h.controller->GetCongestionWindow(), NewReno::InitialWindow(1200) / 2);
            EXPECT_EQ(h.handler.RTT().MinRTT(), Millis(100));
        }
    }
}

// ---- discarding keys, Retry, frames ----

TEST(SentPacketHandler, DiscardedSpaceLeavesBytesInFlightWithoutAcksOrLosses) {
    Recording h;
    h.Send(Space::Initial, 0, true, 1200, 11);
    h.Send(Space::Initial, 1, true, 1200, 12);
    h.handler.OnHandshakeKeysAvailable(At(2));
    h.Send(Space::Handshake, 2, true, 500);
    // Fires the Initial probe timeout at 1 + 999 = 1000 ms, so that the discard has a backoff and
    // pending probes to clear.
    h.handler.OnLossDetectionTimeout(h.handler.LossDetectionTimer());
    ASSERT_EQ(h.handler.PTOCount(), 1);
    ASSERT_GT(h.handler.ProbesPending(Space::Initial), 0);

    const auto dropped = h.handler.DiscardSpace(Space::Initial, At(1100));
    EXPECT_EQ(Numbers(dropped), (Numbers_{0, 1}));
    EXPECT_EQ(dropped[1].frames, 12u);
    EXPECT_EQ(h.handler.BytesInFlight(), 500);
    EXPECT_EQ(h.handler.PTOCount(), 0);
    EXPECT_EQ(h.handler.ProbesPending(Space::Initial), 0);
    EXPECT_TRUE(h.controller->calls.empty());
    // Now only the Handshake packet arms the timer, without backoff.
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(2) + Millis(999));
    // A late Initial ACK changes nothing, even a bogus one.
    EXPECT_TRUE(h.Ack(Space::Initial, {{0, 9}}, 1200).acked.empty());
    EXPECT_TRUE(h.handler.DiscardSpace(Space::Initial, At(1200)).empty());
}

// After a Retry the unacknowledged Initial packets come back for their frames to be sent again,
// and nothing stays in flight. Numbering goes on at 2, so no packet number is used twice.
TEST(SentPacketHandler, RetryStartsRecoveryOverAndKeepsNumbering) {
    Recording h;
    h.Send(Space::Initial, 0, true, 1200, 7);
    h.Send(Space::Initial, 5, true, 1200, 8);
    const auto resend = h.handler.OnRetry(At(40));
    EXPECT_EQ(Numbers(resend), (Numbers_{0, 1}));
    EXPECT_EQ(resend[0].frames, 7u);
    EXPECT_EQ(h.handler.BytesInFlight(), 0);
    EXPECT_EQ(h.handler.NextPacketNumber(Space::Initial), 2);
    // The Retry's round trip is the initial RTT: 40 + 4 * 20 ms from now.
    EXPECT_EQ(h.handler.RTT().InitialRTT(), Millis(40));
    EXPECT_EQ(h.handler.LossDetectionTimer(), At(40) + Millis(120));
    // From here on, h.controller still holds the first controller's address, so the window is read
    // through the handler instead.
    h.handler.SetCongestionController(std::make_unique<NewReno>());
    EXPECT_EQ(h.Send(Space::Initial, 41), 2);
    EXPECT_EQ(h.handler.Controller().GetCongestionWindow(), NewReno::InitialWindow(1200));
}

TEST(SentPacketHandler, GivesBackFrameHandlesAndTheAcksThatWereAcknowledged) {
    Recording h;
    h.handler.OnHandshakeConfirmed(At(0));
    h.Send(Space::Application, 0, true, 1200, 41, 7);
    h.Send(Space::Application, 1, false, 40, 42, 9);
    h.Send(Space::Application, 2, true, 1200, 43);
    EXPECT_EQ(h.handler.OldestUnackedFrames(Space::Application, 1), (std::vector<FrameHandle>{41}));
    // Packets that aren't ack-eliciting are tracked too, though they never count in flight.
    EXPECT_EQ(h.handler.OutstandingPackets(Space::Application), 3u);
    const auto outcome = h.Ack(Space::Application, {{0, 1}}, 50);
    ASSERT_EQ(outcome.acked.size(), 2u);
    EXPECT_EQ(outcome.acked[0].frames, 41u);
    // The highest ACK number carried by the newly acknowledged packets, 9 out of 7 and 9, even
    // though the packet that carried it was ACK-only.
    EXPECT_EQ(outcome.ackedAckLargest, 9);
    EXPECT_EQ(h.handler.LargestAcked(Space::Application), 1);
    EXPECT_EQ(h.handler.OutstandingPackets(Space::Application), 1u);
    EXPECT_EQ(h.handler.OldestUnackedFrames(Space::Application, 4), (std::vector<FrameHandle>{43}));
}

// A ping is wanted only while ACK-only packets are outstanding, no ack-eliciting one is, and a
// smoothed RTT has passed since the last ack-eliciting send.
TEST(SentPacketHandler, AReceiverSendingOnlyAcksAsksForAPingOncePerRoundTrip) {
    Recording h;
    h.handler.OnHandshakeConfirmed(At(0));
    h.Send(Space::Application, 0);
    h.Ack(Space::Application, {{0, 0}}, 100);
    h.Send(Space::Application, 150);
    // ACK-only packets: the peer never has to acknowledge them.
    for (int i = 1; i <= 5; ++i) h.Send(Space::Application, 150 + 10 * i, false, 40);
    EXPECT_FALSE(h.handler.WantsAckEliciting(Space::Application, At(200)));  // packet 1 will be acked
    h.Ack(Space::Application, {{1, 1}}, 220);
    // Smoothed RTT 96.25 ms since the last ack-eliciting packet at 150 ms.
    EXPECT_FALSE(h.handler.WantsAckEliciting(Space::Application, At(240)));
    EXPECT_TRUE(h.handler.WantsAckEliciting(Space::Application, At(250)));
    h.Send(Space::Application, 250, true, 40);  // the PING
    // The PING, packet 7, is itself outstanding now, so its ACK will cover the earlier packets and
    // no second one is needed.
    EXPECT_FALSE(h.handler.WantsAckEliciting(Space::Application, At(400)));
    h.Ack(Space::Application, {{1, 7}}, 350);
    EXPECT_EQ(h.handler.OutstandingPackets(Space::Application), 0u);
    // With nothing left to be acknowledged, no ping is wanted, however long ago the last one went.
    EXPECT_FALSE(h.handler.WantsAckEliciting(Space::Application, At(1000)));
}

}  // namespace
