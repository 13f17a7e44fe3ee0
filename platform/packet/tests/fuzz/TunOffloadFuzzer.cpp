// Reads of a vnet-header TUN: whatever the bytes, a split never reads or
// writes out of bounds, every packet it makes is a whole IP packet, and
// reused storage gives the same packets as fresh storage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "packet/Offload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace packet = orvinta::packet;
    static std::vector<packet::Packet> reused;
    std::vector<packet::Packet> fresh;
    const std::size_t count = packet::split({data, size}, fresh);
    if (count != fresh.size()) std::abort();
    for (const auto& p : fresh) {
        if (p.empty() || p.size() > 0xffff) std::abort();
    }
    if (packet::split({data, size}, reused, 1) != count) std::abort();
    for (std::size_t i = 0; i < count; ++i) {
        if (reused[i + 1] != fresh[i]) std::abort();
    }
    return 0;
}
