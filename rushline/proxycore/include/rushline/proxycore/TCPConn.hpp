#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rushline/proxycore/Client.hpp"
#include "rushline/proxycore/QStream.hpp"

namespace orvinta::rushline::proxycore {

// A proxied TCP connection over one QUIC stream. Without the node's response
// yet (fast open) the first Read takes it: a refusal is a DialError, and so
// is every later Read.
class tcpConn : public StreamConn {
public:
    tcpConn(std::unique_ptr<QStream> stream, NetworkAddress local, NetworkAddress remote, bool established);

    std::size_t Read(std::span<std::uint8_t> buffer) override;
    void Write(std::span<const std::uint8_t> bytes) override { Orig->Write(bytes); }
    void Close() override { Orig->Close(); }
    NetworkAddress LocalAddr() const override { return PseudoLocalAddr; }
    NetworkAddress RemoteAddr() const override { return PseudoRemoteAddr; }
    void SetDeadline(quic::TimePoint deadline) override { Orig->SetDeadline(deadline); }
    void SetReadDeadline(quic::TimePoint deadline) override { Orig->SetReadDeadline(deadline); }
    void SetWriteDeadline(quic::TimePoint deadline) override { Orig->SetWriteDeadline(deadline); }

    const std::unique_ptr<QStream> Orig;
    const NetworkAddress PseudoLocalAddr;
    const NetworkAddress PseudoRemoteAddr;
    bool Established;

private:
    std::optional<std::string> refusal_;
};

struct tcpDialOptions {
    bool FastOpen = false;
    std::chrono::nanoseconds TCPRequestTimeout{0};
    NetworkAddress LocalAddr;
    NetworkAddress RemoteAddr;
};

// The client's TCP operation on a stream from openStream: the request, then
// (unless fast open) the response. A refusal closes the stream and throws
// DialError; failures close the stream and come back by wrapTCPError.
std::unique_ptr<tcpConn> dialTCP(const std::function<std::unique_ptr<quicStream>()>& openStream,
                                 std::string_view address, const tcpDialOptions& options);

}  // namespace orvinta::rushline::proxycore
