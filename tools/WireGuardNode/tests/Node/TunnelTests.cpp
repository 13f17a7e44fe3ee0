// The client engine with real packets: a host pumps the TUN of the client
// namespace through the C interface, the test node serves in a namespace of
// its own over its TUN; ping, TCP and UDP cross the tunnel, and the node's
// faults show the client's handshake retry, cookie handling, replay window,
// roaming and rebind.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <netinet/tcp.h>

#include <numeric>
#include <random>

#include "support/TunnelLab.hpp"

namespace wireguard_node::testing {
namespace {

// What `PROGRAM ARGUMENT` prints on standard output, and its exit status.
std::pair<std::string, int> nodeOutput(const std::string& program, const std::string& argument) {
    const std::string command = "'" + program + "' " + argument + " 2>/dev/null </dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {"", -1};
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(WireGuardNodeProgram, AsksForHelpWithItsUsage) {
    for (const char* argument : {"--help", "-h"}) {
        const auto [out, status] = nodeOutput(WIREGUARD_TEST_NODE_PROGRAM, argument);
        EXPECT_EQ(status, 0) << argument;
        EXPECT_EQ(out.rfind("usage: wireguard-test-node ", 0), 0u) << out;
    }
    EXPECT_EQ(nodeOutput(WIREGUARD_TEST_NODE_PROGRAM, "--no-such-switch").second, 2);
}

class Tunnel : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        lab_ = std::make_unique<TunnelLab>();
    }

    // Node and client up; the client's start reply checked.
    void up(bool hushveil, std::vector<std::string> nodeSwitches = {}) {
        node_ = lab_->startNode(WIREGUARD_TEST_NODE_PROGRAM, hushveil, std::move(nodeSwitches));
        ASSERT_EQ(node_->port(), 51820) << "the node did not start";
        host_ = lab_->clientHost();
        const std::string answer = host_->start(lab_->startDocument(hushveil, nextSessionID()));
        ASSERT_NE(host_->handle(), 0u) << answer;
    }

    void TearDown() override {
        host_.reset();
        node_.reset();
        lab_.reset();
    }

    std::unique_ptr<TunnelLab> lab_;
    std::unique_ptr<NodeProcess> node_;
    std::unique_ptr<ClientHost> host_;
};

// Sends `data` over a TCP connection from the client to an echo in the node
// namespace and returns what came back.
std::vector<std::uint8_t> tcpEcho(TunnelLab& lab, const std::vector<std::uint8_t>& data) {
    const int listener = socketIn(lab.node, SOCK_STREAM);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = address("10.7.0.1", 5001);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0) {
        ::close(listener);
        return {};
    }
    std::thread echo([listener] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 15000) <= 0) return;
        const int fd = ::accept(listener, nullptr, nullptr);
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            for (ssize_t sent = 0; sent < n;) {
                const auto m = ::send(fd, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (m <= 0) break;
                sent += m;
            }
        }
        ::close(fd);
    });
    const int fd = socketIn(lab.client, SOCK_STREAM);
    timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> back;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
        std::thread writer([&] {
            for (std::size_t sent = 0; sent < data.size();) {
                const auto m = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (m <= 0) break;
                sent += static_cast<std::size_t>(m);
            }
            ::shutdown(fd, SHUT_WR);
        });
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            back.insert(back.end(), buffer.begin(), buffer.begin() + n);
        }
        writer.join();
    }
    ::close(fd);
    echo.join();
    ::close(listener);
    return back;
}

// A UDP socket of the node namespace on 10.7.0.1:5002 and one of the client.
struct UdpPair {
    int node = -1, client = -1;
    UdpPair(TunnelLab& lab) : node(socketIn(lab.node, SOCK_DGRAM)), client(socketIn(lab.client, SOCK_DGRAM)) {
        const sockaddr_in at = address("10.7.0.1", 5002);
        ::bind(node, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        const sockaddr_in mine = address("10.7.0.2", 5003);
        ::bind(client, reinterpret_cast<const sockaddr*>(&mine), sizeof mine);
    }
    ~UdpPair() {
        ::close(node);
        ::close(client);
    }
    // The next datagram on `fd` within the time, or none.
    static std::optional<std::vector<std::uint8_t>> next(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::nullopt;
        std::vector<std::uint8_t> buffer(65536);
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }
    static void sendTo(int fd, const std::vector<std::uint8_t>& data, const char* ip, std::uint16_t port) {
        const sockaddr_in to = address(ip, port);
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> out(n);
    std::mt19937 generator(seed);
    for (auto& b : out) b = static_cast<std::uint8_t>(generator());
    return out;
}

class EveryFlavor : public Tunnel, public ::testing::WithParamInterface<bool> {};

TEST_P(EveryFlavor, PingTcpAndUdpCrossTheTunnel) {
    const bool hushveil = GetParam();
    up(hushveil);
    ASSERT_TRUE(ping(lab_->client, "10.7.0.1", 10s)) << "no echo reply through the tunnel";

    // Both directions of a TCP connection, 3 MiB each way.
    const auto data = randomBytes(3 << 20, 7);
    const auto back = tcpEcho(*lab_, data);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the echoed stream differs";

    // UDP both ways: small, and as large as the tunnel MTU allows unfragmented.
    UdpPair udp(*lab_);
    for (const std::size_t size : {1u, 600u, 1392u}) {
        const auto out = randomBytes(size, static_cast<unsigned>(size));
        UdpPair::sendTo(udp.client, out, "10.7.0.1", 5002);
        const auto got = UdpPair::next(udp.node, 3000);
        ASSERT_TRUE(got) << "no datagram of " << size << " bytes at the node";
        EXPECT_EQ(*got, out);
        const auto answer = randomBytes(size, static_cast<unsigned>(size) + 1);
        UdpPair::sendTo(udp.node, answer, "10.7.0.2", 5003);
        const auto reply = UdpPair::next(udp.client, 3000);
        ASSERT_TRUE(reply) << "no datagram of " << size << " bytes back at the client";
        EXPECT_EQ(*reply, answer);
    }

    // What the node counted agrees with the client: one handshake, data both ways.
    EXPECT_EQ(node_->count("responses"), 1);
    EXPECT_EQ(node_->count("cookie_replies"), 0);
    EXPECT_GT(node_->count("transport_in"), 2000);
    EXPECT_EQ(node_->stat("endpoint").rfind("10.9.0.2:", 0), 0u) << node_->stat("endpoint");
    const auto stats = host_->stats();
    EXPECT_EQ(stats["state"], "running") << stats.dump();
    EXPECT_FALSE(stats["last_handshake_at"].is_null());
    EXPECT_GT(std::stoull(stats["rx_bytes"].get<std::string>()), 3u << 20);
    EXPECT_GT(std::stoull(stats["tx_bytes"].get<std::string>()), 3u << 20);
}

INSTANTIATE_TEST_SUITE_P(Protocols, EveryFlavor, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Hushveil") : std::string("WireGuard"); });

TEST_F(Tunnel, TheClientRetriesTheHandshakeWhenTheNodeDropsTheFirstInitiations) {
    up(false, {"--drop-initiations", "2"});
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(ping(lab_->client, "10.7.0.1", 25s)) << "no echo reply after the dropped initiations";
    const auto took = std::chrono::steady_clock::now() - began;
    // Two retries, each after the rekey timeout of 5 s, and no initiation
    // more than that although a packet waited every second.
    EXPECT_EQ(node_->count("dropped"), 2);
    EXPECT_EQ(node_->count("initiations"), 3);
    EXPECT_EQ(node_->count("responses"), 1);
    EXPECT_GE(took, 10s);
}

TEST_F(Tunnel, ACookieReplyUnderLoadIsAnsweredWithACookieMac) {
    up(false, {"--cookies"});
    ASSERT_TRUE(ping(lab_->client, "10.7.0.1", 15s)) << "no echo reply from a node under load";
    // The first initiation had no cookie and got a cookie reply; the retry
    // carried mac2 under that cookie and was answered.
    EXPECT_GE(node_->count("cookie_replies"), 1);
    EXPECT_EQ(node_->count("responses"), 1);
    EXPECT_EQ(node_->count("initiations"), node_->count("cookie_replies") + 1);
}

TEST_F(Tunnel, AReplayedTransportPacketIsDropped) {
    up(false);
    ASSERT_TRUE(ping(lab_->client, "10.7.0.1", 10s));
    UdpPair udp(*lab_);
    const std::vector<std::uint8_t> once = {'o', 'n', 'c', 'e'};
    UdpPair::sendTo(udp.node, once, "10.7.0.2", 5003);
    ASSERT_EQ(UdpPair::next(udp.client, 3000), once);
    const auto rxBefore = host_->stats()["rx_bytes"].get<std::string>();

    // The node sends the very datagram again that carried "once".
    const auto replayed = node_->ask("replay", "replayed ");
    ASSERT_TRUE(replayed);
    EXPECT_NE(*replayed, "replayed 0");
    EXPECT_FALSE(UdpPair::next(udp.client, 1500)) << "the replayed packet reached the client";
    EXPECT_EQ(host_->stats()["rx_bytes"].get<std::string>(), rxBefore);

    // A fresh packet still passes.
    UdpPair::sendTo(udp.node, once, "10.7.0.2", 5003);
    EXPECT_EQ(UdpPair::next(udp.client, 3000), once);
}

TEST_F(Tunnel, ARebindAfterTheClientAddressChangesCarriesOnFromTheNewAddress) {
    up(false);
    ASSERT_TRUE(ping(lab_->client, "10.7.0.1", 10s));
    EXPECT_EQ(node_->stat("endpoint").rfind("10.9.0.2:", 0), 0u);

    // (Deleting a primary address first: it would take its secondaries along.)
    lab_->client.ip({"address", "del", "10.9.0.2/24", "dev", "veth-c"});
    lab_->client.ip({"address", "add", "10.9.0.3/24", "dev", "veth-c"});
    EXPECT_EQ(host_->rebind(), R"({"ok":true})");
    ASSERT_TRUE(ping(lab_->client, "10.7.0.1", 10s, 2)) << "no echo reply after the rebind";
    EXPECT_EQ(node_->stat("endpoint").rfind("10.9.0.3:", 0), 0u) << node_->stat("endpoint");
}

TEST_F(Tunnel, TheClientFollowsTheNodeToItsNewEndpoint) {
    up(false);
    ASSERT_TRUE(ping(lab_->client, "10.7.0.1", 10s));
    const auto moved = node_->ask("move 51821", "moved ");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, "moved 51821");
    // The node speaks first from its new port; the client answers there.
    ASSERT_TRUE(ping(lab_->node, "10.7.0.2", 5s)) << "the client did not answer the node at its new endpoint";
    ASSERT_TRUE(ping(lab_->client, "10.7.0.1", 5s, 2));
}

TEST_F(Tunnel, ASilentNodeCarriesNothingUntilItResumes) {
    up(false);
    ASSERT_TRUE(ping(lab_->client, "10.7.0.1", 10s));
    ASSERT_TRUE(node_->ask("silent", "ok silent"));
    const auto before = node_->count("transport_in");
    EXPECT_FALSE(ping(lab_->client, "10.7.0.1", 2s, 2));
    EXPECT_EQ(node_->count("transport_in"), before);
    ASSERT_TRUE(node_->ask("resume", "ok resume"));
    EXPECT_TRUE(ping(lab_->client, "10.7.0.1", 5s, 3));
}

}  // namespace
}  // namespace wireguard_node::testing
