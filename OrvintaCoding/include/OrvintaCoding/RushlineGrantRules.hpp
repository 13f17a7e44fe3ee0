#pragma once

// The rules of a Rushline grant that the core (checking a session's grant
// before it reaches the tunnel) and the Rushline engine (verifying the token
// it is handed) both apply.

#include <cstdint>
#include <string_view>

namespace orvinta::rushlinegrant {

inline constexpr std::string_view protocol = "orvinta_rushline";
// Seconds from issued_at to expires_at, at most.
inline constexpr std::int64_t maxLifetime = 600;
// Seconds a grant's issued_at may lie ahead of the checker's clock.
inline constexpr std::int64_t allowedClockSkew = 5;
inline constexpr std::uint32_t maxConnections = 1;

// Whether a grant issued at `issuedAt` and expiring at `expiresAt` holds at
// `now` (Unix seconds): issued no later than `allowedClockSkew` ahead of now,
// not yet expired, and living at most `maxLifetime`. Free of overflow for
// any values.
constexpr bool timesHold(std::int64_t issuedAt, std::int64_t expiresAt, std::int64_t now) {
    if (now >= expiresAt || issuedAt >= expiresAt) return false;
    // Both differences are positive here, so exact in unsigned arithmetic.
    if (static_cast<std::uint64_t>(expiresAt) - static_cast<std::uint64_t>(issuedAt) >
        static_cast<std::uint64_t>(maxLifetime))
        return false;
    return issuedAt <= now ||
           static_cast<std::uint64_t>(issuedAt) - static_cast<std::uint64_t>(now) <=
               static_cast<std::uint64_t>(allowedClockSkew);
}

}  // namespace orvinta::rushlinegrant
