/*
 * Creates, parses and prints UUIDs, and maps them to and from JSON strings. Parsing accepts either
 * letter case while printing uses uppercase, so a round trip normalises the text.
 */
#include "OrvintaCore/Core/UUID.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "OrvintaCoding/JSON.hpp"

namespace orvinta {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDash(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
    Bytes bytes{};
    // RAND_bytes reports success with 1 alone; going on after a failure would return a predictable
    // id.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("The random number generator failed.");
    }
    // Sets the version 4 and variant bits and keeps the other random bits: 0xFF becomes 0x4F here
    // and 0xBF in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDash(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Each group has an even number of digits, so pairs end right at a dash, i + 1 stays
        // inside the 36 characters and exactly 16 bytes are written.
        const int high = hexValue(text[i]);
        const int low = isDash(i + 1) ? -1 : hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout that parse() expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes_[i] >> 4];
        out += digits[bytes_[i] & 15];
    }
    return out;
}

void UUID::encodeJSON(JSONWriter& writer) const { writer.string(uuidString()); }

UUID UUID::decodeJSON(const JSONReader& reader) {
    const auto value = parse(reader.string());
    // The dereference below relies on fail() not returning.
    if (!value) reader.fail(DecodingError::Kind::dataCorrupted, "Attempted to decode UUID from invalid UUID string.");
    return *value;
}

}  // namespace orvinta
