#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "backend/LeaseGate.hpp"
#include "backend/PacketBridge.hpp"
#include "support/EngineFixtures.hpp"

namespace orvinta::backend {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClock;
using testing::ipv4Packet;

constexpr std::array<std::uint8_t, 4> tunnel{10, 7, 0, 2};
constexpr std::array<std::uint8_t, 4> remote{93, 184, 216, 34};

std::shared_ptr<LeaseGate> gateUntil(const VirtualClock& clock, std::chrono::nanoseconds left, bool personal = false) {
    auto gate = std::make_shared<LeaseGate>(clock.function());
    gate->replace(nullptr, GateState{personal, clock.now() + left.count(), true});
    return gate;
}

// Waits (10 s at most) until `readers` host readers sleep in the bridge.
bool asleep(PacketBridge& bridge, int readers) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bridge.hostReadersAsleep() != readers) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

PacketBridge bridgeFor(std::shared_ptr<LeaseGate> gate, std::vector<std::string> routes = {"0.0.0.0/0"}) {
    std::vector<IPPrefix> prefixes;
    for (const auto& r : routes) prefixes.push_back(*IPPrefix::parse(r));
    return PacketBridge(std::move(gate), 1420, {*IPAddress::parse("10.7.0.2"), *IPAddress::parse("fd00:7::2")},
                        std::move(prefixes));
}

TEST(LeaseGates, DeadlineDisableExpireAndPersonal) {
    VirtualClock clock;
    auto gate = gateUntil(clock, 10s);
    EXPECT_TRUE(gate->valid());
    EXPECT_FALSE(gate->expire());
    clock.advance(10s);
    EXPECT_FALSE(gate->valid());  // the deadline itself is over
    EXPECT_TRUE(gate->expire());
    EXPECT_FALSE(gate->state()->enabled);

    auto personal = gateUntil(clock, 0s, true);
    clock.advance(24h);
    EXPECT_TRUE(personal->valid());
    personal->setRoutingDeadline(clock.now() + 1);
    EXPECT_TRUE(personal->valid());
    clock.advance(1ns);
    EXPECT_FALSE(personal->valid());

    auto disabled = gateUntil(clock, 10s);
    disabled->disable();
    EXPECT_FALSE(disabled->valid());
    EXPECT_TRUE(disabled->expire());
    EXPECT_FALSE(LeaseGate(clock.function()).valid());  // nothing published yet

    // An unreadable clock fails closed, even for a personal gate's routing end.
    auto failing = std::make_shared<LeaseGate>([] { return clockUnavailable; });
    failing->replace(nullptr, GateState{false, INT64_MAX, true});
    EXPECT_FALSE(failing->valid());
}

TEST(LeaseGates, ARenewalLosesCompletelyToAnExpiry) {
    VirtualClock clock;
    auto gate = gateUntil(clock, 1s);
    const GateState* seen = gate->state();
    clock.advance(1s);
    EXPECT_TRUE(gate->expire());
    EXPECT_FALSE(gate->replace(seen, GateState{false, clock.now() + 60'000'000'000, true}));
    EXPECT_FALSE(gate->valid());
}

TEST(PacketBridges, PacketChecksAtTheBoundary) {
    VirtualClock clock;
    auto bridge = bridgeFor(gateUntil(clock, 60s), {"0.0.0.0/0"});
    auto narrow = bridgeFor(gateUntil(clock, 60s), {"10.0.0.0/8"});
    auto badLength = ipv4Packet(tunnel, remote);
    badLength[3] = 59;
    auto shortHeader = ipv4Packet(tunnel, remote);
    shortHeader[0] = 0x44;
    auto version5 = ipv4Packet(tunnel, remote);
    version5[0] = 0x55;
    std::vector<std::uint8_t> v6(60, 0);
    v6[0] = 0x60;
    v6[5] = 20;
    const auto v6Source = IPAddress::parse("fd00:7::2")->bytes;
    std::copy(v6Source.begin(), v6Source.end(), v6.begin() + 8);
    v6[24] = 0x20;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packet;
        int code;
    };
    const Case cases[] = {
        {"valid", ipv4Packet(tunnel, remote), 0},
        {"19 bytes", std::vector<std::uint8_t>(ipv4Packet(tunnel, remote, 19)), -3},
        {"MTU + 1", ipv4Packet(tunnel, remote, 1421), -3},
        {"MTU", ipv4Packet(tunnel, remote, 1420), 0},
        {"total length differs", badLength, -3},
        {"header below 20", shortHeader, -3},
        {"version 5", version5, -3},
        {"foreign source", ipv4Packet({10, 7, 0, 3}, remote), -3},
        {"IPv6 without an IPv6 route", v6, -3},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge.push(c.packet), c.code) << c.name;
    EXPECT_EQ(narrow.push(ipv4Packet(tunnel, remote)), -3);
    EXPECT_EQ(narrow.push(ipv4Packet(tunnel, {10, 1, 2, 3})), 0);
    auto v6Bridge = bridgeFor(gateUntil(clock, 60s), {"::/0"});
    EXPECT_EQ(v6Bridge.push(v6), 0);
    v6[5] = 21;
    EXPECT_EQ(v6Bridge.push(v6), -3);
}

TEST(PacketBridges, QueuesAreBoundedAndNeverBlockTheHost) {
    VirtualClock clock;
    auto bridge = bridgeFor(gateUntil(clock, 60s));
    const auto packet = ipv4Packet(tunnel, remote);
    for (std::size_t i = 0; i < PacketBridge::inputCapacity; ++i) ASSERT_EQ(bridge.push(packet), 0) << i;
    EXPECT_EQ(bridge.push(packet), -5);
    std::vector<std::uint8_t> buffer(1500);
    std::span<std::uint8_t> buffers[] = {buffer};
    std::size_t sizes[1] = {};
    const auto read = bridge.Read(buffers, sizes, 0);
    EXPECT_EQ(read.count, 1u);
    EXPECT_EQ(sizes[0], packet.size());
    EXPECT_EQ(bridge.push(packet), 0);

    // The engine's decrypted packets: inbound checks; a queue's worth goes in
    // at once (more waits for the host, see below).
    const auto reply = ipv4Packet(remote, tunnel);
    const auto stray = ipv4Packet(remote, {10, 7, 0, 9});
    std::vector<std::span<const std::uint8_t>> writes(PacketBridge::outputCapacity, std::span<const std::uint8_t>(reply));
    EXPECT_EQ(bridge.Write(writes, 0).count, writes.size());
    std::size_t kept = 0;
    while (bridge.readPacket(buffer, 0ns) == static_cast<int>(reply.size())) ++kept;
    EXPECT_EQ(kept, PacketBridge::outputCapacity);
    const std::span<const std::uint8_t> mixed[] = {reply, stray, reply};
    const auto written = bridge.Write(mixed, 0);
    EXPECT_EQ(written.count, 1u);
    EXPECT_EQ(written.error, DeviceError::invalidPacket);

    std::vector<std::uint8_t> small(1419);
    EXPECT_EQ(bridge.readPacket(small, 0ns), -4);
    EXPECT_EQ(bridge.readPacket(buffer, 1001ms), -3);
    EXPECT_EQ(bridge.readPacket(buffer, 0ns), static_cast<int>(reply.size()));
    EXPECT_EQ(bridge.nextEvent(), DeviceEvent::up);
    EXPECT_EQ(bridge.nextEvent(), std::nullopt);
}

// Waits (10 s at most) until `writers` engine writes wait for room.
bool writersWaiting(PacketBridge& bridge, int writers) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (bridge.writersWaiting() != writers) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// An engine write of more than the host's queue holds waits for room instead
// of dropping the rest, until the host's reader makes room (then every
// packet arrives, in order), the bridge or the lease closes (then the write
// says closed), or waits are turned off (then what does not fit is dropped).
TEST(PacketBridges, TheEnginesWriteWaitsForRoom) {
    struct Case {
        const char* name;
        std::function<void(PacketBridge&, VirtualClock&)> release;
        DeviceError error;
        std::size_t readable;  // packets the host reads after the release
    };
    const std::size_t extra = 10;
    const std::size_t written = PacketBridge::outputCapacity + extra;
    const Case cases[] = {
        {"the host reads", [](PacketBridge&, VirtualClock&) {}, DeviceError::none, written},
        {"the bridge closes", [](PacketBridge& bridge, VirtualClock&) { bridge.Close(); }, DeviceError::closed, 0},
        {"the lease runs out", [](PacketBridge&, VirtualClock& clock) { clock.advance(61s); }, DeviceError::closed, 0},
        {"waits are turned off", [](PacketBridge& bridge, VirtualClock&) { bridge.waitForRoom(false); },
         DeviceError::none, PacketBridge::outputCapacity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        auto bridge = bridgeFor(gateUntil(clock, 60s));
        // Each packet's length tells its place.
        std::vector<std::vector<std::uint8_t>> packets;
        for (std::size_t i = 0; i < written; ++i) packets.push_back(ipv4Packet(remote, tunnel, 40 + i));
        const std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
        auto write = std::async(std::launch::async, [&] { return bridge.Write(spans, 0); });
        ASSERT_TRUE(writersWaiting(bridge, 1));
        EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
        c.release(bridge, clock);
        std::vector<std::uint8_t> buffer(1500);
        std::size_t read = 0;
        const auto readAll = [&] {
            for (int length; read < c.readable && (length = bridge.readPacket(buffer, 1s)) > 0; ++read)
                ASSERT_EQ(static_cast<std::size_t>(length), 40 + read);
        };
        // The host reads what is there and the waiting write refills behind
        // it; otherwise the write ends first.
        if (c.readable == written) readAll();
        ASSERT_EQ(write.wait_for(2s), std::future_status::ready);
        if (c.readable != written) readAll();
        const auto result = write.get();
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.count, c.error == DeviceError::none ? written : 0u);
        EXPECT_EQ(read, c.readable);
        EXPECT_LE(bridge.readPacket(buffer, 0ns), 0);  // nothing beyond
    }
}

// A sender waiting for room has no time limit of its own here: only the
// receiver's wake-up, by either way of taking, lets it go on (a watchdog
// closes the queue when it is lost).
TEST(PacketQueues, TakingDownToHalfWakesAWaitingSender) {
    struct Case {
        const char* name;
        std::function<std::size_t(PacketQueue&)> take;  // packets taken, 0 once closed
    };
    const Case cases[] = {
        {"take", [](PacketQueue& queue) {
             bool closed = false;
             return queue.take(std::nullopt, closed) ? std::size_t{1} : 0;
         }},
        {"takeSome", [](PacketQueue& queue) {
             std::vector<std::vector<std::uint8_t>> out;
             bool closed = false;
             queue.takeSome(out, 3, closed);
             return out.size();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketQueue queue(8);
        const std::vector<std::uint8_t> packet(60, 1);
        const std::vector<std::span<const std::uint8_t>> packets(40, std::span<const std::uint8_t>(packet));
        std::size_t queued = 0;
        auto offer = std::async(std::launch::async, [&] { return queue.offerCopiesWaiting(packets, queued, 1h); });
        std::promise<void> done;
        auto watchdog = std::async(std::launch::async, [&queue, finished = done.get_future()] {
            if (finished.wait_for(5s) == std::future_status::timeout) queue.close();
        });
        std::size_t taken = 0;
        for (std::size_t got; taken < packets.size() && (got = c.take(queue)) > 0;) taken += got;
        done.set_value();
        watchdog.get();
        EXPECT_EQ(taken, packets.size());
        EXPECT_EQ(offer.get(), PacketQueue::Offer::queued);
        EXPECT_EQ(queued, packets.size());
    }
}

TEST(PacketBridges, ABatchStopsAtTheFirstRefusedPacketAndReadsComeInBatches) {
    VirtualClock clock;
    auto bridge = bridgeFor(gateUntil(clock, 60s));
    const auto packet = ipv4Packet(tunnel, remote);
    const auto stray = ipv4Packet({10, 7, 0, 9}, remote);
    std::vector<std::span<const std::uint8_t>> batch(60, std::span<const std::uint8_t>(packet));
    EXPECT_EQ(bridge.pushBatch(batch), 60);
    const std::span<const std::uint8_t> mixed[] = {stray, packet};
    EXPECT_EQ(bridge.pushBatch(mixed), -3);
    batch.resize(10);
    std::size_t room = PacketBridge::inputCapacity - 60;
    for (; room >= 10; room -= 10) ASSERT_EQ(bridge.pushBatch(batch), 10) << room;
    EXPECT_EQ(bridge.pushBatch(batch), static_cast<int>(room));
    EXPECT_EQ(bridge.pushBatch(batch), -5);

    // One read hands over as many as it has buffers for, in order.
    std::vector<std::vector<std::uint8_t>> storage(50, std::vector<std::uint8_t>(1500));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(50);
    const auto read = bridge.Read(buffers, sizes, 0);
    EXPECT_EQ(read.count, 50u);
    EXPECT_EQ(read.error, DeviceError::none);
    EXPECT_TRUE(std::equal(storage[49].begin(), storage[49].begin() + static_cast<std::ptrdiff_t>(packet.size()), packet.begin()));
    // The rest in reads of at most as many.
    for (std::size_t left = PacketBridge::inputCapacity - 50; left > 0;) {
        const std::size_t count = bridge.Read(buffers, sizes, 0).count;
        ASSERT_EQ(count, std::min<std::size_t>(left, 50));
        left -= count;
    }
    EXPECT_EQ(bridge.pushBatch(batch), 10);

    clock.advance(61s);
    EXPECT_EQ(bridge.pushBatch(batch), -2);
}

// The host's read of a TUN is one or two bursts of segments, more than one
// engine batch: it fits behind a whole batch the engine has not taken yet,
// so the host goes on reading instead of waiting for room.
TEST(PacketBridges, TheHostsReadFitsBehindAWholeEngineBatch) {
    VirtualClock clock;
    auto bridge = bridgeFor(gateUntil(clock, 60s));
    const auto packet = ipv4Packet(tunnel, remote);
    const auto batch = static_cast<std::size_t>(PacketBridge::BatchSize());
    std::vector<std::span<const std::uint8_t>> engineBatch(batch, std::span<const std::uint8_t>(packet));
    ASSERT_EQ(bridge.pushBatch(engineBatch), static_cast<int>(batch));
    std::vector<std::span<const std::uint8_t>> read(2 * batch, std::span<const std::uint8_t>(packet));
    EXPECT_EQ(bridge.pushBatch(read), static_cast<int>(2 * batch));
    // The engine still takes a batch at a time.
    std::vector<std::vector<std::uint8_t>> storage(2 * batch, std::vector<std::uint8_t>(1500));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(batch));
    std::vector<std::size_t> sizes(batch);
    for (int reads = 0; reads < 3; ++reads) EXPECT_EQ(bridge.Read(buffers, sizes, 0).count, batch) << reads;
}

TEST(PacketBridges, CloseAndTheDeadlineStopEverything) {
    VirtualClock clock;
    auto gate = gateUntil(clock, 60s);
    auto bridge = bridgeFor(gate);
    std::vector<std::uint8_t> buffer(1500);
    EXPECT_EQ(bridge.readPacket(buffer, 0ns), 0);

    auto waiting = std::async(std::launch::async, [&] { return bridge.readPacket(buffer, 1s); });
    ASSERT_TRUE(asleep(bridge, 1));
    const auto closedAt = std::chrono::steady_clock::now();
    bridge.Close();
    bridge.Close();
    EXPECT_EQ(waiting.get(), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 500ms);
    EXPECT_FALSE(gate->valid());
    std::span<std::uint8_t> buffers[] = {buffer};
    std::size_t sizes[1] = {};
    EXPECT_EQ(bridge.Read(buffers, sizes, 0).error, DeviceError::closed);
    EXPECT_EQ(bridge.nextEvent(), DeviceEvent::up);  // the one event outlives the close

    auto expiring = bridgeFor(gateUntil(clock, 1s));
    clock.advance(1s);
    EXPECT_EQ(expiring.push(ipv4Packet(tunnel, remote)), -2);
    EXPECT_EQ(expiring.readPacket(buffer, 0ns), -2);
}

double cpuSecondsOf(std::thread& thread) {
    clockid_t clock{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1;
    timespec spent{};
    ::clock_gettime(clock, &spent);
    return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// The host pushes a packet and waits for the engine's answer, again and
// again, sometimes pausing so that the waiting side gives up polling and
// sleeps: a lost wake-up leaves a read without its packet.
TEST(PacketBridges, EveryPacketWakesItsReaderWhetherItPollsOrSleeps) {
    VirtualClock clock;
    auto bridge = bridgeFor(gateUntil(clock, 60s));
    const auto packet = ipv4Packet(tunnel, remote, 60);
    const auto answer = ipv4Packet(remote, tunnel, 80);
    std::thread engine([&] {
        std::vector<std::uint8_t> buffer(1500);
        std::span<std::uint8_t> buffers[] = {buffer};
        std::size_t sizes[1] = {};
        for (;;) {
            const auto read = bridge.Read(buffers, sizes, 0);
            if (read.error == DeviceError::closed) return;
            if (read.count != 1 || sizes[0] != packet.size()) continue;
            const std::span<const std::uint8_t> reply[] = {answer};
            bridge.Write(reply, 0);
        }
    });
    std::mt19937 random(7);
    std::vector<std::uint8_t> buffer(1500);
    int answered = 0;
    for (int round = 0; round < 3000; ++round) {
        if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        if (bridge.push(packet) != 0) break;
        const int length = bridge.readPacket(buffer, 1s);
        if (length != static_cast<int>(answer.size())) break;
        ++answered;
    }
    bridge.Close();
    engine.join();
    EXPECT_EQ(answered, 3000);
}

// Two host readers asleep, one batch of two packets: each reader gets one
// (a batch that woke only one would leave the other its full timeout).
TEST(PacketBridges, ABatchWakesEverySleepingReaderItFeeds) {
    VirtualClock clock;
    auto bridge = bridgeFor(gateUntil(clock, 60s));
    const auto answer = ipv4Packet(remote, tunnel);
    for (int round = 0; round < 20; ++round) {
        auto reader = [&] {
            std::vector<std::uint8_t> buffer(1500);
            return bridge.readPacket(buffer, 1s);
        };
        auto first = std::async(std::launch::async, reader);
        auto second = std::async(std::launch::async, reader);
        ASSERT_TRUE(asleep(bridge, 2)) << round;
        const std::span<const std::uint8_t> batch[] = {answer, answer};
        ASSERT_EQ(bridge.Write(batch, 0).count, 2u);
        ASSERT_EQ(first.wait_for(700ms), std::future_status::ready) << round;
        ASSERT_EQ(second.wait_for(700ms), std::future_status::ready) << round;
        EXPECT_EQ(first.get(), static_cast<int>(answer.size()));
        EXPECT_EQ(second.get(), static_cast<int>(answer.size()));
    }
}

// An engine reader and a host reader with nothing to read sleep: a second of
// waiting costs them next to no CPU time, however busy the queues were before.
TEST(PacketBridges, IdleReadersUseNoProcessor) {
    VirtualClock clock;
    auto bridge = bridgeFor(gateUntil(clock, 60s));
    const auto packet = ipv4Packet(tunnel, remote);
    std::atomic<int> taken{0};
    std::thread engine([&] {
        std::vector<std::uint8_t> buffer(1500);
        std::span<std::uint8_t> buffers[] = {buffer};
        std::size_t sizes[1] = {};
        while (bridge.Read(buffers, sizes, 0).error != DeviceError::closed) ++taken;
    });
    std::atomic<bool> stop{false};
    std::thread host([&] {
        std::vector<std::uint8_t> buffer(1500);
        while (!stop && bridge.readPacket(buffer, 100ms) >= 0) {
        }
    });
    // Busy first, so that the readers have learned to poll.
    const auto answer = ipv4Packet(remote, tunnel);
    const std::span<const std::uint8_t> reply[] = {answer};
    for (int i = 0; i < 2000; ++i) {
        while (bridge.push(packet) == -5) std::this_thread::yield();
        bridge.Write(reply, 0);
    }
    while (taken < 2000) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(asleep(bridge, 1));
    const double engineBefore = cpuSecondsOf(engine), hostBefore = cpuSecondsOf(host);
    // The processor time of a second of idling: only real time measures it.
    std::this_thread::sleep_for(1s);
    const double engineSpent = cpuSecondsOf(engine) - engineBefore, hostSpent = cpuSecondsOf(host) - hostBefore;
    stop = true;
    bridge.Close();
    engine.join();
    host.join();
    ASSERT_GE(engineBefore, 0);
    EXPECT_LT(engineSpent, 0.05);
    EXPECT_LT(hostSpent, 0.05);
}

}  // namespace
}  // namespace orvinta::backend
