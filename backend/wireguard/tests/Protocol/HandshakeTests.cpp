/*
 * Runs engines against each other over an in-memory network and checks which packets a handshake
 * lets through and which must get no answer. Sending hands an inner packet to one engine, and
 * pumping the network carries the resulting datagrams across. The tests then read the log of
 * datagrams on the wire and each node's list of delivered inner packets, telling messages apart by
 * length. Since the queue and the log are open between steps, a test can copy, alter or re-address
 * a datagram before injecting it again.
 */
#include <gtest/gtest.h>

#include "support/Harness.hpp"
#include "wireguard/Framing.hpp"

namespace {

using namespace wgtest;

TEST(WireGuardHandshake, BothRolesCarryDataBothWays) {
    Pair pair;
    pair.connect();
    // initiation, response, the staged packet
    ASSERT_EQ(pair.net.countSentBy(pair.client, wg::kInitiationSize), 1u);
    ASSERT_EQ(pair.net.countSentBy(pair.server, wg::kResponseSize), 1u);
    ASSERT_EQ(pair.server.delivered.size(), 1u);
    EXPECT_EQ(pair.server.delivered[0], ipv4("10.0.0.2", "10.0.0.1"));

    const Buffer reply = ipv4("10.0.0.1", "10.0.0.2", 1400, 0xab);
    pair.server.engine->send(reply);
    pair.net.pump();
    ASSERT_EQ(pair.client.delivered.size(), 1u);
    EXPECT_EQ(pair.client.delivered[0], reply);

    const auto c = pair.client.engine->counters(pair.server.publicKey);
    const auto s = pair.server.engine->counters(pair.client.publicKey);
    ASSERT_TRUE(c && s);
    // Equality with the current wall clock needs virtual time to stand still after the handshake,
    // so advancing the clock earlier in this test would break it.
    EXPECT_EQ(c->lastHandshake, pair.net.clock.wall());
    EXPECT_EQ(s->handshakesCompleted, 1u);
    // Every byte one side sent, the other received.
    EXPECT_EQ(c->txBytes, s->rxBytes);
    EXPECT_EQ(s->txBytes, c->rxBytes);
    // 1400 bytes pad to 1408, with the 16-byte header and the tag
    EXPECT_EQ(pair.net.log.back().bytes.size(), 16u + 1408 + 16);
}

TEST(WireGuardHandshake, PaddingIsStrippedAndAddressesChecked) {
    Pair pair;
    pair.connect();
    const std::size_t before = pair.client.delivered.size();
    // Padding to a multiple of 16 makes these 21 bytes travel as 32, so getting 21 back shows that
    // the receiver cuts the padding off again.
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2", 21));
    pair.net.pump();
    ASSERT_EQ(pair.client.delivered.size(), before + 1);
    EXPECT_EQ(pair.client.delivered.back().size(), 21u);

    // The server accepts from the client only what its allowed IPs say.
    const std::size_t atServer = pair.server.delivered.size();
    pair.client.engine->send(ipv4("10.0.0.9", "10.0.0.1"));
    pair.net.pump();
    EXPECT_EQ(pair.server.delivered.size(), atServer);
    // A packet to an address no peer routes goes nowhere.
    const std::size_t sent = pair.net.log.size();
    pair.server.engine->send(ipv4("10.0.0.1", "10.9.9.9"));
    pair.net.pump();
    // An unchanged log rules out a handshake attempt as well as a data packet.
    EXPECT_EQ(pair.net.log.size(), sent);
}

TEST(WireGuardHandshake, ReplayedInitiationAndTransportAreDropped) {
    Pair pair;
    pair.connect();
    // Both datagrams are copied, because the injections below append to the same log and could
    // invalidate references into it.
    const auto initiation = pair.net.log.front();
    const auto transport = pair.net.log.back();  // the client's data packet
    ASSERT_EQ(initiation.bytes.size(), wg::kInitiationSize);
    const std::size_t delivered = pair.server.delivered.size();

    pair.net.inject(initiation.from, initiation.to, initiation.bytes);
    pair.net.inject(transport.from, transport.to, transport.bytes);
    pair.net.pump();
    // The one response is the answer from connect(), so a count of 2 would mean the replayed
    // initiation was accepted.
    EXPECT_EQ(pair.net.countSentBy(pair.server, wg::kResponseSize), 1u);
    EXPECT_EQ(pair.server.delivered.size(), delivered);
}

TEST(WireGuardHandshake, WrongMac1OrUnknownKeyGetsNoAnswer) {
    Pair pair;
    // The network logs a datagram before dropping it. That yields a valid initiation the server
    // has never seen, so the silence below cannot come from replay protection.
    pair.net.drop = [](const Datagram& d) { return d.bytes.size() == wg::kInitiationSize; };
    pair.connect();
    auto initiation = pair.net.log.front().bytes;
    pair.net.drop = nullptr;
    auto broken = initiation;
    // The last 32 bytes of the 148-byte initiation are mac1 and mac2, 16 each, so mac1 starts at
    // 148 - 32 = 116.
    broken[116] ^= 1;  // mac1
    pair.net.inject(pair.client.address, pair.server.address, broken);
    pair.net.pump();
    EXPECT_EQ(pair.net.countSentBy(pair.server, wg::kResponseSize), 0u);

    // A peer the server does not know: its handshake is answered by nobody.
    Network net;
    Node& stranger = net.add("192.0.2.3:1000");
    Node& server = net.add("192.0.2.1:51820");
    Pair::configure(stranger, server, {}, "0.0.0.0/0", true);
    // The server gets its private key but no peer entry, so it has nobody to match the stranger's
    // key against.
    server.engine->set("private_key=" + hex(server.privateKey) + "\n");
    stranger.engine->send(ipv4("10.0.0.2", "10.0.0.1"));
    net.pump();
    EXPECT_EQ(net.countSentBy(server, wg::kResponseSize), 0u);
}

TEST(WireGuardHandshake, PresharedKeyMustMatch) {
    // Keys are written in hex, so 64 digits make one 32-byte key.
    const std::string psk1(64, '1'), psk2(64, '2');
    for (bool same : {true, false}) {
        Pair pair;
        // Naming a peer that already exists updates it and keeps its other settings, as the
        // matching case still connects. Both keys must be set before connect(), which runs the
        // handshake.
        pair.client.engine->set("public_key=" + hex(pair.server.publicKey) + "\npreshared_key=" + psk1 + "\n");
        pair.server.engine->set("public_key=" + hex(pair.client.publicKey) + "\npreshared_key=" + (same ? psk1 : psk2) + "\n");
        pair.connect();
        // With different keys the handshake cannot finish, so the client's staged packet never
        // leaves as transport data.
        EXPECT_EQ(pair.server.delivered.size(), same ? 1u : 0u);
    }
}

TEST(WireGuardHandshake, ServerLearnsTheClientsNewAddress) {
    Pair pair;
    pair.connect();
    // The client roams: its datagrams now come from another address.
    const auto moved = *wg::Endpoint::parse("198.51.100.9:4444");
    pair.net.drop = [&](const Datagram& d) { return d.to == moved; };
    pair.client.engine->send(ipv4("10.0.0.2", "10.0.0.1"));
    // The packet is taken from the queue before pumping, and the queue is emptied so that no copy
    // arrives from the old address. If one did, the server would refuse the re-addressed copy as a
    // replay.
    auto last = std::move(pair.net.queue.back());
    pair.net.queue.clear();
    pair.net.inject(moved, pair.server.address, last.bytes);
    pair.net.pump();
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2"));
    pair.net.pump();
    // The server was never told this address. It took it from the source of a packet that passed
    // authentication, and its next packet goes there.
    EXPECT_TRUE(pair.net.log.back().to == moved);
    EXPECT_NE(pair.server.engine->get().find("endpoint=198.51.100.9:4444\n"), std::string::npos);
}

// Builds an IPv6 packet from fd00::sourceLast to fd00::destinationLast, with a 40-byte header and
// a payload of 0x11 bytes. For (2, 1, 30) the result is 70 bytes long and its length field, bytes
// 4 and 5, holds 0 and 30.
Buffer ipv6Packet(std::uint8_t sourceLast, std::uint8_t destinationLast, std::size_t payload) {
    Buffer p(40 + payload, 0x11);
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    p[6] = 17;
    p[7] = 64;
    // Clears both addresses, bytes 8 to 23 and 24 to 39, so it has to run before their first and
    // last bytes are set.
    for (int i = 8; i < 40; ++i) p[i] = 0;
    p[8] = p[24] = 0xfd;
    p[23] = sourceLast;
    p[39] = destinationLast;
    return p;
}

TEST(WireGuardHandshake, IPv6InnerPacketsBothWays) {
    Pair pair;
    ASSERT_TRUE(pair.client.engine->set("public_key=" + hex(pair.server.publicKey) + "\nallowed_ip=::/0\n").ok);
    ASSERT_TRUE(pair.server.engine->set("public_key=" + hex(pair.client.publicKey) + "\nallowed_ip=fd00::2/128\n").ok);
    pair.client.engine->send(ipv6Packet(2, 1, 30));
    pair.net.pump();
    ASSERT_EQ(pair.server.delivered.size(), 1u);
    EXPECT_EQ(pair.server.delivered[0], ipv6Packet(2, 1, 30));
    // The smallest case here is 41 bytes, which is no multiple of 16, so the exact comparison
    // below also covers stripping the padding from IPv6.
    pair.server.engine->send(ipv6Packet(1, 2, 1));
    pair.net.pump();
    ASSERT_EQ(pair.client.delivered.size(), 1u);
    EXPECT_EQ(pair.client.delivered[0], ipv6Packet(1, 2, 1));
    // A source outside the peer's routes is not delivered.
    pair.client.engine->send(ipv6Packet(3, 1, 30));
    pair.net.pump();
    EXPECT_EQ(pair.server.delivered.size(), 1u);
}

TEST(WireGuardHandshake, SimultaneousInitiationsSettleOnWorkingKeys) {
    Pair pair;
    // The server knows the client's endpoint too.
    pair.server.engine->set("public_key=" + hex(pair.client.publicKey) + "\nendpoint=" + pair.client.address.toString() + "\n");
    // Both sides send before anything is pumped, so each starts its own handshake without having
    // seen the other's.
    pair.client.engine->send(ipv4("10.0.0.2", "10.0.0.1"));
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2"));
    pair.net.pump();
    pair.net.run(1s);
    pair.client.engine->send(ipv4("10.0.0.2", "10.0.0.1", 80));
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2", 80));
    pair.net.pump();
    // The first packets may be joined by the 80-byte ones in a different session, so the test asks
    // for at least two and identifies the later one by its size.
    ASSERT_GE(pair.server.delivered.size(), 2u);
    ASSERT_GE(pair.client.delivered.size(), 2u);
    EXPECT_EQ(pair.server.delivered.back().size(), 80u);
    EXPECT_EQ(pair.client.delivered.back().size(), 80u);
}

}  // namespace
