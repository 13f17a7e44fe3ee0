// Writes to a vnet-header TUN: whatever the packets, planning never reads out
// of bounds, every packet goes into exactly one write, and a joined write
// cuts back into as many segments as it stands for, each a whole IP packet.
// The input is a list of packets, each behind a two-byte length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "packet/Join.hpp"
#include "packet/Offload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace packet = orvinta::packet;
    std::vector<std::span<const std::uint8_t>> packets;
    for (std::size_t at = 0; at + 2 <= size;) {
        const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
        at += 2;
        const std::size_t taken = length < size - at ? length : size - at;
        packets.emplace_back(data + at, taken);
        at += taken;
    }
    static packet::TunWriteJoiner joiner;
    joiner.plan(packets);
    std::size_t total = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<packet::Packet> out;
    for (std::size_t i = 0; i < joiner.writes(); ++i) {
        const std::size_t count = joiner.packetsOf(i);
        total += count;
        bytes.clear();
        for (const iovec& part : joiner.write(i)) {
            const auto* at = static_cast<const std::uint8_t*>(part.iov_base);
            bytes.insert(bytes.end(), at, at + part.iov_len);
        }
        if (bytes.size() != joiner.bytesOf(i) || bytes.size() < sizeof(packet::VirtioHeader)) std::abort();
        if (count == 1) continue;
        out.clear();
        if (packet::split(bytes, out) != count) std::abort();
        for (const auto& p : out)
            if (p.size() < 40 || p.size() > 0xffff) std::abort();
    }
    if (total != packets.size()) std::abort();
    return 0;
}
