#pragma once

#include <cstdint>

#include "rushline/quic/PacketNumberSpace.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// The connection's own handle for the frames a packet carried; recovery hands
// it back when the packet is acknowledged, lost or dropped.
using FrameHandle = std::uint64_t;

// What loss recovery keeps of one sent packet (RFC 9002, appendix A.1.1).
struct SentPacket {
    PacketNumber number = invalidPacketNumber;
    PacketNumberSpace space = PacketNumberSpace::Initial;
    TimePoint sentTime{};
    // Bytes of the UDP payload the packet took, counted in bytes in flight.
    ByteCount bytes = 0;
    bool ackEliciting = false;
    // Counts toward bytes in flight and congestion control: ack-eliciting or
    // padded packets.
    bool inFlight = false;
    // The Largest Acknowledged of the ACK frame the packet carried, if any.
    PacketNumber largestAcked = invalidPacketNumber;
    FrameHandle frames = 0;
    // A path MTU probe: tracked until acknowledged or lost, but outside bytes
    // in flight and the congestion controller, as its loss says nothing
    // about congestion (RFC 9000, section 14.4).
    bool mtuProbe = false;
};

}  // namespace orvinta::rushline::quic
