/*
 * Checks a byte buffer that overwrites its memory before giving it back, along with the random
 * source that fills such buffers and two small helpers. The plain tests build buffers with the Z
 * helpers and compare contents through bytesOf, which copies them out. The wipe tests install an
 * observer that is called as blocks are released and records what it saw in a shared list. The
 * random tests swap in a failing source and put the normal one back afterwards, since that hook
 * outlives a single test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "CorvaneCore/CoreError.hpp"
#include "CorvaneCore/LZOFactory.hpp"
#include "CorvaneCore/SafeAllocation.hpp"
#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneCore/ZeroingData.hpp"

using namespace corvane;

namespace {

Data bytesOf(const ZeroingData& z) { return z.toData(); }

TEST(ZeroingDataTest, Constructors) {
    const auto empty = Z();
    EXPECT_EQ(empty->count(), 0);
    EXPECT_NE(empty->bytes(), nullptr);
    EXPECT_EQ(empty->toHex(), "");
    EXPECT_EQ(bytesOf(*ZCount(3)), (Data{0, 0, 0}));
    EXPECT_EQ(bytesOf(*Z(std::uint8_t{7})), (Data{7}));
    // The 16-bit value is stored low byte first, so 0x0102 becomes 02 then 01.
    EXPECT_EQ(bytesOf(*Z(std::uint16_t{0x0102})), (Data{0x02, 0x01}));
    // The flag decides whether the terminating zero is part of the buffer: "abc" takes four bytes
    // with it and three without.
    EXPECT_EQ(bytesOf(*Z("abc", true)), (Data{0x61, 0x62, 0x63, 0x00}));
    EXPECT_EQ(bytesOf(*Z("abc", false)), (Data{0x61, 0x62, 0x63}));
    const Data source{1, 2, 3, 4};
    EXPECT_EQ(bytesOf(*Z(source)), source);
    EXPECT_EQ(bytesOf(ZeroingData(source, 1, 2)), (Data{2, 3}));
    // The test does not free this block, because the NoCopy constructor is given the pointer
    // itself instead of a copy of the two bytes.
    auto* block = allocate_safely(2);
    block[0] = 9;
    block[1] = 8;
    EXPECT_EQ(bytesOf(ZeroingData(ZeroingData::NoCopy{}, block, 2)), (Data{9, 8}));
}

TEST(ZeroingDataTest, Reads) {
    const auto z = Z(std::uint16_t{0x0102});
    EXPECT_EQ(z->UInt16ValueFromOffset(0), 0x0102);
    // Reading the same two bytes, 02 01, in network order puts the first byte on top and gives
    // 0x0201.
    EXPECT_EQ(z->networkUInt16ValueFromOffset(0), 0x0201);

    const auto text = Z(Data{0x41, 0x42, 0x00, 0x43, 0x00});
    EXPECT_EQ(text->nullTerminatedStringFromOffset(0), "AB");
    EXPECT_EQ(text->nullTerminatedStringFromOffset(2), "");
    EXPECT_EQ(text->nullTerminatedStringFromOffset(3), "C");
    // An offset equal to the count is a legal start with nothing left to scan, so it yields no
    // string, unlike offset 2, which sits on a terminator and yields an empty one.
    EXPECT_EQ(text->nullTerminatedStringFromOffset(5), std::nullopt);

    EXPECT_TRUE(text->isEqualToData(Data{0x41, 0x42, 0x00, 0x43, 0x00}));
    EXPECT_FALSE(text->isEqualToData(Data{0x41, 0x42, 0x00, 0x43, 0x00, 0x00}));
    EXPECT_EQ(Z(Data{0x00, 0xab, 0xff})->toHex(), "00abff");
    EXPECT_EQ(bytesOf(*text->withOffset(3, 2)), (Data{0x43, 0x00}));
}

TEST(ZeroingDataTest, InPlaceChanges) {
    auto z = Z(Data{1, 2, 3});
    z->appendData(*Z());
    EXPECT_EQ(bytesOf(*z), (Data{1, 2, 3}));
    z->appendData(*Z(Data{4}));
    EXPECT_EQ(bytesOf(*z), (Data{1, 2, 3, 4}));
    // Source and destination are the same object here, so the four old bytes must stay readable
    // until they have been copied twice.
    z->appendData(*z);
    EXPECT_EQ(bytesOf(*z), (Data{1, 2, 3, 4, 1, 2, 3, 4}));
    const auto joined = z->appendingData(*Z(Data{5}));
    EXPECT_EQ(z->count(), 8);
    EXPECT_EQ(joined->count(), 9);
    z->truncateToSize(8);
    EXPECT_EQ(z->count(), 8);
    z->truncateToSize(3);
    EXPECT_EQ(bytesOf(*z), (Data{1, 2, 3}));
    z->removeUntilOffset(1);
    EXPECT_EQ(bytesOf(*z), (Data{2, 3}));
    // Two bytes remain at this point, so removing up to offset 2 is the upper limit and leaves an
    // empty buffer.
    z->removeUntilOffset(2);
    EXPECT_EQ(z->count(), 0);
    auto w = Z(Data{5, 6});
    w->zero();
    EXPECT_EQ(bytesOf(*w), (Data{0, 0}));
}

// Every released block, as the observer saw it after the wipe.
struct Released {
    std::int64_t count;
    bool allZero;
};
// The observer has no context argument, so its results go into this variable, which the fixture
// clears before each wipe test.
std::vector<Released> released;

// Looks at the block during the call and keeps only the verdict, since the memory is about to be
// freed. A block of count 0 passes as all zero.
void observe(const std::uint8_t* block, std::int64_t count) {
    bool zero = true;
    for (std::int64_t i = 0; i < count; ++i) zero = zero && block[i] == 0;
    released.push_back({count, zero});
}

// Clears the list before installing the observer, and removes the observer afterwards so that
// other tests' buffers are not recorded.
class ZeroingWipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        released.clear();
        testhooks::setZeroingReleaseObserver(observe);
    }
    void TearDown() override { testhooks::setZeroingReleaseObserver(nullptr); }
};

TEST_F(ZeroingWipeTest, EveryReplacedBlockIsWipedBeforeItIsFreed) {
    const Data secret{0xde, 0xad, 0xbe, 0xef};
    {
        // The inner scope ends z before the checks, which releases its last block: 4 + 1 bytes,
        // kept at 5, less 2, leaves 3.
        auto z = Z(secret);
        z->appendData(*Z(Data{0x01}));  // the appended buffer goes too
        z->truncateToSize(5);           // the same size still takes a new block
        z->removeUntilOffset(2);
    }
    // Blocks of 4 (append), 1 (the temporary), 5 (truncate), 5 (remove), then 3 (release).
    ASSERT_EQ(released.size(), 5u);
    // The order matters: append gives up the old 4-byte block while it runs, and the 1-byte
    // temporary goes at the end of that statement.
    const std::int64_t counts[] = {4, 1, 5, 5, 3};
    for (std::size_t i = 0; i < released.size(); ++i) {
        EXPECT_EQ(released[i].count, counts[i]);
        EXPECT_TRUE(released[i].allZero) << i;
    }
}

TEST_F(ZeroingWipeTest, SharedHoldersReleaseOnceWhenTheLastLetsGo) {
    auto first = Z(Data{1, 2, 3});
    // Copies the holder and not the bytes, so one block has two owners and the first reset
    // releases nothing.
    auto second = first;
    first.reset();
    EXPECT_TRUE(released.empty());
    second.reset();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_TRUE(released[0].allZero);
}

// Each death statement runs in a child process, so z is unchanged for the next line. The expected
// texts are regular expressions, hence the escaped plus signs. Most cases go just past a limit,
// such as offset 2 with count 2, which needs 4 bytes of 3.
TEST(ZeroingDataDeathTest, PreconditionsStopTheProcess) {
    const auto z = Z(Data{1, 2, 3});
    EXPECT_EQ(z->withOffset(1, 2)->count(), 2);
    EXPECT_DEATH(z->withOffset(2, 2), "Invalid parameter not satisfying: offset \\+ count <= _count");
    EXPECT_DEATH(z->truncateToSize(4), "Invalid parameter not satisfying: size <= _count");
    EXPECT_DEATH(z->removeUntilOffset(4), "Invalid parameter not satisfying: until <= _count");
    EXPECT_DEATH(z->networkUInt16ValueFromOffset(2), "Invalid parameter not satisfying: from \\+ 2 <= _count");
    EXPECT_DEATH(z->nullTerminatedStringFromOffset(4), "Invalid parameter not satisfying: from <= _count");
    EXPECT_DEATH(ZeroingData(Data{1}, 1, 1), "Invalid parameter not satisfying: offset \\+ count <= data.length");
    EXPECT_DEATH(ZeroingData(ZeroingData::NoCopy{}, nullptr, 0), "Invalid parameter not satisfying: bytes");
}

bool failingSource(std::uint8_t*, std::size_t) { return false; }

TEST(SecureRandomTest, DrawsBytes) {
    EXPECT_TRUE(SecureRandom::data(0).empty());
    EXPECT_EQ(SecureRandom::data(32).size(), 32u);
    EXPECT_NE(SecureRandom::data(32), SecureRandom::data(32));
    EXPECT_EQ(SecureRandom::safeData(16)->count(), 16);
    const std::uint32_t first = SecureRandom::uint32();
    bool varies = false;
    // Four further draws are compared with the first, so a single chance repeat does not fail the
    // test.
    for (int i = 0; i < 4; ++i) varies = varies || SecureRandom::uint32() != first;
    EXPECT_TRUE(varies);
}

TEST(SecureRandomTest, GeneratorFailureIsTheCoreError) {
    testhooks::setSecureRandomSource(failingSource);
    const auto expected = CorvaneCoreError::secureRandom(SecureRandomError::randomGenerator);
    // One pass for each entry point. The call has to throw, or control reaches ADD_FAILURE.
    for (int call = 0; call < 3; ++call) {
        try {
            if (call == 0) SecureRandom::data(4);
            if (call == 1) SecureRandom::uint32();
            if (call == 2) SecureRandom::safeData(4);
            ADD_FAILURE() << "no error from call " << call;
        } catch (const CorvaneCoreError& error) {
            EXPECT_EQ(error, expected);
            EXPECT_STREQ(error.what(), "secureRandom(randomGenerator)");
        }
    }
    testhooks::setSecureRandomSource(nullptr);
}

TEST(KitSupportTest, CapacityAndCompressor) {
    EXPECT_EQ(safe_crypto_capacity(100, 16), 232u);
    auto* block = allocate_safely(0);
    EXPECT_NE(block, nullptr);
    // Even a request for zero bytes returns a block that has to be freed, and std::free must be
    // able to take it.
    std::free(block);
    EXPECT_FALSE(LZOFactory::isSupported());
    // Without LZO support the factory returns null, so a caller has to check before using the
    // compressor.
    EXPECT_EQ(LZOFactory::create(), nullptr);
}

}  // namespace
