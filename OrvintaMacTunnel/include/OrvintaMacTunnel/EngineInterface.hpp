#pragma once

// The two engines' C entry points as the runtime calls them. The runtime goes
// through one table of function pointers so tests can put a scripted engine
// in place of the linked one.

#include <cstddef>
#include <cstdint>

#include "backend/ov_engine.h"
#include "rushline/ov_rushline.h"

namespace orvinta::tunnel {

struct EngineFunctions {
    // Tunnel engine.
    char* (*start)(const char*, std::size_t, ov_protect_socket_fn, void*) = nullptr;
    char* (*startPersonal)(const char*, std::size_t) = nullptr;
    char* (*stop)(std::uint64_t) = nullptr;
    char* (*updateLease)(std::uint64_t, const char*, std::size_t) = nullptr;
    char* (*stats)(std::uint64_t) = nullptr;
    char* (*rebind)(std::uint64_t) = nullptr;
    std::int32_t (*pushPacket)(std::uint64_t, const std::uint8_t*, std::size_t) = nullptr;
    // Up to kEnginePushBatch packets in one call (ov_push_packets).
    std::int32_t (*pushPackets)(std::uint64_t, const std::uint8_t* const*, const std::size_t*, std::size_t) = nullptr;
    std::int32_t (*readPacket)(std::uint64_t, std::uint8_t*, std::size_t, std::int32_t) = nullptr;
    // Country-routing device.
    char* (*countryStart)(const char*, std::size_t, ov_protect_socket_fn, void*) = nullptr;
    char* (*countryCommand)(std::uint64_t, std::int32_t, const char*, std::size_t) = nullptr;
    std::int32_t (*countryPush)(std::uint64_t, std::int32_t, const std::uint8_t*, std::size_t) = nullptr;
    std::int32_t (*countryRead)(std::uint64_t, std::int32_t, std::uint8_t*, std::size_t, std::int32_t) = nullptr;
    void (*freeString)(char*) = nullptr;
    // Rushline engine.
    std::uintptr_t (*rushStart)(const char*, std::int32_t) = nullptr;
    // Up to kRushlineWriteBurst packets of one TUN read in one call (OVWritePackets).
    std::int32_t (*rushWritePackets)(std::uintptr_t, const std::uint8_t* const*, const std::int32_t*, std::int32_t) = nullptr;
    std::int32_t (*rushRead)(std::uintptr_t, std::uint8_t*, std::int32_t) = nullptr;
    void (*rushStop)(std::uintptr_t) = nullptr;
    std::int32_t (*rushSupplyGrant)(std::uintptr_t, const char*, std::int32_t) = nullptr;
    std::uint64_t (*rushCounter)(std::uintptr_t, std::int32_t) = nullptr;
    std::uint64_t (*rushRevision)(std::uintptr_t) = nullptr;

    // The engines linked into this program.
    static const EngineFunctions& linked();
};

// Read timeouts and buffer sizes of the packet paths.
inline constexpr std::int32_t kEngineReadTimeoutMS = 200;
inline constexpr std::size_t kEngineReadCapacity = 65535;
inline constexpr std::size_t kRushlineReadCapacity = 1280;
// The packets the Rushline engine takes, and the most in one write.
inline constexpr std::size_t kRushlineSmallestPacket = OV_RUSH_PACKET_MIN;
inline constexpr std::size_t kRushlineLargestPacket = OV_RUSH_PACKET_MAX;
inline constexpr std::size_t kRushlineWriteBurst = OV_RUSH_BURST_MAX;
inline constexpr std::int32_t kRushlineNoPacket = -2;
// The most packets the engine takes in one push.
inline constexpr std::size_t kEnginePushBatch = 64;

}  // namespace orvinta::tunnel
