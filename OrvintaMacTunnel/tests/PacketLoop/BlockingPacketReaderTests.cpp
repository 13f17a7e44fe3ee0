#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "OrvintaMacTunnel/BlockingPacketReader.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel {
namespace {

using namespace std::chrono_literals;
using Packet = BlockingPacketReader::Packet;

TEST(BlockingPacketReader, ZeroReadsLoopWithoutDeliveringAndAnEndCountStopsTheThread) {
    testing::IOThread io;
    // Counts that end the reader: negative, or above the capacity.
    for (const std::int64_t ending : {std::int64_t{-1}, std::int64_t{-5}, std::int64_t{17}}) {
        std::atomic<int> reads{0};
        std::atomic<int> deliveries{0};
        BlockingPacketReader reader(
            io.executor(), 16,
            [&](std::uint8_t*, std::size_t capacity) -> std::int64_t {
                EXPECT_EQ(capacity, 16u);
                return ++reads < 50 ? 0 : ending;
            },
            [&](Packet) -> boost::asio::awaitable<void> {
                ++deliveries;
                co_return;
            });
        ASSERT_TRUE(reader.waitFinished(2s)) << ending;
        EXPECT_EQ(reads, 50);
        EXPECT_EQ(deliveries, 0);
    }
}

TEST(BlockingPacketReader, DeliversEachPacketWholeWithOneInFlight) {
    testing::IOThread io;
    std::atomic<int> reads{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::vector<Packet> delivered;
    BlockingPacketReader reader(
        io.executor(), 8,
        [&](std::uint8_t* buffer, std::size_t) -> std::int64_t {
            const int n = ++reads;
            if (n > 5) return -1;
            for (int i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(n);
            return n;
        },
        [&](Packet packet) -> boost::asio::awaitable<void> {
            most = std::max(most.load(), ++inFlight);
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            {
                std::lock_guard guard(mutex);
                delivered.push_back(std::move(packet));
            }
            --inFlight;
        });
    ASSERT_TRUE(reader.waitFinished(2s));
    ASSERT_EQ(delivered.size(), 5u);
    for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], Packet(i + 1, static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(most, 1);
}

TEST(BlockingPacketReader, CancelDuringADeliveryWakesTheThreadAndCancelsTheDelivery) {
    testing::IOThread io;
    std::atomic<int> reads{0};
    std::atomic<bool> deliveryStarted{false};
    std::atomic<bool> deliveryCancelled{false};
    BlockingPacketReader reader(
        io.executor(), 4,
        [&](std::uint8_t* buffer, std::size_t) -> std::int64_t {
            ++reads;
            buffer[0] = 0x45;
            return 1;
        },
        [&](Packet) -> boost::asio::awaitable<void> {
            deliveryStarted = true;
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
            try {
                co_await timer.async_wait(boost::asio::use_awaitable);
            } catch (const boost::system::system_error&) {
                deliveryCancelled = true;
            }
        });
    while (!deliveryStarted) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(reader.finished());
    const auto before = std::chrono::steady_clock::now();
    reader.cancel();
    reader.cancel();
    ASSERT_TRUE(reader.waitFinished(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    for (int i = 0; i < 200 && !deliveryCancelled; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(deliveryCancelled);
    EXPECT_EQ(reads, 1) << "no read after the cancel";
}

TEST(BlockingPacketReader, DroppingTheReaderEndsItsThread) {
    testing::IOThread io;
    std::atomic<int> reads{0};
    // The read function lives as long as the reader's thread: the token it
    // holds goes once the thread has ended.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> threadRuns = token;
    {
        BlockingPacketReader reader(
            io.executor(), 4,
            [&reads, token = std::move(token)](std::uint8_t*, std::size_t) -> std::int64_t {
                ++reads;
                std::this_thread::sleep_for(2ms);
                return 0;
            },
            [](Packet) -> boost::asio::awaitable<void> { co_return; });
        while (reads < 3) std::this_thread::sleep_for(1ms);
    }
    const int afterDrop = reads;
    for (int i = 0; i < 1000 && !threadRuns.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(threadRuns.expired()) << "the reader's thread still runs";
    EXPECT_LE(reads - afterDrop, 1) << "only the read in progress at the drop";
}

}  // namespace
}  // namespace orvinta::tunnel
