#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "../../src/ByteQueue.hpp"

namespace orvinta::rushline::quic::detail {
namespace {

struct QueueRun {
    std::size_t maxAppend;
    std::size_t maxTake;
};

// Random appends and takes, the ring wrapping and growing. Byte n of the
// stream is n mod 256, so every byte read says where it came from: each
// comes out once and in order, whether read in pieces from an offset (as a
// frame writer reads) or copied from the front.
TEST(QuicByteQueue, AppendsAndTakesAcrossWrapsAndGrowthKeepEveryByteInOrder) {
    constexpr std::size_t total = 2 * 1024 * 1024;
    std::vector<std::uint8_t> pattern(total + 512 * 1024);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i);
    auto expected = [&](std::size_t position, std::size_t length) {
        return std::span<const std::uint8_t>(pattern).subspan(position % 256, length);
    };
    for (const QueueRun run : {QueueRun{1500, 1500}, QueueRun{3000, 2900}, QueueRun{70000, 69000}, QueueRun{200000, 150000}}) {
        SCOPED_TRACE(testing::Message() << "append up to " << run.maxAppend << ", take up to " << run.maxTake);
        std::mt19937 random(7);
        ByteQueue queue;
        std::size_t appended = 0, taken = 0;
        bool wrapped = false;
        while (taken < total) {
            const std::size_t add = std::uniform_int_distribution<std::size_t>(1, run.maxAppend)(random);
            queue.append(expected(appended, add));
            appended += add;
            ASSERT_EQ(queue.size(), appended - taken);
            const std::size_t take = std::min(queue.size(), std::uniform_int_distribution<std::size_t>(1, run.maxTake)(random));
            std::size_t offset = take / 3;
            wrapped |= queue.contiguousFrom(offset).size() < queue.size() - offset;
            for (auto piece = queue.contiguousFrom(offset); !piece.empty(); piece = queue.contiguousFrom(offset)) {
                const auto want = expected(taken + offset, piece.size());
                ASSERT_EQ(std::memcmp(piece.data(), want.data(), piece.size()), 0) << "at offset " << offset;
                offset += piece.size();
            }
            ASSERT_EQ(offset, queue.size());
            std::vector<std::uint8_t> front(take);
            ASSERT_EQ(queue.copyFront(front), take);
            ASSERT_EQ(std::memcmp(front.data(), expected(taken, take).data(), take), 0);
            queue.consume(take);
            taken += take;
            ASSERT_EQ(queue.size(), appended - taken);
            ASSERT_EQ(queue.empty(), appended == taken);
        }
        EXPECT_TRUE(wrapped);
    }
}

// A queue that runs empty keeps storage up to its kept capacity for the next
// bytes and gives larger storage back; without a kept capacity it keeps all.
TEST(QuicByteQueue, RunningEmptyKeepsStorageUpToItsKeptCapacity) {
    constexpr std::size_t kept = 64 * 1024;
    ByteQueue queue(kept);
    queue.append(std::vector<std::uint8_t>(4000, 1));
    queue.consume(4000);
    EXPECT_TRUE(queue.empty());
    EXPECT_GE(queue.capacity(), 4000u);

    queue.append(std::vector<std::uint8_t>(kept * 3, 2));
    queue.consume(kept);
    EXPECT_EQ(queue.size(), kept * 2);
    EXPECT_GT(queue.capacity(), kept);
    queue.consume(kept * 2);
    EXPECT_TRUE(queue.empty());
    EXPECT_LE(queue.capacity(), kept);

    queue.append(std::vector<std::uint8_t>(kept * 2, 3));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_LE(queue.capacity(), kept);

    ByteQueue keepsAll;
    keepsAll.append(std::vector<std::uint8_t>(kept * 3, 4));
    keepsAll.consume(kept * 3);
    EXPECT_GE(keepsAll.capacity(), kept * 3);

    // Small contents take small storage.
    ByteQueue small;
    small.append(std::vector<std::uint8_t>(100, 5));
    EXPECT_LE(small.capacity(), 256u);
}

}  // namespace
}  // namespace orvinta::rushline::quic::detail
