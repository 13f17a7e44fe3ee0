#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta {

class JSONReader;
class JSONWriter;

// A 128-bit universally unique identifier. Written in the standard 8-4-4-4-12
// hyphenated form with upper-case hexadecimal digits; read in either case.
// Coded in JSON as that text.
class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero).
    UUID() = default;
    explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A new random (version 4) UUID.
    static UUID random();
    // The UUID of a hyphenated text, or nothing.
    static std::optional<UUID> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    // Upper-case hyphenated text.
    std::string uuidString() const;

    void encodeJSON(JSONWriter& writer) const;
    static UUID decodeJSON(const JSONReader& reader);

    auto operator<=>(const UUID&) const = default;

private:
    Bytes bytes_{};
};

}  // namespace orvinta
