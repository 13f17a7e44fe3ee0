/*
 * Computes Internet checksums in pieces that can be combined: sum() and pseudoHeaderSum() give
 * sums that are folded but not complemented, so one can be the other's starting value, and
 * finish() complements once at the end. Summing data that already holds its right checksum
 * therefore gives 0 after finish(), which is the test ipv4HeaderValid() makes.
 */
#include "packet/Checksum.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace orvinta::packet {

// Adds the carries back into the low 16 bits until none is left: 0x1fffe becomes 0xffff. Only 0
// folds to 0.
std::uint16_t fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t sum(std::span<const std::uint8_t> bytes, std::uint64_t initial) {
    // The sum does not depend on byte order (RFC 1071): add 32-bit machine
    // words into 64-bit totals (no carry is lost below 2^32 words), fold, and
    // swap into network order at the end. Independent totals let the
    // compiler vectorise the loop.
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    std::uint64_t totals[4] = {};
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        std::uint32_t words[4];
        std::memcpy(words, data + i, sizeof words);
        for (int k = 0; k < 4; ++k) totals[k] += words[k];
    }
    std::uint64_t total = totals[0] + totals[1] + totals[2] + totals[3];
    for (; i + 4 <= size; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, data + i, sizeof word);
        total += word;
    }
    // The last one to three bytes go to the front of a zeroed word, which pads an odd length with
    // zeros behind it.
    std::uint32_t tail = 0;
    if (i < size) std::memcpy(&tail, data + i, size - i);
    total += tail;
    std::uint16_t folded = fold(total);
    if constexpr (std::endian::native == std::endian::little)
        folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
    // `initial` is already in network order, so it joins only after the swap.
    return fold(std::uint64_t{folded} + fold(initial));
}

std::uint16_t finish(std::uint64_t sum) { return static_cast<std::uint16_t>(~fold(sum)); }

std::uint16_t checksum(std::span<const std::uint8_t> bytes) { return finish(sum(bytes)); }

bool ipv4HeaderValid(std::span<const std::uint8_t> header) {
    if (header.empty()) return false;
    const std::size_t length = std::size_t(header[0] & 0x0f) * 4;
    if (length < 20 || length > header.size()) return false;
    return checksum(header.first(length)) == 0;
}

std::uint32_t pseudoHeaderSum(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                              std::uint8_t protocol, std::size_t length) {
    const std::uint64_t total = std::uint64_t{sum(source)} + sum(destination) + protocol + (length >> 16) +
                                (length & 0xffff);
    return fold(total);
}

std::uint16_t transportChecksum(std::span<const std::uint8_t> source, std::span<const std::uint8_t> destination,
                                std::uint8_t protocol, std::span<const std::uint8_t> segment) {
    return finish(sum(segment, pseudoHeaderSum(source, destination, protocol, segment.size())));
}

// Replaces one 16-bit word without summing the data again. With checksum 0xfffa and a word going
// from 2 to 3: 5 + 0xfffd + 3 = 0x10005, folded to 6, complemented to 0xfff9.
std::uint16_t adjust(std::uint16_t checksum, std::uint16_t before, std::uint16_t after) {
    const std::uint32_t total = std::uint32_t{static_cast<std::uint16_t>(~checksum)} +
                                static_cast<std::uint16_t>(~before) + after;
    return finish(total);
}

}  // namespace orvinta::packet
