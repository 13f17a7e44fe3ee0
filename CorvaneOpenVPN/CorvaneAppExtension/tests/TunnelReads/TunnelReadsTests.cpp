#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "CorvaneAppExtension/NETunnelInterface.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"

using namespace corvane;
using namespace std::chrono_literals;

namespace {

// Packet `n`: an IPv4-looking packet whose last two bytes number it.
Data numbered(std::uint16_t n) {
    Data packet(20, 0);
    packet[0] = 0x45;
    packet[18] = static_cast<std::uint8_t>(n >> 8);
    packet[19] = static_cast<std::uint8_t>(n);
    return packet;
}

std::uint16_t numberOf(const Data& packet) {
    return packet.size() < 20 ? 0xffff : static_cast<std::uint16_t>(packet[18] << 8 | packet[19]);
}

std::vector<std::uint16_t> sequence(std::uint16_t first, std::uint16_t count) {
    std::vector<std::uint16_t> numbers;
    for (std::uint16_t i = 0; i < count; ++i) numbers.push_back(static_cast<std::uint16_t>(first + i));
    return numbers;
}

// A flow over one end of a packet socket pair (batches of 8), so that the
// test writes what the flow reads; the sender blocks while the socket is full.
struct PairFlow {
    static constexpr std::size_t kBatch = 8;

    PairFlow() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        struct stat about {};
        ::fstat(pair[0], &about);
        flowEnd = about.st_ino;
        flow = std::make_shared<orvinta::platform::NEPacketTunnelFlow>(pair[0], kBatch);
        peer = pair[1];
        tunnel = std::make_shared<NETunnelInterface>(flow);
    }
    ~PairFlow() {
        ::shutdown(peer, SHUT_RDWR);
        if (sender.joinable()) sender.join();
        ::close(peer);
    }

    // Packets first..first+count-1 from a thread of its own; stops once the
    // pair is shut.
    void send(std::uint16_t count, std::uint16_t first = 0) {
        if (sender.joinable()) sender.join();
        sent = 0;
        sender = std::thread([this, count, first] {
            for (std::uint16_t i = 0; i < count; ++i) {
                const Data packet = numbered(static_cast<std::uint16_t>(first + i));
                if (::send(peer, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
                    return;
                sent = static_cast<std::uint16_t>(i + 1);
            }
        });
    }
    // Open descriptors of the flow's end of the pair, the flow's own included.
    int copiesOfFlowEnd() const {
        int copies = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            struct stat about {};
            if (::stat(entry.path().c_str(), &about) == 0 && about.st_ino == flowEnd) ++copies;
        }
        return copies;
    }
    // Waits until the sender stops getting on.
    std::uint16_t sentWhenStuck() {
        std::uint16_t last = 0xffff;
        for (int i = 0; i < 50 && sent.load() != last; ++i) {
            last = sent.load();
            std::this_thread::sleep_for(40ms);
        }
        return sent.load();
    }

    std::shared_ptr<orvinta::platform::NEPacketTunnelFlow> flow;
    std::shared_ptr<NETunnelInterface> tunnel;
    int peer = -1;
    ino_t flowEnd = 0;
    std::thread sender;
    std::atomic<std::uint16_t> sent = 0;
};

bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_for(20ms);
    }
    return done();
}

TEST(TunnelInterfaceReads, OnTheQueueInOrderInBatchesOfTheFlowAndNothingReadWhileTheQueueIsBusy) {
    PairFlow pair;
    boost::asio::io_context io;
    std::vector<std::uint16_t> got;
    std::size_t largest = 0;
    const auto queueThread = std::this_thread::get_id();
    bool elsewhere = false;
    pair.tunnel->setReadHandler(io.get_executor(), [&](std::optional<std::vector<Data>> packets, std::exception_ptr error) {
        EXPECT_FALSE(error);
        ASSERT_TRUE(packets);
        if (std::this_thread::get_id() != queueThread) elsewhere = true;
        largest = std::max(largest, packets->size());
        for (const auto& packet : *packets) got.push_back(numberOf(packet));
    });
    // The queue does not run: nothing leaves the socket. Once it runs, all of
    // it, more than a batch, is read without a packet more to wake it.
    constexpr std::uint16_t kHeld = 100;
    pair.send(kHeld);
    EXPECT_EQ(pair.sentWhenStuck(), kHeld);
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(runUntil(io, [&] { return got.size() >= kHeld; }));
    EXPECT_EQ(got, sequence(0, kHeld));
    // More than the socket holds: stalled, the queue leaves the socket full;
    // running, it reads everything, in order.
    constexpr std::uint16_t kPackets = 20000;
    pair.send(kPackets, kHeld);
    EXPECT_LT(pair.sentWhenStuck(), kPackets);
    EXPECT_EQ(got.size(), kHeld);
    ASSERT_TRUE(runUntil(io, [&] { return got.size() >= kHeld + kPackets; }));
    EXPECT_EQ(got, sequence(0, static_cast<std::uint16_t>(kHeld + kPackets)));
    EXPECT_FALSE(elsewhere);
    EXPECT_LE(largest, PairFlow::kBatch);
}

TEST(TunnelInterfaceReads, ReadsEndWhenTheTunnelOrTheFlowGoesOrTheFlowCloses) {
    enum class End { tunnelGone, flowClosed, flowGone };
    struct Case {
        const char* name;
        End end;
    };
    for (const Case& c : {Case{"tunnel gone", End::tunnelGone}, Case{"flow closed", End::flowClosed},
                          Case{"flow gone", End::flowGone}}) {
        SCOPED_TRACE(c.name);
        PairFlow pair;
        boost::asio::io_context io;
        std::vector<std::uint16_t> got;
        pair.tunnel->setReadHandler(io.get_executor(), [&](std::optional<std::vector<Data>> packets, std::exception_ptr) {
            for (const auto& packet : *packets) got.push_back(numberOf(packet));
        });
        pair.send(3);
        ASSERT_TRUE(runUntil(io, [&] { return got.size() == 3; }));
        EXPECT_EQ(got, sequence(0, 3));
        // Ended while the queue is idle, waiting on the TUN.
        auto flow = pair.flow;
        switch (c.end) {
            case End::tunnelGone: pair.tunnel.reset(); break;
            case End::flowClosed: flow->close(); break;
            case End::flowGone: pair.flow.reset(); break;
        }
        if (c.end == End::flowGone) {
            // The flow goes; its reader thread ends though the queue holds a
            // copy of the TUN descriptor.
            auto gone = std::async(std::launch::async, [&flow] { flow.reset(); });
            ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
        }
        io.restart();
        io.run_for(100ms);
        if (pair.sender.joinable()) pair.sender.join();
        // The queue keeps no copy of the TUN descriptor, so the TUN goes with
        // the flow...
        EXPECT_EQ(pair.copiesOfFlowEnd(), flow ? 1 : 0);
        // ...and reads nothing more (where the flow is still there to take it).
        const Data late = numbered(7);
        if (flow) ::send(pair.peer, late.data(), late.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        io.restart();
        io.run_for(50ms);
        EXPECT_EQ(got, sequence(0, 3));
    }
}

}  // namespace
