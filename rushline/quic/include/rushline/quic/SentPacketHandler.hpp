#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "rushline/quic/AckFrame.hpp"
#include "rushline/quic/CongestionController.hpp"
#include "rushline/quic/PacketNumberSpace.hpp"
#include "rushline/quic/PersistentCongestion.hpp"
#include "rushline/quic/RTTStats.hpp"
#include "rushline/quic/SentPacket.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// What one ACK frame did.
struct AckOutcome {
    // Newly acknowledged packets, in packet-number order.
    std::vector<SentPacket> acked;
    // Packets declared lost by this ACK: their frames are to be sent again.
    std::vector<SentPacket> lost;
    bool rttSampled = false;
    bool persistentCongestion = false;
    // The largest Largest Acknowledged of the ACK frames that the newly
    // acknowledged packets carried: for the space's ReceivedPacketTracker.
    PacketNumber ackedAckLargest = invalidPacketNumber;
};

// What the loss-detection timer did when it fired.
struct TimeoutOutcome {
    enum class Kind { None, LossDetected, Probe };
    Kind kind = Kind::None;
    // Kind::LossDetected: packets lost by the time threshold.
    std::vector<SentPacket> lost;
    bool persistentCongestion = false;
    // Kind::Probe: the space whose probe timeout fired.
    PacketNumberSpace probeSpace = PacketNumberSpace::Initial;
};

// Loss recovery of one client connection (RFC 9002): the sent packets of the
// three packet-number spaces, ACK processing with RTT samples, loss detection
// by packet and time thresholds, the loss-detection timer and probe timeout,
// persistent congestion, bytes in flight, and the calls into the congestion
// controller. No I/O and no clock: every time is an argument.
//
// The connection drives it: OnPacketSent for every packet it sends (numbers
// from NextPacketNumber), OnAckReceived for every ACK frame, and
// OnLossDetectionTimeout when LossDetectionTimer() is reached. Acknowledged,
// lost and dropped packets come back with the FrameHandle they were sent
// with. After a probe timeout ProbesPending(space) says how many ack-eliciting
// packets to send in that space; probes are not held back by CanSend().
// WantsAckEliciting asks for a PING when the connection only sends ACKs.
//
// The congestion controller sees only in-flight packets, numbered by one
// counter across the three spaces so that its packet numbers rise with send
// time; bytes in flight given to it are the values before the event. With a
// CongestionControllerEx it gets one OnCongestionEventEx per ACK frame or loss
// timer, otherwise OnCongestionEvent per lost packet and then OnPacketAcked
// per acknowledged packet, and MaybeExitSlowStart once per ACK that
// acknowledges in-flight packets. A controller that is also a
// PersistentCongestionListener hears of persistent congestion. Probe timeouts
// are not the controller's business: OnRetransmissionTimeout, InSlowStart and
// InRecovery are never called.
class SentPacketHandler {
public:
    static constexpr int packetThreshold = 3;
    // Time threshold 9/8 of the RTT.
    static constexpr int timeThresholdNumerator = 9;
    static constexpr int timeThresholdDenominator = 8;
    // Ack-eliciting packets sent when the probe timeout fires in a space.
    static constexpr int probePacketCount = 2;

    explicit SentPacketHandler(std::unique_ptr<CongestionController> controller);
    SentPacketHandler(const SentPacketHandler&) = delete;
    SentPacketHandler& operator=(const SentPacketHandler&) = delete;

    // Replaces the controller (after a Retry, or when a connection chooses
    // another one); the new one gets the RTT statistics. It then hears of
    // acknowledgements and losses of packets sent before it, which it never
    // saw sent.
    void SetCongestionController(std::unique_ptr<CongestionController> controller);
    CongestionController& Controller() { return *controller_; }
    const CongestionController& Controller() const { return *controller_; }

    RTTStats& RTT() { return rtt_; }
    const RTTStats& RTT() const { return rtt_; }

    PacketNumber NextPacketNumber(PacketNumberSpace space) const { return spaces_[SpaceIndex(space)].nextNumber; }
    // The largest packet number the peer has acknowledged in the space, for
    // packet-number encoding; invalidPacketNumber before the first ACK.
    PacketNumber LargestAcked(PacketNumberSpace space) const { return spaces_[SpaceIndex(space)].largestAcked; }

    // packet.number must be NextPacketNumber(packet.space) of a space whose
    // keys are not discarded (std::invalid_argument otherwise).
    void OnPacketSent(const SentPacket& packet);

    // Throws TransportError PROTOCOL_VIOLATION for an ACK of a packet never
    // sent and FRAME_ENCODING_ERROR for ranges out of order. ACKs in a
    // discarded space change nothing.
    AckOutcome OnAckReceived(PacketNumberSpace space, const AckFrame& ack, TimePoint now);

    // When OnLossDetectionTimeout is due; TimePoint::max() when not armed.
    TimePoint LossDetectionTimer() const { return timer_; }
    // Does nothing before LossDetectionTimer(); Kind::None also when the
    // timer only had to be set again.
    TimeoutOutcome OnLossDetectionTimeout(TimePoint now);

    // The client has Handshake keys: an anti-deadlock probe goes as a
    // Handshake packet from now on.
    void OnHandshakeKeysAvailable(TimePoint now);
    // HANDSHAKE_DONE arrived: probe timeouts now cover the Application space
    // and ACK delays are capped at max_ack_delay.
    void OnHandshakeConfirmed(TimePoint now);
    bool HandshakeConfirmed() const { return handshakeConfirmed_; }

    // The Initial or Handshake keys are discarded (RFC 9002, section 6.4):
    // their packets leave bytes in flight without counting as acked or lost.
    // Returns them so that the connection can release their frames.
    std::vector<SentPacket> DiscardSpace(PacketNumberSpace space, TimePoint now);

    // A Retry arrived (RFC 9002, section 6.3): the Initial packets sent so far
    // are taken out and returned to be sent again with new numbers (numbers
    // keep counting), and loss recovery starts over; the connection installs
    // a fresh congestion controller with SetCongestionController.
    std::vector<SentPacket> OnRetry(TimePoint now);

    ByteCount BytesInFlight() const { return bytesInFlight_; }
    bool HasAckElicitingInFlight() const;
    int PTOCount() const { return ptoCount_; }
    // Ack-eliciting probe packets still to send in the space.
    int ProbesPending(PacketNumberSpace space) const { return spaces_[SpaceIndex(space)].probesPending; }
    // Frames of the oldest unacknowledged ack-eliciting packets of the space,
    // oldest first: what a probe may resend when there is nothing new.
    std::vector<FrameHandle> OldestUnackedFrames(PacketNumberSpace space, std::size_t count) const;
    std::size_t OutstandingPackets(PacketNumberSpace space) const;

    // A connection that sends only ACK frames never hears back about them and
    // would keep their records for ever (RFC 9000, section 13.2.4). True when
    // the space has unacknowledged packets that are not ack-eliciting, nothing
    // ack-eliciting in flight, and nothing ack-eliciting sent for a round
    // trip: the connection then adds a PING to its next packet there.
    bool WantsAckEliciting(PacketNumberSpace space, TimePoint now) const;

    // The connection's send loop asks these with the current bytes in flight.
    bool CanSend() const { return controller_->CanSend(bytesInFlight_); }
    TimePoint TimeUntilSend() const { return controller_->TimeUntilSend(bytesInFlight_); }
    bool HasPacingBudget(TimePoint now) const { return controller_->HasPacingBudget(now); }

private:
    struct Record {
        SentPacket packet;
        PacketNumber controllerNumber = invalidPacketNumber;
        bool outstanding = false;  // neither acknowledged nor lost yet
    };

    struct Space {
        std::deque<Record> records;  // records.front() has number firstNumber
        PacketNumber firstNumber = 0;
        PacketNumber nextNumber = 0;
        PacketNumber largestAcked = invalidPacketNumber;
        std::optional<TimePoint> lossTime;
        std::optional<TimePoint> lastAckElicitingSent;
        int ackElicitingInFlight = 0;
        int nonElicitingOutstanding = 0;
        int probesPending = 0;
        bool discarded = false;
    };

    Space& SpaceFor(PacketNumberSpace space) { return spaces_[SpaceIndex(space)]; }
    Record* Find(Space& space, PacketNumber number);
    // Takes the packet out of the outstanding set and out of bytes in flight.
    SentPacket Remove(Space& space, Record& record);
    void TrimFront(Space& space);
    std::vector<Record> DetectLostPackets(PacketNumberSpace space, TimePoint now);
    // Congestion control and persistent congestion for one ACK or loss timer.
    bool OnCongestionSignals(PacketNumberSpace space, ByteCount priorInFlight, TimePoint now,
                             const std::vector<Record>& acked, const std::vector<Record>& lost);
    bool PeerCompletedAddressValidation() const;
    std::optional<std::pair<TimePoint, PacketNumberSpace>> EarliestLossTime() const;
    std::optional<std::pair<TimePoint, PacketNumberSpace>> PTOTimeAndSpace(TimePoint now) const;
    void SetLossDetectionTimer(TimePoint now);
    void ResetSpace(Space& space, std::vector<SentPacket>& removed);

    RTTStats rtt_;  // before the controller, which keeps a reference to it
    std::unique_ptr<CongestionController> controller_;
    CongestionControllerEx* controllerEx_ = nullptr;
    PersistentCongestionListener* persistentCongestionListener_ = nullptr;
    std::array<Space, packetNumberSpaceCount> spaces_{};
    ByteCount bytesInFlight_ = 0;
    PacketNumber nextControllerNumber_ = 0;
    int ptoCount_ = 0;
    TimePoint timer_ = TimePoint::max();
    std::optional<TimePoint> firstRTTSampleTime_;
    std::optional<TimePoint> firstInitialSent_;
    bool handshakeKeys_ = false;
    bool handshakeAcked_ = false;
    bool handshakeConfirmed_ = false;
};

}  // namespace orvinta::rushline::quic
