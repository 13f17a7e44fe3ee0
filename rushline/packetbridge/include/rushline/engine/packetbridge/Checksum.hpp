#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvinta::rushline::packetbridge {

// The one's-complement sum of data (RFC 1071), folded to 16 bits and not yet
// inverted; start carries an earlier partial sum.
std::uint32_t checksumAdd(std::span<const std::uint8_t> data, std::uint32_t start = 0);
// The inverted, folded sum: the value that goes into a checksum field.
std::uint16_t checksumFinish(std::uint32_t sum);

// True when the IPv4 header (header length from its first byte) sums to zero.
bool ipv4HeaderChecksumValid(std::span<const std::uint8_t> header);

// The UDP checksum over the IPv4 pseudo-header and the datagram (header and
// payload, its checksum field counted as written). A datagram whose field
// holds the right value gives 0.
std::uint16_t udpChecksumIPv4(std::span<const std::uint8_t, 4> source, std::span<const std::uint8_t, 4> destination,
                              std::span<const std::uint8_t> datagram);

}  // namespace orvinta::rushline::packetbridge
