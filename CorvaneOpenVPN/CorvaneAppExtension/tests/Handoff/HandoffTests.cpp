/*
 * Tests the handoff of packets from a producer to a queue, first on its own and then behind a
 * tunnel interface that reads from a socket pair. Packets carry a running number, so comparing the
 * received numbers with a sequence shows loss, duplicates and reordering at once. Most cases drive
 * an io_context by hand: as long as the test does not run it, the queue counts as busy or stalled.
 * Pushes that are meant to block run on a second thread through std::async.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "CorvaneAppExtension/NETunnelInterface.hpp"
#include "CorvaneAppExtension/PacketHandoff.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// Packet `n`: an IPv4-looking packet whose last two bytes number it.
Data numbered(std::uint16_t n) {
    Data packet(20, 0);
    packet[0] = 0x45;
    // High byte first: packet 258 ends in 1, 2, and numberOf puts them together again as 1 * 256 +
    // 2.
    packet[18] = static_cast<std::uint8_t>(n >> 8);
    packet[19] = static_cast<std::uint8_t>(n);
    return packet;
}

std::uint16_t numberOf(const Data& packet) {
    // A packet too short to hold a number gives 0xffff, which is beyond the numbers sent here and
    // so fails the comparison.
    return packet.size() < 20 ? 0xffff : static_cast<std::uint16_t>(packet[18] << 8 | packet[19]);
}

std::vector<Data> run(std::uint16_t first, std::uint16_t count) {
    std::vector<Data> packets;
    for (std::uint16_t i = 0; i < count; ++i) packets.push_back(numbered(static_cast<std::uint16_t>(first + i)));
    return packets;
}

// What a handler got, call by call.
struct Received {
    // Guards calls, since the handler runs on whichever thread drives the queue.
    std::mutex lock;
    std::vector<std::vector<std::uint16_t>> calls;

    PacketHandoff::Handler handler() {
        return [this](std::vector<Data> packets) {
            std::vector<std::uint16_t> numbers;
            for (const auto& packet : packets) numbers.push_back(numberOf(packet));
            // Taken only after the numbers are worked out, so the lock covers just the append.
            std::lock_guard guard(lock);
            calls.push_back(std::move(numbers));
        };
    }
    std::vector<std::uint16_t> all() {
        std::lock_guard guard(lock);
        std::vector<std::uint16_t> numbers;
        for (const auto& call : calls) numbers.insert(numbers.end(), call.begin(), call.end());
        return numbers;
    }
};

std::vector<std::uint16_t> sequence(std::uint16_t first, std::uint16_t count) {
    std::vector<std::uint16_t> numbers;
    for (std::uint16_t i = 0; i < count; ++i) numbers.push_back(static_cast<std::uint16_t>(first + i));
    return numbers;
}

// A push that waits looks again every 20 ms, so 100 ms gives it several chances to return wrongly
// before it counts as blocked.
bool stillWaiting(std::future<bool>& push) { return push.wait_for(100ms) == std::future_status::timeout; }

TEST(PacketHandoff, BatchesPushedWhileTheQueueIsBusyArriveAsOneInOrder) {
    boost::asio::io_context io;
    Received received;
    auto handoff = PacketHandoff::create(io.get_executor(), received.handler(), 16);
    EXPECT_TRUE(handoff->push(run(0, 1)));
    EXPECT_TRUE(handoff->push(run(1, 2)));
    EXPECT_TRUE(handoff->push({}));
    EXPECT_TRUE(handoff->push(run(3, 1)));
    EXPECT_EQ(handoff->pending(), 4u);
    // One run posted for the four pushes, which takes them all.
    EXPECT_EQ(io.poll(), 1u);
    EXPECT_EQ(received.calls, (std::vector<std::vector<std::uint16_t>>{sequence(0, 4)}));
    EXPECT_EQ(handoff->pending(), 0u);
    // Idle again: the next push posts a run of its own.
    EXPECT_TRUE(handoff->push(run(4, 2)));
    // poll ran out of work and left the context stopped; without a restart the next poll would
    // return 0 and run nothing.
    io.restart();
    EXPECT_EQ(io.poll(), 1u);
    EXPECT_EQ(received.all(), sequence(0, 6));
}

TEST(PacketHandoff, APushBeyondTheBoundWaitsForTheQueue) {
    boost::asio::io_context io;
    Received received;
    auto handoff = PacketHandoff::create(io.get_executor(), received.handler(), 4);
    ASSERT_TRUE(handoff->push(run(0, 3)));
    // Three waiting and two more make 5, over the bound of 4, so this push blocks.
    auto blocked = std::async(std::launch::async, [&] { return handoff->push(run(3, 2)); });
    EXPECT_TRUE(stillWaiting(blocked));
    EXPECT_EQ(handoff->pending(), 3u);
    // The queue takes the three; the waiting push gets in behind them.
    EXPECT_EQ(io.run_one(), 1u);
    // The push may get in before or after run looks at the list again. Before, run posts the next
    // run; after, the push does. Either way one is posted, and it stays queued because nobody
    // drives the context yet, so the two packets are still pending below.
    EXPECT_TRUE(blocked.get());
    EXPECT_EQ(handoff->pending(), 2u);
    io.restart();
    io.poll();
    EXPECT_EQ(received.all(), sequence(0, 5));
    // A batch larger than the bound alone is taken when nothing waits.
    EXPECT_TRUE(handoff->push(run(5, 9)));
    EXPECT_EQ(handoff->pending(), 9u);
    // Nine already wait, so even a single packet is over the bound until the queue has taken them.
    auto behind = std::async(std::launch::async, [&] { return handoff->push(run(14, 1)); });
    EXPECT_TRUE(stillWaiting(behind));
    io.restart();
    EXPECT_EQ(io.run_one(), 1u);
    EXPECT_TRUE(behind.get());
    io.restart();
    io.poll();
    EXPECT_EQ(received.all(), sequence(0, 15));
}

// Runs the same blocked push twice, ended once by close and once by the wanted callback. The two
// packets pushed before fill the bound of 2, and the third is the one given up.
TEST(PacketHandoff, ClosedOrUnwantedAWaitingPushGivesUpAndWhatWasPushedIsStillHandled) {
    struct Case {
        const char* name;
        bool close;  // else `wanted` turns false
    };
    for (const Case& c : {Case{"closed", true}, Case{"no longer wanted", false}}) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        Received received;
        auto handoff = PacketHandoff::create(io.get_executor(), received.handler(), 2);
        std::atomic<bool> wanted = true;
        ASSERT_TRUE(handoff->push(run(0, 2)));
        auto blocked = std::async(std::launch::async, [&] { return handoff->push(run(2, 1), [&] { return wanted.load(); }); });
        EXPECT_TRUE(stillWaiting(blocked));
        if (c.close) {
            handoff->close();
        } else {
            // Nothing signals this change; the push notices it when its current 20 ms wait times
            // out, whereas close wakes it directly.
            wanted = false;
        }
        ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(blocked.get());
        if (c.close) EXPECT_FALSE(handoff->push(run(3, 1)));
        io.poll();
        // Only packets 0 and 1 arrive: the run posted for them is still carried out after close,
        // and packet 2 was not queued.
        EXPECT_EQ(received.all(), sequence(0, 2));
    }
}

TEST(PacketHandoff, OnAPoolOfThreadsHandlerCallsNeverOverlapAndKeepTheOrder) {
    boost::asio::thread_pool pool(4);
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    // Needs no lock as long as handler calls do not overlap; run takes the handoff's lock between
    // two calls, which makes one call's writes visible to the next thread.
    std::vector<std::uint16_t> got;
    auto handoff = PacketHandoff::create(
        pool.get_executor(),
        [&](std::vector<Data> packets) {
            // A count other than 0 on entry means another call has not left yet.
            if (inside.fetch_add(1) != 0) overlapped = true;
            for (const auto& packet : packets) got.push_back(numberOf(packet));
            std::this_thread::yield();
            inside.fetch_sub(1);
        },
        8);
    constexpr std::uint16_t kPackets = 3000;
    // Batches of 3 against a bound of 8: two batches make 6, a third would make 9, so the producer
    // is often held back. 3000 is a multiple of 3, so the last batch is 2997 to 2999.
    for (std::uint16_t i = 0; i < kPackets; i = static_cast<std::uint16_t>(i + 3))
        ASSERT_TRUE(handoff->push(run(i, 3)));
    // Returns once no work is left. A run that posts itself again counts as work, so the tail of
    // the packets is handled before the checks.
    pool.wait();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(got, sequence(0, kPackets));
}

// A flow over one end of a packet socket pair, so that the test writes what
// the flow reads.
class TunnelInterfaceReads : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one send is read as one packet.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        flow_ = std::make_shared<orvinta::platform::NEPacketTunnelFlow>(pair[0], 8);
        peer_ = pair[1];
        tunnel_ = std::make_shared<NETunnelInterface>(flow_);
    }
    void TearDown() override {
        // Joined before the close, so that the thread does not send on a descriptor that is
        // already closed.
        if (sender_.joinable()) sender_.join();
        if (peer_ >= 0) ::close(peer_);
    }

    // Sends packets 0..count-1 from a thread of its own, blocking while the
    // socket is full; stops early once the peer end is shut.
    void send(std::uint16_t count) {
        sender_ = std::thread([this, count] {
            for (std::uint16_t i = 0; i < count; ++i) {
                const Data packet = numbered(i);
                // MSG_NOSIGNAL makes a send to a shut peer fail with an error instead of ending
                // the process with SIGPIPE.
                if (::send(peer_, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
                    return;
            }
        });
    }

    std::shared_ptr<orvinta::platform::NEPacketTunnelFlow> flow_;
    std::shared_ptr<NETunnelInterface> tunnel_;
    int peer_ = -1;
    std::thread sender_;
};

TEST_F(TunnelInterfaceReads, ASlowQueueGetsEveryPacketInOrderAndFewerBatchesThanReads) {
    boost::asio::io_context io;
    std::vector<std::uint16_t> got;
    std::size_t calls = 0;
    tunnel_->setReadHandler(io.get_executor(), [&](std::optional<std::vector<Data>> packets, std::exception_ptr error) {
        EXPECT_FALSE(error);
        // Leaves only the lambda when it fails; the test itself goes on.
        ASSERT_TRUE(packets);
        ++calls;
        for (const auto& packet : *packets) got.push_back(numberOf(packet));
        // Slower than the flow: what it reads meanwhile waits as one batch.
        std::this_thread::sleep_for(2ms);
    });
    constexpr std::uint16_t kPackets = 2000;
    send(kPackets);
    const auto until = std::chrono::steady_clock::now() + 20s;
    // got can be read without a lock because the handler runs inside run_for, on this same thread.
    // The deadline ends the loop if packets go missing.
    while (got.size() < kPackets && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_for(20ms);
    }
    EXPECT_EQ(got, sequence(0, kPackets));
    // Reads carry at most 8 packets each.
    EXPECT_LT(calls, kPackets / 8u);
}

TEST(TunnelInterfaceStall, AStalledQueueHoldsTheFlowAtTheBoundAndEitherEndGoingLetsItGo) {
    struct Case {
        const char* name;
        bool tunnelGoesFirst;  // else the flow goes while its read waits
    };
    for (const Case& c : {Case{"tunnel closed", true}, Case{"flow gone", false}}) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        const int peer = pair[1];
        constexpr std::size_t kBatch = 8;
        auto flow = std::make_shared<orvinta::platform::NEPacketTunnelFlow>(pair[0], kBatch);
        auto tunnel = std::make_shared<NETunnelInterface>(flow);
        boost::asio::io_context io;
        std::vector<std::uint16_t> got;
        tunnel->setReadHandler(io.get_executor(), [&](std::optional<std::vector<Data>> packets, std::exception_ptr) {
            for (const auto& packet : *packets) got.push_back(numberOf(packet));
        });
        // Far more than the socket and the bound hold together; the queue
        // never runs meanwhile.
        constexpr std::uint16_t kPackets = 20000;
        std::atomic<std::uint16_t> sent = 0;
        std::thread sender([&] {
            for (std::uint16_t i = 0; i < kPackets; ++i) {
                const Data packet = numbered(i);
                if (::send(peer, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
                    return;
                // Counted only after the send succeeded, so the value stands still while the
                // sender is blocked.
                sent = static_cast<std::uint16_t>(i + 1);
            }
        });
        std::uint16_t settled = 0;
        // Two equal samples 40 ms apart count as stuck; the loop gives up after 50 rounds, about 2
        // s.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(40ms);
            if (sent.load() == settled) break;
            settled = sent.load();
        }
        EXPECT_LT(sent.load(), kPackets);
        if (c.tunnelGoesFirst) tunnel.reset();
        // The flow's reader waits for room no more, so the flow can go.
        auto gone = std::async(std::launch::async, [&flow] { flow.reset(); });
        ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
        ::shutdown(peer, SHUT_RDWR);
        // The shutdown above makes a blocked send fail, so the sender returns and the join can
        // finish.
        sender.join();
        ::close(peer);
        // What was handed over is still handled, in order from the first: the
        // bound's worth, short of less than one read.
        io.poll();
        // How many packets got through varies, so the expected sequence takes its length from got;
        // this checks for order and gaps, and the next two lines check the count.
        EXPECT_EQ(got, sequence(0, static_cast<std::uint16_t>(got.size())));
        EXPECT_LE(got.size(), NETunnelInterface::kMaxPendingPackets);
        // A read is held back only when it would pass the bound. With a bound of 100 and reads of
        // 8, that takes at least 93 waiting packets, and 93 + 8 is over 100.
        EXPECT_GT(got.size() + kBatch, NETunnelInterface::kMaxPendingPackets);
    }
}

}  // namespace
