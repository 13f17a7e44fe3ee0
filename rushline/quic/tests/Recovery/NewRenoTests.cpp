#include <gtest/gtest.h>

#include <set>

#include "Recovery/RecoveryHarness.hpp"
#include "rushline/quic/NewReno.hpp"

using namespace orvinta::rushline::quic;
using namespace orvinta::rushline::quic::testing;

namespace {

TEST(NewReno, InitialAndMinimumWindowFollowTheDatagramSize) {
    struct Case {
        ByteCount size, initial;
    };
    // 10 datagrams, capped at max(14,720, 2 datagrams).
    for (const auto& test : std::vector<Case>{{1200, 12'000}, {1280, 12'800}, {1472, 14'720}, {1500, 14'720},
                                              {8000, 16'000}}) {
        EXPECT_EQ(NewReno::InitialWindow(test.size), test.initial) << test.size;
        const NewReno reno(test.size);
        EXPECT_EQ(reno.GetCongestionWindow(), test.initial);
        EXPECT_EQ(NewReno::MinimumWindow(test.size), 2 * test.size);
        EXPECT_TRUE(reno.InSlowStart());
        EXPECT_FALSE(reno.InRecovery());
    }
}

// A path with a 100 ms round trip: each round the sender fills the window at
// once and 100 ms later one ACK covers the round, less the dropped packets.
class RenoPath {
public:
    Harness<NewReno> h;

    RenoPath() { h.handler.OnHandshakeConfirmed(At(0)); }

    void Round(const std::set<PacketNumber>& drop = {}) {
        const PacketNumber first = h.handler.NextPacketNumber(PacketNumberSpace::Application);
        while (h.handler.CanSend()) h.Send(PacketNumberSpace::Application, now_);
        const PacketNumber last = h.handler.NextPacketNumber(PacketNumberSpace::Application) - 1;
        sentLastRound = last - first + 1;
        std::vector<AckRange> ranges;
        for (PacketNumber number = last; number >= first; --number) {
            if (drop.count(number)) continue;
            if (!ranges.empty() && ranges.back().smallest == number + 1)
                ranges.back().smallest = number;
            else
                ranges.push_back({number, number});
        }
        now_ += 100;
        lost = Numbers(h.Ack(PacketNumberSpace::Application, ranges, now_).lost);
    }

    ByteCount Window() const { return h.controller->GetCongestionWindow(); }

    PacketNumber sentLastRound = 0;
    std::vector<PacketNumber> lost;

private:
    double now_ = 0;
};

TEST(NewReno, WindowThroughSlowStartLossesAndCongestionAvoidance) {
    RenoPath path;
    struct Step {
        std::set<PacketNumber> drop;
        PacketNumber sent;
        ByteCount window;
        std::vector<PacketNumber> lost;
    };
    const std::vector<Step> script = {
        {{}, 10, 24'000, {}},            // slow start doubles
        {{}, 20, 48'000, {}},
        {{35}, 40, 24'000, {35}},        // a loss halves; the round's acks add nothing
        {{}, 20, 25'200, {}},            // avoidance: one datagram per window
        {{95, 100}, 21, 12'600, {95, 100}},  // two losses of one round: one reduction
        {{}, 11, 13'800, {}},            // 13,200 acked of 12,600: 600 carried over
        {{}, 12, 15'000, {}},
    };
    for (std::size_t round = 0; round < script.size(); ++round) {
        SCOPED_TRACE(round);
        const auto& step = script[round];
        path.Round(step.drop);
        EXPECT_EQ(path.sentLastRound, step.sent);
        EXPECT_EQ(path.Window(), step.window);
        EXPECT_EQ(path.lost, step.lost);
        EXPECT_EQ(path.h.handler.BytesInFlight(), 0);
    }
    EXPECT_EQ(path.h.controller->SlowStartThreshold(), 12'600);
    EXPECT_FALSE(path.h.controller->InSlowStart());
    EXPECT_FALSE(path.h.controller->InRecovery());
}

TEST(NewReno, RecoveryCoversPacketsSentBeforeItBegan) {
    NewReno reno;
    const TimePoint now = At(0);
    for (PacketNumber number = 0; number < 10; ++number) reno.OnPacketSent(now, number * 1200, number, 1200, true);
    reno.OnCongestionEvent(2, 1200, 12'000);
    EXPECT_EQ(reno.GetCongestionWindow(), 6'000);
    EXPECT_TRUE(reno.InRecovery());
    // Packet 9 was sent before the reduction: neither its loss nor its ACK
    // counts again.
    reno.OnCongestionEvent(9, 1200, 12'000);
    reno.OnPacketAcked(9, 1200, 12'000, At(100));
    EXPECT_EQ(reno.GetCongestionWindow(), 6'000);
    EXPECT_TRUE(reno.InRecovery());
    // Packet 10, sent after, ends recovery when acknowledged; a loss of a
    // later packet is a new reduction.
    reno.OnPacketSent(At(100), 6'000, 10, 1200, true);
    reno.OnPacketSent(At(100), 7'200, 11, 1200, true);
    reno.OnPacketAcked(10, 1200, 7'200, At(200));
    EXPECT_FALSE(reno.InRecovery());
    reno.OnCongestionEvent(11, 1200, 6'000);
    EXPECT_EQ(reno.GetCongestionWindow(), 3'000);
    // Never below the minimum window.
    reno.OnPacketSent(At(200), 0, 12, 1200, true);
    reno.OnCongestionEvent(12, 1200, 1200);
    EXPECT_EQ(reno.GetCongestionWindow(), NewReno::MinimumWindow(1200));
}

TEST(NewReno, AnUnderusedWindowDoesNotGrow) {
    NewReno reno;
    reno.OnPacketSent(At(0), 0, 0, 1200, true);
    reno.OnPacketSent(At(0), 1200, 1, 1200, true);
    reno.OnPacketAcked(0, 1200, 2400, At(100));
    reno.OnPacketAcked(1, 1200, 2400, At(100));
    EXPECT_EQ(reno.GetCongestionWindow(), 12'000);
    // A window in use grows by every packet of the ACK, not just the first.
    for (PacketNumber number = 2; number < 12; ++number) reno.OnPacketSent(At(100), 0, number, 1200, true);
    for (PacketNumber number = 2; number < 12; ++number) reno.OnPacketAcked(number, 1200, 11'400, At(200));
    EXPECT_EQ(reno.GetCongestionWindow(), 24'000);
    EXPECT_TRUE(reno.CanSend(23'999));
    EXPECT_FALSE(reno.CanSend(24'000));
    EXPECT_EQ(reno.TimeUntilSend(0), TimePoint{});
    EXPECT_TRUE(reno.HasPacingBudget(At(200)));
}

TEST(NewReno, LargerDatagramsMoveAnUntouchedWindowAndTheMinimum) {
    NewReno fresh;
    fresh.SetMaxDatagramSize(1400);
    EXPECT_EQ(fresh.GetCongestionWindow(), 14'000);

    NewReno grown;
    for (PacketNumber number = 0; number < 10; ++number) grown.OnPacketSent(At(0), 0, number, 1200, true);
    for (PacketNumber number = 0; number < 10; ++number) grown.OnPacketAcked(number, 1200, 12'000, At(100));
    ASSERT_EQ(grown.GetCongestionWindow(), 24'000);
    grown.SetMaxDatagramSize(1400);
    EXPECT_EQ(grown.GetCongestionWindow(), 24'000);
    grown.OnPersistentCongestion();
    EXPECT_EQ(grown.GetCongestionWindow(), 2'800);
}

}  // namespace
