/*
 * Converts between bytes and hex text for tests, where malformed text throws std::invalid_argument
 * instead of yielding partial bytes.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvinta::rushline::quic::testing {

inline std::vector<std::uint8_t> FromHex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not hex");
    };
    std::vector<std::uint8_t> out;
    // Holds the first digit of a pair, or -1 between bytes. Spaces and newlines are skipped even
    // inside a pair, so "a b" gives 0xab.
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == '\n') continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
            high = -1;
        }
    }
    // A digit left without its partner is an error; empty text gives an empty vector.
    if (high >= 0) throw std::invalid_argument("odd hex length");
    return out;
}

template <typename Bytes>
std::string ToHex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

}  // namespace orvinta::rushline::quic::testing
