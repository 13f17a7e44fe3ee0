#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orvinta::rushline::proxycore {

// One proxied UDP message, one per QUIC datagram. Data is a view; owner
// keeps the bytes it points into alive (the received datagram, or the
// joined payload of a reassembled message). A message built for sending may
// leave owner empty while the caller holds the payload.
struct UDPMessage {
    std::uint32_t SessionID = 0;
    std::uint16_t PacketID = 0;
    std::uint8_t FragID = 0;
    std::uint8_t FragCount = 0;
    std::string Addr;
    std::span<const std::uint8_t> Data;
    std::shared_ptr<const void> owner;

    std::size_t Size() const;
    // Bytes written, or -1 (nothing written) when out is shorter than Size().
    std::ptrdiff_t Serialize(std::span<std::uint8_t> out) const;
};

// Throws quic::EndOfStream for a datagram that ends inside the header or the
// address length, ProtocolError for a bad address length or no payload.
// Data points into bytes, which owner must keep alive.
UDPMessage ParseUDPMessage(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> owner = {});

}  // namespace orvinta::rushline::proxycore
