#pragma once

// TUN devices with IFF_VNET_HDR: a virtio-net header in front of every
// packet, and with TSO/USO offloads on, reads that carry a whole burst of
// TCP or UDP segments in one super-packet. The flow splits those into the
// packets they stand for and completes checksums left to the device.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvinta::platform::offload {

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

// Appends to `out` the packets that one read of a vnet-header TUN stands
// for (`data` starts with the header), every checksum complete. False, with
// nothing appended, for a read that does not parse.
bool split(const std::uint8_t* data, std::size_t size, std::vector<Packet>& out);

// Turns on the header and as many offloads as the kernel takes on a TUN
// descriptor made with IFF_VNET_HDR: checksum + TSO + USO, else checksum +
// TSO, else none. Answers the features set.
unsigned enableOffloads(int tunDescriptor);

// The Internet checksum (RFC 1071) of the bytes, folded but not complemented,
// added to `initial`.
std::uint16_t onesComplementSum(const std::uint8_t* data, std::size_t size, std::uint32_t initial = 0);

}  // namespace orvinta::platform::offload
