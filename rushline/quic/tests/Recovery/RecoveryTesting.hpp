/*
 * Supplies virtual time and recording congestion controllers for the recovery tests. Times are
 * offsets from one fixed start. The recorders never limit pacing, report no slow start or
 * recovery, and keep a constant window, so what a test observes comes from the packet handler and
 * not from a congestion algorithm. Each call is appended to plain vectors, which tests compare in
 * order.
 */
#pragma once

#include <string>
#include <vector>

#include "rushline/quic/CongestionController.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic::testing {

constexpr Duration Millis(std::int64_t count) { return std::chrono::milliseconds(count); }

// Virtual time: an arbitrary start, so no test depends on the real clock.
inline const TimePoint start = TimePoint{} + std::chrono::hours(1);
inline TimePoint At(std::int64_t millis) { return start + Millis(millis); }

// A controller that writes down every call it gets. Its window is fixed.
template <class Interface>
class RecordingControllerOf : public Interface {
public:
    struct Sent {
        PacketNumber number;
        ByteCount priorInFlight;
        ByteCount bytes;
        bool retransmittable;
    };
    std::vector<Sent> sent;
    // One list for all kinds of call, so tests can check their order as well as their number.
    // Sends are kept apart in `sent` and don't appear here.
    std::vector<std::string> calls;  // "acked 3", "lost 2", "ex", "maybe-exit"
    // One entry per "acked" or "lost" call, in that order; the other calls add none, so its
    // indexes don't match those of `calls`.
    std::vector<ByteCount> priorInFlights;
    ByteCount window = 1'000'000;
    const RTTStats* rtt = nullptr;

    void SetRTTStatsProvider(const RTTStats& stats) override { rtt = &stats; }
    // The clock's epoch lies an hour before `start`, so sending is allowed at once at any test
    // time.
    TimePoint TimeUntilSend(ByteCount) const override { return TimePoint{}; }
    bool HasPacingBudget(TimePoint) const override { return true; }
    void OnPacketSent(TimePoint, ByteCount bytesInFlight, PacketNumber number, ByteCount bytes,
                      bool retransmittable) override {
        sent.push_back({number, bytesInFlight, bytes, retransmittable});
    }
    bool CanSend(ByteCount bytesInFlight) const override { return bytesInFlight < window; }
    void MaybeExitSlowStart() override { calls.push_back("maybe-exit"); }
    void OnPacketAcked(PacketNumber number, ByteCount, ByteCount priorInFlight, TimePoint) override {
        calls.push_back("acked " + std::to_string(number));
        priorInFlights.push_back(priorInFlight);
    }
    void OnCongestionEvent(PacketNumber number, ByteCount, ByteCount priorInFlight) override {
        calls.push_back("lost " + std::to_string(number));
        priorInFlights.push_back(priorInFlight);
    }
    void OnRetransmissionTimeout(bool) override { calls.push_back("rto"); }
    void SetMaxDatagramSize(ByteCount) override {}
    bool InSlowStart() const override { return false; }
    bool InRecovery() const override { return false; }
    ByteCount GetCongestionWindow() const override { return window; }
};

using RecordingController = RecordingControllerOf<CongestionController>;

// Takes each ACK as one event.
class RecordingControllerEx : public RecordingControllerOf<CongestionControllerEx> {
public:
    struct Event {
        ByteCount priorInFlight;
        TimePoint time;
        std::vector<AckedPacketInfo> acked;
        std::vector<LostPacketInfo> lost;
    };
    std::vector<Event> events;

    void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime, std::span<const AckedPacketInfo> acked,
                             std::span<const LostPacketInfo> lost) override {
        calls.push_back("ex");
        // The spans only view the caller's storage, so their elements are copied to outlive the
        // call.
        events.push_back({priorInFlight, eventTime, {acked.begin(), acked.end()}, {lost.begin(), lost.end()}});
    }
};

}  // namespace orvinta::rushline::quic::testing
