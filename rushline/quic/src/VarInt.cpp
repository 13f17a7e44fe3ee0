#include "rushline/quic/VarInt.hpp"

#include <cstdio>
#include <stdexcept>

namespace orvinta::rushline::quic::varint {

std::size_t length(std::uint64_t value) {
    if (value <= 63) return 1;
    if (value <= 16'383) return 2;
    if (value <= 1'073'741'823) return 4;
    if (value <= maximum) return 8;
    char message[64];
    std::snprintf(message, sizeof message, "%#llx doesn't fit into 62 bits", static_cast<unsigned long long>(value));
    throw std::invalid_argument(message);
}

std::size_t write(std::span<std::uint8_t> out, std::uint64_t value) {
    const std::size_t size = length(value);
    if (out.size() < size) return 0;
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    static constexpr std::uint8_t prefix[] = {0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0xc0};
    out[0] |= prefix[size - 1];
    return size;
}

std::optional<Decoded> read(std::span<const std::uint8_t> in) {
    if (in.empty()) return std::nullopt;
    const std::size_t size = lengthFromFirstByte(in[0]);
    if (in.size() < size) return std::nullopt;
    std::uint64_t value = in[0] & 0x3f;
    for (std::size_t i = 1; i < size; ++i) value = (value << 8) | in[i];
    return Decoded{value, size};
}

}  // namespace orvinta::rushline::quic::varint
