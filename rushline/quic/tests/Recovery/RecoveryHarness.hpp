/*
 * Drives a SentPacketHandler from tests through short calls, with times given as fractional
 * milliseconds after the virtual start. Send builds a packet with the next number of its space and
 * reports it as sent; Ack wraps ranges in a frame and returns the handler's outcome. The handler
 * owns the controller, while the harness keeps a plain pointer so tests can read what the
 * controller recorded.
 */
#pragma once

#include <memory>
#include <vector>

#include "Recovery/RecoveryTesting.hpp"
#include "rushline/quic/SentPacketHandler.hpp"

namespace orvinta::rushline::quic::testing {

// A SentPacketHandler with its controller in reach, sending and acknowledging
// on virtual milliseconds.
template <class Controller>
struct Harness {
    // Must stay declared before handler: members initialise in this order, so the address is read
    // before the unique_ptr is moved away.
    Controller* controller;
    SentPacketHandler handler;

    Harness() : Harness(std::make_unique<Controller>()) {}
    explicit Harness(std::unique_ptr<Controller> owned) : controller(owned.get()), handler(std::move(owned)) {}

    PacketNumber Send(PacketNumberSpace space, double atMillis, bool ackEliciting = true, ByteCount bytes = 1200,
                      FrameHandle frames = 0, PacketNumber carriedAck = invalidPacketNumber) {
        SentPacket packet;
        packet.number = handler.NextPacketNumber(space);
        packet.space = space;
        packet.sentTime = AtExact(atMillis);
        packet.bytes = bytes;
        packet.ackEliciting = ackEliciting;
        packet.inFlight = ackEliciting;
        packet.frames = frames;
        packet.largestAcked = carriedAck;
        handler.OnPacketSent(packet);
        return packet.number;
    }

    AckOutcome Ack(PacketNumberSpace space, std::vector<AckRange> ranges, double atMillis,
                   Duration ackDelay = Duration::zero()) {
        AckFrame frame;
        frame.ranges = std::move(ranges);
        frame.ackDelay = ackDelay;
        return handler.OnAckReceived(space, frame, AtExact(atMillis));
    }

    // Takes a double so that deadlines such as 352.5 ms can be written exactly.
    static TimePoint AtExact(double millis) {
        return start + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(millis));
    }
};

inline std::vector<PacketNumber> Numbers(const std::vector<SentPacket>& packets) {
    std::vector<PacketNumber> numbers;
    for (const auto& packet : packets) numbers.push_back(packet.number);
    return numbers;
}

}  // namespace orvinta::rushline::quic::testing
