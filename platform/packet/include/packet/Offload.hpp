#pragma once

// TUN devices with IFF_VNET_HDR: a virtio-net header in front of every
// packet, and with TSO/USO offloads on, reads that carry a whole burst of TCP
// or UDP segments in one super-packet. split() turns such a read into the
// packets it stands for and completes checksums left to the device.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvinta::packet {

using Packet = std::vector<std::uint8_t>;

// virtio_net_hdr, in the machine's byte order (a TUN's default).
struct VirtioHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;
};
static_assert(sizeof(VirtioHeader) == 10);

inline constexpr std::uint8_t kNeedsChecksum = 1;
inline constexpr std::uint8_t kGSONone = 0;
inline constexpr std::uint8_t kGSOTCPv4 = 1;
inline constexpr std::uint8_t kGSOTCPv6 = 4;
inline constexpr std::uint8_t kGSOUDPL4 = 5;
inline constexpr std::uint8_t kGSOECN = 0x80;

// TUNSETOFFLOAD features (USO is newer than some headers).
inline constexpr unsigned kOffloadChecksum = 0x01;
inline constexpr unsigned kOffloadTSO4 = 0x02;
inline constexpr unsigned kOffloadTSO6 = 0x04;
inline constexpr unsigned kOffloadUSO4 = 0x20;
inline constexpr unsigned kOffloadUSO6 = 0x40;

// Cuts one read of a vnet-header TUN (`read` starts with the header) into the
// packets it stands for, every checksum complete. They are written to
// out[at], out[at + 1], ...: `out` grows where it must, and the storage of the
// entries it has is reused. Answers how many were written; 0 for a read that
// does not parse (entries from `at` on may then hold anything).
std::size_t split(std::span<const std::uint8_t> read, std::vector<Packet>& out, std::size_t at = 0);

// Turns on the header's offloads on a TUN descriptor made with IFF_VNET_HDR:
// checksum + TSO + USO (when `segmentedUDP`), else checksum + TSO, else none.
// Answers the features set.
unsigned enableOffloads(int tunDescriptor, bool segmentedUDP = true);

}  // namespace orvinta::packet
