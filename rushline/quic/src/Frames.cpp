/*
 * Translates between the bytes of a QUIC packet payload and typed frames. DecodeFrame takes one
 * frame off a ByteReader, checks its type against the encryption level and throws TransportError
 * on malformed input. EncodeFrame and EncodedSize share one templated encoder that differs only in
 * its sink, so a computed size and the bytes written follow the same rules; bad frames from the
 * caller raise std::invalid_argument instead. The Max...Fitting functions work out how much data a
 * frame can carry in a given space and must stay in step with the layout the encoder chooses.
 */
#include "rushline/quic/Frames.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::quic {

namespace {

// A stream ID is a varint of at most 62 bits whose low two bits give initiator and direction,
// which leaves 60 bits for counting streams.
constexpr std::uint64_t maxStreamCount = std::uint64_t{1} << 60;

// STREAM takes eight consecutive types, because the low three bits of the type are flags: 0x04
// offset present, 0x02 length present, 0x01 fin.
bool isStreamType(std::uint64_t type) { return type >= frame_type::stream && type <= frame_type::stream + 7; }

// Relies on the types from PADDING up to HANDSHAKE_DONE being contiguous; a new type outside that
// run has to be named here, or DecodeFrame and FrameAllowedAt refuse it.
bool isKnownType(std::uint64_t type) {
    return type <= frame_type::handshakeDone || type == frame_type::datagram || type == frame_type::datagramWithLength;
}

// The false marks the error as raised on this side, not reported by the peer; the type travels
// along as the frame type of the error.
[[noreturn]] void encodingError(std::uint64_t type, const char* what) {
    throw TransportError(transport_error::frameEncodingError, what, false, type);
}

// Field readers of one frame: a missing field is a FRAME_ENCODING_ERROR.
class FieldReader {
public:
    // The type is kept only for error reports. The reader is shared with DecodeFrame, so every
    // field read here advances the caller's position too.
    FieldReader(ByteReader& reader, std::uint64_t type) : reader_(reader), type_(type) {}

    std::uint64_t varint() {
        const auto value = reader_.varint();
        if (!value) encodingError(type_, "truncated frame");
        return *value;
    }
    std::uint8_t u8() {
        const auto value = reader_.u8();
        if (!value) encodingError(type_, "truncated frame");
        return *value;
    }
    // Compares in 64 bits before narrowing to size_t, so a huge length from the wire is refused
    // rather than cut to a small one. The check also covers the dereference that follows.
    std::span<const std::uint8_t> bytes(std::uint64_t count) {
        if (count > reader_.remaining()) encodingError(type_, "truncated frame");
        return *reader_.bytes(static_cast<std::size_t>(count));
    }
    std::span<const std::uint8_t> rest() { return bytes(reader_.remaining()); }
    std::size_t remaining() const { return reader_.remaining(); }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        const auto span = bytes(N);
        std::array<std::uint8_t, N> out{};
        std::copy(span.begin(), span.end(), out.begin());
        return out;
    }

private:
    ByteReader& reader_;
    std::uint64_t type_;
};

// Turns the wire value into a Duration: shifted left by the exponent it is microseconds, times
// 1000 nanoseconds. With exponent 3, an encoded 100 becomes 800 microseconds, or 800000. Results
// that would not fit saturate at Duration::max() instead of wrapping.
Duration scaleAckDelay(std::uint64_t encoded, std::uint64_t exponent) {
    constexpr auto maxNanos = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max());
    // Handled apart so that the shifts below stay under the width of the type; zero remains zero
    // whatever the exponent.
    if (exponent >= 63) return encoded == 0 ? Duration::zero() : Duration::max();
    const std::uint64_t limit = maxNanos / 1000;
    // Shifting the limit right tests for overflow without performing the shift that could
    // overflow.
    if (encoded > (limit >> exponent)) return Duration::max();
    return Duration(static_cast<Duration::rep>((encoded << exponent) * 1000));
}

// Ranges arrive from the highest packet number down, each relative to the one before, and are
// stored in that order. Largest 10 with first range 2 gives 8..10; then gap 1 and length 1 give 5
// as the next largest (8 - 1 - 2) and the range 4..5, with 6 and 7 missing.
AckFrame decodeAck(FieldReader& in, std::uint64_t type, std::uint64_t ackDelayExponent) {
    AckFrame frame;
    const std::uint64_t largest = in.varint();
    const std::uint64_t delay = in.varint();
    const std::uint64_t rangeCount = in.varint();
    const std::uint64_t firstRange = in.varint();
    // Everything here is unsigned, so without this test the subtraction for smallest would wrap to
    // a huge packet number.
    if (firstRange > largest) encodingError(type, "ACK range below packet number 0");
    // Every further range takes at least two bytes.
    if (rangeCount > in.remaining() / 2) encodingError(type, "truncated frame");
    // The count comes from the peer; the check against the remaining bytes must come before this,
    // as it bounds the allocation. The extra one is for the first range.
    frame.ranges.reserve(static_cast<std::size_t>(rangeCount) + 1);
    std::uint64_t smallest = largest - firstRange;
    frame.ranges.push_back({static_cast<PacketNumber>(smallest), static_cast<PacketNumber>(largest)});
    for (std::uint64_t i = 0; i < rangeCount; ++i) {
        const std::uint64_t gap = in.varint();
        const std::uint64_t length = in.varint();
        // A varint is at most 2^62 - 1, so gap + 2 cannot overflow. The 2 is there because the
        // wire gap is one less than the number of missing packets: gap 0 still means one packet is
        // missing.
        if (smallest < gap + 2) encodingError(type, "ACK range below packet number 0");
        const std::uint64_t nextLargest = smallest - gap - 2;
        if (length > nextLargest) encodingError(type, "ACK range below packet number 0");
        smallest = nextLargest - length;
        frame.ranges.push_back({static_cast<PacketNumber>(smallest), static_cast<PacketNumber>(nextLargest)});
    }
    frame.ackDelay = scaleAckDelay(delay, ackDelayExponent);
    // Braced initialisers are evaluated left to right, so the three counts are read in wire order:
    // ECT(0), ECT(1), CE. Constructor parentheses would not guarantee that.
    if (type == frame_type::ackECN) frame.ecn = ECNCounts{in.varint(), in.varint(), in.varint()};
    return frame;
}

// Requires that the last byte of the data still has an offset a varint can express. Subtracting
// the length from the maximum avoids an overflowing sum; the length passed in is that of data
// already read from the buffer.
void checkOffset(std::uint64_t type, std::uint64_t offset, std::uint64_t length) {
    if (offset > varint::maximum - length) encodingError(type, "offset beyond 2^62 - 1");
}

}  // namespace

// Unknown types are refused at every level, so a true result also means the type is known.
bool FrameAllowedAt(std::uint64_t type, EncryptionLevel level) {
    if (!isKnownType(type)) return false;
    switch (level) {
        case EncryptionLevel::Initial:
        case EncryptionLevel::Handshake:
            // Of the two CONNECTION_CLOSE forms only the transport one may appear before 1-RTT
            // keys; an application close is refused here.
            return type == frame_type::padding || type == frame_type::ping || type == frame_type::ack ||
                   type == frame_type::ackECN || type == frame_type::crypto ||
                   type == frame_type::connectionCloseTransport;
        // A list of exclusions: a known type not named here is accepted in 0-RTT, including STREAM
        // and DATAGRAM. A newly added frame type is therefore allowed unless it is listed.
        case EncryptionLevel::EarlyData:
            return type != frame_type::ack && type != frame_type::ackECN && type != frame_type::crypto &&
                   type != frame_type::newToken && type != frame_type::pathResponse &&
                   type != frame_type::retireConnectionID && type != frame_type::handshakeDone;
        case EncryptionLevel::Application:
            return true;
    }
    // Reached only for a level value outside the enumerators above.
    return false;
}

// Reads one frame and leaves the reader just behind it, so a caller can loop until the payload is
// used up. The order of the type checks decides the error code: an unknown type is a
// FRAME_ENCODING_ERROR, while a known one that is encoded too long or sent at the wrong level is a
// PROTOCOL_VIOLATION.
Frame DecodeFrame(ByteReader& reader, EncryptionLevel level, std::uint64_t ackDelayExponent,
                  std::uint64_t maxDatagramFrameSize) {
    // Kept for the DATAGRAM case, whose limit counts the whole frame and not just its payload.
    const std::size_t start = reader.offset();
    // Only peeks at the type; the reader moves past it once the checks have passed.
    const auto decoded = varint::read(reader.rest());
    if (!decoded) throw TransportError(transport_error::frameEncodingError, "truncated frame type", false);
    const std::uint64_t type = decoded->value;
    if (!isKnownType(type)) encodingError(type, "unknown frame type");
    // Type 1 sent as the two bytes 0x40 0x01 has the right value, but a length of 2 where 1 is
    // enough, and is refused.
    if (decoded->length != varint::length(type))
        throw TransportError(transport_error::protocolViolation, "frame type not in its shortest encoding", false, type);
    if (!FrameAllowedAt(type, level))
        throw TransportError(transport_error::protocolViolation, "frame type not allowed at this encryption level",
                             false, type);
    reader.skip(decoded->length);
    FieldReader in(reader, type);

    if (isStreamType(type)) {
        StreamFrame frame;
        frame.streamID = in.varint();
        // With the flag clear there is no offset field on the wire, and the frame keeps its
        // default.
        if (type & 0x04) frame.offset = in.varint();
        frame.explicitLength = (type & 0x02) != 0;
        // Without a length field the data runs to the end of the payload, so such a frame is
        // necessarily the last one.
        frame.data = frame.explicitLength ? in.bytes(in.varint()) : in.rest();
        frame.fin = (type & 0x01) != 0;
        checkOffset(type, frame.offset, frame.data.size());
        return frame;
    }
    switch (type) {
        case frame_type::padding: {
            PaddingFrame frame;
            // Folds a run of zero bytes into one frame, so that a heavily padded packet doesn't
            // yield a frame per byte. The first zero was already consumed as the type.
            while (!reader.empty() && reader.rest()[0] == 0) {
                reader.skip(1);
                ++frame.length;
            }
            return frame;
        }
        case frame_type::ping: return PingFrame{};
        case frame_type::ack:
        case frame_type::ackECN: return decodeAck(in, type, ackDelayExponent);
        case frame_type::resetStream: {
            ResetStreamFrame frame;
            frame.streamID = in.varint();
            frame.errorCode = in.varint();
            frame.finalSize = in.varint();
            return frame;
        }
        case frame_type::stopSending: {
            StopSendingFrame frame;
            frame.streamID = in.varint();
            frame.errorCode = in.varint();
            return frame;
        }
        case frame_type::crypto: {
            CryptoFrame frame;
            frame.offset = in.varint();
            // The inner call reads the length, the outer one that many bytes; a length beyond the
            // payload throws.
            frame.data = in.bytes(in.varint());
            checkOffset(type, frame.offset, frame.data.size());
            return frame;
        }
        case frame_type::newToken: {
            NewTokenFrame frame;
            frame.token = in.bytes(in.varint());
            if (frame.token.empty()) encodingError(type, "empty token");
            return frame;
        }
        case frame_type::maxData: return MaxDataFrame{in.varint()};
        case frame_type::maxStreamData: {
            MaxStreamDataFrame frame;
            frame.streamID = in.varint();
            frame.maximum = in.varint();
            return frame;
        }
        case frame_type::maxStreamsBidi:
        case frame_type::maxStreamsUni: {
            // One frame struct serves both directions, told apart by the type. The limit is
            // checked on the cumulative stream count, not on a stream ID.
            MaxStreamsFrame frame{type == frame_type::maxStreamsBidi, in.varint()};
            if (frame.maximum > maxStreamCount) encodingError(type, "stream count beyond 2^60");
            return frame;
        }
        case frame_type::dataBlocked: return DataBlockedFrame{in.varint()};
        case frame_type::streamDataBlocked: {
            StreamDataBlockedFrame frame;
            frame.streamID = in.varint();
            frame.limit = in.varint();
            return frame;
        }
        case frame_type::streamsBlockedBidi:
        case frame_type::streamsBlockedUni: {
            StreamsBlockedFrame frame{type == frame_type::streamsBlockedBidi, in.varint()};
            if (frame.limit > maxStreamCount) encodingError(type, "stream count beyond 2^60");
            return frame;
        }
        case frame_type::newConnectionID: {
            NewConnectionIDFrame frame;
            frame.sequenceNumber = in.varint();
            frame.retirePriorTo = in.varint();
            const std::uint8_t length = in.u8();
            // Must precede the read of the ID, so that no ConnectionID is built from a length it
            // can't hold. Zero is refused as well, as an endpoint using empty IDs has none to
            // issue.
            if (length < 1 || length > ConnectionID::maxLength) encodingError(type, "bad connection ID length");
            frame.connectionID = ConnectionID(in.bytes(length));
            frame.statelessResetToken = in.array<16>();
            // Equality is allowed: sequence 5 with Retire Prior To 5 retires 0 to 4 and keeps the
            // new ID, while 6 would retire the very ID being offered.
            if (frame.retirePriorTo > frame.sequenceNumber)
                encodingError(type, "Retire Prior To above the sequence number");
            return frame;
        }
        case frame_type::retireConnectionID: return RetireConnectionIDFrame{in.varint()};
        case frame_type::pathChallenge: return PathChallengeFrame{in.array<8>()};
        case frame_type::pathResponse: return PathResponseFrame{in.array<8>()};
        case frame_type::connectionCloseTransport:
        case frame_type::connectionCloseApplication: {
            ConnectionCloseFrame frame;
            frame.application = type == frame_type::connectionCloseApplication;
            frame.errorCode = in.varint();
            // The application form has no frame type field; reading one would swallow the reason
            // length.
            if (!frame.application) frame.frameType = in.varint();
            frame.reason = in.bytes(in.varint());
            return frame;
        }
        case frame_type::handshakeDone: return HandshakeDoneFrame{};
        case frame_type::datagram:
        case frame_type::datagramWithLength: {
            // A limit of zero stands for the extension not being offered, which makes any DATAGRAM
            // frame a violation, even an empty one.
            if (maxDatagramFrameSize == 0)
                throw TransportError(transport_error::protocolViolation, "DATAGRAM frame not offered", false, type);
            DatagramFrame frame;
            frame.explicitLength = type == frame_type::datagramWithLength;
            frame.data = frame.explicitLength ? in.bytes(in.varint()) : in.rest();
            // Type byte and length field count too. With a limit of 100 and an explicit length, 97
            // bytes of data pass (1 + 2 + 97), while 98 make 101 and are refused.
            if (reader.offset() - start > maxDatagramFrameSize)
                throw TransportError(transport_error::protocolViolation, "DATAGRAM frame larger than offered", false,
                                     type);
            return frame;
        }
        // encodingError doesn't return, so control cannot run off the end of the function.
        default: encodingError(type, "unknown frame type");
    }
}

namespace {

// Encoding runs once over a counting sink (for sizes) and once over the writer.
struct CountingSink {
    // Total so far; the sink stores no bytes. Its three methods must match those of WritingSink,
    // since the encoder is instantiated with either.
    std::size_t size = 0;
    void u8(std::uint8_t) { ++size; }
    void varint(std::uint64_t value) { size += varint::length(value); }
    void bytes(std::span<const std::uint8_t> data) { size += data.size(); }
};

struct WritingSink {
    ByteWriter& out;
    void u8(std::uint8_t value) { out.u8(value); }
    void varint(std::uint64_t value) { out.varint(value); }
    void bytes(std::span<const std::uint8_t> data) { out.bytes(data); }
};

// The inverse of scaleAckDelay, rounding down: 805 microseconds with exponent 3 encode as 100,
// which decodes to 800. Zero and negative delays give 0, and the result is capped at what a varint
// can hold.
std::uint64_t encodeAckDelay(Duration delay, std::uint64_t exponent) {
    if (delay <= Duration::zero()) return 0;
    const auto micros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(delay).count());
    // A shift by 64 or more is undefined for a 64-bit value, so such exponents yield 0, as
    // shifting out every bit would.
    return std::min<std::uint64_t>(exponent >= 64 ? 0 : micros >> exponent, varint::maximum);
}

// Validates all ranges before the first byte goes out, so a refused frame leaves nothing half
// written in the sink.
template <typename Sink>
void encodeAck(Sink& out, const AckFrame& frame, std::uint64_t exponent) {
    if (frame.ranges.empty()) throw std::invalid_argument("ACK frame without ranges");
    for (std::size_t i = 0; i < frame.ranges.size(); ++i) {
        const auto& range = frame.ranges[i];
        // After a range starting at 8, the next may end at 6 at the highest, which encodes as gap
        // 0. Ending at 7 would touch the previous range and make the gap negative; the two should
        // then be a single range.
        if (range.smallest < 0 || range.smallest > range.largest ||
            (i > 0 && range.largest + 2 > frame.ranges[i - 1].smallest))
            throw std::invalid_argument("ACK ranges must be descending, disjoint and not adjacent");
    }
    out.u8(static_cast<std::uint8_t>(frame.ecn ? frame_type::ackECN : frame_type::ack));
    const auto& first = frame.ranges.front();
    out.varint(static_cast<std::uint64_t>(first.largest));
    out.varint(encodeAckDelay(frame.ackDelay, exponent));
    // The first range is implied and not counted, so a frame with one range sends 0.
    out.varint(frame.ranges.size() - 1);
    out.varint(static_cast<std::uint64_t>(first.largest - first.smallest));
    for (std::size_t i = 1; i < frame.ranges.size(); ++i) {
        const auto& range = frame.ranges[i];
        // Mirrors decodeAck: a previous smallest of 8 and a next largest of 5 give gap 1.
        out.varint(static_cast<std::uint64_t>(frame.ranges[i - 1].smallest - range.largest - 2));
        out.varint(static_cast<std::uint64_t>(range.largest - range.smallest));
    }
    if (frame.ecn) {
        out.varint(frame.ecn->ect0);
        out.varint(frame.ecn->ect1);
        out.varint(frame.ecn->ce);
    }
}

// Picks the layout at compile time for the type held by the variant. The checks made here come
// before the frame's first byte is written, and the field order of each branch has to match the
// corresponding case in DecodeFrame.
template <typename Sink>
void encode(Sink& out, const Frame& any, std::uint64_t exponent) {
    std::visit(
        [&](const auto& frame) {
            using T = std::decay_t<decltype(frame)>;
            if constexpr (std::is_same_v<T, PaddingFrame>) {
                // PADDING has no fields: each byte of it is a zero type byte, so length is the
                // full encoded size, and a length of 0 writes nothing.
                for (std::size_t i = 0; i < frame.length; ++i) out.u8(0);
            } else if constexpr (std::is_same_v<T, PingFrame>) {
                out.u8(frame_type::ping);
            } else if constexpr (std::is_same_v<T, AckFrame>) {
                encodeAck(out, frame, exponent);
            } else if constexpr (std::is_same_v<T, ResetStreamFrame>) {
                out.u8(frame_type::resetStream);
                out.varint(frame.streamID);
                out.varint(frame.errorCode);
                out.varint(frame.finalSize);
            } else if constexpr (std::is_same_v<T, StopSendingFrame>) {
                out.u8(frame_type::stopSending);
                out.varint(frame.streamID);
                out.varint(frame.errorCode);
            } else if constexpr (std::is_same_v<T, CryptoFrame>) {
                if (frame.offset > varint::maximum - frame.data.size()) throw std::invalid_argument("CRYPTO offset too large");
                out.u8(frame_type::crypto);
                out.varint(frame.offset);
                out.varint(frame.data.size());
                out.bytes(frame.data);
            } else if constexpr (std::is_same_v<T, NewTokenFrame>) {
                out.u8(frame_type::newToken);
                out.varint(frame.token.size());
                out.bytes(frame.token);
            } else if constexpr (std::is_same_v<T, StreamFrame>) {
                if (frame.offset > varint::maximum - frame.data.size()) throw std::invalid_argument("stream offset too large");
                // The flags follow from the frame: offset 0 with explicit length and fin gives
                // 0x08 | 0x02 | 0x01 = 0x0b and no offset field. MaxStreamDataFitting counts on
                // the offset being left out at 0.
                std::uint8_t type = frame_type::stream;
                if (frame.offset != 0) type |= 0x04;
                if (frame.explicitLength) type |= 0x02;
                if (frame.fin) type |= 0x01;
                out.u8(type);
                out.varint(frame.streamID);
                if (frame.offset != 0) out.varint(frame.offset);
                // When this field is omitted, nothing may follow the frame in the packet, as a
                // decoder takes all the rest as stream data.
                if (frame.explicitLength) out.varint(frame.data.size());
                out.bytes(frame.data);
            } else if constexpr (std::is_same_v<T, MaxDataFrame>) {
                out.u8(frame_type::maxData);
                out.varint(frame.maximum);
            } else if constexpr (std::is_same_v<T, MaxStreamDataFrame>) {
                out.u8(frame_type::maxStreamData);
                out.varint(frame.streamID);
                out.varint(frame.maximum);
            } else if constexpr (std::is_same_v<T, MaxStreamsFrame>) {
                out.u8(static_cast<std::uint8_t>(frame.bidirectional ? frame_type::maxStreamsBidi : frame_type::maxStreamsUni));
                out.varint(frame.maximum);
            } else if constexpr (std::is_same_v<T, DataBlockedFrame>) {
                out.u8(frame_type::dataBlocked);
                out.varint(frame.limit);
            } else if constexpr (std::is_same_v<T, StreamDataBlockedFrame>) {
                out.u8(frame_type::streamDataBlocked);
                out.varint(frame.streamID);
                out.varint(frame.limit);
            } else if constexpr (std::is_same_v<T, StreamsBlockedFrame>) {
                out.u8(static_cast<std::uint8_t>(frame.bidirectional ? frame_type::streamsBlockedBidi
                                                                     : frame_type::streamsBlockedUni));
                out.varint(frame.limit);
            } else if constexpr (std::is_same_v<T, NewConnectionIDFrame>) {
                // DecodeFrame refuses a zero length, so an empty ID would produce a frame that a
                // peer following the same rule rejects.
                if (frame.connectionID.empty()) throw std::invalid_argument("NEW_CONNECTION_ID with an empty ID");
                out.u8(frame_type::newConnectionID);
                out.varint(frame.sequenceNumber);
                out.varint(frame.retirePriorTo);
                out.u8(static_cast<std::uint8_t>(frame.connectionID.size()));
                out.bytes(frame.connectionID.view());
                out.bytes(frame.statelessResetToken);
            } else if constexpr (std::is_same_v<T, RetireConnectionIDFrame>) {
                out.u8(frame_type::retireConnectionID);
                out.varint(frame.sequenceNumber);
            } else if constexpr (std::is_same_v<T, PathChallengeFrame>) {
                out.u8(frame_type::pathChallenge);
                out.bytes(frame.data);
            } else if constexpr (std::is_same_v<T, PathResponseFrame>) {
                out.u8(frame_type::pathResponse);
                out.bytes(frame.data);
            } else if constexpr (std::is_same_v<T, ConnectionCloseFrame>) {
                out.u8(static_cast<std::uint8_t>(frame.application ? frame_type::connectionCloseApplication
                                                                   : frame_type::connectionCloseTransport));
                out.varint(frame.errorCode);
                if (!frame.application) out.varint(frame.frameType);
                out.varint(frame.reason.size());
                out.bytes(frame.reason);
            } else if constexpr (std::is_same_v<T, HandshakeDoneFrame>) {
                out.u8(frame_type::handshakeDone);
            } else if constexpr (std::is_same_v<T, DatagramFrame>) {
                out.u8(static_cast<std::uint8_t>(frame.explicitLength ? frame_type::datagramWithLength : frame_type::datagram));
                // As with STREAM, a DATAGRAM without its length has to be the last frame of the
                // packet.
                if (frame.explicitLength) out.varint(frame.data.size());
                out.bytes(frame.data);
            }
        },
        any);
}

// The most data bytes after a fixed header of `header` bytes, with or
// without a varint length field, within `available` bytes.
std::size_t fitting(std::size_t header, std::size_t available, bool explicitLength, std::uint64_t limit) {
    // 0 is also the result when the header fits but no data does, so a caller can't tell the two
    // cases apart from the return value.
    if (available < header) return 0;
    std::uint64_t best = 0;
    if (!explicitLength) {
        best = available - header;
    } else {
        // The length field grows with the data, so each varint size is tried. With header 1 and 66
        // bytes available, a one-byte length is capped at 63 and a two-byte length leaves 63, so
        // one byte stays unused; with 67 available the two-byte length wins with 64.
        for (const std::size_t lengthBytes : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
            if (available < header + lengthBytes) break;
            // Two bits of a varint encode its own size, so the caps are 63, 16383, 2^30 - 1 and
            // 2^62 - 1.
            const std::uint64_t cap = (std::uint64_t{1} << (8 * lengthBytes - 2)) - 1;
            best = std::max(best, std::min<std::uint64_t>(available - header - lengthBytes, cap));
        }
    }
    // The limit keeps the end of the data within the offsets a varint can express, whatever the
    // space.
    return static_cast<std::size_t>(std::min(best, limit));
}

}  // namespace

// Throws std::invalid_argument for frames that break the encoder's checks, such as an ACK without
// ranges.
void EncodeFrame(ByteWriter& out, const Frame& frame, std::uint64_t ackDelayExponent) {
    WritingSink sink{out};
    encode(sink, frame, ackDelayExponent);
}

// Pass the same exponent as to EncodeFrame: it changes the ACK delay value and with it the size of
// its varint. Invalid frames throw here just as they do when written.
std::size_t EncodedSize(const Frame& frame, std::uint64_t ackDelayExponent) {
    CountingSink sink;
    encode(sink, frame, ackDelayExponent);
    return sink.size;
}

// PADDING, ACK and CONNECTION_CLOSE do not by themselves oblige the peer to acknowledge; any other
// frame does.
bool IsAckEliciting(const Frame& frame) {
    return !std::holds_alternative<PaddingFrame>(frame) && !std::holds_alternative<AckFrame>(frame) &&
           !std::holds_alternative<ConnectionCloseFrame>(frame);
}

// Stream 4 at offset 1000 with 100 bytes available and an explicit length has a header of 1 + 1 +
// 2 = 4 and fits 94 bytes after a two-byte length. The offset must not exceed the varint maximum,
// or the limit wraps. A fin costs no space, being a flag in the type.
std::size_t MaxStreamDataFitting(std::uint64_t streamID, std::uint64_t offset, std::size_t available,
                                 bool explicitLength) {
    const std::size_t header = 1 + varint::length(streamID) + (offset != 0 ? varint::length(offset) : 0);
    return fitting(header, available, explicitLength, varint::maximum - offset);
}

// CRYPTO writes its offset even when it is 0 and always carries a length, so unlike for STREAM the
// header is at least 2 bytes.
std::size_t MaxCryptoDataFitting(std::uint64_t offset, std::size_t available) {
    return fitting(1 + varint::length(offset), available, true, varint::maximum - offset);
}

// Considers only the space given: 100 bytes with an explicit length carry 97. A peer's limit on
// the frame size has to be applied by the caller, for instance by passing the smaller of the two
// as available.
std::size_t MaxDatagramDataFitting(std::size_t available, bool explicitLength) {
    return fitting(1, available, explicitLength, varint::maximum);
}

}  // namespace orvinta::rushline::quic
