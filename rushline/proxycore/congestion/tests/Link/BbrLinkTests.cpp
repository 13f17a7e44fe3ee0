#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "rushline/proxycore/congestion/BbrSender.hpp"
#include "support/PhaseTrace.hpp"

using namespace orvinta::rushline::proxycore::congestion;
using namespace orvinta::rushline::proxycore::congestion::linkmodel;
using namespace std::chrono_literals;

namespace {
// 10 Mbit/s, 50 ms, one BDP of queue: the link most tests run on.
LinkConfig tenMegabitLink() {
    LinkConfig config;
    config.bandwidth = 1'250'000;
    config.rtt = 50ms;
    return config;
}

std::unique_ptr<bbrSender> bbrOnLink(const std::string& profile, std::uint64_t random = 3) {
    return newBbrSender(1'280, 40'960, 25'600'000, profile, [random] { return random; });
}

const char* const allProfiles[] = {"standard", "aggressive", "conservative"};
}  // namespace

TEST(BbrOnLink, PhasesRunStartupDrainProbeBandwidthThenProbeRTTAfterTenSeconds) {
    for (const char* profile : allProfiles) {
        SCOPED_TRACE(profile);
        const auto sender = bbrOnLink(profile);
        const BbrProfileParameters p = ProfileParameters(profile);
        LinkSimulation link(tenMegabitLink(), *sender);
        PhaseTrace trace(link, *sender);
        link.RunFor(11'500ms);

        const std::vector<BbrMode> expected = {BbrMode::STARTUP, BbrMode::DRAIN, BbrMode::PROBE_BW, BbrMode::PROBE_RTT,
                                               BbrMode::PROBE_BW};
        EXPECT_EQ(trace.Modes(), expected) << trace.Describe();

        const BbrSnapshot& startup = trace.Snapshots().front();
        EXPECT_DOUBLE_EQ(startup.pacingGain, p.highGain);
        EXPECT_DOUBLE_EQ(startup.congestionWindowGain, p.highCwndGain);

        const BbrSnapshot* drain = trace.FirstIn(BbrMode::DRAIN);
        ASSERT_NE(drain, nullptr);
        EXPECT_DOUBLE_EQ(drain->pacingGain, 1 / p.highGain);
        EXPECT_DOUBLE_EQ(drain->congestionWindowGain, p.highCwndGain);
        // STARTUP found the link: 10 Mbit/s within 5 %.
        EXPECT_NEAR(static_cast<double>(drain->bandwidth), 10e6, 0.5e6);
        EXPECT_LT(drain->at, 1s);

        const BbrSnapshot* probeBandwidth = trace.FirstIn(BbrMode::PROBE_BW);
        ASSERT_NE(probeBandwidth, nullptr);
        EXPECT_DOUBLE_EQ(probeBandwidth->congestionWindowGain, p.congestionWindowGainConstant);
        // DRAIN ends once the pipe holds no more than one BDP.
        EXPECT_LE(probeBandwidth->bytesInFlight, probeBandwidth->targetWindow);

        // PROBE_RTT: 10 s after the minimum RTT was taken, at the minimum window
        // of 4 datagrams, for at least 200 ms.
        const auto& snapshots = trace.Snapshots();
        const auto enter = std::find_if(snapshots.begin(), snapshots.end(),
                                        [](const BbrSnapshot& s) { return s.mode == BbrMode::PROBE_RTT; });
        ASSERT_NE(enter, snapshots.end());
        const auto leave = std::find_if(enter, snapshots.end(),
                                        [](const BbrSnapshot& s) { return s.mode != BbrMode::PROBE_RTT; });
        ASSERT_NE(leave, snapshots.end());
        EXPECT_GT(enter->at, 10s);
        EXPECT_LT(enter->at, 11s);
        EXPECT_GE(leave->at - enter->at, 200ms);
        EXPECT_LT(leave->at - enter->at, 400ms);
        for (auto it = enter; it != leave; ++it) {
            EXPECT_EQ(it->congestionWindow, 5'120);
            EXPECT_DOUBLE_EQ(it->pacingGain, 1.0);
        }
        // Full bandwidth was reached before: back to PROBE_BW at the profile's window gain.
        EXPECT_DOUBLE_EQ(leave->congestionWindowGain, p.congestionWindowGainConstant);
        EXPECT_EQ(sender->MinRTTTimestamp() - LinkSimulation::startTime, leave->at);
    }
}

TEST(BbrOnLink, StartupEndsAfterTheProfilesRoundsWithoutGrowth) {
    // Bandwidth at each round start, tested by the growth rule: STARTUP ends
    // at the numStartupRtts-th round in a row below 1.25 times the last
    // growing round.
    for (const char* profile : allProfiles) {
        SCOPED_TRACE(profile);
        const auto sender = bbrOnLink(profile);
        // A queue deep enough for STARTUP's overshoot: no loss, so only growth ends it.
        LinkConfig config = tenMegabitLink();
        config.queueBytes = 4'000'000;
        LinkSimulation link(config, *sender);
        PhaseTrace trace(link, *sender);
        link.RunFor(2s);

        Bandwidth lastGrowth = 0;
        RoundTripCount withoutGrowth = 0;
        RoundTripCount exitRound = 0;
        RoundTripCount previousRound = 0;
        for (const BbrSnapshot& s : trace.Snapshots()) {
            if (s.round == previousRound) continue;
            previousRound = s.round;
            if (s.mode != BbrMode::STARTUP) {
                exitRound = s.round;
                break;
            }
            if (static_cast<double>(s.bandwidth) >= 1.25 * static_cast<double>(lastGrowth)) {
                lastGrowth = s.bandwidth;
                withoutGrowth = 0;
            } else {
                ++withoutGrowth;
            }
        }
        EXPECT_EQ(withoutGrowth + 1, ProfileParameters(profile).numStartupRtts) << trace.Describe();
        EXPECT_EQ(trace.FirstIn(BbrMode::DRAIN)->round, exitRound);
        EXPECT_EQ(sender->RoundsWithoutBandwidthGain(), ProfileParameters(profile).numStartupRtts);
        EXPECT_EQ(link.Stats().packetsDeclaredLost, 0u);
    }
}

TEST(BbrOnLink, ProbeBandwidthCyclesItsGainsEachAtLeastOneMinimumRTT) {
    for (const char* profile : allProfiles) {
        SCOPED_TRACE(profile);
        const auto sender = bbrOnLink(profile);
        LinkSimulation link(tenMegabitLink(), *sender);
        PhaseTrace trace(link, *sender);
        link.RunFor(9s);

        std::vector<BbrSnapshot> phases;
        for (const BbrSnapshot& change : trace.Changes()) {
            if (change.mode == BbrMode::PROBE_BW) phases.push_back(change);
        }
        ASSERT_GT(phases.size(), 100u) << trace.Describe();
        const bool drainToTarget = ProfileParameters(profile).drainToTarget;
        std::size_t heldDrains = 0;
        for (std::size_t i = 1; i < phases.size(); ++i) {
            const BbrSnapshot& before = phases[i - 1];
            const BbrSnapshot& after = phases[i];
            // One phase at a time, in cycle order.
            EXPECT_EQ(after.cycleOffset, (before.cycleOffset + 1) % 8) << i;
            if (after.pacingGain != bbrSender::pacingGainCycle[after.cycleOffset]) {
                // Only draining to the target keeps 0.75 past its phase, and
                // only while more than one BDP is in flight.
                EXPECT_TRUE(drainToTarget) << i;
                EXPECT_DOUBLE_EQ(after.pacingGain, 0.75) << i;
                EXPECT_GT(after.bytesInFlight, after.targetWindow) << i;
                ++heldDrains;
            }
            const Duration length = after.at - before.at;
            // Draining may end early once the pipe is down to one BDP; every
            // other phase lasts more than a minimum RTT.
            if (before.pacingGain < 1.0) {
                EXPECT_TRUE(length > after.minRTT || after.bytesInFlight <= after.targetWindow) << i;
            } else {
                EXPECT_GT(length, after.minRTT) << i;
            }
        }
        if (drainToTarget) {
            EXPECT_GT(heldDrains, 0u);
        }
    }
}

TEST(BbrOnLink, FirstProbeBandwidthPhaseIsAnyButTheDrainingOne) {
    // Random values 0..6 (and their repeats) give phases 0, 2, 3, ... 7.
    const std::size_t expected[] = {0, 2, 3, 4, 5, 6, 7, 0, 2};
    for (std::uint64_t random = 0; random < 9; ++random) {
        const auto sender = bbrOnLink("standard", random);
        LinkSimulation link(tenMegabitLink(), *sender);
        ASSERT_TRUE(link.RunUntil([&] { return sender->Mode() == BbrMode::PROBE_BW; }, 2s));
        EXPECT_EQ(sender->GainCycleOffset(), expected[random]) << random;
        EXPECT_DOUBLE_EQ(sender->PacingGain(), bbrSender::pacingGainCycle[expected[random]]);
    }
}

TEST(BbrOnLink, EachProfileReachesTheLinkRate) {
    struct Case {
        const char* name;
        std::int64_t bandwidth;
        double loss;
        double share;
    };
    const Case cases[] = {
        {"10 Mbit/s clean", 1'250'000, 0, 0.95},
        {"10 Mbit/s 1 % loss", 1'250'000, 0.01, 0.93},
        {"40 Mbit/s 2 % loss", 5'000'000, 0.02, 0.85},
    };
    for (const Case& c : cases) {
        for (const char* profile : allProfiles) {
            const auto sender = bbrOnLink(profile);
            LinkConfig config = tenMegabitLink();
            config.bandwidth = c.bandwidth;
            if (c.loss > 0) config.loss = RandomLoss(c.loss, 11);
            LinkSimulation link(config, *sender);
            link.RunFor(10s);
            const double delivered = static_cast<double>(link.DeliveredBetween(2s, 10s)) / 8;
            EXPECT_GT(delivered, c.share * (1 - c.loss) * static_cast<double>(c.bandwidth))
                << c.name << " " << profile;
            EXPECT_LE(delivered, static_cast<double>(c.bandwidth) * 1.001) << c.name << " " << profile;
        }
    }
}

TEST(BbrOnLink, HeavyLossInStartupEndsItAtTheFirstRoundWithoutGrowth) {
    for (const char* profile : allProfiles) {
        SCOPED_TRACE(profile);
        // 5 % loss on a link far faster than the initial rate.
        const auto sender = bbrOnLink(profile);
        LinkConfig config = tenMegabitLink();
        config.bandwidth = 12'500'000;
        config.loss = RandomLoss(0.05, 5);
        LinkSimulation link(config, *sender);
        PhaseTrace trace(link, *sender);
        ASSERT_TRUE(link.RunUntil([&] { return sender->Mode() != BbrMode::STARTUP; }, 5s)) << trace.Describe();
        // Left on loss, before numStartupRtts rounds without growth.
        EXPECT_EQ(sender->RoundsWithoutBandwidthGain(), 1u);
        EXPECT_LT(sender->RoundsWithoutBandwidthGain(), ProfileParameters(profile).numStartupRtts);
        // STARTUP ran without recovery despite its losses.
        for (const BbrSnapshot& s : trace.Snapshots()) {
            if (s.mode == BbrMode::STARTUP) {
                EXPECT_FALSE(s.inRecovery);
            }
        }
        EXPECT_GT(link.Stats().packetsDeclaredLost, 8u);
    }
}

TEST(BbrOnLink, LossAfterStartupEntersRecoveryForARound) {
    const auto sender = bbrOnLink("standard");
    LinkConfig config = tenMegabitLink();
    // Ten packets in a row lost at 3 s, nothing else.
    config.loss = DropDuring(3s, 3s + 10ms);
    config.queueBytes = 4'000'000;
    LinkSimulation link(config, *sender);
    PhaseTrace trace(link, *sender);
    link.RunFor(4s);
    const auto& snapshots = trace.Snapshots();
    const auto enter = std::find_if(snapshots.begin(), snapshots.end(), [](const BbrSnapshot& s) { return s.inRecovery; });
    ASSERT_NE(enter, snapshots.end()) << trace.Describe();
    EXPECT_GT(enter->at, 3s);
    const auto leave = std::find_if(enter, snapshots.end(), [](const BbrSnapshot& s) { return !s.inRecovery; });
    ASSERT_NE(leave, snapshots.end());
    // Conservation for a round, then growth until a round passes without loss.
    EXPECT_GE(leave->at - enter->at, 50ms);
    EXPECT_LT(leave->at - enter->at, 300ms);
    // The window drops to what is still in flight.
    EXPECT_LT(enter->congestionWindow, (enter - 1)->congestionWindow);
    EXPECT_LE(enter->congestionWindow, enter->bytesInFlight + 2 * 1'280);
    EXPECT_EQ(link.Stats().packetsDeclaredLost, link.Stats().droppedByPattern);
    EXPECT_FALSE(sender->InRecovery());
}

TEST(BbrOnLink, OvershootDetectionEndsAtTheFirstStartupLossesOfTheConservativeProfile) {
    // A slow link with a small queue: the initial window overflows it.
    for (const char* profile : allProfiles) {
        const auto sender = bbrOnLink(profile);
        LinkConfig config = tenMegabitLink();
        config.bandwidth = 200'000;
        config.queueBytes = 8 * 1'280;
        LinkSimulation link(config, *sender);
        PhaseTrace trace(link, *sender);
        ASSERT_TRUE(link.RunUntil([&] { return sender->Mode() != BbrMode::STARTUP; }, 10s)) << profile;
        ASSERT_GT(link.Stats().droppedByQueue, 0u);
        EXPECT_EQ(sender->DetectingOvershooting(), false) << profile;
        // Without detection STARTUP never lowers its pacing rate.
        Bandwidth highest = 0;
        bool lowered = false;
        for (const BbrSnapshot& s : trace.Snapshots()) {
            if (s.mode != BbrMode::STARTUP) break;
            // Before the first sample the rate is the high-gain initial one.
            if (s.bandwidth == 0) continue;
            if (s.pacingRate < highest) lowered = true;
            highest = std::max(highest, s.pacingRate);
        }
        if (std::string(profile) != "conservative") {
            EXPECT_FALSE(lowered) << profile;
        }
    }
    // On a clean link the conservative profile keeps detecting.
    const auto clean = bbrOnLink("conservative");
    LinkConfig config = tenMegabitLink();
    config.queueBytes = 4'000'000;
    LinkSimulation link(config, *clean);
    ASSERT_TRUE(link.RunUntil([&] { return clean->Mode() != BbrMode::STARTUP; }, 5s));
    EXPECT_EQ(link.Stats().packetsDeclaredLost, 0u);
    EXPECT_TRUE(clean->DetectingOvershooting());
}

TEST(BbrOnLink, AckAggregationIsMeasuredAndKeepsThePipeFull) {
    for (const char* profile : allProfiles) {
        SCOPED_TRACE(profile);
        const auto sender = bbrOnLink(profile);
        LinkConfig config = tenMegabitLink();
        // Acks leave the receiver in bursts every 20 ms.
        config.ackBatchInterval = 20ms;
        config.queueBytes = 200'000;
        LinkSimulation link(config, *sender);
        PhaseTrace trace(link, *sender);
        link.RunFor(8s);
        // 20 ms at 10 Mbit/s is 25,000 bytes arriving at once.
        const ByteCount height = sender->Sampler().MaxAckHeight();
        EXPECT_GT(static_cast<double>(link.DeliveredBetween(2s, 8s)) / 6, 0.93 * 1'250'000);
        // With overestimate avoidance only bursts beyond twice the rate count.
        if (ProfileParameters(profile).overestimateAvoidance) continue;
        EXPECT_GT(height, 12'500);
        EXPECT_LT(height, 60'000);
        // The window leaves room for it beyond the gain's target.
        EXPECT_GT(sender->GetCongestionWindow(), sender->GetTargetCongestionWindow(sender->CongestionWindowGain()));
        EXPECT_LE(sender->GetCongestionWindow(),
                  sender->GetTargetCongestionWindow(sender->CongestionWindowGain()) + height);
    }
}

TEST(BbrOnLink, AnApplicationLimitedSenderStaysInStartupAndReturnsThereFromProbeRTT) {
    // The application offers 50 kB/s on a 1.25 MB/s link: never more than a
    // minimum window in flight, so every sample is application-limited and
    // full bandwidth is never detected.
    const auto sender = bbrOnLink("standard");
    LinkConfig config = tenMegabitLink();
    config.applicationRate = 50'000;
    LinkSimulation link(config, *sender);
    PhaseTrace trace(link, *sender);
    link.RunFor(11'500ms);
    const std::vector<BbrMode> expected = {BbrMode::STARTUP, BbrMode::PROBE_RTT, BbrMode::STARTUP};
    EXPECT_EQ(trace.Modes(), expected) << trace.Describe();
    EXPECT_FALSE(sender->IsAtFullBandwidth());
    EXPECT_DOUBLE_EQ(sender->PacingGain(), ProfileParameters("standard").highGain);
    EXPECT_NEAR(link.Goodput(), 50'000, 2'500);
    // The estimate follows what the application sent, not the link.
    EXPECT_LT(sender->BandwidthEstimate(), 1'000'000);
}

TEST(BbrOnLink, DebugLinesTraceThePhases) {
    const auto sender = bbrOnLink("aggressive");
    sender->SetDebug(true);
    LinkSimulation link(tenMegabitLink(), *sender);
    testing::internal::CaptureStdout();
    link.RunFor(10'700ms);
    const std::string out = testing::internal::GetCapturedStdout();
    std::size_t at = 0;
    for (const char* phase : {"Phase: DRAIN", "Phase: PROBE_BW", "Phase: PROBE_RTT", "MinRTT: 5", "Phase: PROBE_BW"}) {
        const std::size_t found = out.find(phase, at);
        ASSERT_NE(found, std::string::npos) << phase << "\n" << out;
        at = found + 1;
    }
    EXPECT_NE(out.find("] BandwidthEstimate: 10.00 Mbps, CongestionWindowGain: 2.25, PacingGain: 0.33, PacingRate: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ms\n"), std::string::npos);
}
