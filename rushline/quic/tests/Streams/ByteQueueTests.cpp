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

// A queue that ran empty keeps small storage for the next bytes and gives
// large storage back, so an idle stream holds little.
TEST(QuicByteQueue, RunningEmptyKeepsSmallStorageAndReleasesLargeStorage) {
    ByteQueue queue;
    queue.append(std::vector<std::uint8_t>(4000, 1));
    queue.consume(4000);
    EXPECT_TRUE(queue.empty());
    EXPECT_GE(queue.capacity(), 4000u);

    queue.append(std::vector<std::uint8_t>(ByteQueue::keptCapacity * 3, 2));
    queue.consume(ByteQueue::keptCapacity);
    EXPECT_EQ(queue.size(), ByteQueue::keptCapacity * 2);
    EXPECT_GT(queue.capacity(), ByteQueue::keptCapacity);
    queue.consume(ByteQueue::keptCapacity * 2);
    EXPECT_TRUE(queue.empty());
    EXPECT_LE(queue.capacity(), ByteQueue::keptCapacity);

    queue.append(std::vector<std::uint8_t>(ByteQueue::keptCapacity * 2, 3));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_LE(queue.capacity(), ByteQueue::keptCapacity);
}

}  // namespace
}  // namespace orvinta::rushline::quic::detail
