// The node's own message codec, which every relay test depends on.

#include <gtest/gtest.h>

#include "RushlineNode/Wire.hpp"

namespace rushline_node {
namespace {

TEST(RushlineNodeWire, VarintsUseTheShortestFormAndReadEveryForm) {
    // The top two bits of the first byte give the length: 00, 01, 10 and 11 stand for 1, 2, 4 and
    // 8 bytes. The pairs 63/64 and 16383/16384 straddle two of the steps, and 64 becomes 0x40 0x40
    // because the first 0x40 is the prefix.
    const std::vector<std::pair<std::uint64_t, Bytes>> cases{
        {0, {0x00}}, {63, {0x3f}}, {64, {0x40, 0x40}}, {0x401, {0x44, 0x01}}, {16383, {0x7f, 0xff}},
        {16384, {0x80, 0x00, 0x40, 0x00}}, {1073741824, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}}};
    for (const auto& [value, encoded] : cases) {
        Bytes out;
        putVarint(out, value);
        EXPECT_EQ(out, encoded) << value;
        std::uint64_t back = 0;
        EXPECT_EQ(readVarint(out.data(), out.size(), back), out.size());
        EXPECT_EQ(back, value);
        EXPECT_EQ(readVarint(out.data(), out.size() - 1, back), 0u) << "a cut varint is incomplete";
    }
    // The prefix 10 claims four bytes for a value that fits in one. Reading must accept this,
    // although putVarint would write 0x05.
    const Bytes longForm{0x80, 0x00, 0x00, 0x05};
    std::uint64_t value = 0;
    EXPECT_EQ(readVarint(longForm.data(), longForm.size(), value), 4u);
    EXPECT_EQ(value, 5u);
}

TEST(RushlineNodeWire, TcpRequestIsParsedOnlyWhenCompleteAndWithinLimits) {
    const Bytes request = encodeTcpRequest("10.0.0.1:443", std::string(100, 'p'));
    std::string address;
    std::size_t consumed = 0;
    // Each proper prefix, from no bytes at all to a cut inside the padding, must ask for more
    // input instead of being refused.
    for (std::size_t cut = 0; cut < request.size(); ++cut)
        EXPECT_EQ(parseTcpRequest(Bytes(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(cut)), address, consumed),
                  Parsed::incomplete);
    // The extra byte stands for stream data that follows the request, so consumed must stop just
    // before it.
    Bytes withData = request;
    withData.push_back(0xaa);
    ASSERT_EQ(parseTcpRequest(withData, address, consumed), Parsed::done);
    EXPECT_EQ(address, "10.0.0.1:443");
    EXPECT_EQ(consumed, request.size());

    EXPECT_EQ(parseTcpRequest(Bytes{0x01, 0x00}, address, consumed), Parsed::invalid) << "an HTTP/3 frame";
    EXPECT_EQ(parseTcpRequest(encodeTcpRequest(std::string(2049, 'a'), ""), address, consumed), Parsed::invalid);
    EXPECT_EQ(parseTcpRequest(encodeTcpRequest("", ""), address, consumed), Parsed::invalid);
    EXPECT_EQ(parseTcpRequest(encodeTcpRequest("a:1", std::string(4097, 'p')), address, consumed), Parsed::invalid);
}

TEST(RushlineNodeWire, UdpMessageLimits) {
    UdpMessage m{1, 0, 0, 1, "1.2.3.4:5", {0x01}};
    const Bytes one = m.encode();
    EXPECT_EQ(one.size(), m.size());
    EXPECT_TRUE(parseUdpMessage(one.data(), one.size()));
    // The cut removes the single payload byte; header and address are whole, yet a message without
    // data is refused.
    EXPECT_FALSE(parseUdpMessage(one.data(), one.size() - 1)) << "no payload";
    EXPECT_FALSE(parseUdpMessage(one.data(), 7));
    UdpMessage empty{1, 0, 0, 1, "", {0x01}};
    const Bytes noAddress = empty.encode();
    EXPECT_FALSE(parseUdpMessage(noAddress.data(), noAddress.size()));
}

TEST(RushlineNodeWire, FragmentsSplitAtTheLimitAndReassembleInAnyOrder) {
    UdpMessage m{3, 0, 0, 1, "127.0.0.1", Bytes(1300, 0x5a)};
    // A running pattern, unlike the uniform fill, shows pieces joined in the wrong order: the
    // second one starts at index 1182, with the value 158.
    for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<std::uint8_t>(i);
    // The header takes 18 bytes here, 9 of them the address. A limit of 1200 leaves 1182 for data
    // and 118 for the second fragment; a limit of 18 leaves none, so no fragment can be made.
    const auto fragments = fragmentUdpMessage(m, 1200, 77);
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_EQ(fragments[0].data.size(), 1182u);
    EXPECT_EQ(fragments[1].data.size(), 118u);
    EXPECT_EQ(fragments[0].size(), 1200u);
    EXPECT_EQ(fragmentUdpMessage(m, 2000, 77).size(), 1u);
    EXPECT_TRUE(fragmentUdpMessage(m, 18, 77).empty());

    Defragger inOrder;
    EXPECT_FALSE(inOrder.feed(fragments[1]));
    auto whole = inOrder.feed(fragments[0]);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->data, m.data);
    EXPECT_EQ(whole->fragCount, 1);
    EXPECT_FALSE(inOrder.feed(fragments[1])) << "a late duplicate";

    // One packet is collected at a time: a fragment with another packetID displaces what was kept,
    // so the first packet's remaining half no longer completes it.
    Defragger interrupted;
    UdpMessage other = fragments[0];
    other.packetID = 78;
    EXPECT_FALSE(interrupted.feed(fragments[1]));
    EXPECT_FALSE(interrupted.feed(other));
    EXPECT_FALSE(interrupted.feed(fragments[0])) << "the first packet was discarded";

    // With two fragments the valid fragID values are 0 and 1.
    UdpMessage outOfRange = fragments[0];
    outOfRange.fragID = 2;
    Defragger d;
    EXPECT_FALSE(d.feed(outOfRange));
}

TEST(RushlineNodeWire, SendQueueKeepsUnacknowledgedBytesInPlace) {
    SendQueue q;
    q.push(Bytes(10, 1));
    q.push(Bytes(5, 2));
    std::uint8_t* bases[4];
    std::size_t lengths[4];
    ASSERT_EQ(q.unsent(bases, lengths, 4), 2u);
    std::uint8_t* second = bases[1];
    // Twelve bytes cover the first chunk and two of the second, leaving three. The pointer must
    // stay inside the same buffer, since the QUIC library refers to sent bytes until they are
    // acknowledged.
    q.markSent(12);
    ASSERT_EQ(q.unsent(bases, lengths, 4), 1u);
    EXPECT_EQ(lengths[0], 3u);
    EXPECT_EQ(bases[0], second + 2);
    // The argument is a stream offset, not a count since the last call; 15 queued minus 10 leaves
    // 5, of which 3 are still unsent.
    q.acknowledge(10);
    EXPECT_EQ(q.unacknowledged(), 5u);
    q.markSent(3);
    EXPECT_TRUE(q.allSent());
    EXPECT_EQ(q.unsent(bases, lengths, 4), 0u);
}

}  // namespace
}  // namespace rushline_node
