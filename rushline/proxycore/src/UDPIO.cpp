/*
 * Moves UDP messages between their parsed form and connection datagrams.
 */
#include "rushline/proxycore/UDPIO.hpp"

#include <exception>

namespace orvinta::rushline::proxycore {

UDPMessage udpIOImpl::ReceiveMessage() {
    for (;;) {
        // Received outside the try block, so a connection error ends the loop while a parse error
        // only skips one datagram. The shared buffer becomes the message's owner.
        auto datagram = std::make_shared<std::vector<std::uint8_t>>(Conn->ReceiveDatagram());
        try {
            const std::span<const std::uint8_t> bytes(datagram->data(), datagram->size());
            return ParseUDPMessage(bytes, std::move(datagram));
        } catch (const std::exception&) {
            // Malformed: wait for the next one.
        }
    }
}

void udpIOImpl::SendMessage(std::span<std::uint8_t> buffer, const UDPMessage& message) {
    const std::ptrdiff_t size = message.Serialize(buffer);
    // A message that does not fit the buffer is dropped without an error.
    if (size < 0) return;
    Conn->SendDatagram(buffer.first(static_cast<std::size_t>(size)));
}

}  // namespace orvinta::rushline::proxycore
