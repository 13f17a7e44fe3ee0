// The TCP record stream as a server could send it, cut into reads of sizes
// taken from the input, with every scrambling method.

#include <cstdint>
#include <vector>

#include "CCorvaneOpenVPNProtocol/PacketStream.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int method = data[0] % 6;
    const std::size_t maskLength = data[1] % 8;
    // A step of 0 would keep the loop below from ever advancing.
    const std::size_t chunk = data[2] == 0 ? 1 : data[2];
    std::size_t offset = 3;
    // Short input cuts the mask: with 5 bytes and maskLength 7, the mask is the last 2 bytes and
    // the stream is empty.
    const std::size_t maskEnd = std::min(size, offset + maskLength);
    const std::optional<Data> mask = Data(data + offset, data + maskEnd);
    offset = maskEnd;
    const ByteView stream(data + offset, size - offset);

    std::size_t consumed = 0;
    // Parsing the stream in one go gives the reference for the chunked run.
    const std::vector<Data> whole = PacketStream::packetsFromInboundStream(stream, &consumed, method, mask);
    if (consumed > stream.size()) __builtin_trap();

    PacketStreamReassembler reassembler(method, mask);
    std::vector<Data> pieces;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        for (Data& packet : reassembler.append(stream.subspan(at, n))) pieces.push_back(std::move(packet));
        // What is held back may not exceed one unfinished packet, a 2-byte length and up to 65535
        // bytes, plus one chunk.
        if (reassembler.pendingBytes() > 2 + 0xFFFF + chunk) __builtin_trap();
    }
    // Where the reads are cut must change neither the packets nor the number of leftover bytes.
    if (pieces != whole || reassembler.pendingBytes() != stream.size() - consumed) __builtin_trap();

    // What goes out comes back.
    const Data out = PacketStream::outboundStreamFromPackets(whole, method, mask);
    std::size_t outConsumed = 0;
    // The rebuilt stream holds only complete packets, so nothing may be left over.
    if (PacketStream::packetsFromInboundStream(out, &outConsumed, method, mask) != whole || outConsumed != out.size()) {
        __builtin_trap();
    }
    return 0;
}
