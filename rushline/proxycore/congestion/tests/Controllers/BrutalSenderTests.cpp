/*
 * Checks a sender that holds a configured byte rate and divides it by the measured ack rate, so
 * that loss raises both the window and the pacing rate. The helpers supply its two inputs: an RTT
 * record with a known smoothed value, and congestion events at a chosen second that differ in
 * their counts of acked and lost packets. Event and send times are passed in as arguments, so the
 * expected values can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <vector>

#include "rushline/proxycore/congestion/BrutalSender.hpp"
#include "rushline/quic/RTTStats.hpp"

using namespace orvinta::rushline::proxycore::congestion;
using namespace orvinta::rushline;
using namespace std::chrono_literals;

namespace {
// The debug test relies on this lying more than a second past TimePoint{}, or its first event
// would not be printed.
const TimePoint brutalEpoch = TimePoint{} + 1000s;

// One event at second `second` after the epoch with the given counts.
void brutalEvent(BrutalSender& sender, std::int64_t second, std::size_t acked, std::size_t lost) {
    // Counts matter here, not packet contents: the entries of each vector are identical copies
    // sharing one packet number.
    std::vector<quic::AckedPacketInfo> ackedPackets(acked, quic::AckedPacketInfo{1, 1'280, brutalEpoch});
    std::vector<quic::LostPacketInfo> lostPackets(lost, quic::LostPacketInfo{2, 1'280});
    // The 300 ms put the event inside its second, so grouping by second has to drop the fraction.
    sender.OnCongestionEventEx(0, brutalEpoch + std::chrono::seconds(second) + 300ms, ackedPackets, lostPackets);
}

quic::RTTStats statsWithSmoothed(Duration rtt) {
    quic::RTTStats stats;
    // With a single sample and no ack delay the smoothed RTT equals rtt, which is what makes exact
    // window values possible.
    stats.UpdateRTT(rtt, Duration::zero(), true);
    return stats;
}
}  // namespace

TEST(BrutalSender, WindowIsRateTimesTwiceTheSmoothedRTTOverTheAckRate) {
    BrutalSender sender(1'000'000, false);
    // No RTT provider and no sample yet: 10,240 bytes.
    EXPECT_EQ(sender.GetCongestionWindow(), 10'240);
    quic::RTTStats none;
    sender.SetRTTStatsProvider(none);
    EXPECT_EQ(sender.GetCongestionWindow(), 10'240);

    const quic::RTTStats stats = statsWithSmoothed(100ms);
    sender.SetRTTStatsProvider(stats);
    // 1,000,000 bytes/s * 0.1 s * 2 = 200,000, with the ack rate still 1. The limit is inclusive:
    // exactly 200,000 bytes still pass, one more does not.
    EXPECT_EQ(sender.GetCongestionWindow(), 200'000);
    EXPECT_EQ(sender.PacingRate(), 1'000'000);
    EXPECT_TRUE(sender.CanSend(200'000));
    EXPECT_FALSE(sender.CanSend(200'001));

    // 40 acked and 10 lost: ack rate 0.8.
    brutalEvent(sender, 0, 40, 10);
    EXPECT_DOUBLE_EQ(sender.AckRate(), 0.8);
    // 200,000 / 0.8 = 250,000. The pacing rate is divided the same way: 1,000,000 / 0.8 =
    // 1,250,000.
    EXPECT_EQ(sender.GetCongestionWindow(), 250'000);
    EXPECT_EQ(sender.PacingRate(), 1'250'000);
}

TEST(BrutalSender, WindowNeverFallsBelowOneDatagram) {
    BrutalSender sender(1'000, false);
    const quic::RTTStats stats = statsWithSmoothed(10ms);
    sender.SetRTTStatsProvider(stats);
    // 1,000 bytes/s * 0.01 s * 2 is just 20 bytes, so the floor decides, and it moves with
    // SetMaxDatagramSize.
    EXPECT_EQ(sender.GetCongestionWindow(), 1'280);
    sender.SetMaxDatagramSize(1'452);
    EXPECT_EQ(sender.GetCongestionWindow(), 1'452);
    EXPECT_EQ(sender.MaxDatagramSize(), 1'452);
}

TEST(BrutalSender, AckRateFollowsTheLastFiveSecondsOnceThereAreFiftySamples) {
    struct Case {
        const char* name;
        std::vector<std::array<std::int64_t, 3>> events;  // second, acked, lost
        double ackRate;
    };
    // The clamp at 0.8 can hide a wrong sum, so the slot cases are built to land on different
    // sides of it. Reused slot: 45/50 = 0.9, while keeping second 0 would give 55/100 and clamp to
    // 0.8. Four seconds back: 45/80 clamps to 0.8, while dropping second 2 would give 0.9.
    const std::vector<Case> cases = {
        {"49 samples are too few", {{0, 40, 9}}, 1.0},
        {"40 of 50", {{0, 40, 10}}, 0.8},
        {"45 of 50", {{0, 45, 5}}, 0.9},
        {"below 0.8 is clamped", {{0, 20, 40}}, 0.8},
        {"spread over five slots", {{0, 9, 1}, {1, 9, 1}, {2, 9, 1}, {3, 9, 1}, {4, 9, 1}}, 0.9},
        {"same second adds up", {{2, 20, 0}, {2, 20, 10}}, 0.8},
        // Second 5 reuses second 0's slot and starts it from zero.
        {"a reused slot starts afresh", {{0, 10, 40}, {5, 45, 5}}, 0.9},
        {"slots older than five seconds do not count", {{0, 30, 30}, {6, 45, 5}}, 0.9},
        {"four seconds back still counts", {{2, 0, 30}, {6, 45, 5}}, 0.8},
    };
    for (const Case& c : cases) {
        BrutalSender sender(1'000'000, false);
        for (const auto& [second, acked, lost] : c.events) {
            brutalEvent(sender, second, static_cast<std::size_t>(acked), static_cast<std::size_t>(lost));
        }
        EXPECT_DOUBLE_EQ(sender.AckRate(), c.ackRate) << c.name;
    }
}

TEST(BrutalSender, WithoutLossCompensationTheAckRateStaysOne) {
    BrutalSender sender(1'000'000, true);
    // 10 of 100 acked would clamp to 0.8 with compensation on. The constructor's true keeps the
    // rate unscaled.
    brutalEvent(sender, 0, 10, 90);
    brutalEvent(sender, 1, 10, 90);
    EXPECT_DOUBLE_EQ(sender.AckRate(), 1.0);
    EXPECT_EQ(sender.PacingRate(), 1'000'000);
}

TEST(BrutalSender, PacesThroughItsPacerAtTheCompensatedRate) {
    BrutalSender sender(1'000'000, false);
    // The fresh burst at 1 MB/s is ten datagrams.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(sender.HasPacingBudget(brutalEpoch));
        sender.OnPacketSent(brutalEpoch, i * 1'280, i, 1'280, true);
    }
    EXPECT_FALSE(sender.HasPacingBudget(brutalEpoch));
    EXPECT_EQ(sender.TimeUntilSend(0), brutalEpoch + 1'280us);
    // No packet is sent between the two TimeUntilSend calls. The event alone shortens the wait, so
    // the pacer must use the current rate, not the one at the last send.
    brutalEvent(sender, 0, 40, 10);
    // At 1.25 MB/s a datagram refills in 1.024 ms.
    EXPECT_EQ(sender.TimeUntilSend(0), brutalEpoch + 1'024us);
    EXPECT_TRUE(sender.HasPacingBudget(brutalEpoch + 1'024us));
    // 1,023 us refill 1,278 whole bytes, two short of a datagram.
    EXPECT_FALSE(sender.HasPacingBudget(brutalEpoch + 1'023us));
}

TEST(BrutalSender, DebugLinesFollowTheEnvironment) {
    ::setenv("RUSHLINE_BRUTAL_DEBUG", "True", 1);
    // The variable is set only while this sender is constructed, yet the sender prints later, so
    // the setting has to be taken at construction.
    BrutalSender sender(1'000'000, false);
    ::unsetenv("RUSHLINE_BRUTAL_DEBUG");
    const quic::RTTStats stats = statsWithSmoothed(42ms);
    sender.SetRTTStatsProvider(stats);
    testing::internal::CaptureStdout();
    brutalEvent(sender, 0, 40, 10);  // second 1000: printed (more than 1 s after 0)
    brutalEvent(sender, 1, 40, 0);   // one second later: not printed
    brutalEvent(sender, 2, 10, 0);   // two seconds later: printed
    sender.SetMaxDatagramSize(1'300);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("] ACK rate: 0.80 (total=50, ack=40, loss=10, rtt=42)\n"), std::string::npos) << out;
    // 50 + 40 = 90 is the total the skipped line would have shown. Its packets still count: the
    // next printed total is 100.
    EXPECT_EQ(out.find("total=90"), std::string::npos) << out;
    EXPECT_NE(out.find("ACK rate: 0.90 (total=100, ack=90, loss=10, rtt=42)"), std::string::npos) << out;
    EXPECT_NE(out.find("] SetMaxDatagramSize: 1300\n"), std::string::npos) << out;
    // rfind with position 0 can match only at the very start, so the output must begin with this
    // prefix.
    EXPECT_EQ(out.rfind("[BrutalSender] [", 0), 0u) << out;

    BrutalSender quiet(1'000'000, false);
    testing::internal::CaptureStdout();
    brutalEvent(quiet, 0, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
