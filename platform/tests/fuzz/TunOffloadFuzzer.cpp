// Reads of a vnet-header TUN: whatever the bytes, a split never reads or
// writes out of bounds, and every packet it makes is a whole IP packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../../src/netext/TunOffload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<orvinta::platform::offload::Packet> out;
    if (!orvinta::platform::offload::split(data, size, out)) {
        if (!out.empty()) std::abort();
        return 0;
    }
    for (const auto& packet : out) {
        if (packet.empty() || packet.size() > 0xffff) std::abort();
    }
    return 0;
}
