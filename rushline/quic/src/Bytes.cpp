/*
 * Reads and writes integers of a given size, most significant byte first. The reader checks what
 * remains before it moves its offset, so a failed read returns nothing and leaves the position
 * unchanged.
 */
#include "rushline/quic/Bytes.hpp"

#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::quic {

std::optional<std::uint64_t> ByteReader::uint(std::size_t size) {
    if (size == 0 || size > 8 || remaining() < size) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes_[offset_ + i];
    offset_ += size;
    return value;
}

std::optional<std::uint8_t> ByteReader::u8() {
    const auto value = uint(1);
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

std::optional<std::uint16_t> ByteReader::u16() {
    const auto value = uint(2);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<std::uint32_t> ByteReader::u32() {
    const auto value = uint(4);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> ByteReader::u64() { return uint(8); }

// The span points into the reader's input, not a copy, so it is valid only while that input is.
std::optional<std::span<const std::uint8_t>> ByteReader::bytes(std::size_t count) {
    if (remaining() < count) return std::nullopt;
    const auto out = bytes_.subspan(offset_, count);
    offset_ += count;
    return out;
}

bool ByteReader::skip(std::size_t count) {
    if (remaining() < count) return false;
    offset_ += count;
    return true;
}

void ByteWriter::uint(std::uint64_t value, std::size_t size) {
    const std::size_t at = out_.size();
    out_.resize(at + size);
    // For 0x1234 and size 2 the shifts are 8 and 0, writing 0x12 then 0x34; higher bytes of a
    // value too large for size are dropped.
    for (std::size_t i = 0; i < size; ++i) out_[at + i] = static_cast<std::uint8_t>(value >> (8 * (size - 1 - i)));
}

}  // namespace orvinta::rushline::quic
