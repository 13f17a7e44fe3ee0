#include "CorvaneAppExtension/NETunnelInterface.hpp"

#include "CorvaneCore/IPHeader.hpp"

namespace corvane {

using orvinta::platform::NEPacketTunnelFlow;

namespace {

struct ReadLoop : std::enable_shared_from_this<ReadLoop> {
    std::weak_ptr<NETunnelInterface> interface;
    std::weak_ptr<NEPacketTunnelFlow> flow;
    std::shared_ptr<PacketHandoff> handoff;

    bool wanted() const { return !interface.expired() && !flow.expired(); }

    // The flow reads on while the queue handles what it read before, up to
    // the hand-off's bound.
    void request(const std::shared_ptr<NEPacketTunnelFlow>& from) {
        from->readPackets([self = shared_from_this()](std::vector<NEPacketTunnelFlow::Packet> packets,
                                                      std::vector<std::int32_t>) {
            if (!self->handoff->push(std::move(packets), [&self] { return self->wanted(); })) return;
            const auto interface = self->interface.lock();
            const auto flow = self->flow.lock();
            if (interface && flow) self->request(flow);
        });
    }
};

}  // namespace

NETunnelInterface::~NETunnelInterface() {
    std::lock_guard guard(lock_);
    for (const auto& handoff : handoffs_) {
        if (const auto alive = handoff.lock()) alive->close();
    }
}

void NETunnelInterface::setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) {
    const auto flow = impl_.lock();
    if (!flow) return;
    auto loop = std::make_shared<ReadLoop>();
    loop->interface = weak_from_this();
    loop->flow = impl_;
    loop->handoff = PacketHandoff::create(
        std::move(queue), [handler = std::move(handler)](std::vector<Data> packets) { handler(std::move(packets), nullptr); },
        kMaxPendingPackets);
    {
        std::lock_guard guard(lock_);
        std::erase_if(handoffs_, [](const auto& handoff) { return handoff.expired(); });
        handoffs_.push_back(loop->handoff);
    }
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
