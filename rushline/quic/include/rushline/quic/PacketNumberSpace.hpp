#pragma once

#include <cstddef>

#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// The three packet-number spaces of RFC 9000, section 12.3. 0-RTT and 1-RTT
// packets share the Application space.
enum class PacketNumberSpace { Initial, Handshake, Application };

inline constexpr std::size_t packetNumberSpaceCount = 3;

constexpr std::size_t SpaceIndex(PacketNumberSpace space) { return static_cast<std::size_t>(space); }

constexpr PacketNumberSpace SpaceOf(EncryptionLevel level) {
    switch (level) {
        case EncryptionLevel::Initial: return PacketNumberSpace::Initial;
        case EncryptionLevel::Handshake: return PacketNumberSpace::Handshake;
        case EncryptionLevel::EarlyData:
        case EncryptionLevel::Application: break;
    }
    return PacketNumberSpace::Application;
}

}  // namespace orvinta::rushline::quic
