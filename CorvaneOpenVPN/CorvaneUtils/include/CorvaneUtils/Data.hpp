#pragma once

// Small operations on plain byte strings. Multi-byte integers are in host order
// (least significant byte first) unless the name says network order. Offsets and
// counts are signed; breaking a stated limit stops the process.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Data = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Bytes from hexadecimal digits, two digits a byte, the first the high half;
// an odd last digit fills the high half of a last byte. Every character must be
// a hexadecimal digit: any other stops the process with "<c> not a legal hex nibble".
Data dataFromHex(std::string_view hex);

// The value 0 to 15 of a hexadecimal digit; any other character stops the process.
std::uint8_t hexNibble(char32_t character);

// Lower-case hexadecimal, two digits a byte, no separators.
std::string toHex(ByteView bytes);

// Sets every byte, or the bytes in [from, to), to 0.
void zero(Data& data);
void zero(Data& data, std::int64_t from, std::int64_t to);

// Appends the value's bytes in host order.
template <class T>
    requires std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t>
void append(Data& data, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Appends the text's bytes and one zero byte.
void appendNullTerminatedString(Data& data, std::string_view text);

// The ASCII text from `from` up to the first zero byte at or after it; nothing
// when `from` is the count, no zero byte follows or a byte is not ASCII.
std::optional<std::string> nullTerminatedString(ByteView data, std::int64_t from);

std::uint16_t UInt16Value(ByteView data, std::int64_t from);
std::uint32_t UInt32Value(ByteView data, std::int64_t from);
std::uint16_t networkUInt16Value(ByteView data, std::int64_t from);
std::uint32_t networkUInt32Value(ByteView data, std::int64_t from);

// A copy of `count` bytes from `offset`.
Data subdata(ByteView data, std::int64_t offset, std::int64_t count);

// The sum of the counts.
std::int64_t flatCount(const std::vector<Data>& list);

}  // namespace corvane
