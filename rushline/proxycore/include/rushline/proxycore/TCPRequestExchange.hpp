#pragma once

#include <exception>
#include <string_view>

#include "rushline/proxycore/Protocol.hpp"
#include "rushline/proxycore/StreamIO.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::proxycore {

// What the TCP request exchange needs of a stream.
class requestStream : public Reader, public Writer {
public:
    // TimePoint{} clears the deadline.
    virtual void SetDeadline(quic::TimePoint deadline) = 0;
};

// The TCP request and response under a time limit: the deadline is set to
// now + timeout and cleared only after a positive response. Errors of the
// stream pass through unchanged.
TCPResponse exchangeTCPRequest(requestStream& stream, std::string_view address, quic::Duration timeout,
                               quic::TimePoint now = quic::Clock::now());

// The error a failed TCP open, request or response comes back as: the
// stream-limit error unchanged (the connection is still usable), every other
// error as a ClosedError around it.
std::exception_ptr wrapTCPError(std::exception_ptr error);

}  // namespace orvinta::rushline::proxycore
