#include "CorvaneAppExtension/NETunnelInterface.hpp"

#include <future>

#include <boost/asio/dispatch.hpp>

#include "CorvaneCore/IPHeader.hpp"

namespace corvane {

using orvinta::platform::NEPacketTunnelFlow;

namespace {

struct ReadLoop : std::enable_shared_from_this<ReadLoop> {
    std::weak_ptr<NETunnelInterface> interface;
    std::weak_ptr<NEPacketTunnelFlow> flow;
    boost::asio::any_io_executor queue;
    IOInterface::ReadHandler handler;

    void request(const std::shared_ptr<NEPacketTunnelFlow>& from) {
        auto self = shared_from_this();
        from->readPackets([self](std::vector<NEPacketTunnelFlow::Packet> packets, std::vector<std::int32_t>) {
            // The flow's thread waits until the batch has been handled.
            std::promise<void> handled;
            auto done = handled.get_future();
            boost::asio::dispatch(self->queue, [self, &handled, packets = std::move(packets)]() mutable {
                const auto interface = self->interface.lock();
                const auto flow = self->flow.lock();
                if (interface && flow) self->request(flow);
                self->handler(std::move(packets), nullptr);
                handled.set_value();
            });
            done.wait();
        });
    }
};

}  // namespace

void NETunnelInterface::setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) {
    const auto flow = impl_.lock();
    if (!flow) return;
    auto loop = std::make_shared<ReadLoop>();
    loop->interface = weak_from_this();
    loop->flow = impl_;
    loop->queue = std::move(queue);
    loop->handler = std::move(handler);
    loop->request(flow);
}

void NETunnelInterface::writePacket(Data packet, WriteCompletion completion) {
    std::vector<Data> packets;
    packets.push_back(std::move(packet));
    writePackets(std::move(packets), std::move(completion));
}

void NETunnelInterface::writePackets(std::vector<Data> packets, WriteCompletion completion) {
    if (const auto flow = impl_.lock()) {
        std::vector<std::int32_t> protocols;
        protocols.reserve(packets.size());
        for (const auto& packet : packets) protocols.push_back(IPHeader::protocolNumber(packet));
        flow->writePackets(packets, protocols);
    }
    if (completion) completion(nullptr);
}

}  // namespace corvane
