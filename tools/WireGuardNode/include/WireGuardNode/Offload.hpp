#pragma once

// TUN offloads (IFF_VNET_HDR with TCP segmentation): what the kernel hands
// over as one large TCP segment is cut into packets of the tunnel MTU with
// their checksums (orvinta::packet::split), and runs of TCP segments of one
// flow that go to the kernel are joined into one large segment again, so
// that the kernel's stack runs once per run instead of once per packet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "packet/Offload.hpp"

namespace wireguard_node {

// The virtio-net header in front of every packet on such a TUN; reads are
// cut into packets by orvinta::packet::split.
inline constexpr std::size_t kVnetHeaderSize = sizeof(orvinta::packet::VirtioHeader);

// Joins TCP segments of one flow that follow each other into large segments
// and writes each result with its header; other packets go out alone.
// Returns the number of packets handed to the TUN.
std::size_t writeCoalesced(int fd, std::span<const std::span<const std::uint8_t>> packets);

}  // namespace wireguard_node
