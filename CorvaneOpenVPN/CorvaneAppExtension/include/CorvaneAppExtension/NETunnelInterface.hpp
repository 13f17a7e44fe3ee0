#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "CorvaneOpenVPNProtocol/LinkInterface.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"

namespace corvane {

// The tunnel interface over the provider's packet flow, which it never keeps
// alive: once the flow is gone reads stop and writes are dropped.
class NETunnelInterface final : public TunnelInterface, public std::enable_shared_from_this<NETunnelInterface> {
public:
    explicit NETunnelInterface(std::weak_ptr<orvinta::platform::NEPacketTunnelFlow> impl) : impl_(std::move(impl)) {}
    // Reads stop (on their queues).
    ~NETunnelInterface() override;

    bool isPersistent() const override { return false; }
    // Each call starts a read loop of its own, which reads the flow on
    // `queue` (one thread) and hands it each batch there; nothing is read
    // while the queue is busy. Reads end once the flow is closed or gone.
    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override;
    // Completions report no error, also when the packets were dropped.
    void writePacket(Data packet, WriteCompletion completion) override;
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override;

private:
    const std::weak_ptr<orvinta::platform::NEPacketTunnelFlow> impl_;
    std::mutex lock_;
    struct Reader;
    std::vector<std::weak_ptr<Reader>> readers_;
};

}  // namespace corvane
