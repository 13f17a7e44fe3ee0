// Frames as a TUN with the virtio-net header hands them over: cut into
// packets, which are then joined again and written to /dev/null.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "WireGuardNode/Offload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    static std::vector<std::vector<std::uint8_t>> packets;
    const std::size_t count = orvinta::packet::split({data, size}, packets);
    std::vector<std::span<const std::uint8_t>> views;
    for (std::size_t i = 0; i < count; ++i) views.emplace_back(packets[i]);
    // The frame's bytes as packets of their own, too.
    if (size > 20) views.emplace_back(data + 10, size - 10);
    wireguard_node::writeCoalesced(sink, views);
    return 0;
}
