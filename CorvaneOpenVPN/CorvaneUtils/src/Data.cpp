/*
 * Reads and writes raw bytes: hex text both ways, integers in little-endian and network order,
 * null-terminated ASCII text, zero filling and slicing. The fixed-width readers and subdata go
 * through requireRange before they touch memory, so a bad offset ends the process through the
 * precondition path instead of reading outside the view. Offsets are signed, which lets a negative
 * one be caught rather than wrap to a huge index.
 */
#include "CorvaneUtils/Data.hpp"

#include <limits>

#include "CorvaneUtils/Fatal.hpp"
#include "OrvintaCoding/Unicode.hpp"

namespace corvane {

namespace text = orvinta::text;

namespace {

// Comparing count with size - from, rather than from + count with size, keeps the sum from
// overflowing for huge arguments; the earlier tests make the subtraction non-negative.
void requireRange(ByteView data, std::int64_t from, std::int64_t count, std::string_view condition) {
    const auto size = static_cast<std::int64_t>(data.size());
    CORVANE_PRECONDITION(from >= 0 && count >= 0 && from <= size && count <= size - from, condition);
}

}  // namespace

std::uint8_t hexNibble(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<std::uint8_t>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<std::uint8_t>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return static_cast<std::uint8_t>(c - U'A' + 10);
    std::string text;
    text::appendUTF8(text, c);
    fatalError(text + " not a legal hex nibble");
}

Data dataFromHex(std::string_view hex) {
    // Whole characters are decoded first, so one outside ASCII counts as one digit and the fatal
    // message can show it intact. decodeUTF8 moves pos forward; the loop has no step of its own.
    std::vector<char32_t> scalars;
    for (std::size_t pos = 0; pos < hex.size();) scalars.push_back(text::decodeUTF8(hex, pos));
    Data out((scalars.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const std::uint8_t value = hexNibble(scalars[i]);
        // Even positions fill the high half and odd ones the low half, so an odd count leaves the
        // last low half zero: "abc" becomes ab c0.
        out[i / 2] |= (i % 2 == 0) ? static_cast<std::uint8_t>(value << 4) : value;
    }
    return out;
}

std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

void zero(Data& data) {
    for (auto& b : data) b = 0;
}

void zero(Data& data, std::int64_t from, std::int64_t to) {
    CORVANE_PRECONDITION(from >= 0 && from <= to && to <= static_cast<std::int64_t>(data.size()),
                         "from <= to && to <= count");
    for (auto i = from; i < to; ++i) data[static_cast<std::size_t>(i)] = 0;
}

void appendNullTerminatedString(Data& data, std::string_view text) {
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
}

// Bytes above 0x7f are refused, as is data that ends before a zero byte; starting exactly at the
// end is allowed and also gives nothing.
std::optional<std::string> nullTerminatedString(ByteView data, std::int64_t from) {
    CORVANE_PRECONDITION(from >= 0 && from <= static_cast<std::int64_t>(data.size()), "from <= count");
    std::string out;
    for (auto i = static_cast<std::size_t>(from); i < data.size(); ++i) {
        if (data[i] == 0) return out;
        if (data[i] > 0x7f) return std::nullopt;
        out += static_cast<char>(data[i]);
    }
    return std::nullopt;
}

std::uint16_t UInt16Value(ByteView data, std::int64_t from) {
    requireRange(data, from, 2, "from + 2 <= count");
    const auto i = static_cast<std::size_t>(from);
    return static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8));
}

std::uint32_t UInt32Value(ByteView data, std::int64_t from) {
    requireRange(data, from, 4, "from + 4 <= count");
    const auto i = static_cast<std::size_t>(from);
    // Each byte is widened before its shift, since a byte promotes to a signed int and a value of
    // 0x80 or more shifted by 24 would not fit it.
    return static_cast<std::uint32_t>(data[i]) | (static_cast<std::uint32_t>(data[i + 1]) << 8) |
           (static_cast<std::uint32_t>(data[i + 2]) << 16) | (static_cast<std::uint32_t>(data[i + 3]) << 24);
}

std::uint16_t networkUInt16Value(ByteView data, std::int64_t from) {
    requireRange(data, from, 2, "from + 2 <= count");
    const auto i = static_cast<std::size_t>(from);
    return static_cast<std::uint16_t>((data[i] << 8) | data[i + 1]);
}

std::uint32_t networkUInt32Value(ByteView data, std::int64_t from) {
    requireRange(data, from, 4, "from + 4 <= count");
    const auto i = static_cast<std::size_t>(from);
    return (static_cast<std::uint32_t>(data[i]) << 24) | (static_cast<std::uint32_t>(data[i + 1]) << 16) |
           (static_cast<std::uint32_t>(data[i + 2]) << 8) | static_cast<std::uint32_t>(data[i + 3]);
}

Data subdata(ByteView data, std::int64_t offset, std::int64_t count) {
    requireRange(data, offset, count, "offset + count <= count");
    const auto begin = data.begin() + offset;
    return Data(begin, begin + count);
}

std::int64_t flatCount(const std::vector<Data>& list) {
    std::int64_t total = 0;
    for (const auto& data : list) {
        const auto n = static_cast<std::int64_t>(data.size());
        // Tested before the addition, because signed overflow is undefined.
        CORVANE_PRECONDITION(total <= std::numeric_limits<std::int64_t>::max() - n, "flatCount does not overflow");
        total += n;
    }
    return total;
}

}  // namespace corvane
