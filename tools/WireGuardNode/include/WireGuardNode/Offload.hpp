#pragma once

// TUN offloads (IFF_VNET_HDR with TCP segmentation): what the kernel hands
// over as one large TCP segment is cut into packets of the tunnel MTU with
// their checksums, and runs of TCP segments of one flow that go to the kernel
// are joined into one large segment again, so that the kernel's stack runs
// once per run instead of once per packet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wireguard_node {

// The virtio-net header in front of every packet on such a TUN (native byte
// order).
struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t headerLength = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t checksumStart = 0;
    std::uint16_t checksumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr std::size_t kVnetHeaderSize = sizeof(VnetHeader);
inline constexpr std::uint8_t kVnetNeedsChecksum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoTcpV6 = 4;

// Asks the TUN for checksum and TCP segmentation offload; false when the
// kernel refuses (the descriptor must have been opened with IFF_VNET_HDR).
bool enableTcpOffload(int fd);

// Cuts one frame read from the TUN (header, then the packet) into plain
// packets written to out[0], out[1], ... (grown as needed; their storage is
// reused from call to call); the number of packets, 0 for a frame it cannot
// take apart.
std::size_t splitFrame(std::span<const std::uint8_t> frame, std::vector<std::vector<std::uint8_t>>& out);

// Joins TCP segments of one flow that follow each other into large segments
// and writes each result with its header; other packets go out alone.
// Returns the number of packets handed to the TUN.
std::size_t writeCoalesced(int fd, std::span<const std::span<const std::uint8_t>> packets);

// The Internet checksum of the bytes, added to `sum` (not folded).
std::uint64_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
std::uint16_t checksumFold(std::uint64_t sum);

}  // namespace wireguard_node
