/*
 * Checks the QUIC frame codec against fixed wire bytes, in both directions, and then its limits:
 * malformed input, frames at the wrong encryption level, datagram sizes and the helpers that
 * compute how much data fits. Most tests go through two helpers: encode compares the bytes written
 * with the size predicted for them, and decodeOne insists that one frame uses up its whole input.
 * Decoded data points into the input buffer, so a test that reads such data keeps the buffer in a
 * named variable. Bad input must surface as a TransportError with the right code and frame type,
 * unsendable ACK ranges as std::invalid_argument.
 */
#include "rushline/quic/Frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/VarInt.hpp"
#include "support/QuicHex.hpp"

namespace orvinta::rushline::quic {
namespace {

using testing::FromHex;
using testing::ToHex;
using namespace std::chrono_literals;

// Each call also checks EncodedSize with the same exponent, so the size prediction is tested for
// each frame encoded here. An exception from EncodeFrame passes through to the caller, which the
// tests of unsendable ranges use.
std::vector<std::uint8_t> encode(const Frame& frame, std::uint64_t exponent = 3) {
    std::vector<std::uint8_t> out;
    ByteWriter writer(out);
    EncodeFrame(writer, frame, exponent);
    EXPECT_EQ(out.size(), EncodedSize(frame, exponent));
    return out;
}

// The frame may refer to bytes, so the argument must outlive any use of its data. Leftover input
// is a failure: it would mean that a length was misread. The datagram limit of 65536 lies far
// above the frames used here.
Frame decodeOne(const std::vector<std::uint8_t>& bytes, EncryptionLevel level = EncryptionLevel::Application,
                std::uint64_t exponent = 3) {
    ByteReader reader(bytes);
    Frame frame = DecodeFrame(reader, level, exponent, 65536);
    EXPECT_TRUE(reader.empty()) << "left " << reader.remaining() << " of " << ToHex(bytes);
    return frame;
}

TEST(Frames, EveryFrameTypeEncodesToItsWireBytesAndBack) {
    // These three bytes serve as stream, crypto and datagram data, as a token for NEW_TOKEN and as
    // a connection ID.
    const std::vector<std::uint8_t> data{0xd0, 0xd1, 0xd2};
    const std::vector<std::uint8_t> reason{'b', 'y', 'e'};
    StatelessResetToken token{};
    token.fill(0x5a);
    // The ACK case traced: largest 12 is 0c, 800 us / 8 = 100 is 4064, one further range is 01,
    // and 12 - 10 = 2 is the first length. The gap 10 - 5 - 2 = 3 and the length 5 - 3 = 2 follow.
    struct Case {
        const char* name;
        Frame frame;
        // Hex with optional spaces. Integers take their shortest form: 63 is 3f, 100 needs two
        // bytes as 4064, 1 << 20 needs four as 80100000. STREAM types start at 08 and add 4 for an
        // offset, 2 for a length and 1 for FIN; an offset of 0 is left out along with its bit.
        const char* wire;
    } const cases[] = {
        {"PADDING", PaddingFrame{3}, "000000"},
        {"PING", PingFrame{}, "01"},
        {"ACK", AckFrame{{{10, 12}, {3, 5}}, 800us, std::nullopt}, "020c4064 01020302"},
        {"ACK_ECN", AckFrame{{{7, 7}}, 0us, ECNCounts{1, 2, 3}}, "0307000000010203"},
        {"RESET_STREAM", ResetStreamFrame{4, 0x101, 1000}, "04044101 43e8"},
        {"STOP_SENDING", StopSendingFrame{8, 0}, "050800"},
        {"CRYPTO", CryptoFrame{64, data}, "06404003d0d1d2"},
        {"NEW_TOKEN", NewTokenFrame{data}, "0703d0d1d2"},
        {"STREAM", StreamFrame{0, 0, data, false, true}, "0a0003d0d1d2"},
        {"STREAM with offset and FIN", StreamFrame{4, 5, data, true, true}, "0f040503d0d1d2"},
        {"STREAM to the end of the packet", StreamFrame{4, 0, data, false, false}, "0804d0d1d2"},
        {"STREAM with offset to the end, FIN", StreamFrame{1, 2, data, true, false}, "0d0102d0d1d2"},
        {"empty STREAM with FIN", StreamFrame{8, 9, {}, true, true}, "0f080900"},
        {"MAX_DATA", MaxDataFrame{1 << 20}, "10 80100000"},
        {"MAX_STREAM_DATA", MaxStreamDataFrame{2, 63}, "11023f"},
        {"MAX_STREAMS bidi", MaxStreamsFrame{true, 100}, "124064"},
        {"MAX_STREAMS uni", MaxStreamsFrame{false, 3}, "1303"},
        {"DATA_BLOCKED", DataBlockedFrame{7}, "1407"},
        {"STREAM_DATA_BLOCKED", StreamDataBlockedFrame{4, 9}, "150409"},
        {"STREAMS_BLOCKED bidi", StreamsBlockedFrame{true, 1}, "1601"},
        {"STREAMS_BLOCKED uni", StreamsBlockedFrame{false, 2}, "1702"},
        {"NEW_CONNECTION_ID", NewConnectionIDFrame{2, 1, ConnectionID(data), token},
         "180201 03d0d1d2 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
        {"RETIRE_CONNECTION_ID", RetireConnectionIDFrame{1}, "1901"},
        {"PATH_CHALLENGE", PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}}, "1a0102030405060708"},
        {"PATH_RESPONSE", PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}}, "1b0807060504030201"},
        {"CONNECTION_CLOSE transport", ConnectionCloseFrame{false, 0x0a, 0x08, reason}, "1c0a0803627965"},
        {"CONNECTION_CLOSE application", ConnectionCloseFrame{true, 0x101, 0, reason}, "1d410103627965"},
        {"HANDSHAKE_DONE", HandshakeDoneFrame{}, "1e"},
        {"DATAGRAM with length", DatagramFrame{data, true}, "3103d0d1d2"},
        {"DATAGRAM to the end", DatagramFrame{data, false}, "30d0d1d2"},
    };
    for (const auto& c : cases) {
        const auto wire = encode(c.frame);
        // Passing the expected text through FromHex and ToHex removes its spaces, so both sides
        // have the same format.
        EXPECT_EQ(ToHex(wire), ToHex(FromHex(c.wire))) << c.name;
        // Decoding and encoding again gives the same bytes and the same alternative.
        const Frame decoded = decodeOne(wire);
        // Comparing the alternative as well catches a frame decoded as another kind, and names the
        // case directly.
        EXPECT_EQ(decoded.index(), c.frame.index()) << c.name;
        EXPECT_EQ(ToHex(encode(decoded)), ToHex(wire)) << c.name;
    }
}

TEST(Frames, DecodedFieldsPointIntoThePacket) {
    const auto wire = FromHex("0f0405 03d0d1d2");
    const auto frame = std::get<StreamFrame>(decodeOne(wire));
    EXPECT_EQ(frame.streamID, 4u);
    EXPECT_EQ(frame.offset, 5u);
    EXPECT_TRUE(frame.fin);
    // Type, stream ID, offset and length take one byte each, so the data starts at byte 4. Equal
    // pointers prove that decoding does not copy it.
    EXPECT_EQ(frame.data.data(), wire.data() + 4);
    EXPECT_EQ(frame.data.size(), 3u);

    const auto closeWire = FromHex("1c0a1e03627965");
    const auto close = std::get<ConnectionCloseFrame>(decodeOne(closeWire));
    // The type of the frame that caused the close, 1e here, stands between the error code and the
    // reason's length.
    EXPECT_EQ(close.frameType, 0x1eu);
    EXPECT_EQ(std::string(close.reason.begin(), close.reason.end()), "bye");
}

// Reading scales the delay up by the exponent and writing scales it down. For 1,234,567 ns the
// microseconds are 1234, and 1234 / 8 = 154 is 9a, sent in two bytes as 409a. The remainder is
// lost, so a delay need not survive a round trip exactly.
TEST(Frames, AckRangesAndDelayScaling) {
    // Largest 100, delay 10, two more ranges: [95, 100], [89, 92], [87, 87].
    const auto ack = std::get<AckFrame>(decodeOne(FromHex("024064 0a02050103 0000"), EncryptionLevel::Handshake, 3));
    // From the wire: 100 - 5 = 95 starts the first range. Gap 1 gives 95 - 1 - 2 = 92 and length 3
    // gives 89; gap 0 gives 89 - 0 - 2 = 87 and length 0 leaves a single packet.
    const std::vector<AckRange> expected{{95, 100}, {89, 92}, {87, 87}};
    EXPECT_EQ(ack.ranges, expected);
    EXPECT_EQ(ack.ackDelay, 80us);
    // Packet 90 lies within [89, 92], while 93 falls into the hole before 95.
    EXPECT_TRUE(ack.AcksPacket(90));
    EXPECT_FALSE(ack.AcksPacket(93));
    EXPECT_EQ(std::get<AckFrame>(decodeOne(FromHex("02000a0000"), EncryptionLevel::Initial, 0)).ackDelay, 10us);
    // 4a00 is the two-byte form of 0x0a00 = 2560. Shifted by 20 that is 2,684,354,560
    // microseconds, more than a 32-bit int holds, hence the 64-bit constant.
    EXPECT_EQ(std::get<AckFrame>(decodeOne(FromHex("0200 4a00 0000"), EncryptionLevel::Application, 20)).ackDelay,
              Duration(std::chrono::microseconds(std::int64_t{0x0a00} << 20)));
    // A huge delay saturates instead of overflowing.
    EXPECT_EQ(std::get<AckFrame>(decodeOne(FromHex("0200 ffffffffffffffff 0000"), EncryptionLevel::Application, 20)).ackDelay,
              Duration::max());
    // Encoding divides by the exponent (rounding down) and drops sub-microseconds.
    EXPECT_EQ(ToHex(encode(AckFrame{{{0, 0}}, 1'234'567ns, std::nullopt}, 3)), "0200409a0000");

    // Ranges that cannot be sent.
    EXPECT_THROW(encode(AckFrame{}), std::invalid_argument);
    // The gap would be 3 - 2 - 2 = -1, which has no encoding. Neighbouring ranges must be merged
    // before they are sent.
    EXPECT_THROW(encode(AckFrame{{{3, 5}, {2, 2}}, 0us, std::nullopt}), std::invalid_argument);  // adjacent
    // Ranges go from the highest packet numbers to the lowest.
    EXPECT_THROW(encode(AckFrame{{{3, 5}, {7, 8}}, 0us, std::nullopt}), std::invalid_argument);  // ascending
    // The smallest number lies above the largest, so the range length would be negative.
    EXPECT_THROW(encode(AckFrame{{{6, 5}}, 0us, std::nullopt}), std::invalid_argument);
}

// An input that must be refused, the level it arrives at, and the error code and frame type the
// exception must carry.
struct BadFrame {
    const char* name;
    const char* wire;
    EncryptionLevel level;
    std::uint64_t code;
    std::uint64_t frameType;
};

TEST(Frames, MalformedAndMisplacedFramesAreConnectionErrors) {
    constexpr auto app = EncryptionLevel::Application;
    constexpr auto fee = transport_error::frameEncodingError;
    constexpr auto pv = transport_error::protocolViolation;
    // ACK cases traced: 5 - 6 = -1; then 10 - 5 = 5 and 5 - 4 - 2 = -1; then 10 - 1 = 9, 9 - 0 - 2
    // = 7 and 7 - 8 = -1. The STREAM case ends at 2^62 - 2 + 2, one past the limit. 0x40 is
    // unknown but in its shortest form, while 4001 is a known type in too long a form, so their
    // codes differ.
    const BadFrame cases[] = {
        {"unknown type", "21", app, fee, 0x21},
        {"unknown two-byte type", "4040", app, fee, 0x40},
        {"PING in a longer encoding", "4001", app, pv, 0x01},
        {"first ACK range below 0", "0205000006", app, fee, 0x02},
        {"ACK gap below 0", "020a0001 05 04 00", app, fee, 0x02},
        {"ACK range length below 0", "020a00010100 08", app, fee, 0x02},
        {"ACK range count beyond the packet", "0205008fffffff00", app, fee, 0x02},
        {"truncated ACK_ECN", "030500000001 02", app, fee, 0x03},
        {"truncated RESET_STREAM", "040401", app, fee, 0x04},
        {"CRYPTO past 2^62 - 1", "06 ffffffffffffffff 01 aa", app, fee, 0x06},
        {"CRYPTO longer than the packet", "060005aabb", app, fee, 0x06},
        {"empty NEW_TOKEN", "0700", app, fee, 0x07},
        {"STREAM past 2^62 - 1", "0e00 fffffffffffffffe 02 aabb", app, fee, 0x0e},
        {"STREAM longer than the packet", "0a0004aa", app, fee, 0x0a},
        {"MAX_STREAMS past 2^60", "12 d000000000000001", app, fee, 0x12},
        {"STREAMS_BLOCKED past 2^60", "17 d000000000000001", app, fee, 0x17},
        {"NEW_CONNECTION_ID of length 0", "18010000 00000000000000000000000000000000", app, fee, 0x18},
        {"NEW_CONNECTION_ID of length 21", "18010015 000000000000000000000000000000000000000000", app, fee, 0x18},
        {"Retire Prior To above the sequence number", "18010201aa 00000000000000000000000000000000", app, fee, 0x18},
        {"NEW_CONNECTION_ID without its token", "18010001aa 0000", app, fee, 0x18},
        {"truncated PATH_CHALLENGE", "1a01020304050607", app, fee, 0x1a},
        {"CONNECTION_CLOSE reason past the end", "1c000005aa", app, fee, 0x1c},
        {"DATAGRAM longer than the packet", "3105aa", app, fee, 0x31},
        {"STREAM in an Initial", "0800", EncryptionLevel::Initial, pv, 0x08},
        {"application close in a Handshake", "1d0000 00", EncryptionLevel::Handshake, pv, 0x1d},
        {"HANDSHAKE_DONE in 0-RTT", "1e", EncryptionLevel::EarlyData, pv, 0x1e},
        {"ACK in 0-RTT", "0200000000", EncryptionLevel::EarlyData, pv, 0x02},
        {"DATAGRAM in an Initial", "30aa", EncryptionLevel::Initial, pv, 0x30},
        {"NEW_TOKEN in a Handshake", "0701aa", EncryptionLevel::Handshake, pv, 0x07},
    };
    for (const auto& c : cases) {
        const auto bytes = FromHex(c.wire);
        ByteReader reader(bytes);
        try {
            (void)DecodeFrame(reader, c.level, 3, 1200);
            // Reached when decoding succeeds. The loop goes on, so one run reports all cases that
            // fail this way.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const TransportError& error) {
            // The code separates bytes that cannot be parsed from frames that parse but are not
            // allowed where they stand.
            EXPECT_EQ(error.code, c.code) << c.name;
            EXPECT_EQ(error.frameType, c.frameType) << c.name;
            EXPECT_FALSE(error.remote);
        }
    }
}

TEST(Frames, DatagramsOnlyWhenOfferedAndWithinTheOfferedSize) {
    auto decode = [](const std::vector<std::uint8_t>& bytes, std::uint64_t limit) {
        ByteReader reader(bytes);
        return DecodeFrame(reader, EncryptionLevel::Application, 3, limit);
    };
    // True only for a protocol violation. A frame that decodes and a TransportError with another
    // code both give false, so a wrong code cannot pass for a refusal by size.
    auto violation = [&](const std::vector<std::uint8_t>& bytes, std::uint64_t limit) {
        try {
            (void)decode(bytes, limit);
        } catch (const TransportError& error) {
            return error.code == transport_error::protocolViolation;
        }
        return false;
    };
    // 1197 is above 63, so its length field takes two bytes.
    const std::vector<std::uint8_t> payload(1197, 0x44);
    const auto withLength = encode(DatagramFrame{payload, true});  // 1 + 2 + 1197 bytes
    const auto toTheEnd = encode(DatagramFrame{payload, false});   // 1 + 1197 bytes
    // The limit counts the whole frame with type and length: 1 + 2 + 1197 = 1200 passes at 1200
    // and fails at 1199. Without a length field the same data needs 1198.
    EXPECT_EQ(std::get<DatagramFrame>(decode(withLength, 1200)).data.size(), 1197u);
    EXPECT_TRUE(violation(withLength, 1199));
    EXPECT_EQ(std::get<DatagramFrame>(decode(toTheEnd, 1198)).data.size(), 1197u);
    EXPECT_TRUE(violation(toTheEnd, 1197));
    // A limit of 0 stands for datagrams not offered. Even an empty one, as in the next line, has a
    // type byte and exceeds it.
    EXPECT_TRUE(violation(FromHex("3000"), 0));
    EXPECT_TRUE(violation(FromHex("3100"), 0));
}

TEST(Frames, PermissionsPerLevel) {
    using L = EncryptionLevel;
    // One row per type, one flag per level; early is 0-RTT. STREAM is tried with all three flag
    // bits set, type 0x0f, and the unknown type 0x1f must be refused at each level.
    struct Case {
        std::uint64_t type;
        bool initial, early, handshake, application;
    } const cases[] = {
        {frame_type::padding, true, true, true, true},
        {frame_type::ping, true, true, true, true},
        {frame_type::ack, true, false, true, true},
        {frame_type::crypto, true, false, true, true},
        {frame_type::resetStream, false, true, false, true},
        {frame_type::newToken, false, false, false, true},
        {frame_type::stream + 7, false, true, false, true},
        {frame_type::newConnectionID, false, true, false, true},
        {frame_type::retireConnectionID, false, false, false, true},
        {frame_type::pathChallenge, false, true, false, true},
        {frame_type::pathResponse, false, false, false, true},
        {frame_type::connectionCloseTransport, true, true, true, true},
        {frame_type::connectionCloseApplication, false, true, false, true},
        {frame_type::handshakeDone, false, false, false, true},
        {frame_type::datagram, false, true, false, true},
        {frame_type::datagramWithLength, false, true, false, true},
        {0x1f, false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FrameAllowedAt(c.type, L::Initial), c.initial) << c.type;
        EXPECT_EQ(FrameAllowedAt(c.type, L::EarlyData), c.early) << c.type;
        EXPECT_EQ(FrameAllowedAt(c.type, L::Handshake), c.handshake) << c.type;
        EXPECT_EQ(FrameAllowedAt(c.type, L::Application), c.application) << c.type;
    }
}

TEST(Frames, PaddingRunsAreOneFrameAndAFrameSequenceDecodes) {
    // In order: CRYPTO with two bytes, three bytes of padding, PING, HANDSHAKE_DONE and an empty
    // DATAGRAM. The DATAGRAM's last 00 is its length and must not be taken for padding.
    const auto payload = FromHex("0600 02 aabb 000000 01 1e 31 00");
    ByteReader reader(payload);
    std::vector<std::size_t> kinds;
    while (!reader.empty()) kinds.push_back(DecodeFrame(reader, EncryptionLevel::Application, 3, 1200).index());
    // The indices are taken from frames built here, so reordering the variant's alternatives does
    // not break the test.
    const std::vector<std::size_t> expected{Frame(CryptoFrame{}).index(), Frame(PaddingFrame{}).index(),
                                            Frame(PingFrame{}).index(), Frame(HandshakeDoneFrame{}).index(),
                                            Frame(DatagramFrame{}).index()};
    EXPECT_EQ(kinds, expected);
    ByteReader padding(payload);
    (void)DecodeFrame(padding, EncryptionLevel::Application, 3, 1200);
    padding.skip(0);
    // The run ends at the PING, so its three zero bytes come back as one frame of length 3.
    EXPECT_EQ(std::get<PaddingFrame>(DecodeFrame(padding, EncryptionLevel::Application, 3, 1200)).length, 3u);
    // ACK, PADDING and CONNECTION_CLOSE do not oblige the peer to acknowledge. If an ACK did, two
    // endpoints could go on acknowledging each other's ACKs.
    EXPECT_FALSE(IsAckEliciting(PaddingFrame{}));
    EXPECT_FALSE(IsAckEliciting(AckFrame{}));
    EXPECT_FALSE(IsAckEliciting(ConnectionCloseFrame{}));
    EXPECT_TRUE(IsAckEliciting(PingFrame{}));
    EXPECT_TRUE(IsAckEliciting(DatagramFrame{}));
}

// The helpers give the largest data length that fits: one byte more does not.
TEST(Frames, SizeHelpersFillTheSpaceExactly) {
    // Longer than the largest space tried, so the span of n + 1 bytes below stays inside the
    // buffer.
    const std::vector<std::uint8_t> buffer(20'000, 0x33);
    auto span = [&](std::size_t n) { return std::span<const std::uint8_t>(buffer.data(), n); };
    // Single steps up to 100 cross the point where a length grows from one byte to two, at 64.
    // Steps of 97 then carry on past 16,383, where it grows to four.
    for (std::size_t available = 0; available < 17'000; available += (available < 100 ? 1 : 97)) {
        // These IDs take one, two and eight bytes on the wire. The offsets in the next loop are
        // absent, one byte and four bytes.
        for (const std::uint64_t streamID : {std::uint64_t{0}, std::uint64_t{64}, std::uint64_t{1} << 30}) {
            for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{63}, std::uint64_t{20'000}}) {
                for (const bool explicitLength : {true, false}) {
                    const std::size_t n = MaxStreamDataFitting(streamID, offset, available, explicitLength);
                    // Zero means that no data fits, so there is no frame to compare.
                    if (n == 0) continue;
                    const StreamFrame fits{streamID, offset, span(n), false, explicitLength};
                    const StreamFrame tooBig{streamID, offset, span(n + 1), false, explicitLength};
                    ASSERT_LE(EncodedSize(fits, 3), available);
                    ASSERT_GT(EncodedSize(tooBig, 3), available) << available << " " << streamID << " " << offset;
                    // With a length field a byte can stay unused. For stream 0 at offset 0, 66
                    // bytes hold 63 of data; 67 still hold 63, as 64 would need a longer length
                    // and 68 bytes in all. Without the field the data must fill the space.
                    if (!explicitLength) {
                        ASSERT_EQ(EncodedSize(fits, 3), available);
                    }
                }
            }
            // The stream ID serves here as the CRYPTO offset, to get the same spread of integer
            // sizes.
            const std::size_t crypto = MaxCryptoDataFitting(streamID, available);
            if (crypto > 0) {
                ASSERT_LE(EncodedSize(CryptoFrame{streamID, span(crypto)}, 3), available);
                ASSERT_GT(EncodedSize(CryptoFrame{streamID, span(crypto + 1)}, 3), available);
            }
        }
        for (const bool explicitLength : {true, false}) {
            const std::size_t n = MaxDatagramDataFitting(available, explicitLength);
            if (n == 0) continue;
            ASSERT_LE(EncodedSize(DatagramFrame{span(n), explicitLength}, 3), available);
            ASSERT_GT(EncodedSize(DatagramFrame{span(n + 1), explicitLength}, 3), available);
        }
    }
    // Type, stream ID and length already need three bytes.
    EXPECT_EQ(MaxStreamDataFitting(0, 0, 2, true), 0u);
    EXPECT_EQ(MaxDatagramDataFitting(1, false), 0u);
    // One byte of type and two of length leave 1201 - 3 = 1198.
    EXPECT_EQ(MaxDatagramDataFitting(1201, true), 1198u);
    // Here the offset sets the bound, not the space: the data may not end past the largest
    // variable-length integer, so two bytes remain although about 90 would fit.
    EXPECT_EQ(MaxStreamDataFitting(0, varint::maximum - 2, 100, false), 2u);
}

}  // namespace
}  // namespace orvinta::rushline::quic
