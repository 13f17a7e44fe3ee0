#pragma once

// The flows of a batch of IP packets: a flow is the packet's addresses and
// protocol, with the ports for unfragmented TCP and UDP.

#include <cstdint>
#include <span>
#include <vector>

namespace orvinta::packet {

// A key for the packet's flow; packets of one flow have the same key. What
// does not parse as IPv4 or IPv6 gets one key of its own kind.
std::uint64_t flowKey(std::span<const std::uint8_t> packet);

// Reorders a batch so that its flows take turns: the first packet of every
// flow (in the order the flows first appear), then the second of each, and
// so on. Each flow's packets keep their order. A peer that drops the tail of
// a burst then takes from every flow alike instead of from the flow read last.
void interleaveFlows(std::vector<std::vector<std::uint8_t>>& packets);

}  // namespace orvinta::packet
