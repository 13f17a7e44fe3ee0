/*
 * Carries packets over a platform UDP session, passing them through an XOR processor in both
 * directions. Inbound batches go from the session through the processor to the read handler;
 * outbound packets take the reverse path and report back through a completion. setReadHandler also
 * stores its queue, which writePackets later reads under the lock to decide how to send and where
 * completions run.
 */
#include "CorvaneOpenVPNAppExtension/Links/NEUDPLink.hpp"

#include <thread>

#include <boost/asio/post.hpp>

#include "LinkParts.hpp"

namespace corvane {

using orvinta::platform::NWUDPSession;
using orvinta::platform::PlatformError;

namespace {

XORProcessor processorFor(const std::optional<OpenVPN::XORMethod>& method) {
    if (!method) return XORProcessor();
    return XORProcessor(method->native(), method->mask());
}

using links::asException;

}  // namespace

NEUDPLink::NEUDPLink(std::shared_ptr<NWUDPSession> impl, std::optional<OpenVPN::XORMethod> xorMethod)
    : impl_(std::move(impl)), xor_(processorFor(xorMethod)) {}

void NEUDPLink::setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) {
    {
        std::lock_guard guard(lock_);
        queue_ = queue;
    }
    // The session keeps this callback, so it holds the link weakly; batches that arrive after the
    // link is gone are dropped.
    std::weak_ptr<NEUDPLink> weak = weak_from_this();
    auto shared = std::make_shared<ReadHandler>(std::move(handler));
    // Read on the queue itself: a batch wakes that thread only.
    impl_->setReadHandler(
        [weak, shared](std::optional<std::vector<Data>> datagrams, std::optional<PlatformError> error) {
            const auto self = weak.lock();
            if (!self) return;
            // The flag false marks inbound data and true, in the write methods, outbound. An
            // absent batch skips the processor, so an error alone still reaches the handler.
            if (datagrams) datagrams = self->xor_.processPackets(std::move(*datagrams), false);
            (*shared)(std::move(datagrams), asException(error));
        },
        static_cast<std::size_t>(maxDatagrams_), queue);
}

void NEUDPLink::writePacket(Data packet, WriteCompletion completion) {
    impl_->writeDatagram(xor_.processPacket(std::move(packet), true),
                         [completion = std::move(completion)](std::optional<PlatformError> error) {
                             if (completion) completion(asException(error));
                         });
}

void NEUDPLink::writePackets(std::vector<Data> packets, WriteCompletion completion) {
    boost::asio::any_io_executor queue;
    {
        // The queue is copied out so that the lock is not held while packets are processed and
        // sent.
        std::lock_guard guard(lock_);
        queue = queue_;
    }
    auto datagrams = xor_.processPackets(std::move(packets), true);
    // Before setReadHandler has supplied a queue there is nowhere to post a completion, so it runs
    // wherever the session calls back.
    if (!queue) {
        impl_->writeMultipleDatagrams(std::move(datagrams), [completion = std::move(completion)](std::optional<PlatformError> error) {
            if (completion) completion(asException(error));
        });
        return;
    }
    // Sent on this thread when the socket takes them at once, without waking
    // the I/O thread; a completion that comes back within the call waits for
    // the reads' queue, from the queue itself a post without a wake-up.
    const auto caller = std::this_thread::get_id();
    impl_->sendMultipleDatagrams(
        std::move(datagrams), [completion = std::move(completion), caller, queue](std::optional<PlatformError> error) {
            if (!completion) return;
            auto failure = asException(error);
            if (std::this_thread::get_id() != caller) return completion(failure);
            boost::asio::post(queue, [completion, failure] { completion(failure); });
        });
}

std::optional<std::string> NEUDPLink::remoteAddress() const { return links::remoteHost(impl_->resolvedEndpoint()); }

std::optional<std::string> NEUDPLink::remoteProtocol() const {
    return links::remoteProtocol("UDP", impl_->resolvedEndpoint());
}

}  // namespace corvane
