#pragma once

#include "rushline/quic/CongestionController.hpp"
#include "rushline/quic/PersistentCongestion.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// The NewReno controller of RFC 9002, section 7.3 and appendix B: slow
// start, one recovery period per round of losses, congestion avoidance, and
// the minimum window after persistent congestion. The controller of type
// "reno"; it does not pace.
//
// The recovery period is kept by packet number: a packet at or below the
// largest one sent when recovery began was sent before it. The numbers are
// the ones recovery passes to the controller, which increase with send time.
class NewReno final : public CongestionController, public PersistentCongestionListener {
public:
    static constexpr ByteCount defaultMaxDatagramSize = 1200;

    explicit NewReno(ByteCount maxDatagramSize = defaultMaxDatagramSize);

    // min(10 * size, max(14,720, 2 * size)) and 2 * size (RFC 9002, section 7.2).
    static ByteCount InitialWindow(ByteCount maxDatagramSize);
    static ByteCount MinimumWindow(ByteCount maxDatagramSize) { return 2 * maxDatagramSize; }

    void SetRTTStatsProvider(const RTTStats& stats) override { rtt_ = &stats; }
    TimePoint TimeUntilSend(ByteCount bytesInFlight) const override;
    bool HasPacingBudget(TimePoint now) const override;
    void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                      bool isRetransmittable) override;
    bool CanSend(ByteCount bytesInFlight) const override { return bytesInFlight < congestionWindow_; }
    void MaybeExitSlowStart() override {}
    void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                       TimePoint eventTime) override;
    void OnCongestionEvent(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) override;
    void OnRetransmissionTimeout(bool packetsRetransmitted) override;
    void SetMaxDatagramSize(ByteCount size) override;
    bool InSlowStart() const override { return congestionWindow_ < slowStartThreshold_; }
    bool InRecovery() const override;
    ByteCount GetCongestionWindow() const override { return congestionWindow_; }

    void OnPersistentCongestion() override;

    ByteCount SlowStartThreshold() const { return slowStartThreshold_; }
    ByteCount MaxDatagramSize() const { return maxDatagramSize_; }

private:
    bool SentBeforeRecovery(PacketNumber number) const {
        return recoveryStartNumber_ != invalidPacketNumber && number <= recoveryStartNumber_;
    }

    const RTTStats* rtt_ = nullptr;
    ByteCount maxDatagramSize_;
    ByteCount congestionWindow_;
    ByteCount slowStartThreshold_;
    // Bytes acknowledged in congestion avoidance since the window last grew.
    ByteCount bytesAckedInAvoidance_ = 0;
    PacketNumber largestSent_ = invalidPacketNumber;
    PacketNumber largestAcked_ = invalidPacketNumber;
    // The largest packet sent when the current recovery period began.
    PacketNumber recoveryStartNumber_ = invalidPacketNumber;
    // The ACK whose packets are being taken, and whether the window was in
    // use before it.
    TimePoint ackEventTime_ = TimePoint::min();
    ByteCount ackEventPriorInFlight_ = -1;
    bool ackEventWindowLimited_ = false;
};

}  // namespace orvinta::rushline::quic
