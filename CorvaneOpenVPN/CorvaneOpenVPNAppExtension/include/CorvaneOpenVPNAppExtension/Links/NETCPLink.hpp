#pragma once

#include <any>
#include <memory>
#include <optional>

#include "CorvaneOpenVPNCore/XORMethod.hpp"
#include "CorvaneOpenVPNProtocol/LinkInterface.hpp"
#include "platform/netext/NWTCPConnection.hpp"

namespace corvane {

class GenericSocket;

// OpenVPN packets over a provider TCP connection, each framed by its 16-bit
// big-endian length and scrambled by the link's XOR method.
class NETCPLink final : public LinkInterface, public std::enable_shared_from_this<NETCPLink> {
public:
    static constexpr int defaultMaxPacketSize = 524288;

    NETCPLink(std::shared_ptr<orvinta::platform::NWTCPConnection> impl, std::optional<OpenVPN::XORMethod> xorMethod);

    void setReadHandler(boost::asio::any_io_executor queue, ReadHandler handler) override;
    void writePacket(Data packet, WriteCompletion completion) override;
    void writePackets(std::vector<Data> packets, WriteCompletion completion) override;

    bool isReliable() const override { return true; }
    std::optional<std::string> remoteAddress() const override;
    std::optional<std::string> remoteProtocol() const override;
    int packetBufferSize() const override { return maxPacketSize_; }

    const std::optional<OpenVPN::XORMethod>& xorMethod() const { return xorMethod_; }
    const std::optional<Data>& xorMask() const { return xorMask_; }

private:
    void read(boost::asio::any_io_executor queue, std::shared_ptr<ReadHandler> handler, Data buffer);
    int methodCode() const { return xorMethod_ ? xorMethod_->native() : 0; }

    const std::shared_ptr<orvinta::platform::NWTCPConnection> impl_;
    const int maxPacketSize_ = defaultMaxPacketSize;
    const std::optional<OpenVPN::XORMethod> xorMethod_;
    const std::optional<Data> xorMask_;
};

// The XOR method a user object carries, when it is one.
std::optional<OpenVPN::XORMethod> xorMethodFromUserObject(const std::any& userObject);

// The link over an observed socket's connection (NETCPSocket or NEUDPSocket),
// scrambled with the XOR method the user object carries; null for any other
// socket.
std::shared_ptr<LinkInterface> link(const GenericSocket& socket, const std::any& userObject);

}  // namespace corvane
