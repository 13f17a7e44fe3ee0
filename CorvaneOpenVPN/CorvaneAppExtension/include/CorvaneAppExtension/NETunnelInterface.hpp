#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "CorvaneAppExtension/PacketHandoff.hpp"
#include "CorvaneOpenVPNProtocol/LinkInterface.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"

namespace corvane {

// The tunnel interface over the provider's packet flow, which it never keeps
// alive: once the flow is gone reads stop and writes are dropped.
class NETunnelInterface final : public TunnelInterface, public std::enable_shared_from_this<NETunnelInterface> {
public:
    // Packets read ahead of the queue at most, beside the batch the flow holds.
    static constexpr std::size_t kMaxPendingPackets = 4 * orvinta::platform::NEPacketTunnelFlow::kDefaultBatchSize;

    explicit NETunnelInterface(std::weak_ptr<orvinta::platform::NEPacketTunnelFlow> impl) : impl_(std::move(impl)) {}
    // Reads still waiting for room give up; what was read is still handled.
    ~NETunnelInterface() override;

    bool isPersistent() const override { return false; }
    // Each call starts a read loop of its own; the handler runs on `queue`
    // while the flow reads on (see PacketHandoff), each batch it gets holding
    // every packet read since the last.
    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override;
    // Completions report no error, also when the packets were dropped.
    void writePacket(Data packet, WriteCompletion completion) override;
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override;

private:
    const std::weak_ptr<orvinta::platform::NEPacketTunnelFlow> impl_;
    std::mutex lock_;
    std::vector<std::weak_ptr<PacketHandoff>> handoffs_;
};

}  // namespace corvane
