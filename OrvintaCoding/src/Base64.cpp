/*
 * Converts between raw bytes and Base64 text in the standard alphabet with "=" padding. Encoding
 * turns each three bytes into four characters and pads a shorter tail, while decoding reverses
 * this one group of four at a time through a lookup table built at compile time from the same
 * alphabet. Decoding is strict: line breaks, missing padding and non-canonical endings all give
 * nothing rather than partial bytes.
 */
#include "OrvintaCoding/Base64.hpp"

#include <array>

namespace orvinta::base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: -1 marks a byte outside it, so 'A' gives 0 and '=' gives -1. decode must
// therefore handle padding before its lookup.
constexpr std::array<int, 256> makeTable() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}
constexpr auto decodeTable = makeTable();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // Zero to two bytes remain. For the single byte 0x4D, v >> 18 is 19 ('T') and the next six
    // bits are 16 ('Q'), giving "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Bytes> decode(std::string_view text) {
    // Empty text passes and decodes to empty Bytes, which differs from the nothing returned for
    // malformed text.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<std::size_t>(j)];
            if (c == '=') {
                // Padding only in the last group, only in its last two places, and only trailing.
                if (!last || j < 2) return std::nullopt;
                ++padding;
                v[j] = 0;
                continue;
            }
            // A character after "=" inside the group, as in "TQ=A", is refused here.
            if (padding > 0) return std::nullopt;
            v[j] = decodeTable[static_cast<unsigned char>(c)];
            if (v[j] < 0) return std::nullopt;
        }
        const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        // Canonical: the bits that padding leaves unused must be zero.
        if (padding == 1 && (v[2] & 0x3) != 0) return std::nullopt;
        // One byte fills only the top two bits of v[1]. "TQ==" (16) passes and "TR==" (17) is
        // refused, so no two texts decode to the same bytes.
        if (padding == 2 && (v[1] & 0xF) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace orvinta::base64
