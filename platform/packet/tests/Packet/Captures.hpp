#pragma once

// Packets captured from a Linux kernel (6.x) writing to a TUN in a network
// namespace: a TCP connection from 198.18.x.1 to port 80 of 198.18.x.2, MSS
// 160 (device MTU 200), no TCP timestamps, the client sending the bytes
// 0..255 then 0..143. Their checksums were checked with tshark.

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvinta::packet::testing {

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    const auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// The client's payload from byte `from` on, `count` bytes.
inline std::vector<std::uint8_t> payload(std::size_t from, std::size_t count) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = from; i < from + count; ++i) out.push_back(static_cast<std::uint8_t>(i < 256 ? i : i - 256));
    return out;
}

inline std::vector<std::uint8_t> joined(std::vector<std::uint8_t> head, const std::vector<std::uint8_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Without the virtio-net header: the SYN and the first data segment, every
// checksum filled in by the kernel (IPv4 header 0xf17e and 0xf0e8, TCP
// 0xd7b5 and 0x4625).
inline const std::vector<std::uint8_t> kSYN = fromHex(
    "45000034bd1d40004006f17ec6120001c6120002ebb800508b2098bb000000008002ffffd7b5000002040100010104020103030a");
inline const std::vector<std::uint8_t> kFirstData =
    joined(fromHex("450000c8bd1f40004006f0e8c6120001c6120002ebb800508b2098bc000003e95010ffff46250000"), payload(0, 160));

// With the virtio-net header and checksum + TSO on: the SYN with its TCP
// checksum left to the device (the field holds the pseudo-header's sum), and
// all 400 bytes as one segmented read (TCPv4, segments of 160).
inline const std::vector<std::uint8_t> kOffloadedSYN = fromHex(
    "0100000000001400100045000034da3b40004006d260c6120101c612010291360050d40bd7b2000000008002ffff8e4e0000020401000101"
    "04020103030a");
inline const std::vector<std::uint8_t> kSegmentedRead = joined(
    fromHex("01012800a00014001000450001b8da3d40004006d0dac6120101c612010291360050d40bd7b3000003e95018ffff8fd20000"),
    payload(0, 400));

}  // namespace orvinta::packet::testing
