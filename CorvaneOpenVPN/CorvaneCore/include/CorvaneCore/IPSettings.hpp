/*
 * These are plain value types for the tunnel's addressing, one per IP family, each with its own
 * nested route type. Each type lists its fields in codingFields() as pairs of a text key and a
 * member pointer, and compares member by member. The hash specialisations at the end let routes
 * serve as keys in unordered containers, and they read the same fields that equality compares, so
 * equal routes always hash alike.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "OrvintaCoding/JSON.hpp"

namespace corvane {

// The tunnel's IPv4 address, mask and gateway, in dotted-quad form.
struct IPv4Settings {
    struct Route {
        std::string destination;
        std::string mask;
        // Absent means that the route names no gateway of its own, and it does not compare equal
        // to any text.
        std::optional<std::string> gateway;

        // Leaves the mask empty; the fallback mask is applied only by the constructor below.
        Route() = default;
        // An absent mask is "255.255.255.255".
        Route(std::string destination, std::optional<std::string> mask, std::optional<std::string> gateway);

        // "{10.0.0.0/255.0.0.0 *}"; never masked.
        std::string description() const;
        bool operator==(const Route&) const = default;
        // The keys are literals, so renaming a member leaves the coded form unchanged, while
        // editing a key changes it.
        static constexpr auto codingFields() {
            using orvinta::field;
            return std::tuple{field("destination", &Route::destination), field("mask", &Route::mask),
                              field("gateway", &Route::gateway)};
        }
    };

    std::string address;
    std::string addressMask;
    std::string defaultGateway;

    // "addr 10.8.0.2 netmask 255.255.255.0 gw 10.8.0.1"; never masked.
    std::string description() const;
    bool operator==(const IPv4Settings&) const = default;
    static constexpr auto codingFields() {
        using orvinta::field;
        return std::tuple{field("address", &IPv4Settings::address), field("addressMask", &IPv4Settings::addressMask),
                          field("defaultGateway", &IPv4Settings::defaultGateway)};
    }
};

// The tunnel's IPv6 address, prefix length and gateway.
struct IPv6Settings {
    struct Route {
        std::string destination;
        std::uint8_t prefixLength = 0;
        std::optional<std::string> gateway;

        // Leaves the prefix length at 0, not at the fallback of the constructor below.
        Route() = default;
        // An absent prefix length is 3.
        Route(std::string destination, std::optional<std::uint8_t> prefixLength, std::optional<std::string> gateway);

        // "{2001:db8::/32 fe80::1}"; destination and gateway masked while private data is masked.
        std::string description() const;
        bool operator==(const Route&) const = default;
        static constexpr auto codingFields() {
            using orvinta::field;
            return std::tuple{field("destination", &Route::destination), field("prefixLength", &Route::prefixLength),
                              field("gateway", &Route::gateway)};
        }
    };

    std::string address;
    std::uint8_t addressPrefixLength = 0;
    std::string defaultGateway;

    // "addr fd00::2/64 gw fd00::1"; never masked.
    std::string description() const;
    bool operator==(const IPv6Settings&) const = default;
    static constexpr auto codingFields() {
        using orvinta::field;
        return std::tuple{field("address", &IPv6Settings::address),
                          field("addressPrefixLength", &IPv6Settings::addressPrefixLength),
                          field("defaultGateway", &IPv6Settings::defaultGateway)};
    }
};

}  // namespace corvane

// Multiplying by 31 between steps makes the order count, so swapping two texts normally gives
// another hash. The sum may wrap around, which is well defined for std::size_t.
template <>
struct std::hash<corvane::IPv4Settings::Route> {
    std::size_t operator()(const corvane::IPv4Settings::Route& r) const noexcept {
        std::size_t h = std::hash<std::string>()(r.destination);
        h = h * 31 + std::hash<std::string>()(r.mask);
        // A missing gateway adds a fixed number, so the empty optional is never read.
        return h * 31 + (r.gateway ? std::hash<std::string>()(*r.gateway) : 0x9e37);
    }
};
template <>
struct std::hash<corvane::IPv6Settings::Route> {
    std::size_t operator()(const corvane::IPv6Settings::Route& r) const noexcept {
        std::size_t h = std::hash<std::string>()(r.destination);
        // With H as the destination's hash, prefix length 32 and no gateway, the result is (H * 31
        // + 32) * 31 + 40503, or H * 961 + 41495.
        h = h * 31 + r.prefixLength;
        return h * 31 + (r.gateway ? std::hash<std::string>()(*r.gateway) : 0x9e37);
    }
};
