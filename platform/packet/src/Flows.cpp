#include "packet/Flows.hpp"

#include <algorithm>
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
    struct Entry {
        std::uint64_t key;
        std::uint32_t index;  // where the packet is now
        std::uint32_t first;  // where its flow first appears
        std::uint32_t turn;   // which of its flow's packets it is
    };
    std::vector<Entry> entries(count);
    bool oneFlow = true;
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = {flowKey(packets[i]), static_cast<std::uint32_t>(i), 0, 0};
        oneFlow = oneFlow && entries[i].key == entries[0].key;
    }
    if (oneFlow) return;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
    for (std::size_t i = 0; i < count; ++i) {
        const bool starts = i == 0 || entries[i].key != entries[i - 1].key;
        entries[i].first = starts ? entries[i].index : entries[i - 1].first;
        entries[i].turn = starts ? 0 : entries[i - 1].turn + 1;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.turn != b.turn ? a.turn < b.turn : a.first < b.first; });
    std::vector<std::vector<std::uint8_t>> ordered;
    ordered.reserve(count);
    for (const Entry& entry : entries) ordered.push_back(std::move(packets[entry.index]));
    packets = std::move(ordered);
}

}  // namespace orvinta::packet
