// The pipe's own rules against a scripted country device: the push codes of
// VPN-side writes, reads that fail while the device runs, what reaches the
// system flow, the counters in the statistics, and kit mode's reader.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <variant>

#include "CountryFixtures.hpp"
#include "Packets.hpp"
#include "support/CallerThreads.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel::countrytest {
namespace {

namespace packets = orvinta::testing::packets;
using Packet = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A device that answers from scripts: reads per channel from queues (or a
// code), pushes with queued codes, statistics with a given state.
struct ScriptedDevice {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::int32_t, std::deque<std::int32_t>> pushCodes;
    std::map<std::int32_t, std::vector<Packet>> pushed;
    // While set for a channel its queue is full (-5); what it took (0).
    std::map<std::int32_t, bool> full;
    std::map<std::int32_t, std::vector<Packet>> taken;
    std::map<std::int32_t, std::deque<std::variant<Packet, std::int32_t>>> reads;
    std::map<std::pair<std::uint64_t, std::int32_t>, int> readers;  // calls in progress per handle and channel
    std::map<std::int32_t, int> mostReaders;
    // The threads that read the VPN side, each until it ends.
    testing::CallerThreads vpnReaders;
    std::string state = "running";
    int statsCalls = 0;
    // Each start gets a handle of its own; the readers of earlier pipes get -1.
    std::uint64_t handle = 76;

    void reset() {
        std::lock_guard guard(mutex);
        ++handle;
        pushCodes.clear();
        pushed.clear();
        full.clear();
        taken.clear();
        reads.clear();
        mostReaders.clear();
        state = "running";
        statsCalls = 0;
    }
    void queueRead(std::int32_t channel, std::variant<Packet, std::int32_t> next) {
        std::lock_guard guard(mutex);
        reads[channel].push_back(std::move(next));
        changed.notify_all();
    }
};
// Never destroyed: reader threads of the last pipe may still ask it at exit.
ScriptedDevice& device = *new ScriptedDevice;

char* copyText(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

char* scriptedStart(const char*, std::size_t, ov_protect_socket_fn protect, void*) {
    EXPECT_EQ(protect, &countryProtectCallback);
    std::lock_guard guard(device.mutex);
    return copyText(R"({"ok":true,"handle":")" + std::to_string(device.handle) + "\"}");
}

char* scriptedCommand(std::uint64_t, std::int32_t command, const char*, std::size_t) {
    {
        auto& log = engineLog();
        std::lock_guard guard(log.mutex);
        log.commands.push_back(command);
    }
    if (command != 1) return copyText(R"({"ok":true})");
    std::lock_guard guard(device.mutex);
    ++device.statsCalls;
    return copyText(json{{"ok", true},
                         {"state", device.state},
                         {"rx_bytes", 10},
                         {"system_output_packets", "999"},
                         {"last_push_result", 42}}
                        .dump());
}

std::int32_t scriptedPush(std::uint64_t handle, std::int32_t channel, const std::uint8_t* packet, std::size_t length) {
    std::lock_guard guard(device.mutex);
    if (handle != device.handle) return -1;
    device.pushed[channel].emplace_back(packet, packet + length);
    device.changed.notify_all();
    if (device.full[channel]) return -5;
    auto& codes = device.pushCodes[channel];
    std::int32_t code = 0;
    if (!codes.empty()) {
        code = codes.front();
        codes.pop_front();
    }
    if (code == 0) device.taken[channel].emplace_back(packet, packet + length);
    return code;
}

std::int32_t scriptedRead(std::uint64_t handle, std::int32_t channel, std::uint8_t* buffer, std::size_t capacity,
                          std::int32_t timeout) {
    EXPECT_EQ(capacity, 9000u);
    // The waiting read, or the one for what is there at once.
    EXPECT_TRUE(timeout == 1000 || timeout == 0) << timeout;
    if (channel == 1) device.vpnReaders.note();
    std::unique_lock lock(device.mutex);
    if (handle != device.handle) return -1;
    const int now = ++device.readers[{handle, channel}];
    device.mostReaders[channel] = std::max(device.mostReaders[channel], now);
    // Short waits keep the tests quick; the pipe asks for a second.
    const bool ready =
        device.changed.wait_for(lock, timeout == 0 ? 0ms : 50ms, [&] { return !device.reads[channel].empty(); });
    --device.readers[{handle, channel}];
    if (handle != device.handle) return -1;
    if (!ready) return 0;
    auto next = std::move(device.reads[channel].front());
    device.reads[channel].pop_front();
    if (const auto* code = std::get_if<std::int32_t>(&next)) return *code;
    const Packet& packet = std::get<Packet>(next);
    std::copy(packet.begin(), packet.end(), buffer);
    return static_cast<std::int32_t>(packet.size());
}

const EngineFunctions& scriptedEngine() {
    static const EngineFunctions functions = [] {
        EngineFunctions f = EngineFunctions::linked();
        f.countryStart = &scriptedStart;
        f.countryCommand = &scriptedCommand;
        f.countryPush = &scriptedPush;
        f.countryRead = &scriptedRead;
        return f;
    }();
    return functions;
}

Packet udp4(const char* from, const char* to, const std::string& text) {
    return packets::ipv4Packet(from, to, 17, packets::udpBody(4000, 5000, text));
}

Packet udp6(const std::string& text) {
    Packet packet(40 + 8 + text.size(), 0);
    packet[0] = 0x60;
    packet[6] = 17;
    std::memcpy(packet.data() + 48, text.data(), text.size());
    return packet;
}

// The system flow over one end of a datagram socket pair: one packet per
// message, as over a TUN descriptor.
class ScriptedCountryPipe : public ::testing::Test {
protected:
    void SetUp() override {
        signing = &programSigning();
        engineLog().reset();
        device.reset();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        system = fds[1];
        timeval tv{0, 300'000};
        ::setsockopt(system, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        flow = std::make_shared<platform::NEPacketTunnelFlow>(fds[0]);
        pipe = CountryRoutingPipe::create(flow, signing->verified(), smartSession(), serverSample(), scriptedEngine());
    }
    void TearDown() override {
        if (pipe) pipe->close();
        pipe.reset();
        flow->close();
        flow.reset();
        ::close(system);
    }

    // What the pipe wrote to the system flow, until it is quiet.
    std::vector<Packet> systemReceived() {
        std::vector<Packet> out;
        for (;;) {
            Packet buffer(65535);
            const ssize_t n = ::recv(system, buffer.data(), buffer.size(), 0);
            if (n <= 0) return out;
            buffer.resize(static_cast<std::size_t>(n));
            out.push_back(std::move(buffer));
        }
    }

    std::string counter(const char* key) { return pipe->stats()[key].get<std::string>(); }

    CountrySigning* signing = nullptr;
    int system = -1;
    std::shared_ptr<platform::NEPacketTunnelFlow> flow;
    std::shared_ptr<CountryRoutingPipe> pipe;
    testing::IOThread io;
};

TEST_F(ScriptedCountryPipe, VPNSideWritesSkipAFullQueueAndFailOnOtherRefusals) {
    struct Case {
        const char* name;
        std::deque<std::int32_t> codes;
        std::size_t pushes;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"all queued", {0, 0, 0}, 3, "none"},
        {"queue full drops one", {0, -5, 0}, 3, "none"},
        {"invalid ends the batch", {0, -3, 0}, 2, "tunnel_unavailable"},
        {"not running ends the batch", {-2, 0, 0}, 1, "tunnel_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(device.mutex);
            device.pushCodes[1] = c.codes;
            device.pushed.clear();
        }
        int completions = 0;
        std::exception_ptr error;
        pipe->writePackets({udp4("9.9.9.9", "10.77.0.2", "a"), udp4("9.9.9.9", "10.77.0.2", "b"),
                            udp4("9.9.9.9", "10.77.0.2", "c")},
                           [&](std::exception_ptr e) {
                               ++completions;
                               error = e;
                           });
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(problemCode(error), c.outcome);
        std::lock_guard guard(device.mutex);
        EXPECT_EQ(device.pushed[1].size(), c.pushes);
    }
    // A write without a completion is fine too, and no counter moved.
    pipe->writePacket(udp4("9.9.9.9", "10.77.0.2", "d"), nullptr);
    EXPECT_EQ(counter("system_input_packets"), "0");
    EXPECT_EQ(counter("encrypted_output_packets"), "0");
}

TEST_F(ScriptedCountryPipe, AFailedReadWhileTheDeviceRunsIsRetried) {
    std::mutex mutex;
    std::vector<std::string> delivered;
    pipe->start(io.executor(), [&](Packet packet) -> boost::asio::awaitable<void> {
        std::lock_guard guard(mutex);
        delivered.push_back(packets::udpDataIn(packet).value_or("?"));
        co_return;
    });
    const auto deliveredCount = [&] {
        std::lock_guard guard(mutex);
        return delivered.size();
    };
    device.queueRead(1, -2);
    device.queueRead(1, udp4("10.77.0.2", "9.9.9.9", "after a failure"));
    ASSERT_TRUE(eventually([&] { return deliveredCount() == 1; }));
    EXPECT_GE(device.statsCalls, 1);
    EXPECT_EQ(counter("encrypted_output_packets"), "1");

    // Once the device no longer runs a failure ends the reader.
    {
        std::lock_guard guard(device.mutex);
        device.state = "expired";
    }
    device.queueRead(1, -2);
    device.queueRead(1, udp4("10.77.0.2", "9.9.9.9", "never read"));
    ASSERT_TRUE(pipe->waitVPNReaderEnded(5s));
    EXPECT_EQ(deliveredCount(), 1u);
    std::lock_guard guard(device.mutex);
    EXPECT_EQ(device.reads[1].size(), 1u);
}

TEST_F(ScriptedCountryPipe, OnlyIPv4ReachesTheSystemAndTheCountersReplaceTheDevicesKeys) {
    pipe->start(io.executor(), [](Packet) -> boost::asio::awaitable<void> { co_return; });
    // From the device towards the system: the IPv6 packet is dropped uncounted.
    device.queueRead(0, udp6("six"));
    device.queueRead(0, udp4("9.9.9.9", "10.77.0.2", "four"));
    const std::vector<Packet> received = systemReceived();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(packets::udpDataIn(received[0]), "four");

    // From the system into the device, whatever each push answers.
    {
        std::lock_guard guard(device.mutex);
        device.pushCodes[0] = {0, -3, -5};
    }
    for (const Packet& packet : {udp4("10.77.0.2", "9.9.9.9", "1"), udp6("2"), udp4("10.77.0.2", "1.0.0.10", "3")}) {
        ASSERT_EQ(::send(system, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    }
    ASSERT_TRUE(eventually([&] { return counter("system_input_packets") == "3"; }));
    // The full queue's packet is offered again and taken; the refused one is not.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(device.mutex);
        return device.pushed[0].size() == 4u;
    }));
    {
        std::lock_guard guard(device.mutex);
        ASSERT_EQ(device.taken[0].size(), 2u);
        EXPECT_EQ(packets::udpDataIn(device.taken[0][0]), "1");
        EXPECT_EQ(packets::udpDataIn(device.taken[0][1]), "3");
    }
    // The pipe counts a push once the device has answered it.
    ASSERT_TRUE(eventually([&] { return counter("system_accepted_packets") == "2"; }));
    const json stats = pipe->stats();
    EXPECT_EQ(stats["state"], "running");
    EXPECT_EQ(stats["rx_bytes"], 10);
    const std::map<std::string, std::string> expected = {
        {"system_input_packets", "3"}, {"system_accepted_packets", "2"}, {"encrypted_output_packets", "0"},
        {"system_output_packets", "1"}, {"system_ipv4_packets", "2"},    {"system_ipv6_packets", "1"},
        {"last_push_result", "0"}};
    for (const auto& [key, value] : expected) EXPECT_EQ(stats[key], value) << key;
}

TEST_F(ScriptedCountryPipe, AFullDeviceHoldsBothSidesInOrderUntilItTakesThem) {
    pipe->start(io.executor(), [](Packet) -> boost::asio::awaitable<void> { co_return; });
    const auto taken = [](std::int32_t channel) {
        std::lock_guard guard(device.mutex);
        std::vector<std::string> out;
        for (const Packet& packet : device.taken[channel]) out.push_back(packets::udpDataIn(packet).value_or("?"));
        return out;
    };
    const auto setFull = [](std::int32_t channel, bool value) {
        std::lock_guard guard(device.mutex);
        device.full[channel] = value;
    };
    const auto offers = [](std::int32_t channel) {
        std::lock_guard guard(device.mutex);
        return device.pushed[channel].size();
    };

    // System side: packets arrive while the device is full. The read that
    // has them waits, and the flow is not read again: what is sent after it
    // stays in the socket until the socket takes no more.
    setFull(0, true);
    std::vector<std::string> sent;
    const auto sendUntilFull = [&](std::size_t most) {
        while (sent.size() < most) {
            const std::string text = "s" + std::to_string(sent.size());
            const Packet packet = udp4("10.77.0.2", "9.9.9.9", text);
            if (::send(system, packet.data(), packet.size(), MSG_DONTWAIT) != static_cast<ssize_t>(packet.size())) return;
            sent.push_back(text);
        }
    };
    sendUntilFull(1);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(eventually([&] { return offers(0) >= 1; }));
    sendUntilFull(4000);
    // Offered again and again, always the oldest packet.
    ASSERT_TRUE(eventually([&] { return offers(0) >= 20; }));
    {
        std::lock_guard guard(device.mutex);
        for (const Packet& packet : device.pushed[0]) ASSERT_EQ(packets::udpDataIn(packet), "s0");
    }
    const int read = std::stoi(counter("system_input_packets"));
    EXPECT_GE(read, 1);
    EXPECT_LT(static_cast<std::size_t>(read), sent.size());
    EXPECT_GT(sent.size(), 1u);
    EXPECT_EQ(counter("system_accepted_packets"), "0");

    // VPN side: three writes meet the full device; none completes yet.
    setFull(1, true);
    std::mutex mutex;
    std::vector<std::string> completions;
    for (const char* name : {"v0", "v1", "v2"}) {
        pipe->writePackets({udp4("9.9.9.9", "10.77.0.2", std::string(name) + "a"),
                            udp4("9.9.9.9", "10.77.0.2", std::string(name) + "b")},
                           [&, name](std::exception_ptr error) {
                               std::lock_guard guard(mutex);
                               completions.push_back(std::string(name) + ":" + problemCode(error));
                           });
    }
    ASSERT_TRUE(eventually([&] { return offers(1) >= 10; }));
    {
        std::lock_guard guard(mutex);
        EXPECT_TRUE(completions.empty());
    }

    // Room again: everything goes in once, in order, and the writes complete.
    setFull(0, false);
    setFull(1, false);
    ASSERT_TRUE(eventually([&] { return taken(0).size() == sent.size(); }));
    EXPECT_EQ(taken(0), sent);
    EXPECT_EQ(counter("system_input_packets"), std::to_string(sent.size()));
    EXPECT_EQ(counter("system_accepted_packets"), std::to_string(sent.size()));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(mutex);
        return completions.size() == 3u;
    }));
    EXPECT_EQ(taken(1), (std::vector<std::string>{"v0a", "v0b", "v1a", "v1b", "v2a", "v2b"}));
    std::lock_guard guard(mutex);
    EXPECT_EQ(completions, (std::vector<std::string>{"v0:none", "v1:none", "v2:none"}));
}

TEST_F(ScriptedCountryPipe, ClosingDropsWhatAFullDeviceHoldsAndEndsItsWrites) {
    pipe->start(io.executor(), [](Packet) -> boost::asio::awaitable<void> { co_return; });
    {
        std::lock_guard guard(device.mutex);
        device.full[1] = true;
    }
    std::mutex mutex;
    std::vector<std::string> completions;
    pipe->writePacket(udp4("9.9.9.9", "10.77.0.2", "held"), [&](std::exception_ptr error) {
        std::lock_guard guard(mutex);
        completions.push_back(problemCode(error));
    });
    pipe->close();
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(completions, (std::vector<std::string>{"tunnel_unavailable"}));
    }
    {
        std::lock_guard guard(device.mutex);
        device.full[1] = false;
    }
    // Nothing goes in after the close, not even once a retry of the hold
    // would have come round, and a later write is refused.
    io.settle(PacketHold::kDefaultRetry * 20);
    pipe->writePacket(udp4("9.9.9.9", "10.77.0.2", "late"), [&](std::exception_ptr error) {
        std::lock_guard guard(mutex);
        completions.push_back(problemCode(error));
    });
    std::lock_guard guard(mutex);
    EXPECT_EQ(completions, (std::vector<std::string>{"tunnel_unavailable", "tunnel_unavailable"}));
    std::lock_guard deviceGuard(device.mutex);
    EXPECT_TRUE(device.taken[1].empty());
}

TEST_F(ScriptedCountryPipe, KitModeHandsOnePacketAtATimeOnTheKitsQueue) {
    std::mutex mutex;
    std::map<int, std::vector<std::string>> got;
    bool offQueue = false;
    bool batched = false;
    std::thread::id queueID;
    const auto handler = [&](int which) {
        return [&, which](std::optional<std::vector<corvane::Data>> batch, std::exception_ptr error) {
            std::lock_guard guard(mutex);
            if (std::this_thread::get_id() != queueID) offQueue = true;
            if (!batch || batch->size() != 1 || error) {
                batched = true;
                return;
            }
            got[which].push_back(packets::udpDataIn(batch->front()).value_or("?"));
        };
    };
    const auto count = [&](int which) {
        std::lock_guard guard(mutex);
        return got[which].size();
    };
    // The kit's serial queue; it ends before what its handlers touch.
    struct Queue {
        boost::asio::io_context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread{[this] { context.run(); }};
        ~Queue() {
            work.reset();
            context.stop();
            thread.join();
        }
    } kit;
    auto& queue = kit.context;
    queueID = kit.thread.get_id();
    EXPECT_FALSE(pipe->isPersistent());
    pipe->setReadHandler(queue.get_executor(), handler(1));
    device.queueRead(1, udp4("10.77.0.2", "9.9.9.9", "a"));
    device.queueRead(1, udp4("10.77.0.2", "9.9.9.9", "b"));
    ASSERT_TRUE(eventually([&] { return count(1) == 2; }));

    // A second handler takes the VPN side over; the system side keeps its one
    // reader. The earlier reader ends (so that only the new one may take the
    // next packet), and what the readers handed the queue has run.
    const std::uint64_t earlierReaders = device.vpnReaders.noted();
    pipe->setReadHandler(queue.get_executor(), handler(2));
    ASSERT_TRUE(device.vpnReaders.waitEnded(earlierReaders)) << "the earlier reader still reads";
    device.queueRead(1, udp4("10.77.0.2", "9.9.9.9", "c"));
    ASSERT_TRUE(eventually([&] { return count(2) == 1; }));
    std::promise<void> drained;
    boost::asio::post(queue, [&] { drained.set_value(); });
    drained.get_future().wait();
    {
        std::lock_guard guard(mutex);
        EXPECT_EQ(got[1], (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(got[2], (std::vector<std::string>{"c"}));
        EXPECT_FALSE(offQueue);
        EXPECT_FALSE(batched);
    }
    {
        std::lock_guard guard(device.mutex);
        EXPECT_EQ(device.mostReaders[0], 1);
    }
    EXPECT_EQ(counter("encrypted_output_packets"), "3");

    // The session's packets go into the device's VPN side.
    std::exception_ptr error = std::make_exception_ptr(std::runtime_error("not completed"));
    pipe->writePacket(udp4("9.9.9.9", "10.77.0.2", "in"), [&](std::exception_ptr e) { error = e; });
    EXPECT_EQ(problemCode(error), "none");
    {
        std::lock_guard guard(device.mutex);
        ASSERT_EQ(device.pushed[1].size(), 1u);
        EXPECT_EQ(packets::udpDataIn(device.pushed[1][0]), "in");
    }

    pipe->close();
}

}  // namespace
}  // namespace orvinta::tunnel::countrytest
