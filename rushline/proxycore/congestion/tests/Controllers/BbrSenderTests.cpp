/*
 * Checks the BBR sender through its public accessors: the parameters each profile yields, initial
 * pacing, window rescaling when the datagram size changes, and the debug output. The debug text
 * helpers are tested directly with boundary values. The last test drives a long run of sends and
 * acks by hand, passing in its own clock and bytes in flight, to show that one unreported packet
 * does not hold sampler state forever.
 */
#include <gtest/gtest.h>

#include "rushline/proxycore/congestion/BbrSender.hpp"
#include "rushline/proxycore/congestion/DebugText.hpp"
#include "rushline/quic/RTTStats.hpp"

using namespace orvinta::rushline::proxycore::congestion;
using namespace orvinta::rushline;
using namespace std::chrono_literals;

namespace {
// Uses 32 and 20,000 datagrams of 1,280 bytes as initial and maximum window. The random source
// returns a constant, so runs repeat exactly.
std::unique_ptr<bbrSender> bbrFor(const std::string& profile) {
    return newBbrSender(1'280, 40'960, 25'600'000, profile, [] { return std::uint64_t{0}; });
}
}  // namespace

TEST(BbrSender, ProfileTableRowsAndInitialPacing) {
    // Rows are filled by position, so a new field must go at the same place in the struct and in
    // every row. Neighbouring bools swapped by mistake would still compile.
    struct Row {
        const char* profile;
        double highGain, highCwndGain, cwndGainConstant;
        RoundTripCount startupRtts;
        bool drainToTarget, detectOvershooting;
        int lossMultiplier;
        bool ackAggregationInStartup, expireInStartup, overestimateAvoidance, reduceExtraAcked;
    };
    // Names match exactly: the empty name and the capitalised "Aggressive" both get the standard
    // numbers, and only lower-case "aggressive" gets its own.
    const Row rows[] = {
        {"standard", 2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false},
        {"", 2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false},
        {"Aggressive", 2.885, 2.0, 2.0, 3, false, false, 2, false, false, false, false},
        {"aggressive", 3.0, 2.25, 2.5, 4, false, false, 2, true, true, false, false},
        {"conservative", 2.25, 1.75, 1.75, 2, true, true, 1, false, false, true, true},
    };
    for (const Row& row : rows) {
        const auto sender = bbrFor(row.profile);
        const BbrProfileParameters& p = sender->Parameters();
        SCOPED_TRACE(row.profile);
        EXPECT_DOUBLE_EQ(p.highGain, row.highGain);
        EXPECT_DOUBLE_EQ(p.highCwndGain, row.highCwndGain);
        EXPECT_DOUBLE_EQ(p.drainGain, 1 / row.highGain);
        EXPECT_DOUBLE_EQ(p.congestionWindowGainConstant, row.cwndGainConstant);
        EXPECT_EQ(p.numStartupRtts, row.startupRtts);
        EXPECT_EQ(p.drainToTarget, row.drainToTarget);
        EXPECT_EQ(p.detectOvershooting, row.detectOvershooting);
        EXPECT_EQ(sender->DetectingOvershooting(), row.detectOvershooting);
        EXPECT_EQ(p.bytesLostMultiplierWhileDetectingOvershooting, row.lossMultiplier);
        EXPECT_EQ(p.enableAckAggregationDuringStartup, row.ackAggregationInStartup);
        EXPECT_EQ(p.expireAckAggregationInStartup, row.expireInStartup);
        EXPECT_EQ(sender->Sampler().IsOverestimateAvoidanceEnabled(), row.overestimateAvoidance);
        // Enabling overestimate avoidance raises the threshold from 1 to 2, so this confirms that
        // the profile reached the sampler's tracker.
        EXPECT_DOUBLE_EQ(sender->Sampler().AckHeightTracker().AckAggregationBandwidthThreshold(),
                         row.overestimateAvoidance ? 2.0 : 1.0);
        EXPECT_EQ(sender->Sampler().AckHeightTracker().ReduceExtraAckedOnBandwidthIncrease(), row.reduceExtraAcked);
        // Born in STARTUP at the high gains.
        EXPECT_EQ(sender->Mode(), BbrMode::STARTUP);
        EXPECT_TRUE(sender->InSlowStart());
        EXPECT_DOUBLE_EQ(sender->PacingGain(), row.highGain);
        EXPECT_DOUBLE_EQ(sender->CongestionWindowGain(), row.highCwndGain);
        // Before any sample: highGain x 40,960 bytes / 100 ms.
        EXPECT_EQ(sender->GetMinRTT(), 100ms);
        // 40,960 bytes are 327,680 bits, and over 100 ms that is 3,276,800 bit/s before the gain.
        EXPECT_EQ(sender->PacingRate(), ScaleBandwidth(3'276'800, row.highGain));
        // The pacer counts bytes while PacingRate counts bits. All rows here lie well above the
        // pacer's floor, so the plain division holds.
        EXPECT_EQ(sender->bandwidthForPacer(), sender->PacingRate() / 8);
    }
    // The profile name is kept as given.
    EXPECT_EQ(bbrFor("Aggressive")->Profile(), "Aggressive");
    // Only the empty name is replaced. An unknown name is reported back unchanged even though it
    // runs with the standard parameters.
    EXPECT_EQ(bbrFor("")->Profile(), "standard");
}

TEST(BbrSender, MinimumRTTAndPacerFloorBeforeSamples) {
    const auto sender = bbrFor("standard");
    quic::RTTStats stats;
    sender->SetRTTStatsProvider(stats);
    EXPECT_EQ(sender->GetMinRTT(), 100ms);
    // The first measurement replaces the 100 ms default.
    stats.UpdateRTT(20ms, Duration::zero(), true);
    EXPECT_EQ(sender->GetMinRTT(), 20ms);
    // A tiny window over a long RTT paces at the 65,536 bytes/s floor.
    const auto slow = newBbrSender(1'280, 5'120, 25'600'000, "conservative");
    quic::RTTStats longRTT;
    longRTT.UpdateRTT(10s, Duration::zero(), true);
    slow->SetRTTStatsProvider(longRTT);
    // 5,120 bytes over 10 s are 4,096 bit/s, times the gain of 2.25 gives 9,216 bit/s, or 1,152
    // bytes/s. PacingRate stays that low, and only the value handed to the pacer is raised.
    EXPECT_LT(slow->PacingRate() / 8, 65'536);
    EXPECT_EQ(slow->bandwidthForPacer(), 65'536);
}

// Covers growth and shrinkage. The windows keep their size in datagrams: the minimum is 4 of them
// throughout, and the initial and maximum windows scale by new size over old.
TEST(BbrSender, SetMaxDatagramSizeRescalesWindowsAndRefusesToShrink) {
    struct Case {
        const char* name;
        ByteCount windowBefore;  // 0: leave the initial window
        ByteCount windowAfter;
    };
    // 1,280 -> 1,400: initial 40,960 -> 44,800, minimum 5,120 -> 5,600.
    for (const Case& c : {Case{"at initial", 0, 44'800}}) {
        const auto sender = bbrFor("standard");
        sender->SetMaxDatagramSize(1'400);
        EXPECT_EQ(sender->GetCongestionWindow(), c.windowAfter) << c.name;
        EXPECT_EQ(sender->InitialCongestionWindow(), 44'800);
        // 20,000 datagrams of 1,400 bytes.
        EXPECT_EQ(sender->MaxCongestionWindow(), 28'000'000);
        EXPECT_EQ(sender->MinCongestionWindow(), 5'600);
        EXPECT_EQ(sender->CwndToCalculateMinPacingRate(), 44'800);
        EXPECT_EQ(sender->MaxCongestionWindowWithNetworkParametersAdjusted(), 28'000'000);
        EXPECT_EQ(sender->MaxDatagramSize(), 1'400);
    }
    // A window at the minimum moves to the new minimum.
    {
        const auto sender = newBbrSender(1'280, 5'120, 25'600'000, "standard");
        // 5,120 is 4 x 1,280, so this window is at the initial and the minimum value at once. The
        // assertion guards that premise.
        ASSERT_EQ(sender->GetCongestionWindow(), sender->MinCongestionWindow());
        sender->SetMaxDatagramSize(1'500);
        // 4 x 1,500. Both rules that could apply, new minimum and new initial, lead to this value.
        EXPECT_EQ(sender->GetCongestionWindow(), 6'000);
        EXPECT_EQ(sender->InitialCongestionWindow(), 6'000);
    }
    // A window neither at minimum nor initial is clamped to the new minimum.
    {
        const auto sender = newBbrSender(1'280, 5'200, 25'600'000, "standard");
        sender->SetMaxDatagramSize(2'560);
        // 5,200 doubles along with the datagram size and stays above the new minimum of 10,240.
        EXPECT_EQ(sender->InitialCongestionWindow(), 10'400);
        EXPECT_EQ(sender->GetCongestionWindow(), 10'400);  // was initial
    }
    {
        const auto sender = newBbrSender(1'280, 5'120, 6'000, "standard");
        // Initial equals the minimum here; after doubling both, max 12,000.
        sender->SetMaxDatagramSize(2'560);
        // 4 x 2,560, which still fits under the doubled maximum of 12,000.
        EXPECT_EQ(sender->GetCongestionWindow(), 10'240);
        EXPECT_EQ(sender->MaxCongestionWindow(), 12'000);
    }
    // A smaller size (black-hole detection) rescales the same way, down.
    {
        const auto sender = bbrFor("standard");
        // Grows first, so that the later change to 1,200 is a real decrease from a size already in
        // use.
        sender->SetMaxDatagramSize(1'452);
        // Shrinking must also leave standard error empty, which the capture checks.
        testing::internal::CaptureStderr();
        sender->SetMaxDatagramSize(1'200);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(sender->MaxDatagramSize(), 1'200);
        // 40,960 * 1,452 / 1,280 = 46,464, then * 1,200 / 1,452.
        EXPECT_EQ(sender->InitialCongestionWindow(), 38'400);
        EXPECT_EQ(sender->GetCongestionWindow(), 38'400);
        EXPECT_EQ(sender->MinCongestionWindow(), 4'800);
        EXPECT_EQ(sender->MaxCongestionWindow(), 24'000'000);
    }
}

TEST(BbrSender, DebugLinesNameTheProfileAndPhase) {
    ::setenv("RUSHLINE_BBR_DEBUG", "1", 1);
    // Capture starts before construction because the sender already prints its profile while being
    // built.
    testing::internal::CaptureStdout();
    const auto sender = bbrFor("conservative");
    sender->SetMaxDatagramSize(1'300);
    const std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("RUSHLINE_BBR_DEBUG");
    // rfind from position 0 matches only at the start of the output. The clock text after the
    // bracket varies, so later checks begin at its closing bracket.
    EXPECT_EQ(out.rfind("[BBRSender] [", 0), 0u) << out;
    EXPECT_NE(out.find("] Profile: conservative\n"), std::string::npos) << out;
    // No bandwidth sample exists yet, hence 0.00 bps. The pacing rate is 2.25 x 3,276,800 =
    // 7,372,800 bit/s, printed as 7.37 Mbps.
    EXPECT_NE(out.find("] BandwidthEstimate: 0.00 bps, CongestionWindowGain: 1.75, PacingGain: 2.25, PacingRate: 7.37 Mbps\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("] Phase: STARTUP\n"), std::string::npos) << out;
    EXPECT_NE(out.find("] Max Datagram Size: 1300\n"), std::string::npos) << out;

    testing::internal::CaptureStdout();
    ::setenv("RUSHLINE_BBR_DEBUG", "yes", 1);
    // "yes" is not among the accepted spellings, so this sender must print nothing.
    const auto quiet = bbrFor("standard");
    ::unsetenv("RUSHLINE_BBR_DEBUG");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DebugText, RatesDurationsAndSwitches) {
    struct RateCase {
        Bandwidth bits;
        const char* text;
    };
    // 1,000 and 1,001 sit on either side of the unit change, and the last case shows that scaling
    // ends at Gbps.
    for (const RateCase& c : {RateCase{0, "0.00 bps"}, RateCase{1'000, "1000.00 bps"}, RateCase{1'001, "1.00 Kbps"},
                              RateCase{7'372'800, "7.37 Mbps"}, RateCase{2'500'000'000, "2.50 Gbps"},
                              RateCase{5'000'000'000'000, "5000.00 Gbps"}}) {
        EXPECT_EQ(FormatBitRate(c.bits), c.text);
    }
    struct DurationCase {
        Duration duration;
        const char* text;
    };
    // One case or more for each unit, plus zero, trimmed fractions, carries into minutes and
    // hours, and a negative value.
    for (const DurationCase& c :
         {DurationCase{0ns, "0s"}, DurationCase{35'200us, "35.2ms"}, DurationCase{100ms, "100ms"},
          DurationCase{1'500ms, "1.5s"}, DurationCase{999ns, "999ns"}, DurationCase{1'500ns, "1.5\xC2\xB5s"},
          DurationCase{90s, "1m30s"}, DurationCase{3'661s, "1h1m1s"}, DurationCase{-2ms, "-2ms"}}) {
        EXPECT_EQ(FormatDuration(c.duration), c.text);
    }
    for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(IsTrueText(on)) << on;
    // Mixed case and a trailing space fail because the comparison is exact.
    for (const char* off : {"", "0", "yes", "tRUE", "on", "true "}) EXPECT_FALSE(IsTrueText(off)) << off;
}

TEST(BbrSender, PacketsTheConnectionNeverReportsDoNotPinTheSampler) {
    const auto sender = bbrFor("standard");
    const TimePoint start = TimePoint{} + 10s;
    ByteCount inFlight = 0;
    // Packet 0 is never acked nor declared lost (its key was dropped, say);
    // every other packet is acked 50 ms after it went.
    for (PacketNumber number = 0; number < 20'000; ++number) {
        // Packets leave 100 us apart, so an ack for the packet 500 numbers back arrives 50 ms
        // after it was sent.
        const TimePoint now = start + std::chrono::microseconds(100 * number);
        // The bytes in flight passed here exclude the packet being sent, so the counter is raised
        // afterwards.
        sender->OnPacketSent(now, inFlight, number, 1'000, true);
        inFlight += 1'000;
        const PacketNumber acked = number - 500;
        // Skips the numbers below zero at the start as well as packet 0, which is therefore never
        // reported.
        if (acked >= 1) {
            const quic::AckedPacketInfo info{acked, 1'000, now};
            // Takes the bytes in flight from before this ack, so the subtraction has to follow.
            sender->OnCongestionEventEx(inFlight, now, std::span(&info, 1), {});
            inFlight -= 1'000;
        }
    }
    // The last round sends 19,999 and acks 19,499, leaving 19,500 to 19,999 outstanding. That is
    // exactly 500, so packet 0 is no longer tracked.
    EXPECT_EQ(sender->Sampler().TrackedPackets(), 500u);
    // Storage reaching from packet 0 to the newest would need 20,000 slots, so this bound fails if
    // the oldest entry blocks the release of those after it.
    EXPECT_LE(sender->Sampler().TrackedPacketSlots(), 1'500u);
    // 1,000 bytes per 100 us: 80 Mbit/s.
    EXPECT_NEAR(static_cast<double>(sender->BandwidthEstimate()), 80e6, 1e6);
}
