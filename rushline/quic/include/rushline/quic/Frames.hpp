#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "rushline/quic/AckFrame.hpp"
#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/ConnectionID.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

// Frame types of RFC 9000, section 19, and RFC 9221.
namespace frame_type {
inline constexpr std::uint64_t padding = 0x00;
inline constexpr std::uint64_t ping = 0x01;
inline constexpr std::uint64_t ack = 0x02;
inline constexpr std::uint64_t ackECN = 0x03;
inline constexpr std::uint64_t resetStream = 0x04;
inline constexpr std::uint64_t stopSending = 0x05;
inline constexpr std::uint64_t crypto = 0x06;
inline constexpr std::uint64_t newToken = 0x07;
inline constexpr std::uint64_t stream = 0x08;  // to 0x0f: OFF 0x04, LEN 0x02, FIN 0x01
inline constexpr std::uint64_t maxData = 0x10;
inline constexpr std::uint64_t maxStreamData = 0x11;
inline constexpr std::uint64_t maxStreamsBidi = 0x12;
inline constexpr std::uint64_t maxStreamsUni = 0x13;
inline constexpr std::uint64_t dataBlocked = 0x14;
inline constexpr std::uint64_t streamDataBlocked = 0x15;
inline constexpr std::uint64_t streamsBlockedBidi = 0x16;
inline constexpr std::uint64_t streamsBlockedUni = 0x17;
inline constexpr std::uint64_t newConnectionID = 0x18;
inline constexpr std::uint64_t retireConnectionID = 0x19;
inline constexpr std::uint64_t pathChallenge = 0x1a;
inline constexpr std::uint64_t pathResponse = 0x1b;
inline constexpr std::uint64_t connectionCloseTransport = 0x1c;
inline constexpr std::uint64_t connectionCloseApplication = 0x1d;
inline constexpr std::uint64_t handshakeDone = 0x1e;
inline constexpr std::uint64_t datagram = 0x30;
inline constexpr std::uint64_t datagramWithLength = 0x31;
}  // namespace frame_type

// Byte spans in decoded frames point into the decrypted packet.

// A run of PADDING bytes, read as one frame.
struct PaddingFrame {
    std::size_t length = 1;
    bool operator==(const PaddingFrame&) const = default;
};

struct PingFrame {
    bool operator==(const PingFrame&) const = default;
};

struct ResetStreamFrame {
    std::uint64_t streamID = 0;
    std::uint64_t errorCode = 0;
    std::uint64_t finalSize = 0;
    bool operator==(const ResetStreamFrame&) const = default;
};

struct StopSendingFrame {
    std::uint64_t streamID = 0;
    std::uint64_t errorCode = 0;
    bool operator==(const StopSendingFrame&) const = default;
};

struct CryptoFrame {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> data;
};

struct NewTokenFrame {
    std::span<const std::uint8_t> token;
};

// The OFF bit is set when the offset is not 0; without explicitLength the
// data runs to the end of the packet (the frame must come last).
struct StreamFrame {
    std::uint64_t streamID = 0;
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> data;
    bool fin = false;
    bool explicitLength = true;
};

struct MaxDataFrame {
    std::uint64_t maximum = 0;
    bool operator==(const MaxDataFrame&) const = default;
};

struct MaxStreamDataFrame {
    std::uint64_t streamID = 0;
    std::uint64_t maximum = 0;
    bool operator==(const MaxStreamDataFrame&) const = default;
};

struct MaxStreamsFrame {
    bool bidirectional = true;
    std::uint64_t maximum = 0;
    bool operator==(const MaxStreamsFrame&) const = default;
};

struct DataBlockedFrame {
    std::uint64_t limit = 0;
    bool operator==(const DataBlockedFrame&) const = default;
};

struct StreamDataBlockedFrame {
    std::uint64_t streamID = 0;
    std::uint64_t limit = 0;
    bool operator==(const StreamDataBlockedFrame&) const = default;
};

struct StreamsBlockedFrame {
    bool bidirectional = true;
    std::uint64_t limit = 0;
    bool operator==(const StreamsBlockedFrame&) const = default;
};

struct NewConnectionIDFrame {
    std::uint64_t sequenceNumber = 0;
    std::uint64_t retirePriorTo = 0;
    ConnectionID connectionID;
    StatelessResetToken statelessResetToken{};
    bool operator==(const NewConnectionIDFrame&) const = default;
};

struct RetireConnectionIDFrame {
    std::uint64_t sequenceNumber = 0;
    bool operator==(const RetireConnectionIDFrame&) const = default;
};

struct PathChallengeFrame {
    std::array<std::uint8_t, 8> data{};
    bool operator==(const PathChallengeFrame&) const = default;
};

struct PathResponseFrame {
    std::array<std::uint8_t, 8> data{};
    bool operator==(const PathResponseFrame&) const = default;
};

// 0x1c (transport, with the offending frame type) or 0x1d (application).
struct ConnectionCloseFrame {
    bool application = false;
    std::uint64_t errorCode = 0;
    std::uint64_t frameType = 0;
    std::span<const std::uint8_t> reason;
};

struct HandshakeDoneFrame {
    bool operator==(const HandshakeDoneFrame&) const = default;
};

// Without explicitLength the data runs to the end of the packet.
struct DatagramFrame {
    std::span<const std::uint8_t> data;
    bool explicitLength = true;
};

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIDFrame,
                           RetireConnectionIDFrame, PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame,
                           HandshakeDoneFrame, DatagramFrame>;

// Whether a frame type may appear in a packet of this level (RFC 9000,
// section 12.4, Table 3; DATAGRAM in 0-RTT and 1-RTT only).
bool FrameAllowedAt(std::uint64_t type, EncryptionLevel level);

// Reads the next frame of a decrypted payload. Malformed frames are a
// TransportError FRAME_ENCODING_ERROR (an unknown type, a truncated field,
// an ACK range below 0, a stream or CRYPTO offset past 2^62 - 1, a stream
// count past 2^60, a bad connection ID length, an empty token); a frame
// type not allowed at the level, or a type in a longer encoding than
// needed, is a PROTOCOL_VIOLATION; so is a DATAGRAM frame when we offered
// none (maxDatagramFrameSize 0, our max_datagram_frame_size) or one larger
// than we offered. The error carries the frame type. The ACK delay is
// scaled by the peer's ack_delay_exponent.
Frame DecodeFrame(ByteReader& reader, EncryptionLevel level, std::uint64_t ackDelayExponent,
                  std::uint64_t maxDatagramFrameSize);

// Appends a frame; the ACK delay is sent in units of 2^ackDelayExponent
// microseconds. Frames that cannot be sent as given (ACK ranges out of
// order, a connection ID outside 1 to 20 bytes, a value past 2^62 - 1)
// are a programming error (std::invalid_argument).
void EncodeFrame(ByteWriter& out, const Frame& frame, std::uint64_t ackDelayExponent);
// The bytes EncodeFrame writes for it.
std::size_t EncodedSize(const Frame& frame, std::uint64_t ackDelayExponent);

// Whether receiving the frame calls for an acknowledgement: all but
// PADDING, ACK and CONNECTION_CLOSE.
bool IsAckEliciting(const Frame& frame);

// Packet filling: the most data bytes that fit into `available` bytes as one
// frame (0 when not even an empty frame fits), for a STREAM frame at this
// stream and offset, a CRYPTO frame at this offset, or a DATAGRAM frame;
// with explicitLength false the frame ends the packet.
std::size_t MaxStreamDataFitting(std::uint64_t streamID, std::uint64_t offset, std::size_t available,
                                 bool explicitLength);
std::size_t MaxCryptoDataFitting(std::uint64_t offset, std::size_t available);
std::size_t MaxDatagramDataFitting(std::size_t available, bool explicitLength);

}  // namespace orvinta::rushline::quic
