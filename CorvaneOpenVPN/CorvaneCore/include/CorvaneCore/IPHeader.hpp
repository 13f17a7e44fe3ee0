#pragma once

#include <cstdint>

#include "CorvaneUtils/Data.hpp"

namespace corvane {

// The address-family numbers that go with packets written to the system's
// packet flow. These are the kit's own values, not the host's AF_* constants.
namespace IPHeader {

inline constexpr std::int32_t ipv4ProtocolNumber = 2;
inline constexpr std::int32_t ipv6ProtocolNumber = 30;

// 30 when the packet's version nibble is 6, else 2 (also for an empty packet).
inline std::int32_t protocolNumber(ByteView packet) {
    if (!packet.empty() && (packet[0] >> 4) == 6) return ipv6ProtocolNumber;
    return ipv4ProtocolNumber;
}

}  // namespace IPHeader

}  // namespace corvane
