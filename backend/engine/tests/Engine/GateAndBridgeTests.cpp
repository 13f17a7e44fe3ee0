#include <gtest/gtest.h>

#include <future>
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
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bridge.push(packet), 0) << i;
    EXPECT_EQ(bridge.push(packet), -5);
    std::vector<std::uint8_t> buffer(1500);
    std::span<std::uint8_t> buffers[] = {buffer};
    std::size_t sizes[1] = {};
    const auto read = bridge.Read(buffers, sizes, 0);
    EXPECT_EQ(read.count, 1u);
    EXPECT_EQ(sizes[0], packet.size());
    EXPECT_EQ(bridge.push(packet), 0);

    // The engine's decrypted packets: inbound checks, a full queue drops silently.
    const auto reply = ipv4Packet(remote, tunnel);
    const auto stray = ipv4Packet(remote, {10, 7, 0, 9});
    std::vector<std::span<const std::uint8_t>> writes(65, std::span<const std::uint8_t>(reply));
    EXPECT_EQ(bridge.Write(writes, 0).count, 65u);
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
    EXPECT_EQ(bridge.pushBatch(batch), 4);  // the queue holds 64
    EXPECT_EQ(bridge.pushBatch(batch), -5);

    // One read hands over as many as it has buffers for, in order.
    std::vector<std::vector<std::uint8_t>> storage(50, std::vector<std::uint8_t>(1500));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(50);
    const auto read = bridge.Read(buffers, sizes, 0);
    EXPECT_EQ(read.count, 50u);
    EXPECT_EQ(read.error, DeviceError::none);
    EXPECT_TRUE(std::equal(storage[49].begin(), storage[49].begin() + static_cast<std::ptrdiff_t>(packet.size()), packet.begin()));
    EXPECT_EQ(bridge.Read(buffers, sizes, 0).count, 14u);
    EXPECT_EQ(bridge.pushBatch(batch), 10);

    clock.advance(61s);
    EXPECT_EQ(bridge.pushBatch(batch), -2);
}

TEST(PacketBridges, CloseAndTheDeadlineStopEverything) {
    VirtualClock clock;
    auto gate = gateUntil(clock, 60s);
    auto bridge = bridgeFor(gate);
    std::vector<std::uint8_t> buffer(1500);
    EXPECT_EQ(bridge.readPacket(buffer, 0ns), 0);

    auto waiting = std::async(std::launch::async, [&] { return bridge.readPacket(buffer, 1s); });
    std::this_thread::sleep_for(50ms);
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

}  // namespace
}  // namespace orvinta::backend
