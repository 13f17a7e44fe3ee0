/*
 * Tests the packet flow against the kernel, through a TUN device in a network namespace. SetUp
 * opens the device, bringUp() sets its addresses and MTU, and makeFlow() hands the descriptor to
 * the flow, in that order. Echo requests the flow writes are answered by the kernel, and datagrams
 * from sendUDP() are routed into the device for the flow to read. nextBatch() turns a read request
 * into a wait of at most five seconds. The test of packet families needs no device.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netext/NEPacketTunnelFlow.hpp"
#include "lab/NetworkLab.hpp"
#include "support/Packets.hpp"

using namespace orvinta::platform;
using namespace std::chrono_literals;
namespace packets = orvinta::testing::packets;

namespace {

// The answer to one read request; protocols[i] is the family of packets[i].
struct FlowBatch {
    std::vector<NEPacketTunnelFlow::Packet> packets;
    std::vector<std::int32_t> protocols;
};

// A TUN "orvflow0" in a namespace of its own: 10.77.0.1/24 and fd77::1/64,
// IPv6 on only when asked (else no router solicitations get in the way).
class PacketFlowInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        const auto reason = orvinta::lab::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        namespace_ = std::make_unique<orvinta::lab::Namespace>();
        // Entered before the device is opened, so that it and the sockets opened later belong to
        // the namespace.
        namespace_->enter();
        tunFd_ = orvinta::lab::openTun("orvflow0").release();
    }

    void bringUp(bool ipv6, int mtu = 1500) {
        if (!ipv6) {
            orvinta::lab::runCommand(
                {"ip", "netns", "exec", namespace_->name(), "sysctl", "-qw", "net.ipv6.conf.orvflow0.disable_ipv6=1"});
        }
        namespace_->ip({"link", "set", "orvflow0", "mtu", std::to_string(mtu)});
        namespace_->ip({"addr", "add", "10.77.0.1/24", "dev", "orvflow0"});
        // Without nodad the address would stay tentative while the kernel looks for duplicates,
        // and could not be used at once.
        if (ipv6) namespace_->ip({"-6", "addr", "add", "fd77::1/64", "dev", "orvflow0", "nodad"});
        namespace_->ip({"link", "set", "orvflow0", "up"});
    }

    // Gives the descriptor away and clears tunFd_, so TearDown does not close it as well. Works
    // once per test.
    std::unique_ptr<NEPacketTunnelFlow> makeFlow(std::size_t batchSize = NEPacketTunnelFlow::kDefaultBatchSize) {
        const int fd = tunFd_;
        tunFd_ = -1;
        return std::make_unique<NEPacketTunnelFlow>(fd, batchSize);
    }

    static std::optional<FlowBatch> nextBatch(NEPacketTunnelFlow& flow) {
        // Shared with the callback, which may still run after a timeout has ended this function.
        auto promise = std::make_shared<std::promise<FlowBatch>>();
        auto future = promise->get_future();
        flow.readPackets([promise](std::vector<NEPacketTunnelFlow::Packet> read, std::vector<std::int32_t> protocols) {
            promise->set_value({std::move(read), std::move(protocols)});
        });
        // A request that times out is not withdrawn and may take a later batch.
        if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

    // Batches until one holds an echo reply with this sequence number.
    static std::optional<std::pair<packets::EchoMessage, std::int32_t>> awaitEchoReply(NEPacketTunnelFlow& flow,
                                                                                      std::uint16_t sequence) {
        // Packets that do not match are used up, among them the kernel's own IPv6 traffic, so
        // replies have to be awaited in the order they come.
        for (int batches = 0; batches < 20; ++batches) {
            const auto batch = nextBatch(flow);
            if (!batch) return std::nullopt;
            for (std::size_t i = 0; i < batch->packets.size(); ++i) {
                const auto echo = packets::echoIn(batch->packets[i]);
                if (echo && echo->reply && echo->sequence == sequence) return std::pair{*echo, batch->protocols[i]};
            }
        }
        return std::nullopt;
    }

    // Nothing has to listen at the address: the kernel routes the datagram into the TUN, and the
    // flow reads it as an IPv4 packet.
    void sendUDP(const char* to, const std::string& data) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9);
        ::inet_pton(AF_INET, to, &address.sin_addr);
        EXPECT_EQ(::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(data.size()));
        ::close(s);
    }

    void TearDown() override {
        if (tunFd_ >= 0) ::close(tunFd_);
    }

    // Outlives a flow held in a test body, as fixture members go after the body's locals.
    std::unique_ptr<orvinta::lab::Namespace> namespace_;
    int tunFd_ = -1;
};

// The family comes from the high four bits of the first byte: 0x45 gives 4, 0x60 gives 6. Other
// versions and an empty packet count as IPv4.
TEST(PacketFamily, FollowsTheVersionNibble) {
    struct Case {
        const char* what;
        NEPacketTunnelFlow::Packet packet;
        std::int32_t family;
    };
    const Case cases[] = {
        {"IPv4", {0x45, 0}, kPacketFamilyIPv4},
        {"IPv6", {0x60, 0}, kPacketFamilyIPv6},
        {"empty", {}, kPacketFamilyIPv4},
        {"other version", {0x50}, kPacketFamilyIPv4},
    };
    for (const auto& c : cases) EXPECT_EQ(packetFamily(c.packet), c.family) << c.what;
}

TEST_F(PacketFlowInNamespace, WrittenEchoRequestsComeBackAsRepliesWithTheirFamilies) {
    bringUp(true);
    auto flow = makeFlow();
    const auto v4 = packets::ipv4Packet("10.77.0.2", "10.77.0.1", 1, packets::echoRequestBody(false, 7, 1, "four"));
    const auto v6 = packets::ipv6Packet("fd77::2", "fd77::1", 58, packets::echoRequestBody(true, 7, 2, "six"));
    ASSERT_TRUE(flow->writePackets({v4}, {kPacketFamilyIPv4}));
    const auto reply4 = awaitEchoReply(*flow, 1);
    ASSERT_TRUE(reply4.has_value());
    EXPECT_EQ(reply4->first.data, "four");
    EXPECT_FALSE(reply4->first.v6);
    EXPECT_EQ(reply4->second, kPacketFamilyIPv4);

    ASSERT_TRUE(flow->writePackets({v6}, {kPacketFamilyIPv6}));
    const auto reply6 = awaitEchoReply(*flow, 2);
    ASSERT_TRUE(reply6.has_value());
    EXPECT_EQ(reply6->first.data, "six");
    EXPECT_TRUE(reply6->first.v6);
    EXPECT_EQ(reply6->second, kPacketFamilyIPv6);
}

TEST_F(PacketFlowInNamespace, DropsPacketsWhoseFamilyOrSizeIsWrongAndWritesTheRest) {
    bringUp(true);
    auto flow = makeFlow();
    // The sequence number tells the requests apart: 10, 12 and 13 belong to refused packets, 20
    // and 22 to those that must get through.
    const auto request = [](std::uint16_t sequence) {
        return packets::ipv4Packet("10.77.0.2", "10.77.0.1", 1, packets::echoRequestBody(false, 9, sequence, "x"));
    };
    const auto request6 = packets::ipv6Packet("fd77::2", "fd77::1", 58, packets::echoRequestBody(true, 9, 12, "y"));
    NEPacketTunnelFlow::Packet oversize = request(13);
    oversize.resize(NEPacketTunnelFlow::kMaxPacketBytes + 1);
    struct Case {
        const char* what;
        NEPacketTunnelFlow::Packet packet;
        std::int32_t family;
    };
    // The family must be the flow's own constant; AF_INET6 on Linux is another number and is
    // refused.
    const Case refused[] = {
        {"IPv4 packet sent as IPv6", request(10), kPacketFamilyIPv6},
        {"IPv6 packet sent as IPv4", request6, kPacketFamilyIPv4},
        {"Linux's own AF_INET6 number", request6, AF_INET6},
        {"empty packet", {}, kPacketFamilyIPv4},
        {"oversize packet", oversize, kPacketFamilyIPv4},
    };
    std::uint64_t expectedDrops = 0;
    for (const auto& c : refused) {
        // One good packet after each refused one: it must still be written.
        EXPECT_FALSE(flow->writePackets({c.packet, request(20)}, {c.family, kPacketFamilyIPv4})) << c.what;
        // The count runs on over the calls, one per case, although the good packet of the same
        // call is written.
        EXPECT_EQ(flow->droppedWrites(), ++expectedDrops) << c.what;
        EXPECT_TRUE(awaitEchoReply(*flow, 20).has_value()) << c.what;
    }
    EXPECT_FALSE(flow->writePackets({request(21)}, {})) << "a packet without a family number";
    // None of the refused requests reached the kernel: no reply to them.
    ASSERT_TRUE(flow->writePackets({request(22)}, {kPacketFamilyIPv4}));
    // Request 22 went last, so its reply marks the point by which replies to refused requests
    // would have come.
    for (int batches = 0; batches < 5; ++batches) {
        const auto batch = nextBatch(*flow);
        ASSERT_TRUE(batch.has_value());
        bool sawLast = false;
        for (const auto& packet : batch->packets) {
            const auto echo = packets::echoIn(packet);
            if (!echo) continue;
            EXPECT_TRUE(echo->sequence == 20 || echo->sequence == 22) << "reply to refused request " << echo->sequence;
            sawLast = sawLast || echo->sequence == 22;
        }
        if (sawLast) break;
    }
}

TEST_F(PacketFlowInNamespace, ReadsEveryReadyPacketUpToTheBatchSizeInOrder) {
    bringUp(false);
    auto flow = makeFlow(4);
    // All ten are sent before the first read request, so the sizes 4, 4 and 2 follow from the
    // batch limit and not from timing.
    for (int i = 0; i < 10; ++i) sendUDP("10.77.0.9", "datagram " + std::to_string(i));
    std::vector<std::size_t> sizes;
    std::vector<std::string> seen;
    while (seen.size() < 10) {
        const auto batch = nextBatch(*flow);
        ASSERT_TRUE(batch.has_value()) << "after " << seen.size() << " datagrams";
        sizes.push_back(batch->packets.size());
        ASSERT_EQ(batch->protocols.size(), batch->packets.size());
        for (std::size_t i = 0; i < batch->packets.size(); ++i) {
            EXPECT_EQ(batch->protocols[i], kPacketFamilyIPv4);
            const auto data = packets::udpDataIn(batch->packets[i]);
            ASSERT_TRUE(data.has_value());
            seen.push_back(*data);
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], "datagram " + std::to_string(i));
}

TEST_F(PacketFlowInNamespace, ReadsAPacketOfTheFullMTUWhole) {
    bringUp(false, 9000);
    auto flow = makeFlow();
    // The 28 bytes are the IPv4 header of 20 and the UDP header of 8, leaving 8972 for data and a
    // packet of exactly 9000.
    const std::string large(9000 - 28, 'L');
    sendUDP("10.77.0.9", large);
    const auto batch = nextBatch(*flow);
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->packets.size(), 1u);
    EXPECT_EQ(batch->packets[0].size(), 9000u);
    EXPECT_EQ(packets::udpDataIn(batch->packets[0]), large);
}

TEST_F(PacketFlowInNamespace, RequestsQueueAndCloseLeavesThemUnanswered) {
    bringUp(false);
    auto flow = makeFlow();
    std::mutex lock;
    std::vector<std::string> answered;
    auto first = std::make_shared<std::promise<void>>();
    auto second = std::make_shared<std::promise<void>>();
    const auto answer = [&](std::shared_ptr<std::promise<void>> done) {
        return [&, done](std::vector<NEPacketTunnelFlow::Packet> read, auto) {
            {
                std::lock_guard guard(lock);
                // A packet that is no UDP datagram is noted as "?" and fails the comparison.
                for (const auto& packet : read) answered.push_back(packets::udpDataIn(packet).value_or("?"));
            }
            done->set_value();
        };
    };
    flow->readPackets(answer(first));
    flow->readPackets(answer(second));
    // Read only after the flow and its reader thread are gone, so it needs no lock.
    bool thirdAnswered = false;
    flow->readPackets([&](auto, auto) { thirdAnswered = true; });
    auto firstDone = first->get_future();
    auto secondDone = second->get_future();
    sendUDP("10.77.0.9", "one");
    ASSERT_EQ(firstDone.wait_for(5s), std::future_status::ready);
    // The second request waited for a packet of its own.
    EXPECT_EQ(secondDone.wait_for(0s), std::future_status::timeout);
    sendUDP("10.77.0.9", "two");
    ASSERT_EQ(secondDone.wait_for(5s), std::future_status::ready);
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(answered, (std::vector<std::string>{"one", "two"}));
    }
    // Closed with the third request still waiting; a packet sent afterwards must not answer it.
    flow->close();
    sendUDP("10.77.0.9", "three");
    flow.reset();  // joins the reader: nothing more can be answered
    EXPECT_FALSE(thirdAnswered);
}

}  // namespace
