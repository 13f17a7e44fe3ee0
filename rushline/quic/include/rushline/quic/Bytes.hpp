/*
 * Turns received bytes into integers and spans, and appends fields to an outgoing vector, both
 * over storage the caller owns. The reader moves only an offset, and rest() points into the
 * original bytes, so these must outlive it. In the writer, u16, u32 and u64 go through uint, while
 * varints take the length their value needs.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::quic {

// A cursor over received bytes. Every read either succeeds whole or returns
// nothing and leaves the cursor where it was.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - offset_; }
    std::size_t offset() const { return offset_; }
    bool empty() const { return remaining() == 0; }
    // What is left, without consuming it.
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(offset_); }

    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> u16();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    // An unsigned big-endian integer of 1 to 8 bytes.
    std::optional<std::uint64_t> uint(std::size_t size);
    // A failed decode returns before offset_ moves. The bytes 0x41 0x2c give 300 and advance it by
    // 2.
    std::optional<std::uint64_t> varint() {
        const auto decoded = varint::read(rest());
        if (!decoded) return std::nullopt;
        offset_ += decoded->length;
        return decoded->value;
    }
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t count);
    bool skip(std::size_t count);

private:
    std::span<const std::uint8_t> bytes_;
    // Must not pass bytes_.size(): the unsigned subtraction in remaining() would wrap to a huge
    // count.
    std::size_t offset_ = 0;
};

// Appends big-endian fields to a growing buffer.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value) { uint(value, 2); }
    void u32(std::uint32_t value) { uint(value, 4); }
    void u64(std::uint64_t value) { uint(value, 8); }
    void uint(std::uint64_t value, std::size_t size);
    void varint(std::uint64_t value) {
        const std::size_t size = varint::length(value);
        const std::size_t at = out_.size();
        // Grows first, because varint::write fills existing bytes: with 10 bytes present, 300 goes
        // into bytes 10 and 11.
        out_.resize(at + size);
        varint::write(std::span<std::uint8_t>(out_).subspan(at), value);
    }
    void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }
    void text(std::string_view data) { out_.insert(out_.end(), data.begin(), data.end()); }
    // Counts bytes that were in the vector before this writer too.
    std::size_t size() const { return out_.size(); }

private:
    std::vector<std::uint8_t>& out_;
};

}  // namespace orvinta::rushline::quic
