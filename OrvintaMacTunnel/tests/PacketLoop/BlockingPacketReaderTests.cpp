/*
 * Drives BlockingPacketReader with scripted read functions and records what reaches the delivery
 * coroutine. The reader's own thread calls the blocking read, may add packets from a ready read up
 * to the limits, and hands the batch to a coroutine on the IOThread's executor, with one delivery
 * in flight at a time. A negative or oversized count, a cancel or the reader's destruction ends
 * the thread. The callbacks use the tests' locals by reference from other threads, so those are
 * atomic or locked, are declared before the reader, and are mostly examined after waitFinished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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
using Batch = BlockingPacketReader::Batch;

TEST(BlockingPacketReader, ZeroReadsLoopWithoutDeliveringAndAnEndCountStopsTheThread) {
    // Declared first and so destroyed last: the reader uses its executor until its own
    // destruction.
    testing::IOThread io;
    // Counts that end the reader: negative, or above the capacity.
    for (const std::int64_t ending : {std::int64_t{-1}, std::int64_t{-5}, std::int64_t{17}}) {
        std::atomic<int> reads{0};
        std::atomic<int> deliveries{0};
        BlockingPacketReader reader(
            io.executor(), 16,
            [&](std::uint8_t*, std::size_t capacity) -> std::int64_t {
                EXPECT_EQ(capacity, 16u);
                // Reads 1 to 49 return 0 and the fiftieth returns the ending count, so exactly 50
                // reads show that zero means "try again" and that nothing is read after the end.
                // The 17 is one above the capacity of 16.
                return ++reads < 50 ? 0 : ending;
            },
            [&](Batch) -> boost::asio::awaitable<void> {
                ++deliveries;
                co_return;
            });
        ASSERT_TRUE(reader.waitFinished(2s)) << ending;
        EXPECT_EQ(reads, 50);
        EXPECT_EQ(deliveries, 0);
    }
}

TEST(BlockingPacketReader, WithoutAReadyReadDeliversEachPacketWholeAloneWithOneInFlight) {
    testing::IOThread io;
    std::atomic<int> reads{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::mutex mutex;
    std::vector<Batch> delivered;
    BlockingPacketReader reader(
        io.executor(), 8,
        [&](std::uint8_t* buffer, std::size_t) -> std::int64_t {
            // Read n writes n bytes of value n, which makes each packet's length and content tell
            // its place in the order. The sixth read ends the reader.
            const int n = ++reads;
            if (n > 5) return -1;
            for (int i = 0; i < n; ++i) buffer[i] = static_cast<std::uint8_t>(n);
            return n;
        },
        [&](Batch batch) -> boost::asio::awaitable<void> {
            // The count is raised before the wait and lowered after it, so a second delivery
            // started within the 5 ms would push the maximum to 2.
            most = std::max(most.load(), ++inFlight);
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
            {
                std::lock_guard guard(mutex);
                delivered.push_back(std::move(batch));
            }
            --inFlight;
        });
    ASSERT_TRUE(reader.waitFinished(2s));
    ASSERT_EQ(delivered.size(), 5u);
    // For i = 2 this expects a batch holding a single packet of three bytes, each 3.
    for (std::size_t i = 0; i < delivered.size(); ++i)
        EXPECT_EQ(delivered[i], Batch{Packet(i + 1, static_cast<std::uint8_t>(i + 1))});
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
            // This read always has a packet, so nothing but the cancel can end the reader.
            ++reads;
            buffer[0] = 0x45;
            return 1;
        },
        [&](Batch) -> boost::asio::awaitable<void> {
            deliveryStarted = true;
            // Far longer than the test waits: the coroutine can only get past this in time by
            // being cancelled, which makes async_wait throw a system_error.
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
    // A repeated cancel must do no harm.
    reader.cancel();
    ASSERT_TRUE(reader.waitFinished(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    // The reader's thread can finish before the coroutine has resumed on the IO thread, so the
    // flag is polled for up to a second.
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
    // Watches the token without keeping it alive; the strong reference moves into the read
    // function.
    const std::weak_ptr<int> threadRuns = token;
    {
        // Neither cancel nor waitFinished is called in this scope, so it is the destructor that
        // has to end the thread.
        BlockingPacketReader reader(
            io.executor(), 4,
            [&reads, token = std::move(token)](std::uint8_t*, std::size_t) -> std::int64_t {
                ++reads;
                std::this_thread::sleep_for(2ms);
                return 0;
            },
            [](Batch) -> boost::asio::awaitable<void> { co_return; });
        while (reads < 3) std::this_thread::sleep_for(1ms);
    }
    const int afterDrop = reads;
    // Waits up to five seconds. The read function refers to the local counter, so the thread
    // should be gone before this test returns.
    for (int i = 0; i < 1000 && !threadRuns.expired(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(threadRuns.expired()) << "the reader's thread still runs";
    // A read may already have been sleeping when the reader was dropped, and it still completes.
    EXPECT_LE(reads - afterDrop, 1) << "only the read in progress at the drop";
}


// What the engine side holds, in order: packets (a tag byte, then filler to
// the length), "nothing ready now" points, and an end of the reads.
struct Script {
    enum class Kind { packet, pause, end };
    struct Item {
        Kind kind = Kind::packet;
        std::uint8_t tag = 0;
        std::size_t length = 0;
    };
    // Held by both read functions while they look at or change the items.
    std::mutex mutex;
    std::deque<Item> items;
    int blockingReads = 0;
    int readyReads = 0;

    static Item packet(std::uint8_t tag, std::size_t length) { return {Kind::packet, tag, length}; }
    static Item pause() { return {Kind::pause, 0, 0}; }
    static Item end() { return {Kind::end, 0, 0}; }

    // The caller holds the mutex. An item longer than the buffer gives -1, which ends the reader.
    // The length must be at least 1, because the tag is written in any case.
    std::int64_t copy(const Item& item, std::uint8_t* buffer, std::size_t capacity) {
        if (item.length > capacity) return -1;
        std::fill(buffer, buffer + item.length, std::uint8_t{0xEE});
        buffer[0] = item.tag;
        return static_cast<std::int64_t>(item.length);
    }
    // The blocking read passes over pauses; an empty script ends the reader.
    std::int64_t read(std::uint8_t* buffer, std::size_t capacity) {
        std::lock_guard guard(mutex);
        ++blockingReads;
        while (!items.empty() && items.front().kind == Kind::pause) items.pop_front();
        // An end item stays in the queue, so a further read would meet it again.
        if (items.empty() || items.front().kind == Kind::end) return -1;
        // Copied out first, since pop_front destroys the element that front() refers to.
        const Item item = items.front();
        items.pop_front();
        return copy(item, buffer, capacity);
    }
    // The ready read stops at a pause (taking it) and at the end of the script.
    std::int64_t ready(std::uint8_t* buffer, std::size_t capacity) {
        std::lock_guard guard(mutex);
        ++readyReads;
        // Zero, not an end: the reader delivers what it has gathered, and its next blocking read
        // then finds the script empty and ends.
        if (items.empty()) return 0;
        const Item item = items.front();
        if (item.kind == Kind::end) return -1;
        // Taking the pause lets reading go on behind it. With packets 1, 2, 3, a pause and 4, the
        // blocking read gives 1, ready reads give 2 and 3, the pause closes the batch, and the
        // next blocking read gives 4.
        items.pop_front();
        if (item.kind == Kind::pause) return 0;
        return copy(item, buffer, capacity);
    }
};

// The tags of each delivered batch, checking every packet's length and filler.
std::vector<std::vector<int>> tagsOf(const std::vector<Batch>& batches, const std::map<int, std::size_t>& lengths) {
    std::vector<std::vector<int>> tags;
    for (const Batch& batch : batches) {
        tags.emplace_back();
        for (const Packet& packet : batch) {
            EXPECT_FALSE(packet.empty());
            // The failure is already recorded; skipping keeps the packet[0] below within bounds.
            if (packet.empty()) continue;
            tags.back().push_back(packet[0]);
            // Lengths are looked up by tag, so the tags within one script must differ.
            EXPECT_EQ(packet.size(), lengths.at(packet[0])) << "packet " << int(packet[0]);
            EXPECT_TRUE(std::all_of(packet.begin() + 1, packet.end(), [](std::uint8_t b) { return b == 0xEE; }));
        }
    }
    return tags;
}

TEST(BlockingPacketReader, AReadyReadBatchesWhatIsThereInOrderWithinTheLimits) {
    using Item = Script::Item;
    struct Case {
        const char* name;
        // The packet count comes first, then the bytes.
        BlockingPacketReader::Limits limits;
        std::vector<Item> items;
        std::vector<std::vector<int>> batches;
    };
    const auto p = &Script::packet;
    const Item pause = Script::pause();
    const Item end = Script::end();
    // Traced for 100 bytes: packets 1 and 2 make 80, and the third would make 120. It has already
    // been taken from the script by then, so it must be kept and open the next batch, where 40 +
    // 40 + 20 fills the limit exactly and leaves packet 6 alone. With a limit of 50, a packet of
    // 80 bytes neither joins a batch nor lets another join it.
    const std::vector<Case> cases = {
        {"what is ready joins the blocking read's packet; a pause ends the batch",
         {64, SIZE_MAX}, {p(1, 20), p(2, 30), p(3, 40), pause, p(4, 20), pause, p(5, 20), p(6, 20)}, {{1, 2, 3}, {4}, {5, 6}}},
        {"the packet limit splits a run of ready packets",
         {2, SIZE_MAX}, {p(1, 20), p(2, 20), p(3, 20), p(4, 20), p(5, 20)}, {{1, 2}, {3, 4}, {5}}},
        {"a packet past the byte limit opens the next batch, none lost",
         {64, 100}, {p(1, 40), p(2, 40), p(3, 40), p(4, 40), p(5, 20), p(6, 40)}, {{1, 2}, {3, 4, 5}, {6}}},
        {"exactly the byte limit is full",
         {64, 100}, {p(1, 60), p(2, 40), p(3, 20)}, {{1, 2}, {3}}},
        {"a packet longer than the byte limit goes alone",
         {64, 50}, {p(1, 20), p(2, 80), p(3, 20), p(4, 80), p(5, 20)}, {{1}, {2}, {3}, {4}, {5}}},
        {"an end count from the ready read delivers the batch so far, then ends",
         {64, SIZE_MAX}, {p(1, 20), p(2, 20), end, p(3, 20)}, {{1, 2}}},
        {"one packet a batch at the least, whatever the limit says",
         {0, SIZE_MAX}, {p(1, 20), p(2, 20)}, {{1}, {2}}},
    };
    testing::IOThread io;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        std::map<int, std::size_t> lengths;
        for (const Item& item : c.items) {
            script.items.push_back(item);
            if (item.kind == Script::Kind::packet) lengths[item.tag] = item.length;
        }
        std::mutex mutex;
        std::vector<Batch> delivered;
        std::size_t largest = 0;
        // The capacity of 100 exceeds the longest scripted packet, 80 bytes, so no read ends the
        // reader by its size.
        BlockingPacketReader reader(
            io.executor(), 100, [&](std::uint8_t* b, std::size_t n) { return script.read(b, n); },
            [&](std::uint8_t* b, std::size_t n) { return script.ready(b, n); }, c.limits,
            [&](Batch batch) -> boost::asio::awaitable<void> {
                std::lock_guard guard(mutex);
                std::size_t bytes = 0;
                for (const Packet& packet : batch) bytes += packet.size();
                // Single packets are left out, because one longer than the byte limit is still
                // delivered alone.
                if (batch.size() > 1) largest = std::max(largest, bytes);
                delivered.push_back(std::move(batch));
                co_return;
            });
        ASSERT_TRUE(reader.waitFinished(2s));
        std::lock_guard guard(mutex);
        EXPECT_EQ(tagsOf(delivered, lengths), c.batches);
        EXPECT_LE(largest, c.limits.bytes) << "a batch of several packets above the byte limit";
        // A packet limit of 0 works as 1, hence the maximum.
        for (const Batch& batch : delivered) EXPECT_LE(batch.size(), std::max<std::size_t>(c.limits.packets, 1));
    }
}

TEST(BlockingPacketReader, ACancelWhileABatchIsGatheredDeliversNoneOfItAndReadsNoMore) {
    testing::IOThread io;
    // The reader's thread can call the read function before make_unique has returned, so the
    // blocking read waits until this pointer is set. The ready read then uses it to cancel from
    // the reader's own thread, where cancel cannot wait for the thread to end.
    std::atomic<BlockingPacketReader*> self{nullptr};
    std::atomic<int> reads{0};
    std::atomic<int> readies{0};
    std::atomic<int> deliveries{0};
    auto reader = std::make_unique<BlockingPacketReader>(
        io.executor(), 16,
        [&](std::uint8_t* buffer, std::size_t) -> std::int64_t {
            while (!self) std::this_thread::sleep_for(1ms);
            ++reads;
            buffer[0] = 0x45;
            return 1;
        },
        [&](std::uint8_t* buffer, std::size_t) -> std::int64_t {
            // The cancel comes with the batch's third packet.
            if (++readies == 2) self.load()->cancel();
            // A packet is still returned after the cancel, so the batch holds packets at that
            // moment and none of them may be delivered.
            buffer[0] = 0x45;
            return 1;
        },
        BlockingPacketReader::Limits{8, SIZE_MAX}, [&](Batch) -> boost::asio::awaitable<void> {
            ++deliveries;
            co_return;
        });
    self = reader.get();
    ASSERT_TRUE(reader->waitFinished(2s));
    EXPECT_EQ(deliveries, 0);
    EXPECT_EQ(reads, 1);
    // The ready read never runs dry, so without the cancel only the limit of 8 packets would end
    // the gathering: one from the blocking read and seven from here.
    EXPECT_LE(readies, 8) << "the batch's limit still holds";
}

TEST(BlockingPacketReader, ACancelDuringTheDeliveryOfABatchCancelsTheRestOfIt) {
    testing::IOThread io;
    std::atomic<int> reads{0};
    std::atomic<int> readies{0};
    std::atomic<bool> started{false};
    std::atomic<int> handled{0};
    std::atomic<bool> cancelled{false};
    BlockingPacketReader reader(
        io.executor(), 4,
        [&](std::uint8_t* buffer, std::size_t) -> std::int64_t {
            ++reads;
            buffer[0] = 1;
            return 1;
        },
        [&](std::uint8_t* buffer, std::size_t) -> std::int64_t {
            const int n = ++readies;
            if (n > 3) return 0;
            // The blocking read gave tag 1, so the ready reads add 2, 3 and 4; the fourth returns
            // 0 and closes a batch of four.
            buffer[0] = static_cast<std::uint8_t>(n + 1);
            return 1;
        },
        BlockingPacketReader::Limits{16, SIZE_MAX}, [&](Batch batch) -> boost::asio::awaitable<void> {
            EXPECT_EQ(batch.size(), 4u);
            // One packet after another, each taking a while, as the pipe hands them on.
            for (const Packet& packet : batch) {
                (void)packet;
                started = true;
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
                try {
                    co_await timer.async_wait(boost::asio::use_awaitable);
                } catch (const boost::system::system_error&) {
                    cancelled = true;
                    // Leaving here gives up the current packet and the three after it, so the
                    // count of handled packets stays at 0.
                    co_return;
                }
                ++handled;
            }
        });
    while (!started) std::this_thread::sleep_for(1ms);
    reader.cancel();
    ASSERT_TRUE(reader.waitFinished(2s));
    // As the coroutine resumes on the IO thread, its flag may be set a little after the reader's
    // thread has finished.
    for (int i = 0; i < 200 && !cancelled; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(reads, 1) << "no read after the cancel";
}

}  // namespace
}  // namespace orvinta::tunnel
