#pragma once

// Packet scrambling (the XOR methods) and the TCP record framing of the links.
// Methods are the XORMethodNative values: 0 none, 1 xormask, 2 xorptrpos,
// 3 reverse, 4 obfuscate.

#include <cstdint>
#include <optional>
#include <vector>

#include "CorvaneUtils/Data.hpp"

namespace corvane {

// Scrambles in place; `outbound` picks the order of obfuscate's steps. Every
// packet starts at position 0 and mask byte 0.
void xorScramble(std::uint8_t* bytes, std::size_t length, int method, ByteView mask, bool outbound);

// The scrambling of one UDP link: a method fixed at creation.
class XORProcessor {
public:
    // No method: packets pass unchanged.
    XORProcessor() = default;
    XORProcessor(int method, std::optional<Data> mask) : method_(method), mask_(std::move(mask)) {}

    // Transform the bytes in place; pass the packets in by move to avoid copies.
    Data processPacket(Data packet, bool outbound) const;
    std::vector<Data> processPackets(std::vector<Data> packets, bool outbound) const;

private:
    int method_ = 0;
    std::optional<Data> mask_;
};

class PacketStream {
public:
    // The largest record payload: the length field is 16 bits.
    static constexpr std::size_t maximumRecordLength = 0xFFFF;

    // The complete records of `stream`, unscrambled, in order; `until` gets the
    // number of bytes consumed (the rest is an incomplete record to keep).
    static std::vector<Data> packetsFromInboundStream(ByteView stream, std::size_t* until, int xorMethod,
                                                      const std::optional<Data>& xorMask);
    // Records of the packets, scrambled, in one buffer. A packet longer than
    // 65,535 bytes cannot be framed: it is left out.
    static Data outboundStreamFromPacket(const Data& packet, int xorMethod, const std::optional<Data>& xorMask);
    static Data outboundStreamFromPackets(const std::vector<Data>& packets, int xorMethod,
                                          const std::optional<Data>& xorMask);
};

// The receiving side of a TCP link: keeps the bytes of an incomplete record
// between reads. A record can never exceed 2 + 65,535 bytes, so the kept
// bytes are bounded whatever length a peer announces.
class PacketStreamReassembler {
public:
    PacketStreamReassembler(int xorMethod, std::optional<Data> xorMask)
        : xorMethod_(xorMethod), xorMask_(std::move(xorMask)) {}

    // Appends one read and gives the packets it completed.
    std::vector<Data> append(ByteView bytes);
    std::size_t pendingBytes() const { return pending_.size(); }

private:
    int xorMethod_;
    std::optional<Data> xorMask_;
    Data pending_;
};

}  // namespace corvane
