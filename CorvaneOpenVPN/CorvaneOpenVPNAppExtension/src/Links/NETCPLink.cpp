/*
 * Carries packets over a TCP byte stream, which keeps no packet boundaries. Reading is a loop:
 * setReadHandler starts it with an empty buffer, and each read appends its bytes, lets
 * PacketStream cut out the packets and passes the unconsumed tail to the next read. Writing turns
 * one packet or a batch into a single stream for the connection. Both directions use the same
 * method code and mask, fixed at construction. The link factory here also serves UDP sockets.
 */
#include "CorvaneOpenVPNAppExtension/Links/NETCPLink.hpp"

#include <boost/asio/post.hpp>

#include "CCorvaneOpenVPNProtocol/PacketStream.hpp"
#include "CorvaneAppExtension/Transport/NETCPSocket.hpp"
#include "CorvaneAppExtension/Transport/NEUDPSocket.hpp"
#include "CorvaneOpenVPNAppExtension/Links/NEUDPLink.hpp"
#include "LinkParts.hpp"

namespace corvane {

using orvinta::platform::NWTCPConnection;
using orvinta::platform::PlatformError;

namespace {

// Only these two kinds carry a mask to PacketStream; the others are told apart by the method code
// alone.
std::optional<Data> maskFor(const std::optional<OpenVPN::XORMethod>& method) {
    if (!method) return std::nullopt;
    switch (method->kind()) {
    case OpenVPN::XORMethod::Kind::xormask:
    case OpenVPN::XORMethod::Kind::obfuscate: return method->mask();
    default: return std::nullopt;
    }
}

using links::asException;

}  // namespace

// The object may hold the method itself or an optional of it, and any_cast matches exact types, so
// both are tried. An empty object or another type gives no method.
std::optional<OpenVPN::XORMethod> xorMethodFromUserObject(const std::any& userObject) {
    if (const auto* method = std::any_cast<OpenVPN::XORMethod>(&userObject)) return *method;
    if (const auto* optional = std::any_cast<std::optional<OpenVPN::XORMethod>>(&userObject)) return *optional;
    return std::nullopt;
}

std::shared_ptr<LinkInterface> link(const GenericSocket& socket, const std::any& userObject) {
    if (const auto* tcp = dynamic_cast<const NETCPSocket*>(&socket)) {
        return std::make_shared<NETCPLink>(tcp->impl(), xorMethodFromUserObject(userObject));
    }
    if (const auto* udp = dynamic_cast<const NEUDPSocket*>(&socket)) {
        return std::make_shared<NEUDPLink>(udp->impl(), xorMethodFromUserObject(userObject));
    }
    return nullptr;
}

// The mask is computed from the member, as the parameter has been moved from by then; this needs
// xorMethod_ declared before xorMask_.
NETCPLink::NETCPLink(std::shared_ptr<NWTCPConnection> impl, std::optional<OpenVPN::XORMethod> xorMethod)
    : impl_(std::move(impl)), xorMethod_(std::move(xorMethod)), xorMask_(maskFor(xorMethod_)) {}

void NETCPLink::setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) {
    read(std::move(queue), std::make_shared<ReadHandler>(std::move(handler)), Data());
}

void NETCPLink::read(boost::asio::any_io_executor queue, std::shared_ptr<ReadHandler> handler, Data buffer) {
    // A weak reference keeps a pending read from prolonging the link's life. The link must be
    // owned by a shared_ptr, or this is empty and all data read is dropped.
    std::weak_ptr<NETCPLink> weak = weak_from_this();
    impl_->readMinimumLength(
        2, static_cast<std::size_t>(maxPacketSize_),
        [weak, queue, handler, buffer = std::move(buffer)](std::optional<Data> data,
                                                           std::optional<PlatformError> error) mutable {
            if (weak.expired()) return;
            // Posted for the reason the UDP link gives; the next read starts
            // only once the queue has taken this one, so reads stay one at a
            // time and the buffer is touched on the queue alone.
            boost::asio::post(queue, [weak, queue, handler, buffer = std::move(buffer), data = std::move(data),
                                      error = std::move(error)]() mutable {
                const auto self = weak.lock();
                if (!self) return;
                // No further read is started here, so this is the handler's last call. A stream
                // that ends without an error gives it a null exception.
                if (error || !data || data->empty()) {
                    (*handler)(std::nullopt, asException(error));
                    return;
                }
                if (buffer.empty()) {
                    buffer = std::move(*data);
                } else {
                    buffer.insert(buffer.end(), data->begin(), data->end());
                }
                std::size_t consumed = 0;
                auto packets = PacketStream::packetsFromInboundStream(buffer, &consumed, self->methodCode(), self->xorMask_);
                // If 102 of 132 bytes were consumed, the remaining 30 begin the next buffer.
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
                self->read(queue, handler, std::move(buffer));
                (*handler)(std::move(packets), nullptr);
            });
        });
}

void NETCPLink::writePacket(Data packet, WriteCompletion completion) {
    auto stream = PacketStream::outboundStreamFromPacket(packet, methodCode(), xorMask_);
    impl_->write(std::move(stream), [completion = std::move(completion)](std::optional<PlatformError> error) {
        if (completion) completion(asException(error));
    });
}

// The batch goes out as one write, so the completion runs once and its error stands for all the
// packets.
void NETCPLink::writePackets(std::vector<Data> packets, WriteCompletion completion) {
    auto stream = PacketStream::outboundStreamFromPackets(packets, methodCode(), xorMask_);
    impl_->write(std::move(stream), [completion = std::move(completion)](std::optional<PlatformError> error) {
        if (completion) completion(asException(error));
    });
}

std::optional<std::string> NETCPLink::remoteAddress() const { return links::remoteHost(impl_->remoteAddress()); }

std::optional<std::string> NETCPLink::remoteProtocol() const {
    return links::remoteProtocol("TCP", impl_->remoteAddress());
}

}  // namespace corvane
