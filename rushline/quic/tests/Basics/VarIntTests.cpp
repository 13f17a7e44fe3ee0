/*
 * Pins down the varint encoding and the byte reader and writer built around it. A table drives the
 * round trip, and separate tests cover overlong, truncated and oversized cases and the reader's
 * position after a failure.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/VarInt.hpp"

using namespace orvinta::rushline::quic;

namespace {

// A number and its shortest encoding, which has to match in both directions.
struct VarIntCase {
    std::uint64_t value;
    std::vector<std::uint8_t> encoded;
};

// RFC 9000, appendix A.1, and the boundaries of each length.
const VarIntCase varIntCases[] = {
    {0, {0x00}},
    {37, {0x25}},
    {63, {0x3f}},
    {64, {0x40, 0x40}},
    {15'293, {0x7b, 0xbd}},
    {16'383, {0x7f, 0xff}},
    {16'384, {0x80, 0x00, 0x40, 0x00}},
    {494'878'333, {0x9d, 0x7f, 0x3e, 0x7d}},
    {1'073'741'823, {0xbf, 0xff, 0xff, 0xff}},
    {1'073'741'824, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
    {151'288'809'941'952'652, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
    {varint::maximum, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

}  // namespace

TEST(VarInt, WritesTheShortestFormAndReadsItBack) {
    for (const auto& c : varIntCases) {
        std::array<std::uint8_t, 8> buffer{};
        ASSERT_EQ(varint::write(buffer, c.value), c.encoded.size()) << c.value;
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.encoded.size()), c.encoded) << c.value;
        const auto decoded = varint::read(c.encoded);
        ASSERT_TRUE(decoded) << c.value;
        EXPECT_EQ(decoded->value, c.value);
        EXPECT_EQ(decoded->length, c.encoded.size());
    }
}

TEST(VarInt, ReadsLongerFormsThanNeededAndRefusesTruncatedOnes) {
    // The top two bits of 0x80 ask for four bytes, and the rest hold 6, which would fit in one.
    const std::vector<std::uint8_t> longSix = {0x80, 0x00, 0x00, 0x06};
    const auto decoded = varint::read(longSix);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, 6u);
    EXPECT_EQ(decoded->length, 4u);

    // 0xc2 announces eight bytes, but only seven follow from the start.
    const std::vector<std::uint8_t> truncated = {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8};
    EXPECT_FALSE(varint::read(truncated));
    EXPECT_FALSE(varint::read(std::span<const std::uint8_t>{}));
}

TEST(VarInt, RefusesValuesBeyondSixtyTwoBitsAndShortBuffers) {
    try {
        // One past the maximum is 2^62, the first value without an encoding.
        varint::length(varint::maximum + 1);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "0x4000000000000000 doesn't fit into 62 bits");
    }
    std::array<std::uint8_t, 1> small{0xaa};
    // 64 needs two bytes, so write reports 0 and must leave the single byte as it was.
    EXPECT_EQ(varint::write(small, 64), 0u);
    EXPECT_EQ(small[0], 0xaa);
}

TEST(ByteReader, AFailedReadLeavesTheCursorInPlace) {
    const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x44, 0x01};
    ByteReader reader(bytes);
    EXPECT_EQ(reader.u16(), 0x0102);
    // Three bytes are left and four are needed, so the offset has to stay at 2.
    EXPECT_FALSE(reader.u32());
    EXPECT_EQ(reader.offset(), 2u);
    EXPECT_EQ(reader.u8(), 0x03);
    // 0x44 0x01 is a two-byte varint: without the length bits it reads 0x0401.
    EXPECT_EQ(reader.varint(), 0x401u);
    EXPECT_TRUE(reader.empty());
    EXPECT_FALSE(reader.u8());
    EXPECT_FALSE(reader.bytes(1));

    // Writing the same values in the same order has to reproduce the input.
    std::vector<std::uint8_t> out;
    ByteWriter writer(out);
    writer.u16(0x0102);
    writer.u8(0x03);
    writer.varint(0x401);
    EXPECT_EQ(out, bytes);
}
