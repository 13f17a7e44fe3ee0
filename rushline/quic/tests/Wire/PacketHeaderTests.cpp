/*
 * Checks the wire form of QUIC packet headers by writing them, parsing them back and comparing
 * fields, offsets and sizes. Packet numbers come first, because a header carries a number cut to
 * one to four bytes that the receiver completes from what it has already seen. longPacket then
 * builds the long-header packets that later tests parse whole, truncate or join into one datagram.
 * Parsing takes a connection ID length as an argument, since a short header does not state its
 * own. The last test recognises a stateless reset by its final bytes.
 */
#include "rushline/quic/PacketHeader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rushline/quic/Bytes.hpp"
#include "support/QuicHex.hpp"

namespace orvinta::rushline::quic {
namespace {

using testing::FromHex;
using testing::ToHex;

// A number cut to n bytes is unambiguous only within half of its 2^(8n) window, so n bytes serve a
// distance of up to 2^(8n-1) from the largest acknowledged. 1000 - 872 = 128 fits one byte and
// 1000 - 871 = 129 needs two; 32,768 fits two bytes and 32,769 needs three.
TEST(PacketNumbers, EncodedLengthCoversTwiceTheUnacknowledgedRange) {
    struct Case {
        PacketNumber number;
        // With invalidPacketNumber nothing is acknowledged yet and the distance counts as if from
        // -1: 127 is 128 away and takes one byte, 128 is 129 away and takes two.
        PacketNumber largestAcked;
        std::size_t length;
    } const cases[] = {
        {0, invalidPacketNumber, 1},        {127, invalidPacketNumber, 1}, {128, invalidPacketNumber, 2},
        {0xac5c02, 0xabe8b3, 2},  // RFC 9000, A.2
        {0xace8fe, 0xabe8b3, 3},  // RFC 9000, A.2
        {1000, 872, 1},           {1000, 871, 2},                      {40'000, 7'232, 2},
        {40'000, 7'231, 3},       {(PacketNumber{1} << 30) + 1, 0, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PacketNumberLength(c.number, c.largestAcked), c.length) << c.number << " after " << c.largestAcked;
}

// The truncated value fixes the low bits, and the result is the number with those bits nearest to
// largest + 1. For largest 0x200 and 0xf0 the expected number is 0x201; 0x2f0 lies more than 0x80
// above it, so one window of 0x100 comes off, giving 0x1f0.
TEST(PacketNumbers, DecodingPicksTheNumberClosestToTheNextExpected) {
    struct Case {
        PacketNumber largest;
        std::uint64_t truncated;
        std::size_t length;
        // Results stay inside the packet number space. For 2^62 - 2 and 0x00 the nearest match
        // would be 2^62, which is out of range, so 2^62 - 256 is kept.
        PacketNumber full;
    } const cases[] = {
        {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},  // RFC 9000, A.3
        {invalidPacketNumber, 0, 1, 0},
        {invalidPacketNumber, 0xff, 1, 0xff},
        {0xff, 0x00, 1, 0x100},               // wraps forward
        {0x17f, 0x80, 1, 0x180},
        {0x180, 0x00, 1, 0x200},               // 0x100 is exactly a half window back: forward
        {0x181, 0x02, 1, 0x202},
        {0x1fe, 0xff, 1, 0x1ff},
        {0x200, 0xf0, 1, 0x1f0},               // a reordered late packet
        {(PacketNumber{1} << 62) - 2, 0xff, 1, (PacketNumber{1} << 62) - 1},  // never past 2^62 - 1
        {(PacketNumber{1} << 62) - 2, 0x00, 1, (PacketNumber{1} << 62) - 256},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.length), c.full)
            << std::hex << c.largest << " " << c.truncated;
}

TEST(PacketNumbers, EncodeThenDecodeRoundTripsAcrossReceiverStates) {
    // The fixed seed makes a failing case repeatable.
    std::mt19937_64 random(7);
    for (int i = 0; i < 20'000; ++i) {
        const PacketNumber largestAcked = static_cast<PacketNumber>(random() % (std::uint64_t{1} << 40));
        // The distance runs from 1 to 100,000, which spans lengths of one to three bytes. Being at
        // least 1, it also keeps the modulo for the received number from dividing by zero.
        const PacketNumber number = largestAcked + 1 + static_cast<PacketNumber>(random() % 100'000);
        const std::size_t length = PacketNumberLength(number, largestAcked);
        // The receiver has seen anything from the largest acknowledged up to just below this one.
        const PacketNumber received = largestAcked + static_cast<PacketNumber>(random() % (number - largestAcked));
        // Keeps the low 8 * length bits, as the wire does: for length 2 the mask is 0xffff.
        const std::uint64_t truncated = static_cast<std::uint64_t>(number) & ((std::uint64_t{1} << (8 * length)) - 1);
        // The receiver expects a number between largestAcked + 1 and the one sent, so it is closer
        // than the distance the sender sized for, and the chosen length must suffice.
        ASSERT_EQ(DecodePacketNumber(received, truncated, length), number)
            << number << " acked " << largestAcked << " received " << received;
    }
}

// Builds a whole packet: the header, then payloadLength filler bytes in place of a protected
// payload. The filler is needed because the Length field counts it, and without it the packet
// would appear to run past its datagram. pnOffset receives the position of the packet number.
std::vector<std::uint8_t> longPacket(const LongHeaderFields& fields, std::size_t& pnOffset) {
    std::vector<std::uint8_t> packet;
    ByteWriter writer(packet);
    pnOffset = WriteLongHeader(writer, fields);
    // The predicted size includes the packet number but not the payload, so this has to be
    // compared before the filler is appended.
    EXPECT_EQ(packet.size(), LongHeaderSize(fields));
    packet.resize(packet.size() + fields.payloadLength, 0xaa);
    return packet;
}

TEST(PacketHeaders, LongHeadersRoundTrip) {
    const std::vector<std::uint8_t> token{1, 2, 3, 4, 5};
    struct Case {
        PacketType type;
        std::size_t pnLength;
        std::size_t payload;
        // Length counts the packet number and the payload, and takes two bytes even for 1 + 20 =
        // 21, which one could hold. 2 + 16,381 = 16,383 is the largest two-byte value; 3 + 16,381
        // = 16,384 moves to four.
        std::size_t lengthFieldBytes;
    } const cases[] = {
        {PacketType::Initial, 4, 1162, 2},
        {PacketType::ZeroRTT, 1, 20, 2},
        {PacketType::Handshake, 2, 16'381, 2},
        {PacketType::Handshake, 3, 16'381, 4},
    };
    for (const auto& c : cases) {
        LongHeaderFields fields;
        fields.type = c.type;
        fields.destinationID = ConnectionID(FromHex("0011223344556677"));
        fields.sourceID = ConnectionID(FromHex("a1a2a3a4"));
        fields.token = token;
        fields.packetNumber = 0x01020304;
        fields.packetNumberLength = c.pnLength;
        fields.payloadLength = c.payload;
        std::size_t pnOffset = 0;
        const auto packet = longPacket(fields, pnOffset);
        const auto header = ParsePacketHeader(packet, 8);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->type, c.type);
        EXPECT_EQ(header->version, quicVersion1);
        EXPECT_EQ(header->destinationID, fields.destinationID);
        EXPECT_EQ(header->sourceID, fields.sourceID);
        // The token is set for every case, but only Initial packets have a field for it, so the
        // other types must come back without one.
        EXPECT_EQ(header->token.size(), c.type == PacketType::Initial ? token.size() : 0u);
        EXPECT_EQ(header->packetNumberOffset, pnOffset);
        EXPECT_EQ(header->packet.size(), packet.size());
        // The Length field sits directly before the packet number, so its start is found by
        // stepping back from there.
        const std::size_t lengthOffset = pnOffset - c.lengthFieldBytes;
        // The top two bits of a QUIC variable-length integer give its size: 01 for two bytes, 10
        // for four.
        EXPECT_EQ(packet[lengthOffset] >> 6, c.lengthFieldBytes == 2 ? 1 : 2);
        EXPECT_EQ(packet[0] & 0x03, static_cast<int>(c.pnLength - 1));
        // The packet number in the clear, big-endian, in pnLength bytes.
        EXPECT_EQ(packet[pnOffset + c.pnLength - 1], 0x04);
    }
}

TEST(PacketHeaders, MalformedLongHeadersAreDropped) {
    LongHeaderFields fields;
    fields.destinationID = ConnectionID(FromHex("0011223344556677"));
    fields.payloadLength = 40;
    std::size_t pnOffset = 0;
    const auto packet = longPacket(fields, pnOffset);
    // Every truncation: the Length field then runs past the datagram.
    for (std::size_t size = 0; size < packet.size(); ++size)
        EXPECT_FALSE(ParsePacketHeader(std::span(packet).first(size), 8)) << size;

    // Version 1 allows connection IDs of at most 20 bytes, so a length byte of 0x15 is one too
    // many. Version Negotiation is marked by version zero and has to list at least one whole
    // four-byte version.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } const cases[] = {
        {"fixed bit clear", FromHex("8000000001000000")},
        {"unknown version", FromHex("c0ff00001d0000000100")},
        {"destination ID of 21 bytes", FromHex("c00000000115") },
        {"token length past the end", FromHex("c000000001000044")},
        {"Version Negotiation with a partial version", FromHex("800000000000000001ff")},
        {"Version Negotiation without versions", FromHex("800000000000 00")},
        {"Retry with an empty token", FromHex("f0000000010000" "00112233445566778899aabbccddeeff")},
        {"short header with a clear fixed bit", FromHex("0011223344556677889900")},
        {"short header shorter than its ID", FromHex("40112233")},
    };
    for (const auto& c : cases) EXPECT_FALSE(ParsePacketHeader(c.bytes, 8)) << c.name;
}

TEST(PacketHeaders, VersionNegotiationAndShortHeaders) {
    // Both ID lengths come from the packet itself, 4 and 2 here, and the rest is a list of
    // four-byte versions.
    const auto vn = FromHex("ff00000000" "04a1a2a3a4" "02b1b2" "ff00001d" "6b3343cf");
    const auto header = ParsePacketHeader(vn, 4);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->type, PacketType::VersionNegotiation);
    EXPECT_EQ(ToHex(header->destinationID.view()), "a1a2a3a4");
    EXPECT_EQ(ToHex(header->sourceID.view()), "b1b2");
    EXPECT_TRUE(OffersVersion(*header, 0x6b3343cf));
    EXPECT_FALSE(OffersVersion(*header, quicVersion1));

    std::vector<std::uint8_t> packet;
    ByteWriter writer(packet);
    const ShortHeaderFields fields{ConnectionID(FromHex("c1c2c3c4")), 0x1234, 2, true, true};
    // The return value is the packet number's offset, 1 + 4 = 5, not the header size, which is 7
    // with the two number bytes.
    EXPECT_EQ(WriteShortHeader(writer, fields), 5u);
    // 0x65 is the fixed bit 0x40, spin 0x20, key phase 0x04 and a number length of 2 stored as 1.
    EXPECT_EQ(ToHex(packet), "65c1c2c3c41234");
    EXPECT_EQ(ShortHeaderSize(fields), packet.size());
    const auto shortHeader = ParsePacketHeader(packet, 4);
    ASSERT_TRUE(shortHeader);
    EXPECT_EQ(shortHeader->type, PacketType::OneRTT);
    EXPECT_EQ(shortHeader->destinationID, fields.destinationID);
    EXPECT_EQ(shortHeader->packetNumberOffset, 5u);
    EXPECT_TRUE(shortHeader->spin);

    // A Retry packet has no packet number or Length field, so it cannot be written through this
    // path.
    LongHeaderFields bad;
    bad.type = PacketType::Retry;
    std::vector<std::uint8_t> out;
    ByteWriter badWriter(out);
    EXPECT_THROW(WriteLongHeader(badWriter, bad), std::invalid_argument);
    // Back to a writable type, so that the length alone is at fault: two header bits can express
    // only 1 to 4.
    bad.type = PacketType::Initial;
    bad.packetNumberLength = 5;
    EXPECT_THROW(WriteLongHeader(badWriter, bad), std::invalid_argument);
}

TEST(PacketHeaders, CoalescedPacketsSplitUntilSomethingDoesNotBelong) {
    const ConnectionID id(FromHex("0102030405060708"));
    LongHeaderFields initial;
    initial.type = PacketType::Initial;
    initial.destinationID = id;
    initial.payloadLength = 30;
    LongHeaderFields handshake = initial;
    handshake.type = PacketType::Handshake;
    handshake.payloadLength = 50;
    std::size_t offset = 0;
    auto first = longPacket(initial, offset);
    const auto second = longPacket(handshake, offset);
    // A short header has no Length field, so its packet takes the rest of the datagram and can
    // only come last.
    std::vector<std::uint8_t> shortPacket{0x41};
    shortPacket.insert(shortPacket.end(), id.view().begin(), id.view().end());
    shortPacket.resize(40, 0x77);

    auto datagram = first;
    datagram.insert(datagram.end(), second.begin(), second.end());
    datagram.insert(datagram.end(), shortPacket.begin(), shortPacket.end());
    auto packets = SplitCoalescedPackets(datagram, 8);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].type, PacketType::Initial);
    EXPECT_EQ(packets[0].packet.size(), first.size());
    EXPECT_EQ(packets[1].type, PacketType::Handshake);
    // The split packets are views into the datagram, not copies, so the datagram has to outlive
    // them.
    EXPECT_EQ(packets[1].packet.data(), datagram.data() + first.size());
    EXPECT_EQ(packets[1].packet.size(), second.size());
    EXPECT_EQ(packets[2].type, PacketType::OneRTT);
    EXPECT_EQ(packets[2].packet.size(), shortPacket.size());

    // Zero padding after the last packet is no packet.
    auto padded = first;
    // A zero byte reads as a short header with its fixed bit clear, which ends the split.
    padded.resize(padded.size() + 100, 0);
    EXPECT_EQ(SplitCoalescedPackets(padded, 8).size(), 1u);

    // A second packet for another connection ID is ignored.
    LongHeaderFields other = handshake;
    // Only the last byte of the ID differs, so the whole ID has to be compared, not just its
    // length or beginning.
    other.destinationID = ConnectionID(FromHex("0102030405060709"));
    const auto foreign = longPacket(other, offset);
    auto mixed = first;
    mixed.insert(mixed.end(), foreign.begin(), foreign.end());
    EXPECT_EQ(SplitCoalescedPackets(mixed, 8).size(), 1u);
}

// Five leading bytes plus the 16 of the token make 21, the shortest datagram that can count as a
// reset. One byte less fails although it still ends with the token.
TEST(StatelessReset, OnlyTheLastSixteenBytesOfALongEnoughDatagramCount) {
    StatelessResetToken token{};
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xe0 + i);
    std::vector<std::uint8_t> datagram(5, 0x42);
    datagram.insert(datagram.end(), token.begin(), token.end());
    EXPECT_TRUE(EndsWithStatelessResetToken(datagram, token));
    EXPECT_FALSE(EndsWithStatelessResetToken(std::span(datagram).subspan(1), token));  // 20 bytes
    datagram.back() ^= 1;
    EXPECT_FALSE(EndsWithStatelessResetToken(datagram, token));
    // Undoes the flipped bit, so that the next mismatch comes only from the token no longer being
    // at the very end.
    datagram.back() ^= 1;
    datagram.push_back(0);
    EXPECT_FALSE(EndsWithStatelessResetToken(datagram, token));
}

}  // namespace
}  // namespace orvinta::rushline::quic
