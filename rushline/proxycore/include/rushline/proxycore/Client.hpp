#pragma once

#include <memory>
#include <string_view>

#include "rushline/proxycore/ConnFactory.hpp"
#include "rushline/proxycore/HyUDPConn.hpp"
#include "rushline/proxycore/StreamIO.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::proxycore {

// One proxied TCP connection. Read and Write may run on two threads at once;
// a deadline of TimePoint{} means none.
class StreamConn : public Reader, public Writer {
public:
    virtual void Close() = 0;
    virtual NetworkAddress LocalAddr() const = 0;
    virtual NetworkAddress RemoteAddr() const = 0;
    virtual void SetDeadline(quic::TimePoint deadline) = 0;
    virtual void SetReadDeadline(quic::TimePoint deadline) = 0;
    virtual void SetWriteDeadline(quic::TimePoint deadline) = 0;
};

// A proxy client: TCP connections and UDP sessions to destinations named by
// host and port joined by a colon. Callable from many threads at once.
class Client {
public:
    virtual ~Client() = default;
    virtual void Close() = 0;
    virtual std::unique_ptr<StreamConn> TCP(std::string_view address) = 0;
    virtual std::unique_ptr<HyUDPConn> UDP() = 0;
};

}  // namespace orvinta::rushline::proxycore
