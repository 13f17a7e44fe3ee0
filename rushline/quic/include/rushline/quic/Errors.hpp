#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// Every failure the QUIC library reports is one of these exceptions.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A connection closed with a transport error code (RFC 9000, section 20.1),
// by us (remote false) or by the peer. Codes 0x0100 to 0x01ff carry a TLS alert.
class TransportError : public Error {
public:
    TransportError(std::uint64_t code, std::string reason, bool remote, std::uint64_t frameType = 0);
    std::uint64_t code;
    std::uint64_t frameType;
    std::string reason;
    bool remote;
};

// A connection closed with an application error code (CONNECTION_CLOSE 0x1d).
class ApplicationError : public Error {
public:
    ApplicationError(std::uint64_t code, std::string reason, bool remote);
    std::uint64_t code;
    std::string reason;
    bool remote;
};

// No packet from the peer within the idle timeout (also during the handshake).
class IdleTimeoutError : public Error {
public:
    IdleTimeoutError() : Error("timeout: no recent network activity") {}
};

class HandshakeTimeoutError : public Error {
public:
    HandshakeTimeoutError() : Error("timeout: handshake did not complete in time") {}
};

class StatelessResetError : public Error {
public:
    StatelessResetError() : Error("received a stateless reset") {}
};

// The server answered with a Version Negotiation packet: it speaks no QUIC v1.
class VersionNegotiationError : public Error {
public:
    VersionNegotiationError() : Error("no compatible QUIC version found") {}
};

// The peer's stream limit is reached; the connection itself is fine.
class StreamLimitError : public Error {
public:
    StreamLimitError() : Error("too many open streams") {}
};

// A datagram larger than the connection currently carries; maxPayload is the
// largest datagram payload that fits now.
class DatagramTooLargeError : public Error {
public:
    explicit DatagramTooLargeError(ByteCount maxPayload);
    ByteCount maxPayload;
};

// A stream operation passed its deadline.
class DeadlineExceededError : public Error {
public:
    DeadlineExceededError() : Error("deadline exceeded") {}
};

// The peer reset the stream's receive side (RESET_STREAM) or asked us to stop
// sending (STOP_SENDING), or we cancelled it locally.
class StreamError : public Error {
public:
    StreamError(std::int64_t streamID, std::uint64_t code, bool remote);
    std::int64_t streamID;
    std::uint64_t code;
    bool remote;
};

// The stream's receive side has ended (the peer sent FIN and everything was read).
class EndOfStream : public Error {
public:
    EndOfStream() : Error("EOF") {}
};

}  // namespace orvinta::rushline::quic
