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

// The shortest encoding of a value; values above maximum are a programming
// error (std::invalid_argument "%#x doesn't fit into 62 bits").
std::size_t length(std::uint64_t value);

// Writes the shortest encoding and returns its length, or 0 (nothing written)
// when the buffer is too small.
std::size_t write(std::span<std::uint8_t> out, std::uint64_t value);

struct Decoded {
    std::uint64_t value = 0;
    std::size_t length = 0;
};

// Reads one integer in any of its forms, also a longer one than needed;
// nothing when the input ends inside it.
std::optional<Decoded> read(std::span<const std::uint8_t> in);

// The length of the integer that starts with this byte.
constexpr std::size_t lengthFromFirstByte(std::uint8_t first) { return std::size_t{1} << (first >> 6); }

}  // namespace orvinta::rushline::quic::varint
