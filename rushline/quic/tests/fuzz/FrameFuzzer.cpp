// Frame decoding at every level; every decoded frame encodes again to a
// stable form whose size EncodedSize predicts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rushline/quic/Errors.hpp"
#include "rushline/quic/Frames.hpp"

using namespace orvinta::rushline::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto level = static_cast<EncryptionLevel>(data[0] & 0x03);
    // The low two bits of the first byte pick the level and the upper six the exponent, reduced to
    // 0 through 20: a first byte of 0xFF gives level 3 and 63 % 21 = 0.
    const std::uint64_t exponent = (data[0] >> 2) % 21;
    ByteReader reader(std::span<const std::uint8_t>(data + 1, size - 1));
    try {
        while (!reader.empty()) {
            const Frame frame = DecodeFrame(reader, level, exponent, 65536);
            std::vector<std::uint8_t> first;
            ByteWriter writer(first);
            EncodeFrame(writer, frame, exponent);
            if (first.size() != EncodedSize(frame, exponent)) std::abort();
            ByteReader again(first);
            const Frame decoded = DecodeFrame(again, level, exponent, 65536);
            if (!again.empty() || decoded.index() != frame.index()) std::abort();
            std::vector<std::uint8_t> second;
            ByteWriter secondWriter(second);
            EncodeFrame(secondWriter, decoded, exponent);
            // Compared with the first encoding rather than the input, because a peer may write
            // integers in longer forms than the writer chooses; only the writer's own output has
            // to be stable.
            if (second != first) std::abort();
        }
    } catch (const TransportError&) {
    }
    return 0;
}
