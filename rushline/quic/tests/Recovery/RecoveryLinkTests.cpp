#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "Recovery/RecoveryTesting.hpp"
#include "rushline/quic/NewReno.hpp"
#include "rushline/quic/ReceivedPacketTracker.hpp"
#include "rushline/quic/SentPacketHandler.hpp"

using namespace orvinta::rushline::quic;
using namespace orvinta::rushline::quic::testing;

namespace {

// A sender and a receiver joined by a path of 25 ms each way on virtual time:
// the sender has frames to deliver (one per 1,200-byte packet) and sends them
// again when they are lost; the receiver acknowledges through its
// ReceivedPacketTracker. `drop` picks the data packets the path loses. The
// application hands over `bulk` frames at once, then, from 2 s on, `trickle`
// frames one every 40 ms.
class RecoveryLink {
public:
    static constexpr FrameHandle ping = ~FrameHandle{0};

    RecoveryLink(std::function<bool(PacketNumber)> drop, std::size_t bulk, std::size_t trickle = 0)
        : drop_(std::move(drop)),
          frameCount_(bulk + trickle),
          handler_(std::make_unique<NewReno>()),
          tracker_(PacketNumberSpace::Application, Millis(25)) {
        handler_.RTT().SetMaxAckDelay(Millis(25));
        handler_.OnHandshakeConfirmed(now_);
        for (FrameHandle frame = 0; frame < bulk; ++frame) toSend_.push_back(frame);
        for (std::size_t i = 0; i < trickle; ++i) {
            const auto at = start + std::chrono::seconds(2) + Millis(40) * static_cast<std::int64_t>(i);
            events_.emplace(at, [this, frame = FrameHandle{bulk + i}] {
                if (frame == frameCount_ - trickle_) windowBeforeTrickle_ = Window();
                toSend_.push_back(frame);
                TrySend();
            });
        }
        trickle_ = trickle;
    }

    void Run() {
        TrySend();
        for (int step = 0; step < 100'000 && acked_.size() < frameCount_; ++step) {
            const TimePoint event = events_.empty() ? TimePoint::max() : events_.begin()->first;
            const TimePoint timer = handler_.LossDetectionTimer();
            const TimePoint ack = tracker_.AckDeadline();
            if (ack <= event && ack <= timer) {
                now_ = std::max(now_, ack);
                const AckFrame frame = *tracker_.BuildAck(now_);
                Schedule([this, frame] { OnAck(frame); });
            } else if (timer <= event) {
                now_ = timer;
                const ByteCount window = Window();
                for (const auto& packet : handler_.OnLossDetectionTimeout(now_).lost) Lost(packet);
                NoteReduction(window);
                TrySend();
            } else {
                now_ = event;
                auto action = std::move(events_.begin()->second);
                events_.erase(events_.begin());
                action();
            }
        }
    }

    SentPacketHandler& Handler() { return handler_; }
    std::size_t AckedFrames() const { return acked_.size(); }
    std::size_t DeliveredFrames() const { return delivered_.size(); }
    int Duplicates() const { return duplicates_; }
    int Dropped() const { return dropped_; }
    int Resent() const { return resent_; }
    std::size_t FrameCount() const { return frameCount_; }
    ByteCount Window() const { return handler_.Controller().GetCongestionWindow(); }
    ByteCount WindowBeforeTrickle() const { return windowBeforeTrickle_; }
    // Each time an ACK lowered the window: from and to.
    const std::vector<std::pair<ByteCount, ByteCount>>& Reductions() const { return reductions_; }

private:
    void Schedule(std::function<void()> action) { events_.emplace(now_ + Millis(25), std::move(action)); }

    void TrySend() {
        while (acked_.size() < frameCount_) {
            const bool probe = handler_.ProbesPending(PacketNumberSpace::Application) > 0;
            if (!probe && !handler_.CanSend()) break;
            FrameHandle frame = ping;
            if (!toSend_.empty()) {
                frame = toSend_.front();
                toSend_.erase(toSend_.begin());
            } else if (!probe) {
                break;
            }
            SentPacket packet;
            packet.number = handler_.NextPacketNumber(PacketNumberSpace::Application);
            packet.space = PacketNumberSpace::Application;
            packet.sentTime = now_;
            packet.bytes = 1200;
            packet.ackEliciting = true;
            packet.inFlight = true;
            packet.frames = frame;
            handler_.OnPacketSent(packet);
            if (drop_(packet.number)) {
                ++dropped_;
                continue;
            }
            Schedule([this, packet] {
                if (!tracker_.OnPacketReceived(packet.number, now_, true) || packet.frames == ping) return;
                if (!delivered_.insert(packet.frames).second) ++duplicates_;
            });
        }
    }

    void OnAck(const AckFrame& frame) {
        const ByteCount window = Window();
        const AckOutcome outcome = handler_.OnAckReceived(PacketNumberSpace::Application, frame, now_);
        for (const auto& packet : outcome.acked)
            if (packet.frames != ping) acked_.insert(packet.frames);
        for (const auto& packet : outcome.lost) Lost(packet);
        NoteReduction(window);
        TrySend();
    }

    void NoteReduction(ByteCount before) {
        if (Window() < before) reductions_.push_back({before, Window()});
    }

    void Lost(const SentPacket& packet) {
        if (packet.frames == ping || acked_.count(packet.frames)) return;
        ++resent_;
        toSend_.insert(toSend_.begin(), packet.frames);
    }

    std::function<bool(PacketNumber)> drop_;
    std::size_t frameCount_;
    std::size_t trickle_ = 0;
    SentPacketHandler handler_;
    ReceivedPacketTracker tracker_;
    TimePoint now_ = start;
    std::multimap<TimePoint, std::function<void()>> events_;
    std::vector<FrameHandle> toSend_;
    std::set<FrameHandle> acked_, delivered_;
    int duplicates_ = 0, dropped_ = 0, resent_ = 0;
    ByteCount windowBeforeTrickle_ = 0;
    std::vector<std::pair<ByteCount, ByteCount>> reductions_;
};

TEST(RecoveryLink, CleanPathDeliversEverythingAndMeasuresThePathRTT) {
    // Bulk data first, then frames one by one, each acknowledged only after
    // the receiver's 25 ms ACK delay.
    RecoveryLink link([](PacketNumber) { return false; }, 200, 20);
    link.Run();
    EXPECT_EQ(link.AckedFrames(), link.FrameCount());
    EXPECT_EQ(link.Resent(), 0);
    EXPECT_TRUE(link.Reductions().empty());
    EXPECT_EQ(link.Handler().BytesInFlight(), 0);
    // The reported ACK delays taken off, every sample is the path's 50 ms.
    EXPECT_EQ(link.Handler().RTT().MinRTT(), Millis(50));
    EXPECT_EQ(link.Handler().RTT().SmoothedRTT(), Millis(50));
    EXPECT_EQ(link.Handler().RTT().LatestRTT(), Millis(75));
    // One packet at a time does not use the window: it stays as it was.
    EXPECT_GT(link.WindowBeforeTrickle(), NewReno::InitialWindow(1200));
    EXPECT_EQ(link.Window(), link.WindowBeforeTrickle());
    EXPECT_TRUE(link.Handler().Controller().InSlowStart());
}

TEST(RecoveryLink, LossyPathResendsExactlyWhatWasLostAndRenoHalvesPerRound) {
    // One data packet in 37 is lost, and the very first.
    RecoveryLink link([](PacketNumber number) { return number % 37 == 5 || number == 0; }, 400);
    link.Run();
    EXPECT_EQ(link.AckedFrames(), link.FrameCount());
    EXPECT_EQ(link.DeliveredFrames(), link.FrameCount());
    EXPECT_GT(link.Dropped(), 10);
    EXPECT_EQ(link.Resent(), link.Dropped());
    EXPECT_EQ(link.Duplicates(), 0);
    EXPECT_EQ(link.Handler().BytesInFlight(), 0);
    EXPECT_FALSE(link.Handler().Controller().InSlowStart());
    // Losses close together fall into one recovery period; each period
    // halves the window once.
    EXPECT_GE(link.Reductions().size(), 5u);
    EXPECT_LT(link.Reductions().size(), static_cast<std::size_t>(link.Dropped()));
    for (const auto& [from, to] : link.Reductions())
        EXPECT_EQ(to, std::max(from / 2, NewReno::MinimumWindow(1200))) << from;
}

}  // namespace
