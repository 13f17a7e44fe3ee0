#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rushline/proxycore/UDPMessage.hpp"

namespace orvinta::rushline::proxycore {

// The datagram side of the UDP session manager.
class udpIO {
public:
    virtual ~udpIO() = default;
    // Waits for the next well-formed message; throws once the connection has
    // closed.
    virtual UDPMessage ReceiveMessage() = 0;
    // Sends the message, encoded into buffer, as one datagram.
    virtual void SendMessage(std::span<std::uint8_t> buffer, const UDPMessage& message) = 0;
};

// The unreliable datagrams of a QUIC connection.
class DatagramConn {
public:
    virtual ~DatagramConn() = default;
    // Waits for the next datagram; throws once the connection has closed.
    virtual std::vector<std::uint8_t> ReceiveDatagram() = 0;
    // Throws quic::DatagramTooLargeError when the datagram does not fit now.
    virtual void SendDatagram(std::span<const std::uint8_t> datagram) = 0;
};

class udpIOImpl : public udpIO {
public:
    explicit udpIOImpl(std::shared_ptr<DatagramConn> conn) : Conn(std::move(conn)) {}

    // Drops datagrams that do not parse.
    UDPMessage ReceiveMessage() override;
    // A message that does not fit into buffer is dropped without an error.
    void SendMessage(std::span<std::uint8_t> buffer, const UDPMessage& message) override;

    std::shared_ptr<DatagramConn> Conn;
};

}  // namespace orvinta::rushline::proxycore
