// The Hushveil framing on captured datagrams.

#include <gtest/gtest.h>

#include "support/Harness.hpp"
#include "wireguard/Framing.hpp"

namespace {

using namespace wgtest;

// The s values are the prefix lengths and the h values the type numbers of initiation, response,
// cookie reply and transport, in that order. kindOf() repeats them as literals, so both must
// change together, as must the junk count and sizes checked in the first test.
const std::string kHushveilLines = "jc=3\njmin=10\njmax=50\ns1=15\ns2=20\ns3=7\ns4=9\nh1=1111\nh2=2222\nh3=3333\nh4=4444\n";

// Reads four bytes as a little-endian number, so 57 04 00 00 in hex gives 1111. A buffer too short
// for that yields 0, which matches none of the types looked for here.
std::uint32_t typeAt(const Buffer& b, std::size_t at) {
    if (b.size() < at + 4) return 0;
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24;
}

enum class Kind { Junk, Initiation, Response, Cookie, Transport };

// Sorts a datagram by exact length plus the type number behind its prefix: 163 bytes for an
// initiation, 112 for a response and 71 for a cookie reply. Transport has just a minimum, 9 + 32 =
// 41 bytes, because its payload varies. Whatever fits no shape counts as junk.
Kind kindOf(const Buffer& b) {
    if (b.size() == 148 + 15 && typeAt(b, 15) == 1111) return Kind::Initiation;
    if (b.size() == 92 + 20 && typeAt(b, 20) == 2222) return Kind::Response;
    if (b.size() == 64 + 7 && typeAt(b, 7) == 3333) return Kind::Cookie;
    if (b.size() >= 32 + 9 && typeAt(b, 9) == 4444) return Kind::Transport;
    return Kind::Junk;
}

struct HushPair : Pair {
    HushPair() : Pair(wg::Flavor::Hushveil, kHushveilLines) {}
};

TEST(WireGuardHushveil, JunkBeforeEveryInitiationAndNoWireGuardFields) {
    HushPair pair;
    int dropped = 0;
    // The counter moves just for initiations, because the size and type test comes first in the
    // condition. Junk passes without using up the two drops.
    pair.net.drop = [&](const Datagram& d) { return kindOf(d.bytes) == Kind::Initiation && dropped++ < 2; };
    pair.client.engine->send(ipv4("10.0.0.2", "10.0.0.1"));
    pair.net.pump();
    // Two retries, each a little over 5 s after the last attempt, fit into 12 s, so the third
    // initiation gets through.
    pair.net.run(12s);
    pair.server.engine->send(ipv4("10.0.0.1", "10.0.0.2", 300));
    pair.net.pump();
    ASSERT_EQ(pair.server.delivered.size(), 1u);
    ASSERT_EQ(pair.client.delivered.size(), 1u);

    std::size_t initiations = 0, transports = 0;
    for (std::size_t i = 0; i < pair.net.log.size(); ++i) {
        const auto& b = pair.net.log[i].bytes;
        const Kind k = kindOf(b);
        // Nothing on the wire is a WireGuard message: no plain type field at
        // the front of a datagram of a WireGuard length.
        for (std::size_t size : {std::size_t{148}, std::size_t{92}, std::size_t{64}}) {
            // Looks at the three fixed WireGuard lengths whatever the datagram's kind, junk
            // included. The check after it covers any length but leaves junk out.
            EXPECT_FALSE(b.size() == size && typeAt(b, 0) >= 1 && typeAt(b, 0) <= 4);
        }
        if (k != Kind::Junk) {
            EXPECT_FALSE(typeAt(b, 0) >= 1 && typeAt(b, 0) <= 4) << "datagram " << i;
        }
        if (k == Kind::Initiation) {
            ++initiations;
            // Guards the subtraction below, since i is unsigned and i - 3 would wrap around for a
            // smaller index.
            ASSERT_GE(i, 3u);
            for (std::size_t j = i - 3; j < i; ++j) {
                EXPECT_EQ(kindOf(pair.net.log[j].bytes), Kind::Junk);
                EXPECT_GE(pair.net.log[j].bytes.size(), 10u);
                EXPECT_LE(pair.net.log[j].bytes.size(), 50u);
            }
        }
        if (k == Kind::Transport) {
            ++transports;
            // Removing the 9-byte prefix and the 32 bytes of header and tag leaves the padded
            // payload. The 300-byte packet pads to 304, so its datagram has 345 bytes and 345 - 41
            // = 304 divides by 16.
            EXPECT_EQ((b.size() - 9 - 32) % 16, 0u);
        }
    }
    EXPECT_EQ(initiations, 3u);  // two dropped, the third answered
    // The client's staged packet and the server's 300-byte one make two, and keepalives may add
    // more.
    EXPECT_GE(transports, 2u);
    EXPECT_EQ(pair.net.countSentBy(pair.server, 92 + 20), 1u);
}

TEST(WireGuardHushveil, DatagramsOneByteOffAreDroppedUnanswered) {
    HushPair pair;
    pair.net.drop = [](const Datagram& d) { return kindOf(d.bytes) == Kind::Initiation; };
    pair.client.engine->send(ipv4("10.0.0.2", "10.0.0.1"));
    pair.net.pump();
    Buffer initiation;
    // The log also holds the junk sent ahead of the initiation, so the datagram is picked out by
    // kind and not by position.
    for (const auto& d : pair.net.log)
        if (kindOf(d.bytes) == Kind::Initiation) initiation = d.bytes;
    ASSERT_FALSE(initiation.empty());
    pair.net.drop = nullptr;

    Buffer longer = initiation;
    longer.push_back(0);
    Buffer shorter(initiation.begin(), initiation.end() - 1);
    Buffer plain(initiation.begin() + 15, initiation.end());  // the message without its prefix
    for (const Buffer* off : {&longer, &shorter, &plain}) {
        const std::size_t logged = pair.net.log.size();
        pair.net.inject(pair.client.address, pair.server.address, *off);
        pair.net.pump();
        // The injected datagram is itself logged, so growth by exactly one means that no answer
        // followed.
        EXPECT_EQ(pair.net.log.size(), logged + 1) << "no answer to a " << off->size() << "-byte datagram";
    }
    // The exact datagram is answered.
    pair.net.inject(pair.client.address, pair.server.address, initiation);
    pair.net.pump();
    EXPECT_EQ(pair.net.countSentBy(pair.server, 92 + 20), 1u);
    // No virtual time has passed, so the client's first handshake is still open. It accepts the
    // late response and sends its staged packet.
    EXPECT_EQ(pair.server.delivered.size(), 1u);

    // Responses, cookie replies and short transport messages one byte off.
    const std::size_t delivered = pair.client.delivered.size();
    // The lengths are 113, 111, 72, 70 and 40 bytes. Each is tried with a response, cookie and
    // transport type at that type's own offset, which makes 15 probes.
    for (std::size_t size : {std::size_t{92 + 20 + 1}, std::size_t{92 + 20 - 1}, std::size_t{64 + 7 + 1}, std::size_t{64 + 7 - 1},
                             std::size_t{32 + 9 - 1}}) {
        Buffer b(size, 0);
        for (std::size_t at : {std::size_t{20}, std::size_t{7}, std::size_t{9}}) {
            const std::uint32_t type = at == 20 ? 2222 : at == 7 ? 3333 : 4444;
            Buffer probe = b;
            if (probe.size() >= at + 4)
                for (int i = 0; i < 4; ++i) probe[at + i] = static_cast<std::uint8_t>(type >> (8 * i));
            const std::size_t logged = pair.net.log.size();
            pair.net.inject(pair.server.address, pair.client.address, probe);
            pair.net.pump();
            // Some probes do have a transport shape: 113 bytes with 4444 at offset 9 leaves a
            // 104-byte message. These must be refused further in, so the test asks for silence and
            // not for a particular reason.
            EXPECT_EQ(pair.net.log.size(), logged + 1);
        }
    }
    EXPECT_EQ(pair.client.delivered.size(), delivered);
}

TEST(WireGuardHushveil, PlainWireGuardAndHushveilDoNotMeet) {
    // The flavor belongs to the network, so the two sides live on separate ones and the datagram
    // is carried across by hand.
    Network net(wg::Flavor::Hushveil);
    Node& server = net.add("192.0.2.1:51820");
    Network plainNet;
    Node& client = plainNet.add("192.0.2.2:40000");
    Pair::configure(server, client, kHushveilLines, "10.0.0.2/32", false);
    Pair::configure(client, server, {}, "0.0.0.0/0", true);
    client.engine->send(ipv4("10.0.0.2", "10.0.0.1"));
    plainNet.pump();
    ASSERT_EQ(plainNet.log.size(), 1u);
    // The plain initiation has 148 bytes, while this server expects 163 with the type at offset
    // 15.
    net.inject(client.address, server.address, plainNet.log[0].bytes);
    net.pump();
    EXPECT_EQ(net.log.size(), 1u);  // nothing came back
}

TEST(WireGuardHushveil, FramingClassifiesOnlyExactShapes) {
    wg::HushveilParameters p;
    p.s = {15, 20, 7, 9};
    p.h = {1111, 2222, 3333, 4444};
    const wg::Framing framing(p);
    // Makes a zeroed buffer with a little-endian type at the given offset. The caller must leave
    // room for four bytes there, as nothing checks it.
    auto make = [](std::size_t size, std::size_t at, std::uint32_t type) {
        Buffer b(size, 0);
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(type >> (8 * i));
        return b;
    };
    EXPECT_EQ(framing.classify(make(163, 15, 1111))->type, wg::MessageType::Initiation);
    EXPECT_EQ(framing.classify(make(163, 15, 1111))->message.size(), 148u);
    EXPECT_EQ(framing.classify(make(112, 20, 2222))->type, wg::MessageType::Response);
    EXPECT_EQ(framing.classify(make(71, 7, 3333))->type, wg::MessageType::CookieReply);
    EXPECT_EQ(framing.classify(make(41, 9, 4444))->type, wg::MessageType::Transport);
    // The returned message starts after the prefix, so 1500 - 9 = 1491.
    EXPECT_EQ(framing.classify(make(1500, 9, 4444))->message.size(), 1491u);
    // From here on one property is wrong at a time: a response type in an initiation's length, the
    // type at the front, the prefix left out, one byte under the transport minimum, and no bytes.
    EXPECT_FALSE(framing.classify(make(163, 15, 2222)));
    EXPECT_FALSE(framing.classify(make(163, 0, 1)));
    EXPECT_FALSE(framing.classify(make(148, 0, 1111)));
    EXPECT_FALSE(framing.classify(make(40, 9, 4444)));
    EXPECT_FALSE(framing.classify({}));
    // Plain WireGuard: the type with its three zero bytes.
    const wg::Framing plain;
    EXPECT_EQ(plain.classify(make(148, 0, 1))->type, wg::MessageType::Initiation);
    auto reserved = make(148, 0, 1);
    // The type field now reads 01 01 00 00, which is 257 and not 1, so a parser looking at the
    // first byte alone would wrongly accept it.
    reserved[1] = 1;
    EXPECT_FALSE(plain.classify(reserved));
}

}  // namespace
