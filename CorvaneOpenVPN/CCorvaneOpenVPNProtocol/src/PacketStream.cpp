/*
 * Carries packets over a byte stream by putting a two-byte big-endian length before each one, and
 * can scramble packet bodies with a reversible XOR scheme. The length itself stays unscrambled, so
 * records can be split before their bodies are restored. PacketStreamReassembler keeps the
 * unfinished tail between reads and feeds it back to the parser, while XORProcessor applies the
 * same scramble without any framing. Both ends must use the same method and mask.
 */
#include "CCorvaneOpenVPNProtocol/PacketStream.hpp"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

enum : int { methodNone = 0, methodMask = 1, methodPtrPos = 2, methodReverse = 3, methodObfuscate = 4 };

// Applying the mask twice restores the bytes. The early return also keeps the modulo below from
// dividing by zero.
void xorMask(std::uint8_t* bytes, std::size_t length, ByteView mask) {
    if (mask.empty()) return;
    for (std::size_t i = 0; i < length; ++i) bytes[i] ^= mask[i % mask.size()];
}

// Position numbers start at 1 and wrap at 256, so index 255 is XORed with 0. The bytes 0x10 0x20
// become 0x11 0x22, and a second pass restores them.
void xorPtrPos(std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) bytes[i] ^= static_cast<std::uint8_t>(i + 1);
}

// The first byte keeps its place: 1 2 3 4 becomes 1 4 3 2. Up to two bytes there is nothing to
// swap.
void reverse(std::uint8_t* bytes, std::size_t length) {
    if (length <= 2) return;
    std::reverse(bytes + 1, bytes + length);
}

}  // namespace

void xorScramble(std::uint8_t* bytes, std::size_t length, int method, ByteView mask, bool outbound) {
    switch (method) {
    case methodMask:
        xorMask(bytes, length, mask);
        break;
    case methodPtrPos:
        xorPtrPos(bytes, length);
        break;
    case methodReverse:
        reverse(bytes, length);
        break;
    case methodObfuscate:
        if (outbound) {
            xorPtrPos(bytes, length);
            reverse(bytes, length);
            xorPtrPos(bytes, length);
            xorMask(bytes, length, mask);
        } else {
            // Undoes the outbound steps last to first. The three steps after the mask read the
            // same in both directions, so only the mask changes place.
            xorMask(bytes, length, mask);
            xorPtrPos(bytes, length);
            reverse(bytes, length);
            xorPtrPos(bytes, length);
        }
        break;
    default:
        break;
    }
}

Data XORProcessor::processPacket(Data packet, bool outbound) const {
    if (method_ != methodNone) {
        xorScramble(packet.data(), packet.size(), method_, mask_ ? ByteView(*mask_) : ByteView(), outbound);
    }
    return packet;
}

std::vector<Data> XORProcessor::processPackets(std::vector<Data> packets, bool outbound) const {
    if (method_ == methodNone) return packets;
    const ByteView mask = mask_ ? ByteView(*mask_) : ByteView();
    for (Data& packet : packets) xorScramble(packet.data(), packet.size(), method_, mask, outbound);
    return packets;
}

// Returns only complete records. A caller must keep the bytes from *until onwards and present them
// again with more data behind them.
std::vector<Data> PacketStream::packetsFromInboundStream(ByteView stream, std::size_t* until, int xorMethod,
                                                         const std::optional<Data>& xorMask) {
    const ByteView mask = xorMask ? ByteView(*xorMask) : ByteView();
    std::vector<Data> packets;
    std::size_t offset = 0;
    // The offset never passes the end of the stream, so this unsigned subtraction cannot wrap.
    while (stream.size() - offset >= 2) {
        // The bytes 0x01 0x02 give a length of 258, so that record takes up 260 bytes.
        const std::size_t length = (std::size_t{stream[offset]} << 8) | stream[offset + 1];
        if (offset + 2 + length > stream.size()) break;
        const std::uint8_t* start = stream.data() + offset + 2;
        Data packet(start, start + length);
        xorScramble(packet.data(), packet.size(), xorMethod, mask, false);
        packets.push_back(std::move(packet));
        offset += 2 + length;
    }
    if (until != nullptr) *until = offset;
    return packets;
}

Data PacketStream::outboundStreamFromPacket(const Data& packet, int xorMethod, const std::optional<Data>& xorMask) {
    return outboundStreamFromPackets(std::vector<Data>{packet}, xorMethod, xorMask);
}

// Packets longer than maximumRecordLength are left out without notice. Both loops must apply the
// same limit, because the first one sizes the buffer that the second one fills.
Data PacketStream::outboundStreamFromPackets(const std::vector<Data>& packets, int xorMethod,
                                             const std::optional<Data>& xorMask) {
    const ByteView mask = xorMask ? ByteView(*xorMask) : ByteView();
    std::size_t total = 0;
    for (const Data& packet : packets) {
        if (packet.size() <= maximumRecordLength) total += packet.size() + 2;
    }
    Data out(total);
    std::uint8_t* p = out.data();
    for (const Data& packet : packets) {
        if (packet.size() > maximumRecordLength) continue;
        p[0] = static_cast<std::uint8_t>(packet.size() >> 8);
        p[1] = static_cast<std::uint8_t>(packet.size());
        if (!packet.empty()) std::memcpy(p + 2, packet.data(), packet.size());
        xorScramble(p + 2, packet.size(), xorMethod, mask, true);
        p += 2 + packet.size();
    }
    return out;
}

// After 00 03 61 nothing is returned; appending 62 63 00 then yields the packet 61 62 63 and
// leaves one 00 pending as the start of the next length.
std::vector<Data> PacketStreamReassembler::append(ByteView bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    std::size_t consumed = 0;
    std::vector<Data> packets = PacketStream::packetsFromInboundStream(pending_, &consumed, xorMethod_, xorMask_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return packets;
}

}  // namespace corvane
