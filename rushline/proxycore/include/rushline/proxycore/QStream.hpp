#pragma once

#include <cstdint>
#include <memory>

#include "rushline/proxycore/TCPRequestExchange.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::proxycore {

// A bidirectional QUIC stream as the proxy client uses it. Read throws
// quic::EndOfStream at the end; Close ends the send side (FIN).
class quicStream {
public:
    virtual ~quicStream() = default;
    virtual std::int64_t StreamID() const = 0;
    virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
    virtual void Close() = 0;
    virtual void CancelRead(std::uint64_t code) = 0;
    virtual void CancelWrite(std::uint64_t code) = 0;
    virtual void SetDeadline(quic::TimePoint deadline) = 0;
    virtual void SetReadDeadline(quic::TimePoint deadline) = 0;
    virtual void SetWriteDeadline(quic::TimePoint deadline) = 0;
};

// Wraps one stream; everything passes through except Close, which also
// cancels the receive side so the peer stops sending.
class QStream : public requestStream {
public:
    explicit QStream(std::unique_ptr<quicStream> stream) : stream_(std::move(stream)) {}

    std::int64_t StreamID() const { return stream_->StreamID(); }
    std::size_t Read(std::span<std::uint8_t> buffer) override { return stream_->Read(buffer); }
    void Write(std::span<const std::uint8_t> bytes) override { stream_->Write(bytes); }
    // Cancels reading with code 0, then closes the send side.
    void Close();
    void CancelRead(std::uint64_t code) { stream_->CancelRead(code); }
    void CancelWrite(std::uint64_t code) { stream_->CancelWrite(code); }
    void SetDeadline(quic::TimePoint deadline) override { stream_->SetDeadline(deadline); }
    void SetReadDeadline(quic::TimePoint deadline) { stream_->SetReadDeadline(deadline); }
    void SetWriteDeadline(quic::TimePoint deadline) { stream_->SetWriteDeadline(deadline); }

private:
    std::unique_ptr<quicStream> stream_;
};

}  // namespace orvinta::rushline::proxycore
