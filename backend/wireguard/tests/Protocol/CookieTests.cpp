#include <gtest/gtest.h>

#include "support/Harness.hpp"
#include "wireguard/Framing.hpp"

namespace {

using namespace wgtest;

std::size_t sentTo(const Network& net, const wg::Endpoint& to, std::size_t size) {
    return static_cast<std::size_t>(std::count_if(net.log.begin(), net.log.end(), [&](const Datagram& d) {
        return d.to == to && d.bytes.size() == size;
    }));
}

TEST(WireGuardCookie, UnderLoadTheFirstInitiationGetsACookieAndTheRetrySucceeds) {
    Pair pair;
    pair.server.engine->setForceUnderLoad(true);
    pair.connect();
    EXPECT_EQ(pair.net.countSentBy(pair.server, wg::kCookieReplySize), 1u);
    EXPECT_EQ(pair.net.countSentBy(pair.server, wg::kResponseSize), 0u);
    EXPECT_TRUE(pair.server.delivered.empty());
    pair.net.run(6s);
    // The retry carries mac2 from the cookie and is answered.
    EXPECT_EQ(pair.net.countSentBy(pair.server, wg::kCookieReplySize), 1u);
    EXPECT_EQ(pair.net.countSentBy(pair.server, wg::kResponseSize), 1u);
    EXPECT_EQ(pair.server.delivered.size(), 1u);
}

TEST(WireGuardCookie, FloodEngagesCookiesAndARealPeerStillGetsThrough) {
    Pair pair;
    Node& late = pair.net.add("192.0.2.3:40001");
    Pair::configure(late, pair.server, {}, "0.0.0.0/0", true);
    ASSERT_TRUE(pair.server.engine->set("public_key=" + hex(late.publicKey) + "\nallowed_ip=10.0.0.3/32\n").ok);
    pair.connect();
    const Buffer captured = pair.net.log.front().bytes;
    ASSERT_EQ(captured.size(), wg::kInitiationSize);
    pair.net.log.clear();

    // Replays of a valid initiation at 300 a second from another address.
    const auto flooder = *wg::Endpoint::parse("203.0.113.5:999");
    for (int step = 0; step < 80; ++step) {
        for (int i = 0; i < 30; ++i) pair.net.inject(flooder, pair.server.address, captured);
        if (step == 18) late.engine->send(ipv4("10.0.0.3", "10.0.0.1"));
        pair.net.run(100ms);
    }
    // Above 200 a second the flooder gets cookie replies, never a response.
    const std::size_t cookies = sentTo(pair.net, flooder, wg::kCookieReplySize);
    EXPECT_GT(cookies, 500u);
    EXPECT_LT(cookies, 80u * 30);
    EXPECT_EQ(sentTo(pair.net, flooder, wg::kResponseSize), 0u);
    // The late peer was asked for a cookie first, then its retry completed.
    EXPECT_EQ(sentTo(pair.net, late.address, wg::kCookieReplySize), 1u);
    EXPECT_EQ(sentTo(pair.net, late.address, wg::kResponseSize), 1u);
    ASSERT_EQ(pair.server.delivered.size(), 2u);
    EXPECT_EQ(pair.server.delivered[1], ipv4("10.0.0.3", "10.0.0.1"));
}

TEST(WireGuardCookie, UnderLoadEachSourceAddressIsRateLimited) {
    Network net;
    Node& server = net.add("192.0.2.1:51820");
    ASSERT_TRUE(server.engine->set("private_key=" + hex(server.privateKey) + "\n").ok);
    std::vector<Node*> clients;
    for (int i = 0; i < 10; ++i) {
        Node& c = net.add("192.0.2.50:" + std::to_string(1000 + i));
        Pair::configure(c, server, {}, "0.0.0.0/0", true);
        ASSERT_TRUE(server.engine->set("public_key=" + hex(c.publicKey) + "\nallowed_ip=10.1.0." + std::to_string(i) + "/32\n").ok);
        clients.push_back(&c);
    }
    server.engine->setForceUnderLoad(true);
    for (int i = 0; i < 10; ++i) clients[i]->engine->send(ipv4(("10.1.0." + std::to_string(i)).c_str(), "10.0.0.1"));
    net.pump();
    EXPECT_EQ(net.countSentBy(server, wg::kCookieReplySize), 10u);
    // The retries carry valid cookies; held back and let go all at once from
    // one address, a burst of five passes and the rest wait for a later retry.
    std::vector<Datagram> held;
    net.drop = [&](const Datagram& d) {
        if (d.to == server.address && d.bytes.size() == wg::kInitiationSize) held.push_back(d);
        return d.to == server.address;
    };
    net.run(5500ms);
    net.drop = nullptr;
    ASSERT_EQ(held.size(), 10u);
    for (auto& d : held) net.inject(d.from, d.to, d.bytes);
    net.pump();
    EXPECT_EQ(net.countSentBy(server, wg::kResponseSize), 5u);
    net.run(6s);
    EXPECT_EQ(net.countSentBy(server, wg::kResponseSize), 10u);
    EXPECT_EQ(server.delivered.size(), 10u);
}

TEST(WireGuardCookie, ReplyForAnotherMessageIsIgnored) {
    Pair pair;
    pair.server.engine->setForceUnderLoad(true);
    pair.net.drop = [](const Datagram& d) { return d.bytes.size() == wg::kCookieReplySize; };
    pair.connect();
    auto reply = pair.net.log.back().bytes;
    ASSERT_EQ(reply.size(), wg::kCookieReplySize);
    pair.net.drop = nullptr;
    reply[40] ^= 1;  // sealed cookie broken
    pair.net.inject(pair.server.address, pair.client.address, reply);
    pair.net.run(6s);
    // Without a cookie the retry is refused again.
    EXPECT_EQ(pair.net.countSentBy(pair.server, wg::kResponseSize), 0u);
    EXPECT_TRUE(pair.server.delivered.empty());
}

}  // namespace
