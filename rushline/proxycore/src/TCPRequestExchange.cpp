/*
 * Runs the request and response under one deadline, and turns connection failures into ClosedError
 * for the dialler.
 */
#include "rushline/proxycore/TCPRequestExchange.hpp"

#include "rushline/proxycore/Errors.hpp"
#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::proxycore {

TCPResponse exchangeTCPRequest(requestStream& stream, std::string_view address, quic::Duration timeout,
                               quic::TimePoint now) {
    stream.SetDeadline(now + timeout);
    WriteTCPRequest(stream, address);
    TCPResponse response = ReadTCPResponse(stream);
    // Only a positive response clears the deadline; otherwise it would cut off later reads and
    // writes.
    if (response.ok) stream.SetDeadline(quic::TimePoint{});
    return response;
}

std::exception_ptr wrapTCPError(std::exception_ptr error) {
    // Stream limit errors pass through unwrapped, so callers can tell them from a closed
    // connection.
    if (!error || errorIs<quic::StreamLimitError>(error)) return error;
    return std::make_exception_ptr(ClosedError(error));
}

}  // namespace orvinta::rushline::proxycore
