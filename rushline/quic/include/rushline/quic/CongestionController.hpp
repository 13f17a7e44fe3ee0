#pragma once

#include <span>

#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

class RTTStats;

struct AckedPacketInfo {
    PacketNumber number = invalidPacketNumber;
    ByteCount bytes = 0;
    TimePoint receivedTime{};
};

struct LostPacketInfo {
    PacketNumber number = invalidPacketNumber;
    ByteCount bytes = 0;
};

// The operations that the connection calls on its congestion controller, in
// this order of slots. The connection owns one controller and calls it only
// from its own task. Times are the connection's monotonic times.
class CongestionController {
public:
    virtual ~CongestionController() = default;

    // The connection's RTT estimates; the controller keeps the reference, the
    // connection outlives it.
    virtual void SetRTTStatsProvider(const RTTStats& stats) = 0;
    // When the next packet may go; TimePoint{} (the zero time) means now.
    virtual TimePoint TimeUntilSend(ByteCount bytesInFlight) const = 0;
    virtual bool HasPacingBudget(TimePoint now) const = 0;
    virtual void OnPacketSent(TimePoint sentTime, ByteCount bytesInFlight, PacketNumber packetNumber, ByteCount bytes,
                              bool isRetransmittable) = 0;
    virtual bool CanSend(ByteCount bytesInFlight) const = 0;
    virtual void MaybeExitSlowStart() = 0;
    virtual void OnPacketAcked(PacketNumber number, ByteCount ackedBytes, ByteCount priorInFlight,
                               TimePoint eventTime) = 0;
    virtual void OnCongestionEvent(PacketNumber number, ByteCount lostBytes, ByteCount priorInFlight) = 0;
    virtual void OnRetransmissionTimeout(bool packetsRetransmitted) = 0;
    // The size of the connection's packets: it rises with path MTU discovery
    // and falls back to the base when the path stops carrying it.
    virtual void SetMaxDatagramSize(ByteCount size) = 0;
    virtual bool InSlowStart() const = 0;
    virtual bool InRecovery() const = 0;
    virtual ByteCount GetCongestionWindow() const = 0;
};

// A controller that takes each acknowledgement as one event: every packet it
// newly acknowledges and every packet declared lost with it. The connection
// calls OnCongestionEventEx once per ACK frame (or loss timer) instead of the
// per-packet OnPacketAcked/OnCongestionEvent.
class CongestionControllerEx : public CongestionController {
public:
    virtual void OnCongestionEventEx(ByteCount priorInFlight, TimePoint eventTime,
                                     std::span<const AckedPacketInfo> ackedPackets,
                                     std::span<const LostPacketInfo> lostPackets) = 0;
};

}  // namespace orvinta::rushline::quic
