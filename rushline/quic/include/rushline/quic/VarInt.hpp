#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvinta::rushline::quic::varint {

// QUIC's variable-length integer (RFC 9000, section 16): the two high bits of
// the first byte give the length (1, 2, 4 or 8 bytes), the rest is the value,
// big-endian.
inline constexpr std::uint64_t maximum = (std::uint64_t{1} << 62) - 1;

// Throws the std::invalid_argument of length() for a value above maximum.
[[noreturn]] void throwTooLarge(std::uint64_t value);

// Inline: frames and headers take several of these per packet.

// The shortest encoding of a value; values above maximum are a programming
// error (std::invalid_argument "%#x doesn't fit into 62 bits").
inline std::size_t length(std::uint64_t value) {
    if (value <= 63) return 1;
    if (value <= 16'383) return 2;
    if (value <= 1'073'741'823) return 4;
    if (value <= maximum) return 8;
    throwTooLarge(value);
}

// Writes the shortest encoding and returns its length, or 0 (nothing written)
// when the buffer is too small.
inline std::size_t write(std::span<std::uint8_t> out, std::uint64_t value) {
    const std::size_t size = length(value);
    if (out.size() < size) return 0;
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
    // 0b00, 0b01, 0b10, 0b11 in the two high bits for 1, 2, 4, 8 bytes.
    out[0] |= static_cast<std::uint8_t>((size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3) << 6);
    return size;
}

struct Decoded {
    std::uint64_t value = 0;
    std::size_t length = 0;
};

// Reads one integer in any of its forms, also a longer one than needed;
// nothing when the input ends inside it.
inline std::optional<Decoded> read(std::span<const std::uint8_t> in) {
    if (in.empty()) return std::nullopt;
    const std::size_t size = std::size_t{1} << (in[0] >> 6);
    if (in.size() < size) return std::nullopt;
    std::uint64_t value = in[0] & 0x3f;
    for (std::size_t i = 1; i < size; ++i) value = (value << 8) | in[i];
    return Decoded{value, size};
}

// The length of the integer that starts with this byte.
constexpr std::size_t lengthFromFirstByte(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

}  // namespace orvinta::rushline::quic::varint
