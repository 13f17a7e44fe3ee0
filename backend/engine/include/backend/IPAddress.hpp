#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvinta::backend {

// An IPv4 or IPv6 address as the engine's documents write it. IPv4 keeps its
// own family: an IPv4-mapped IPv6 address is an IPv6 address.
struct IPAddress {
    bool isV6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
    std::string zone;                      // IPv6 scope, "" when none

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

// An address and a prefix length. No zone.
struct IPPrefix {
    IPAddress address;
    int bits = 0;

    static std::optional<IPPrefix> parse(std::string_view text);

    std::string text() const;
    IPPrefix masked() const;
    // Same family only: an IPv4 address never lies in an IPv6 prefix.
    bool contains(const IPAddress& address) const;
    bool contains(std::span<const std::uint8_t> raw, bool isV6) const;

    bool operator==(const IPPrefix&) const = default;
};

}  // namespace orvinta::backend
