/*
 * Runs the two congestion controllers against a simulated bottleneck on virtual time and checks
 * the rates that come out. Each test fills a LinkConfig, hands it with a sender to LinkSimulation,
 * runs for a fixed span and then reads the sender and the link's byte counts. The Brutal cases
 * measure over a late interval so that start-up does not count; the BBR case changes the datagram
 * size between two runs of the same link.
 */
#include <gtest/gtest.h>

#include "rushline/proxycore/congestion/BbrSender.hpp"
#include "rushline/proxycore/congestion/BrutalSender.hpp"
#include "support/LinkModel.hpp"

using namespace orvinta::rushline::proxycore::congestion;
using namespace orvinta::rushline::proxycore::congestion::linkmodel;
using namespace std::chrono_literals;

// The send rate is 1 MB/s divided by the ack rate, and goodput is what survives the loss. At 10 %
// loss, 1,000,000 / 0.9 = 1,111,111 goes out and 90 % of it arrives. At 30 % the ack rate stops at
// 0.8, so 1,250,000 goes out and 70 %, or 875,000, arrives.
TEST(BrutalOnLink, HoldsItsRateAndMakesUpForLoss) {
    struct Case {
        const char* name;
        double loss;
        bool disableCompensation;
        double ackRate;    // expected once five seconds have passed
        double sendRate;   // bytes per second into the link
        double goodput;    // bytes per second delivered
    };
    // 1 MB/s on a 2 MB/s link: the link never limits the sender.
    const Case cases[] = {
        {"clean", 0, false, 1.0, 1'000'000, 1'000'000},
        {"10 % loss is made up", 0.10, false, 0.9, 1'111'111, 1'000'000},
        {"30 % loss is made up to 1/0.8", 0.30, false, 0.8, 1'250'000, 875'000},
        {"10 % loss without compensation", 0.10, true, 1.0, 1'000'000, 900'000},
    };
    for (const Case& c : cases) {
        BrutalSender sender(1'000'000, c.disableCompensation);
        LinkConfig config;
        config.bandwidth = 2'000'000;
        config.rtt = 50ms;
        // The fixed seed makes the drops repeat from run to run. The clean case leaves the pattern
        // empty, and the simulation fills in one that drops nothing.
        if (c.loss > 0) config.loss = RandomLoss(c.loss, 21);
        LinkSimulation link(config, sender);
        link.RunFor(12s);
        EXPECT_NEAR(sender.AckRate(), c.ackRate, 0.02) << c.name;
        const double sent = static_cast<double>(link.SentBetween(6s, 12s)) / 6;
        const double delivered = static_cast<double>(link.DeliveredBetween(6s, 12s)) / 6;
        EXPECT_NEAR(sent, c.sendRate, 0.03 * c.sendRate) << c.name;
        EXPECT_NEAR(delivered, c.goodput, 0.03 * c.goodput) << c.name;
        EXPECT_EQ(link.Stats().droppedByQueue, 0u) << c.name;
        // The window is rate x 2 x smoothed RTT / ack rate.
        const double window = 1'000'000 * 2 * std::chrono::duration<double>(link.RTT().SmoothedRTT()).count() /
                              sender.AckRate();
        EXPECT_NEAR(static_cast<double>(sender.GetCongestionWindow()), window, 1.0) << c.name;
    }
}

TEST(BrutalOnLink, KeepsSendingAtItsRateOverASlowerLink) {
    // Whatever the network signals: 1 MB/s into a 500 kB/s bottleneck.
    BrutalSender sender(1'000'000, true);
    LinkConfig config;
    config.bandwidth = 500'000;
    config.rtt = 40ms;
    LinkSimulation link(config, sender);
    link.RunFor(6s);
    const double sent = static_cast<double>(link.SentBetween(2s, 6s)) / 4;
    // The bound is 675,000 bytes per second: clearly above the 500,000 the link can carry, yet
    // below the 1,000,000 target.
    EXPECT_GT(sent, 0.9 * 500'000 * 1.5);
    EXPECT_GT(link.Stats().droppedByQueue, 100u);
    EXPECT_NEAR(static_cast<double>(link.DeliveredBetween(2s, 6s)) / 4, 500'000, 25'000);
}

TEST(BbrOnLink, LargerDatagramsMidFlowClampTheWindow) {
    const auto sender = newBbrSender(1'280, 40'960, 25'600'000, "standard", [] { return std::uint64_t{0}; });
    LinkConfig config;
    config.bandwidth = 1'250'000;
    LinkSimulation link(config, *sender);
    link.RunFor(3s);
    const ByteCount before = sender->CongestionWindowBeforeLimits();
    // Both checks are preconditions: a window equal to either limit would test a different case
    // from the one below.
    ASSERT_NE(before, sender->MinCongestionWindow());
    ASSERT_NE(before, sender->InitialCongestionWindow());
    // Only the sender learns the new size; the link goes on sending packets of config.packetSize.
    sender->SetMaxDatagramSize(1'452);
    // Neither at the minimum nor the initial window: kept, within the new limits.
    EXPECT_EQ(sender->CongestionWindowBeforeLimits(), before);
    EXPECT_EQ(sender->MinCongestionWindow(), 4 * 1'452);
    EXPECT_EQ(sender->InitialCongestionWindow(), 32 * 1'452);
    link.RunFor(1s);
    EXPECT_EQ(sender->Mode(), BbrMode::PROBE_BW);
}
