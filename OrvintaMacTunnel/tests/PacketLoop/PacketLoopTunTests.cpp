#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "Packets.hpp"
#include "lab/NetworkLab.hpp"
#include "support/CallerThreads.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel {
namespace {

namespace packets = orvinta::testing::packets;
using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

// An engine on the other side of the runtime: it keeps what the runtime
// pushes and hands out the packets a test queues, as the linked engines do
// through the same entry points.
struct ScriptedEngine {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Packet> pushed;
    std::deque<Packet> toRead;
    std::int32_t writeResult = 1;
    int writes = 0;
    // Packets per engine push call, payloads the engine refuses as invalid,
    // and how many push calls find its queue full.
    std::vector<std::size_t> pushCalls;
    std::vector<std::string> refuse;
    int fullCalls = 0;
    // Packets handed out by reads that do not wait.
    int readyPackets = 0;
    // The threads that read from the engine, each until it ends.
    testing::CallerThreads readers;

    void reset() {
        std::lock_guard guard(mutex);
        pushed.clear();
        toRead.clear();
        writeResult = 1;
        writes = 0;
        pushCalls.clear();
        refuse.clear();
        fullCalls = 0;
        readyPackets = 0;
    }
    void queue(Packet packet) {
        std::lock_guard guard(mutex);
        toRead.push_back(std::move(packet));
        changed.notify_all();
    }
    bool waitPushed(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 3s, [&] { return pushed.size() >= count; });
    }
    std::int32_t read(std::uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds timeout, std::int32_t none) {
        readers.note();
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, timeout, [&] { return !toRead.empty(); })) return none;
        Packet packet = std::move(toRead.front());
        toRead.pop_front();
        if (packet.size() > capacity) return -3;
        std::copy(packet.begin(), packet.end(), buffer);
        if (timeout.count() == 0) ++readyPackets;
        return static_cast<std::int32_t>(packet.size());
    }
    void push(const std::uint8_t* packet, std::size_t length) {
        std::lock_guard guard(mutex);
        pushed.emplace_back(packet, packet + length);
        changed.notify_all();
    }
};
// Never destroyed: reader threads of the last loop may still read at exit.
ScriptedEngine& scripted = *new ScriptedEngine;

constexpr std::uint64_t kHandle = 41;

std::int32_t scriptedPush(std::uint64_t handle, const std::uint8_t* packet, std::size_t length) {
    if (handle != kHandle) return -1;
    scripted.push(packet, length);
    return 0;
}
// As ov_push_packets: in order until one is refused, the number queued or the
// refused first packet's code.
std::int32_t scriptedPushBatch(std::uint64_t handle, const std::uint8_t* const* batch, const std::size_t* lengths,
                               std::size_t count) {
    if (handle != kHandle) return -1;
    if (count == 0 || count > kEnginePushBatch) return -3;
    std::lock_guard guard(scripted.mutex);
    scripted.pushCalls.push_back(count);
    if (scripted.fullCalls > 0) {
        --scripted.fullCalls;
        return -5;
    }
    std::size_t queued = 0;
    for (; queued < count; ++queued) {
        Packet packet(batch[queued], batch[queued] + lengths[queued]);
        const auto data = packets::udpDataIn(packet);
        if (data && std::find(scripted.refuse.begin(), scripted.refuse.end(), *data) != scripted.refuse.end()) break;
        scripted.pushed.push_back(std::move(packet));
    }
    scripted.changed.notify_all();
    return queued == 0 ? -3 : static_cast<std::int32_t>(queued);
}
std::int32_t scriptedRead(std::uint64_t handle, std::uint8_t* buffer, std::size_t capacity, std::int32_t timeoutMS) {
    if (handle != kHandle) return -1;
    // The blocking read, or the one for what is ready at once.
    EXPECT_TRUE(timeoutMS == 200 || timeoutMS == 0) << timeoutMS;
    EXPECT_EQ(capacity, 65535u);
    return scripted.read(buffer, capacity, std::chrono::milliseconds(timeoutMS), 0);
}
std::int32_t scriptedRushWritePackets(std::uintptr_t handle, const std::uint8_t* const* packets, const std::int32_t* lengths,
                                      std::int32_t count) {
    if (handle != kHandle) return -1;
    std::int32_t result = 0;
    {
        std::lock_guard guard(scripted.mutex);
        ++scripted.writes;
        result = scripted.writeResult;
    }
    if (result <= 0) return result;
    for (std::int32_t i = 0; i < count; ++i) scripted.push(packets[i], static_cast<std::size_t>(lengths[i]));
    return count;
}
std::int32_t scriptedRushRead(std::uintptr_t handle, std::uint8_t* buffer, std::int32_t capacity) {
    if (handle != kHandle) return -1;
    EXPECT_EQ(capacity, 1280);
    return scripted.read(buffer, static_cast<std::size_t>(capacity), 100ms, -2);
}
char* scriptedStop(std::uint64_t) { return nullptr; }
void scriptedRushStop(std::uintptr_t) {}

const EngineFunctions& scriptedFunctions() {
    static const EngineFunctions functions = [] {
        EngineFunctions f = EngineFunctions::linked();
        f.pushPacket = &scriptedPush;
        f.pushPackets = &scriptedPushBatch;
        f.readPacket = &scriptedRead;
        f.stop = &scriptedStop;
        f.rushWritePackets = &scriptedRushWritePackets;
        f.rushRead = &scriptedRushRead;
        f.rushStop = &scriptedRushStop;
        return f;
    }();
    return functions;
}

// A TUN "ovt0" in a namespace of its own, holding 10.77.0.2/24 and
// fd77::2/64; the runtime's provider reads and writes it through the
// platform's packet flow.
class PacketLoopTun : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = lab::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        // A reader of an earlier test's loop may still be in its read of the
        // same engine, and would take (and drop) what this test queues.
        ASSERT_TRUE(scripted.readers.waitAllEnded()) << "a reader of an earlier loop reads on";
        scripted.reset();
        space = std::make_unique<lab::Namespace>();
        lab::Fd tun = space->openTun("ovt0");
        space->ip({"link", "set", "ovt0", "up"});
        space->ip({"addr", "add", "10.77.0.2/24", "dev", "ovt0"});
        space->ip({"-6", "addr", "add", "fd77::2/64", "dev", "ovt0", "nodad"});
        provider = std::make_shared<testing::RecordingProvider>();
        provider->flow = std::make_shared<platform::NEPacketTunnelFlow>(tun.release());
        runtime = TunnelRuntime::create(io.executor(), scriptedFunctions());
        runtime->provider = provider;
        runtime->handle = kHandle;
        runtime->stopped = false;
        runtime->generation = 1;
    }
    void TearDown() override {
        if (runtime) io.run(runtime->stop());
        if (provider && provider->flow) provider->flow->close();
    }

    void startLoop() { io.run(runtime->startPacketLoop(provider, kHandle, 1)); }

    // Sends one UDP datagram from the namespace to a host behind the tunnel.
    void sendFromSystem(bool v6, const std::string& text) {
        space->run([&] {
            const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            if (v6) {
                sockaddr_in6 to{};
                to.sin6_family = AF_INET6;
                to.sin6_port = htons(5000);
                ::inet_pton(AF_INET6, "fd77::1", &to.sin6_addr);
                EXPECT_GT(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            } else {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(5000);
                ::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
                EXPECT_GT(::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            }
            ::close(fd);
        });
    }

    testing::IOThread io;
    std::unique_ptr<lab::Namespace> space;
    std::shared_ptr<testing::RecordingProvider> provider;
    std::shared_ptr<TunnelRuntime> runtime;
};

// The UDP payloads the engine was handed.
std::vector<std::string> pushedPayloads() {
    std::lock_guard guard(scripted.mutex);
    std::vector<std::string> payloads;
    for (const Packet& packet : scripted.pushed) {
        if (auto data = packets::udpDataIn(packet)) payloads.push_back(*data);
    }
    return payloads;
}

bool containsPayload(const std::string& payload) {
    for (const std::string& found : pushedPayloads()) {
        if (found == payload) return true;
    }
    return false;
}

TEST_F(PacketLoopTun, SystemPacketsReachTheEngineAndSmartRoutingKeepsOnlyIPv4) {
    for (const bool smart : {false, true}) {
        SCOPED_TRACE(smart ? "smart routing" : "global");
        scripted.reset();
        if (smart) {
            io.run(runtime->stop());
            runtime->handle = kHandle;
            runtime->stopped = false;
            runtime->generation = 3;
            runtime->smartGuardActive = true;
            io.run(runtime->startPacketLoop(provider, kHandle, 3));
        } else {
            startLoop();
        }
        sendFromSystem(true, smart ? "v6-smart" : "v6-global");
        sendFromSystem(false, smart ? "v4-smart" : "v4-global");
        ASSERT_TRUE(scripted.waitPushed(1));
        // The IPv4 datagram left after the IPv6 one: once it is in, the other had its turn.
        for (int i = 0; i < 300 && !containsPayload(smart ? "v4-smart" : "v4-global"); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(containsPayload(smart ? "v4-smart" : "v4-global"));
        EXPECT_EQ(containsPayload(smart ? "v6-smart" : "v6-global"), !smart);
    }
}

TEST_F(PacketLoopTun, WhatOneReadOfTheFlowBringsReachesTheEngineAsOneBatch) {
    // Datagrams queued on the TUN before the loop starts come out of the
    // flow's first read together; the one the engine refuses is lost, the
    // rest still go, in order.
    {
        std::lock_guard guard(scripted.mutex);
        scripted.refuse = {"d2"};
    }
    const std::vector<std::string> sent = {"d0", "d1", "d2", "d3", "d4", "d5"};
    for (const auto& text : sent) sendFromSystem(false, text);
    startLoop();
    ASSERT_TRUE(scripted.waitPushed(5));
    for (int i = 0; i < 300 && pushedPayloads().size() < 5; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pushedPayloads(), (std::vector<std::string>{"d0", "d1", "d3", "d4", "d5"}));
    std::lock_guard guard(scripted.mutex);
    ASSERT_FALSE(scripted.pushCalls.empty());
    // One call for the batch, one more after the refusal for the rest of it
    // (d3 to d5 at least).
    EXPECT_GE(scripted.pushCalls[0], sent.size());
    ASSERT_GE(scripted.pushCalls.size(), 2u);
    EXPECT_GE(scripted.pushCalls[1], 3u);
    EXPECT_LT(scripted.pushCalls[1], scripted.pushCalls[0]);
}

TEST_F(PacketLoopTun, AFullEngineQueueHoldsTheBatchUntilTheEngineTakesIt) {
    // The engine's queue is full for the first pushes: nothing is lost, the
    // batch goes in order once there is room.
    {
        std::lock_guard guard(scripted.mutex);
        scripted.fullCalls = 3;
    }
    const std::vector<std::string> sent = {"f0", "f1", "f2", "f3"};
    for (const auto& text : sent) sendFromSystem(false, text);
    startLoop();
    ASSERT_TRUE(scripted.waitPushed(sent.size()));
    EXPECT_EQ(pushedPayloads(), sent);
    std::lock_guard guard(scripted.mutex);
    EXPECT_EQ(scripted.fullCalls, 0);
    EXPECT_GE(scripted.pushCalls.size(), 4u);
}

TEST_F(PacketLoopTun, EnginePacketsLongEnoughForTheirVersionReachTheSystem) {
    startLoop();
    space->run([&] {
        const int v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(v4, 0);
        ASSERT_GE(v6, 0);
        sockaddr_in at4{};
        at4.sin_family = AF_INET;
        at4.sin_port = htons(6000);
        ::inet_pton(AF_INET, "10.77.0.2", &at4.sin_addr);
        ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&at4), sizeof at4), 0);
        sockaddr_in6 at6{};
        at6.sin6_family = AF_INET6;
        at6.sin6_port = htons(6000);
        ::inet_pton(AF_INET6, "fd77::2", &at6.sin6_addr);
        ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&at6), sizeof at6), 0);
        timeval wait{2, 0};
        ::setsockopt(v4, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(v6, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

        // Too short for their versions (19 and 39 bytes), another version,
        // then whole datagrams of both families.
        Packet short4(19, 0);
        short4[0] = 0x45;
        Packet short6(39, 0);
        short6[0] = 0x60;
        Packet version5(40, 0);
        version5[0] = 0x50;
        scripted.queue(short4);
        scripted.queue(short6);
        scripted.queue(version5);
        scripted.queue(packets::ipv4Packet("10.77.0.1", "10.77.0.2", 17, packets::udpBody(5000, 6000, "to-v4")));
        scripted.queue(packets::ipv6Packet("fd77::1", "fd77::2", 17, packets::udpBody(5000, 6000, "to-v6")));

        char buffer[64] = {};
        const ssize_t got4 = ::recv(v4, buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, got4 > 0 ? static_cast<std::size_t>(got4) : 0), "to-v4");
        const ssize_t got6 = ::recv(v6, buffer, sizeof buffer, 0);
        EXPECT_EQ(std::string(buffer, got6 > 0 ? static_cast<std::size_t>(got6) : 0), "to-v6");
        ::close(v4);
        ::close(v6);
    });
    // Delivered packets were counted on the runtime; dropped ones were not written.
    const bool received = io.run([](std::shared_ptr<TunnelRuntime> r) -> boost::asio::awaitable<bool> {
        co_return r->receivedData;
    }(runtime));
    EXPECT_TRUE(received);
    EXPECT_EQ(provider->flow->droppedWrites(), 0u);
}

// A socket in the test's namespace bound to 10.77.0.2:port that waits up to
// `wait` for each datagram.
int boundReceiver(lab::Namespace& space, std::uint16_t port, timeval wait) {
    return space.run([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, "10.77.0.2", &at.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd;
    });
}

std::string receiveText(int fd) {
    char buffer[64] = {};
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

Packet datagramTo(std::uint16_t port, const std::string& text) {
    return packets::ipv4Packet("10.77.0.1", "10.77.0.2", 17, packets::udpBody(5000, port, text));
}

TEST_F(PacketLoopTun, EnginePacketsReadyTogetherReachTheSystemInOrder) {
    // Queued before the loop starts: after the first read the rest are there
    // at once and go out with it, short ones dropped from among them.
    const int fd = boundReceiver(*space, 6003, timeval{2, 0});
    std::vector<std::string> sent;
    for (int i = 0; i < 150; ++i) {
        sent.push_back("b" + std::to_string(i));
        scripted.queue(datagramTo(6003, sent.back()));
        if (i % 40 == 7) {
            Packet tooShort(19, 0);
            tooShort[0] = 0x45;
            scripted.queue(tooShort);
        }
    }
    startLoop();
    std::vector<std::string> received;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        received.push_back(receiveText(fd));
        if (received.back().empty()) break;
    }
    ::close(fd);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(provider->flow->droppedWrites(), 0u);
    std::lock_guard guard(scripted.mutex);
    EXPECT_GT(scripted.readyPackets, 0) << "no packet was taken without waiting";
}

TEST_F(PacketLoopTun, EnginePacketsOfALoopNoLongerInForceAreDroppedWhole) {
    // The reader of generation 1 and handle 41 runs on while the runtime has
    // moved on: what it reads is not written, every packet of its batches.
    struct Change {
        const char* name;
        std::function<void(TunnelRuntime&)> apply;
    };
    const std::vector<Change> changes = {
        {"a newer generation", [](TunnelRuntime& r) { r.generation = 2; }},
        {"another engine handle", [](TunnelRuntime& r) { r.handle = kHandle + 1; }},
        {"no engine handle", [](TunnelRuntime& r) { r.handle.reset(); }},
        {"stopped", [](TunnelRuntime& r) { r.stopped = true; }},
    };
    startLoop();
    const auto onRuntime = [&](std::function<void(TunnelRuntime&)> body) {
        io.run([](std::shared_ptr<TunnelRuntime> r, std::function<void(TunnelRuntime&)> f) -> boost::asio::awaitable<void> {
            f(*r);
            co_return;
        }(runtime, std::move(body)));
    };
    const int fd = boundReceiver(*space, 6004, timeval{0, 600'000});
    int round = 0;
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        onRuntime(change.apply);
        const std::string tag = std::to_string(++round);
        for (int i = 0; i < 20; ++i) scripted.queue(datagramTo(6004, "stale" + tag + "-" + std::to_string(i)));
        const auto allRead = [] {
            std::lock_guard guard(scripted.mutex);
            return scripted.toRead.empty();
        };
        for (int i = 0; i < 300 && !allRead(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(allRead()) << "the reader did not read on";
        EXPECT_EQ(receiveText(fd), "") << "a packet of the old loop was written";
        // Back in force, the same reader's packets go through again, the
        // stale ones never.
        onRuntime([](TunnelRuntime& r) {
            r.generation = 1;
            r.handle = kHandle;
            r.stopped = false;
        });
        scripted.queue(datagramTo(6004, "live" + tag));
        EXPECT_EQ(receiveText(fd), "live" + tag);
    }
    ::close(fd);
}

TEST_F(PacketLoopTun, AfterAStopEnginePacketsAreNoLongerWritten) {
    startLoop();
    io.run(runtime->stop());
    space->run([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(6001);
        ::inet_pton(AF_INET, "10.77.0.2", &at.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        timeval wait{0, 600'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // The read in progress at the stop may still take it; nothing delivers it.
        scripted.queue(packets::ipv4Packet("10.77.0.1", "10.77.0.2", 17, packets::udpBody(5000, 6001, "late")));
        char buffer[16];
        EXPECT_LT(::recv(fd, buffer, sizeof buffer, 0), 0);
        ::close(fd);
    });
    // Once the reader's thread has ended nothing reads the engine any more.
    ASSERT_TRUE(scripted.readers.waitAllEnded()) << "the cancelled reader read on";
    scripted.queue(packets::ipv4Packet("10.77.0.1", "10.77.0.2", 17, packets::udpBody(5000, 6001, "later")));
    std::lock_guard guard(scripted.mutex);
    ASSERT_FALSE(scripted.toRead.empty()) << "the cancelled reader read on";
    EXPECT_EQ(packets::udpDataIn(scripted.toRead.back()), "later");
}

TEST_F(PacketLoopTun, RushlineDropsLongPacketsAndAWriteFailureEndsTheTunnel) {
    runtime->mode = RunMode::rushlineRun();
    startLoop();
    // A 1281-byte IPv4 datagram is dropped; the next one is still pushed.
    sendFromSystem(false, std::string(1281 - 28, 'x'));
    sendFromSystem(false, "fits");
    ASSERT_TRUE(scripted.waitPushed(1));
    for (int i = 0; i < 300 && !containsPayload("fits"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pushedPayloads(), std::vector<std::string>{"fits"});

    // Both directions are counted: 32 bytes out, 33 bytes in (to a socket
    // that takes them, so the kernel sends nothing back).
    const int listener = space->run([] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(6002);
        ::inet_pton(AF_INET, "10.77.0.2", &at.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        return fd;
    });
    scripted.queue(packets::ipv4Packet("10.77.0.1", "10.77.0.2", 17, packets::udpBody(5000, 6002, "back!")));
    char buffer[16];
    timeval wait{2, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(::recv(listener, buffer, sizeof buffer, 0), 5);
    ::close(listener);
    const auto counters = io.run([](std::shared_ptr<TunnelRuntime> r) -> boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
        co_return std::pair{r->rushline().sent(), r->rushline().received()};
    }(runtime));
    EXPECT_EQ(counters, (std::pair<std::uint64_t, std::uint64_t>{32, 33}));

    {
        std::lock_guard guard(scripted.mutex);
        scripted.writeResult = -1;
    }
    sendFromSystem(false, "refused");
    ASSERT_TRUE(provider->waitFor([&] { return !provider->cancellations.empty(); }));
    ASSERT_TRUE(provider->cancellations[0]);
    EXPECT_EQ(*provider->cancellations[0],
              TunnelProviderError::sanitized(std::make_exception_ptr(APIProblem::local("engine_stopped"))));
    EXPECT_EQ(provider->cancellations.size(), 1u);
    const bool stopped = io.run([](std::shared_ptr<TunnelRuntime> r) -> boost::asio::awaitable<bool> {
        co_return r->stopped && !r->handle && r->generation == 2;
    }(runtime));
    EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace orvinta::tunnel
