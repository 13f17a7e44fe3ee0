#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "CCorvaneOpenVPNProtocol/PacketStream.hpp"
#include "CorvaneOpenVPNCore/XORMethod.hpp"
#include "CorvaneOpenVPNProtocol/LinkInterface.hpp"
#include "platform/netext/NWUDPSession.hpp"

namespace corvane {

// One OpenVPN packet per datagram of a provider UDP session, scrambled by the
// link's XOR method. Once reads have a queue, batches of packets go to the
// socket on the writer's thread where it has room.
class NEUDPLink final : public LinkInterface, public std::enable_shared_from_this<NEUDPLink> {
public:
    static constexpr int defaultMaxDatagrams = 200;

    NEUDPLink(std::shared_ptr<orvinta::platform::NWUDPSession> impl, std::optional<OpenVPN::XORMethod> xorMethod);

    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override;
    void writePacket(Data packet, WriteCompletion completion) override;
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override;

    bool isReliable() const override { return false; }
    std::optional<std::string> remoteAddress() const override;
    std::optional<std::string> remoteProtocol() const override;
    int packetBufferSize() const override { return maxDatagrams_; }

private:
    const std::shared_ptr<orvinta::platform::NWUDPSession> impl_;
    std::mutex lock_;
    boost::asio::any_io_executor queue_;  // the reads' queue, once set
    const int maxDatagrams_ = defaultMaxDatagrams;
    const XORProcessor xor_;
};

}  // namespace corvane
