#pragma once

#include <memory>

#include "CorvaneOpenVPNProtocol/LinkInterface.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"

namespace corvane {

// The tunnel interface over the provider's packet flow, which it never keeps
// alive: once the flow is gone reads stop and writes are dropped.
class NETunnelInterface final : public TunnelInterface, public std::enable_shared_from_this<NETunnelInterface> {
public:
    explicit NETunnelInterface(std::weak_ptr<orvinta::platform::NEPacketTunnelFlow> impl) : impl_(std::move(impl)) {}

    bool isPersistent() const override { return false; }
    // Each call starts a read loop of its own; the handler runs on `queue`
    // and the flow waits for it.
    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override;
    // Completions report no error, also when the packets were dropped.
    void writePacket(Data packet, WriteCompletion completion) override;
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override;

private:
    const std::weak_ptr<orvinta::platform::NEPacketTunnelFlow> impl_;
};

}  // namespace corvane
