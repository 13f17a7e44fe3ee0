#pragma once

// The limits of a connection document (a session's connection, a personal
// server's profile) that the core checks before a start and the engines
// check again on what they are handed.

#include <cstddef>
#include <cstdint>

namespace orvinta::connectionlimits {

inline constexpr std::int64_t minMTU = 576;
inline constexpr std::int64_t maxMTU = 9000;
inline constexpr std::size_t maxTunnelAddresses = 2;
inline constexpr std::size_t maxRoutes = 16;
inline constexpr std::size_t maxDNSServers = 4;

constexpr bool mtuInRange(std::int64_t mtu) { return mtu >= minMTU && mtu <= maxMTU; }
constexpr bool portInRange(std::int64_t port) { return port >= 1 && port <= 65535; }

}  // namespace orvinta::connectionlimits
