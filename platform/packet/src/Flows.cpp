#include "packet/Flows.hpp"

#include <cstddef>
#include <utility>

namespace orvinta::packet {

namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;
constexpr std::uint64_t kUnparsed = 0x9e3779b97f4a7c15ULL;

std::uint64_t mix(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3ULL;  // FNV-1a
    return hash;
}

// The key of the addresses, the protocol and, when `transport` points at a
// TCP or UDP header within the packet, its ports.
std::uint64_t keyOf(std::span<const std::uint8_t> addresses, std::uint8_t protocol, std::span<const std::uint8_t> packet,
                    std::size_t transport, bool withPorts) {
    std::uint64_t hash = mix(0xcbf29ce484222325ULL, addresses);
    hash = mix(hash, {&protocol, 1});
    if (withPorts && (protocol == kTCP || protocol == kUDP) && transport + 4 <= packet.size())
        hash = mix(hash, packet.subspan(transport, 4));
    return hash;
}

}  // namespace

std::uint64_t flowKey(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return kUnparsed;
    const unsigned version = packet[0] >> 4;
    if (version == 4) {
        const std::size_t header = (packet[0] & 0x0F) * 4u;
        if (header < 20 || packet.size() < header) return kUnparsed;
        // Only a first fragment (offset 0, whatever "more fragments" says)
        // carries the ports; later ones would split from their flow, so no
        // fragment uses them.
        const bool fragment = ((packet[6] & 0x3F) | packet[7]) != 0;
        return keyOf(packet.subspan(12, 8), packet[9], packet, header, !fragment);
    }
    if (version == 6) {
        if (packet.size() < 40) return kUnparsed;
        // Extension headers are not walked: such packets keep to their
        // addresses and next header, one flow per pair.
        return keyOf(packet.subspan(8, 32), packet[6], packet, 40, true);
    }
    return kUnparsed;
}

void interleaveFlows(std::vector<std::vector<std::uint8_t>>& packets) {
    const std::size_t count = packets.size();
    if (count < 3) return;
    // Each packet's flow numbered in order of first appearance, found in an
    // open-addressed table at most half full; the packets of each flow
    // chained in batch order. No sorting: linear in the batch.
    thread_local std::vector<std::uint64_t> keys;
    thread_local std::vector<std::uint32_t> slots;  // flow number + 1, 0 when free
    thread_local std::vector<std::uint32_t> next;   // the flow's next packet, or count
    thread_local std::vector<std::uint32_t> head, tail;
    std::size_t size = 8;
    while (size < 2 * count) size *= 2;
    slots.assign(size, 0);
    keys.clear();
    head.clear();
    tail.clear();
    next.assign(count, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t key = flowKey(packets[i]);
        std::size_t at = static_cast<std::size_t>(key ^ (key >> 29)) & (size - 1);
        while (slots[at] != 0 && keys[slots[at] - 1] != key) at = (at + 1) & (size - 1);
        const auto packet = static_cast<std::uint32_t>(i);
        if (slots[at] == 0) {
            keys.push_back(key);
            head.push_back(packet);
            tail.push_back(packet);
            slots[at] = static_cast<std::uint32_t>(keys.size());
        } else {
            const std::uint32_t flow = slots[at] - 1;
            next[tail[flow]] = packet;
            tail[flow] = packet;
        }
    }
    const std::size_t flows = head.size();
    if (flows == 1) return;
    // Rounds over the flows still holding packets, in order of first
    // appearance; a flow leaves the round once it has none left.
    std::vector<std::vector<std::uint8_t>> ordered;
    ordered.reserve(count);
    std::size_t active = flows;
    while (active != 0) {
        std::size_t kept = 0;
        for (std::size_t f = 0; f < active; ++f) {
            const std::uint32_t packet = head[f];
            ordered.push_back(std::move(packets[packet]));
            if (next[packet] != count) head[kept++] = next[packet];
        }
        active = kept;
    }
    packets = std::move(ordered);
}

}  // namespace orvinta::packet
