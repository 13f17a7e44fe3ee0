#include <gtest/gtest.h>

#include <vector>

#include "rushline/proxycore/congestion/BandwidthSampler.hpp"

using namespace orvinta::rushline::proxycore::congestion;
using namespace orvinta::rushline;
using namespace std::chrono_literals;

namespace {
const TimePoint samplerEpoch = TimePoint{} + 50s;

// Sends one 1,000-byte packet per millisecond; each is acked 100 ms later.
struct SteadySender {
    bandwidthSampler sampler{10};
    ByteCount inFlight = 0;
    std::vector<CongestionEventSample> samples;

    void run(int packets, const std::function<void(int)>& beforeSend = {}) {
        for (int ms = 0; ms < packets + 100; ++ms) {
            const TimePoint now = samplerEpoch + std::chrono::milliseconds(ms);
            if (ms >= 100) {
                const quic::AckedPacketInfo acked{ms - 100, 1'000, now};
                samples.push_back(sampler.OnCongestionEvent(now, std::span(&acked, 1), {}, 0, infiniteBandwidth, 1));
                inFlight -= 1'000;
            }
            if (ms < packets) {
                if (beforeSend) beforeSend(ms);
                sampler.OnPacketSent(now, ms, 1'000, inFlight, true);
                inFlight += 1'000;
            }
        }
    }
};
}  // namespace

TEST(BandwidthSampler, SteadyDeliveryGivesTheSendRateOnceThePipeIsFull) {
    SteadySender sender;
    sender.run(300);
    ASSERT_EQ(sender.samples.size(), 300u);
    // The first packet opens the interval at its own send time: 1,000 bytes over 100 ms.
    EXPECT_EQ(sender.samples[0].sampleMaxBandwidth, 80'000);
    EXPECT_EQ(sender.samples[0].sampleRTT, 100ms);
    // Samples grow while the first round is acked, never above the rate.
    for (std::size_t i = 1; i < 100; ++i) {
        EXPECT_GE(sender.samples[i].sampleMaxBandwidth, sender.samples[i - 1].sampleMaxBandwidth) << i;
        EXPECT_LE(sender.samples[i].sampleMaxBandwidth, 8'000'000) << i;
    }
    // Afterwards every sample is 1 MB/s = 8 Mbit/s exactly, none app-limited.
    for (std::size_t i = 100; i < 300; ++i) {
        EXPECT_EQ(sender.samples[i].sampleMaxBandwidth, 8'000'000) << i;
        EXPECT_FALSE(sender.samples[i].sampleIsAppLimited) << i;
        EXPECT_EQ(sender.samples[i].lastPacketSendState.bytesInFlight, 100'000) << i;
    }
    EXPECT_EQ(sender.sampler.TotalBytesAcked(), 300'000);
    EXPECT_EQ(sender.sampler.TrackedPackets(), 0u);
}

TEST(BandwidthSampler, AppLimitedPhaseLastsUntilAPacketSentAfterItIsAcked) {
    SteadySender sender;
    sender.run(400, [&](int ms) {
        if (ms == 151) sender.sampler.OnAppLimited();
    });
    // Marked after packet 150 went: 151 onwards carry the flag until packet
    // 151 is acked at 251 ms; packets from 251 on are clean again.
    for (int packet = 0; packet < 400; ++packet) {
        const bool expected = packet >= 151 && packet <= 250;
        EXPECT_EQ(sender.samples[static_cast<std::size_t>(packet)].sampleIsAppLimited, expected) << packet;
        EXPECT_EQ(sender.samples[static_cast<std::size_t>(packet)].lastPacketSendState.isAppLimited, expected) << packet;
    }
    EXPECT_FALSE(sender.sampler.IsAppLimited());
}

TEST(BandwidthSampler, LossesAreCountedAndGiveTheSendStateWithoutAcks) {
    bandwidthSampler sampler(10);
    sampler.OnPacketSent(samplerEpoch, 1, 1'200, 0, true);
    sampler.OnPacketSent(samplerEpoch + 1ms, 2, 1'200, 1'200, true);
    sampler.OnPacketSent(samplerEpoch + 2ms, 3, 40, 2'400, false);  // ack-only: not tracked
    const quic::LostPacketInfo lost[] = {{1, 1'200}, {2, 1'200}};
    const CongestionEventSample sample = sampler.OnCongestionEvent(samplerEpoch + 50ms, {}, lost, 0, infiniteBandwidth, 1);
    EXPECT_EQ(sampler.TotalBytesLost(), 2'400);
    EXPECT_EQ(sampler.TotalBytesSent(), 2'400);
    ASSERT_TRUE(sample.lastPacketSendState.isValid);
    EXPECT_EQ(sample.lastPacketSendState.bytesInFlight, 2'400);
    EXPECT_EQ(sample.sampleMaxBandwidth, 0);
    EXPECT_EQ(sample.sampleRTT, Duration::max());
    EXPECT_EQ(sampler.TrackedPackets(), 0u);

    // An ack of a packet never tracked gives no sample.
    const quic::AckedPacketInfo acked{3, 40, samplerEpoch + 60ms};
    const CongestionEventSample none =
        sampler.OnCongestionEvent(samplerEpoch + 60ms, std::span(&acked, 1), {}, 0, infiniteBandwidth, 1);
    EXPECT_FALSE(none.lastPacketSendState.isValid);
    EXPECT_EQ(sampler.TotalBytesAcked(), 0);
}

TEST(MaxAckHeightTracker, MeasuresBytesBeyondTheBandwidthPerEpoch) {
    const Bandwidth rate = 8'000'000;  // 1,000 bytes per millisecond
    const TimePoint t0 = samplerEpoch;
    struct Step {
        Duration at;
        ByteCount bytes;
        ByteCount extra;
    };
    struct Case {
        const char* name;
        double threshold;
        std::vector<Step> steps;
        ByteCount best;
    };
    const std::vector<Case> cases = {
        // 5,000 bytes after 1 ms: the epoch of 1,000 bytes was on rate, a new one starts.
        // Then 5,000 more 1 ms later: 10,000 acked in an epoch that explains 1,000.
        {"burst", 1.0, {{0ms, 1'000, 0}, {1ms, 5'000, 0}, {2ms, 5'000, 9'000}, {20ms, 1'000, 0}}, 9'000},
        {"under threshold 1", 1.0, {{0ms, 5'000, 0}, {3ms, 1'000, 3'000}}, 3'000},
        // Threshold 2: 5,000 bytes in 3 ms is under twice the rate, the epoch restarts.
        {"under threshold 2", 2.0, {{0ms, 5'000, 0}, {3ms, 1'000, 0}}, 0},
    };
    for (const Case& c : cases) {
        MaxAckHeightTracker tracker(10);
        tracker.SetAckAggregationBandwidthThreshold(c.threshold);
        for (const Step& step : c.steps) {
            EXPECT_EQ(tracker.Update(rate, false, 1, t0 + step.at, step.bytes), step.extra) << c.name;
        }
        EXPECT_EQ(tracker.Get(), c.best) << c.name;
    }
}

TEST(MaxAckHeightTracker, ANewMaximumBandwidthRecomputesStoredEventsWhenSwitchedOn) {
    for (const bool reduce : {false, true}) {
        MaxAckHeightTracker tracker(10);
        tracker.SetReduceExtraAckedOnBandwidthIncrease(reduce);
        tracker.Update(8'000'000, false, 1, samplerEpoch, 5'000);
        ASSERT_EQ(tracker.Update(8'000'000, false, 1, samplerEpoch + 1ms, 5'000), 9'000);
        // Four times the bandwidth: the 10,000 bytes over 1 ms leave 6,000 extra.
        EXPECT_EQ(tracker.Update(32'000'000, true, 2, samplerEpoch + 50ms, 1'000), 0);
        EXPECT_EQ(tracker.Get(), reduce ? 6'000 : 9'000) << reduce;
    }
}

TEST(BandwidthSampler, OverestimateAvoidanceRaisesTheAggregationThresholdOnce) {
    bandwidthSampler sampler(10);
    EXPECT_DOUBLE_EQ(sampler.AckHeightTracker().AckAggregationBandwidthThreshold(), 1.0);
    sampler.EnableOverestimateAvoidance();
    EXPECT_TRUE(sampler.IsOverestimateAvoidanceEnabled());
    EXPECT_DOUBLE_EQ(sampler.AckHeightTracker().AckAggregationBandwidthThreshold(), 2.0);
    sampler.AckHeightTracker().SetAckAggregationBandwidthThreshold(3.0);
    sampler.EnableOverestimateAvoidance();
    EXPECT_DOUBLE_EQ(sampler.AckHeightTracker().AckAggregationBandwidthThreshold(), 3.0);
}

TEST(BandwidthSampler, OverestimateAvoidanceMeasuresFromTheEarlierAckPoint) {
    // A packet acked 10 ms after a 9,000-byte ack: without avoidance its ack
    // rate runs from that ack, with it from the ack point before.
    auto run = [](bool avoid) {
        bandwidthSampler sampler(10);
        if (avoid) sampler.EnableOverestimateAvoidance();
        sampler.OnPacketSent(samplerEpoch, 0, 1'000, 0, true);
        sampler.OnPacketSent(samplerEpoch, 1, 1'000, 1'000, true);  // stays in flight
        const quic::AckedPacketInfo first{0, 1'000, samplerEpoch + 100ms};
        sampler.OnCongestionEvent(samplerEpoch + 100ms, std::span(&first, 1), {}, 0, infiniteBandwidth, 1);
        sampler.OnPacketSent(samplerEpoch + 100'500us, 2, 9'000, 1'000, true);
        const quic::AckedPacketInfo second{2, 9'000, samplerEpoch + 101ms};
        sampler.OnCongestionEvent(samplerEpoch + 101ms, std::span(&second, 1), {}, 0, infiniteBandwidth, 1);
        sampler.OnPacketSent(samplerEpoch + 101ms, 3, 1'000, 1'000, true);
        const quic::AckedPacketInfo third{3, 1'000, samplerEpoch + 111ms};
        return sampler.OnCongestionEvent(samplerEpoch + 111ms, std::span(&third, 1), {}, 0, infiniteBandwidth, 1)
            .sampleMaxBandwidth;
    };
    // Without: 1,000 bytes over 10 ms. With: 10,000 bytes over 11 ms (the
    // send rate, 1,000 bytes in 0.5 ms, is higher than both).
    EXPECT_EQ(run(false), 800'000);
    EXPECT_EQ(run(true), BandwidthFromDelta(10'000, 11ms));
}
