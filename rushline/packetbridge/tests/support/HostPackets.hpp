#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvinta::rushline::testing {

void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v);
std::uint16_t get16(const std::vector<std::uint8_t>& p, std::size_t at);
std::uint32_t get32(const std::vector<std::uint8_t>& p, std::size_t at);

// A host packet: IPv4 or IPv6 from src to dst around a TCP (20-byte header)
// or UDP segment, every checksum right.
std::vector<std::uint8_t> hostPacket(bool v6, std::uint8_t proto, const std::string& src, const std::string& dst,
                                     std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, std::uint32_t seq,
                                     std::uint32_t ack, const std::string& payload = "");

}  // namespace orvinta::rushline::testing
