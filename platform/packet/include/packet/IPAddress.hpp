#pragma once

// IP addresses and prefixes in text and in bytes: the one parser and printer
// of "address/length" for the core, the engines and the test nodes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvinta::packet {

// An IPv4 or IPv6 address. IPv4 keeps its own family: an IPv4-mapped IPv6
// address is an IPv6 address.
struct IPAddress {
    bool isV6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
    std::string zone;                      // IPv6 scope, "" when none

    // Strict dotted-quad IPv4, or IPv6 in the system's text form with an
    // optional non-empty "%zone"; at most 64 characters, no NUL.
    static std::optional<IPAddress> parse(std::string_view text);
    static IPAddress v4(std::span<const std::uint8_t, 4> raw);
    static IPAddress v6(std::span<const std::uint8_t, 16> raw);

    int bitLength() const { return isV6 ? 128 : 32; }
    std::span<const std::uint8_t> raw() const { return {bytes.data(), isV6 ? 16u : 4u}; }

    // Dotted decimal for IPv4; RFC 5952 for IPv6, with the dotted form only
    // for IPv4-mapped addresses; the zone after "%".
    std::string text() const;

    bool isUnspecified() const;
    bool isLoopback() const;
    bool isMulticast() const;
    bool isLinkLocalUnicast() const;
    bool is4In6() const;

    bool operator==(const IPAddress&) const = default;
};

// An address, "/", a prefix length. No zone. Host bits beyond the length are
// kept as parsed; masked() clears them.
struct IPPrefix {
    // How the length after "/" is read.
    enum class Length {
        decimal,  // plain decimal as printed: "8", not "08", "+8" or "-0"
        integer,  // any decimal integer with an optional sign: "08", "+8", "-0"
    };

    IPAddress address;
    int bits = 0;

    // Exactly one "/"; the address as IPAddress::parse reads it, without a
    // zone; the length 0...32 for IPv4, 0...128 for IPv6.
    static std::optional<IPPrefix> parse(std::string_view text, Length length = Length::decimal);

    // The address as text() writes it, "/", the length in decimal.
    std::string text() const;
    IPPrefix masked() const;
    // Whether the first `bits` bits agree. Same family only: an IPv4 address
    // never lies in an IPv6 prefix; `raw` shorter than the family's length
    // lies in none.
    bool contains(const IPAddress& address) const;
    bool contains(std::span<const std::uint8_t> raw, bool isV6) const;

    bool operator==(const IPPrefix&) const = default;
};

}  // namespace orvinta::packet
