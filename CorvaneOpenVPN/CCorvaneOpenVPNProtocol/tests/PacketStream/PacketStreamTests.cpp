/*
 * Tests how packets are carried over a byte stream: a two-byte big-endian length, then the
 * payload, which may be scrambled by an XORProcessor. The scrambling is checked by itself first,
 * against fixed bytes and by undoing it. Then the static PacketStream functions frame and split
 * whole buffers, reporting how many bytes they consumed, and PacketStreamReassembler does the same
 * over reads cut at arbitrary points. Both ends must use the same method and mask.
 */
#include <gtest/gtest.h>

#include "CCorvaneOpenVPNProtocol/PacketStream.hpp"
#include "support/ProtocolTestSupport.hpp"

using namespace corvane;
using namespace corvane::testing;

namespace {

enum { none = 0, mask = 1, ptrpos = 2, reverse = 3, obfuscate = 4 };

Data scrambled(const char* bytes, int method, const char* maskHex, bool outbound) {
    XORProcessor processor(method, hex(maskHex));
    return processor.processPacket(hex(bytes), outbound);
}

TEST(XORTest, MethodsByTheBytes) {
    struct Case {
        int method;
        const char* mask;
        bool outbound;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {ptrpos, "", true, "000000", "010203"},
        {mask, "0102", true, "101010", "111211"},
        {mask, "", true, "101010", "101010"},
        {reverse, "", true, "0102030405", "0105040302"},
        {reverse, "", true, "01020304", "01040302"},
        {reverse, "", true, "0102", "0102"},
        {reverse, "", true, "07", "07"},
        {reverse, "", true, "", ""},
        {obfuscate, "ff", true, "000000", "fffefe"},
        {obfuscate, "ff", false, "fffefe", "000000"},
        {none, "ff", true, "0102", "0102"},
        {7, "ff", true, "0102", "0102"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toHex(scrambled(c.in, c.method, c.mask, c.outbound)), c.out) << c.method << " " << c.in;
    }
    Data zeros(300, 0);
    XORProcessor processor(ptrpos, std::nullopt);
    const Data out = processor.processPacket(zeros, true);
    // The position is cut to 8 bits: index 254 gives 255, index 255 gives 256, which becomes 0,
    // and index 256 starts again at 1.
    EXPECT_EQ(out[254], 0xFF);
    EXPECT_EQ(out[255], 0x00);
    EXPECT_EQ(out[256], 0x01);
    // Every packet starts at position 0.
    EXPECT_EQ(processor.processPackets({hex("0000"), hex("0000")}, true), (std::vector<Data>{hex("0102"), hex("0102")}));
    EXPECT_EQ(XORProcessor().processPackets({hex("0000")}, true), std::vector<Data>{hex("0000")});
}

TEST(XORTest, InboundUndoesOutbound) {
    Data packet(1500);
    // Since 7 is odd, 256 neighbouring bytes are all different, so a byte put back in the wrong
    // place would be noticed.
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (int method : {none, mask, ptrpos, reverse, obfuscate}) {
        for (const char* maskHex : {"", "ff", "0102030405060708090a0b"}) {
            // Lengths 0 to 3 are the edges of the reversal, and 255 and 256 lie around the wrap of
            // the position. The 11-byte mask divides none of the nonzero lengths, so it ends part
            // way through.
            for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{255},
                                       std::size_t{256}, std::size_t{1500}}) {
                const Data original(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
                XORProcessor processor(method, hex(maskHex));
                EXPECT_EQ(processor.processPacket(processor.processPacket(original, true), false), original)
                    << method << " " << maskHex << " " << length;
            }
        }
    }
}

TEST(PacketStreamTest, OutboundRecords) {
    EXPECT_EQ(toHex(PacketStream::outboundStreamFromPacket(hex("0102030405"), none, std::nullopt)), "00050102030405");
    EXPECT_EQ(toHex(PacketStream::outboundStreamFromPackets({hex("aa"), hex("bbcc")}, none, std::nullopt)),
              "0001aa0002bbcc");
    // The length field is not scrambled, each payload starts at position 0.
    EXPECT_EQ(toHex(PacketStream::outboundStreamFromPackets({hex("0000"), hex("00")}, ptrpos, std::nullopt)),
              "00020102" "000101");
    // 65535 is the largest length the field can hold; with its two bytes the record is 65537 long.
    const Data largest(65535, 0x11);
    const Data record = PacketStream::outboundStreamFromPacket(largest, none, std::nullopt);
    EXPECT_EQ(toHex(ByteView(record.data(), 2)), "ffff");
    EXPECT_EQ(record.size(), 65537u);
    // A packet the 16-bit field cannot describe is not framed.
    EXPECT_EQ(PacketStream::outboundStreamFromPackets({Data(65536, 0), hex("aa")}, none, std::nullopt), hex("0001aa"));
}

TEST(PacketStreamTest, InboundSplitting) {
    // The odd starting value shows that the function sets the count itself, also to 0 when no
    // record is complete.
    std::size_t consumed = 99;
    auto packets = PacketStream::packetsFromInboundStream(hex("0003aabbcc0002dd"), &consumed, none, std::nullopt);
    EXPECT_EQ(packets, std::vector<Data>{hex("aabbcc")});
    // The first record takes 2 + 3 bytes. The second announces 2 bytes but has one, so it is not
    // consumed; the caller must present those bytes again with what follows, as the next call does
    // with ee added.
    EXPECT_EQ(consumed, 5u);
    packets = PacketStream::packetsFromInboundStream(hex("0002ddee"), &consumed, none, std::nullopt);
    EXPECT_EQ(packets, std::vector<Data>{hex("ddee")});
    EXPECT_EQ(consumed, 4u);
    packets = PacketStream::packetsFromInboundStream(hex("0000"), &consumed, none, std::nullopt);
    // A zero length is a complete record and yields an empty packet, while half a length field
    // yields nothing.
    EXPECT_EQ(packets, std::vector<Data>{Data{}});
    EXPECT_EQ(consumed, 2u);
    packets = PacketStream::packetsFromInboundStream(hex("00"), &consumed, none, std::nullopt);
    EXPECT_TRUE(packets.empty());
    EXPECT_EQ(consumed, 0u);

    const std::optional<Data> key = hex("5a5b");
    const std::vector<Data> sent{hex("01"), hex("0203040506"), Data{}, Data(3000, 0x42)};
    for (int method : {none, mask, ptrpos, reverse, obfuscate}) {
        const Data stream = PacketStream::outboundStreamFromPackets(sent, method, key);
        EXPECT_EQ(PacketStream::packetsFromInboundStream(stream, &consumed, method, key), sent) << method;
        EXPECT_EQ(consumed, stream.size());
    }
}

TEST(PacketStreamTest, ReassemblyAcrossReads) {
    const std::optional<Data> key = hex("c3");
    const std::vector<Data> sent{hex("0102"), Data(1400, 0x77), hex("03")};
    const Data stream = PacketStream::outboundStreamFromPackets(sent, obfuscate, key);
    // Chunks of 1 and 3 split length fields as well as payloads. 700 cuts the 1409-byte stream
    // inside the large packet, and the last size delivers everything in one read.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{700}, stream.size()}) {
        PacketStreamReassembler reassembler(obfuscate, key);
        std::vector<Data> received;
        for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
            const std::size_t n = std::min(chunk, stream.size() - offset);
            for (Data& packet : reassembler.append(ByteView(stream.data() + offset, n))) received.push_back(std::move(packet));
        }
        EXPECT_EQ(received, sent) << chunk;
        EXPECT_EQ(reassembler.pendingBytes(), 0u);
    }
    // A peer announcing the largest length holds at most one record's worth.
    PacketStreamReassembler stalled(none, std::nullopt);
    EXPECT_TRUE(stalled.append(hex("ffff")).empty());
    EXPECT_TRUE(stalled.append(Data(65534, 0)).empty());
    // That is 2 length bytes and 65534 of the 65535 announced, one short of a full record.
    EXPECT_EQ(stalled.pendingBytes(), 65536u);
    // The first byte completes the waiting record and the rest is a whole new one, so a single
    // append returns both.
    const auto completed = stalled.append(hex("00" "0001aa"));
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1], hex("aa"));
    EXPECT_EQ(stalled.pendingBytes(), 0u);
}

}  // namespace
