#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// One contiguous run of acknowledged packet numbers, both ends included.
struct AckRange {
    PacketNumber smallest = 0;
    PacketNumber largest = 0;
    bool operator==(const AckRange&) const = default;
};

struct ECNCounts {
    std::uint64_t ect0 = 0;
    std::uint64_t ect1 = 0;
    std::uint64_t ce = 0;
    bool operator==(const ECNCounts&) const = default;
};

// An ACK frame as the recovery code sees it: ranges from the largest down,
// disjoint and not adjacent; the ACK delay already scaled by the sender's
// ack_delay_exponent.
struct AckFrame {
    std::vector<AckRange> ranges;
    Duration ackDelay{0};
    std::optional<ECNCounts> ecn;

    PacketNumber LargestAcked() const { return ranges.empty() ? invalidPacketNumber : ranges.front().largest; }
    PacketNumber LowestAcked() const { return ranges.empty() ? invalidPacketNumber : ranges.back().smallest; }
    bool AcksPacket(PacketNumber number) const {
        for (const auto& range : ranges)
            if (number >= range.smallest && number <= range.largest) return true;
        return false;
    }
    bool operator==(const AckFrame&) const = default;
};

}  // namespace orvinta::rushline::quic
