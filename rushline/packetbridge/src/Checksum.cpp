/*
 * Computes the 16-bit one's-complement Internet checksum in two stages: a running sum that can be
 * carried from one buffer to the next, then a final fold and complement.
 */
#include "rushline/engine/packetbridge/Checksum.hpp"

namespace orvinta::rushline::packetbridge {

std::uint32_t checksumAdd(std::span<const std::uint8_t> data, std::uint32_t start) {
    std::uint64_t sum = start;
    std::size_t i = 0;
    // Bytes pair up as big-endian words and an odd last byte is padded with zero: 12 34 56 gives
    // 0x1234 + 0x5600 = 0x6834. When sums are chained, every piece but the last must therefore
    // have even length.
    for (; i + 1 < data.size(); i += 2) sum += (std::uint32_t(data[i]) << 8) | data[i + 1];
    if (i < data.size()) sum += std::uint32_t(data[i]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum);
}

std::uint16_t checksumFinish(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

bool ipv4HeaderChecksumValid(std::span<const std::uint8_t> header) {
    if (header.empty()) return false;
    const std::size_t length = std::size_t(header[0] & 0x0F) * 4;
    if (length < 20 || length > header.size()) return false;
    // A header summed with its own checksum field in place folds to 0xFFFF, whose complement is 0.
    return checksumFinish(checksumAdd(header.first(length))) == 0;
}

std::uint16_t udpChecksumIPv4(std::span<const std::uint8_t, 4> source, std::span<const std::uint8_t, 4> destination,
                              std::span<const std::uint8_t> datagram) {
    const std::array<std::uint8_t, 4> tail = {0, 17, static_cast<std::uint8_t>(datagram.size() >> 8),
                                              static_cast<std::uint8_t>(datagram.size())};
    std::uint32_t sum = checksumAdd(source);
    sum = checksumAdd(destination, sum);
    sum = checksumAdd(tail, sum);
    return checksumFinish(checksumAdd(datagram, sum));
}

}  // namespace orvinta::rushline::packetbridge
