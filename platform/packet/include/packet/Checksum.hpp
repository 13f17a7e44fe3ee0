#pragma once

// The Internet checksum (RFC 1071) and the sums built on it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvinta::packet {

// The one's-complement sum of the bytes as big-endian 16-bit words (an odd
// last byte padded with zero), added to `initial` and folded to 16 bits; not
// complemented. Sums chain: sum(b, sum(a)) is the sum of a then b when a has
// an even length.
std::uint16_t sum(std::span<const std::uint8_t> bytes, std::uint64_t initial = 0);

// Folds a sum of 16-bit words to 16 bits with end-around carry.
std::uint16_t fold(std::uint64_t sum);

// The value for a checksum field: the complement of the folded sum.
std::uint16_t finish(std::uint64_t sum);

// The checksum of the bytes alone (an IPv4 header, ICMP): 0 when they
// already carry the right value.
std::uint16_t checksum(std::span<const std::uint8_t> bytes);

// True when the IPv4 header (its length from the first byte) is at least 20
// bytes, fits in `header` and sums to zero.
bool ipv4HeaderValid(std::span<const std::uint8_t> header);

// The pseudo-header sum of a TCP or UDP segment of `length` bytes: the
// addresses (4 bytes each for IPv4, 16 for IPv6), the protocol and the length.
std::uint32_t pseudoHeaderSum(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                              std::uint8_t protocol, std::size_t length);

// The transport checksum over the pseudo-header and the segment, its checksum
// field counted as written: 0 when the field holds the right value. UDP's
// "no checksum" (0) is the caller's matter.
std::uint16_t transportChecksum(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                                std::uint8_t protocol, std::span<const std::uint8_t> segment);

// The checksum after one 16-bit word it covers changed from `before` to
// `after` (RFC 1624, eqn. 3).
std::uint16_t adjust(std::uint16_t checksum, std::uint16_t before, std::uint16_t after);

}  // namespace orvinta::packet
