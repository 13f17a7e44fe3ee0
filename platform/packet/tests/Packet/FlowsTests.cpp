// Flow keys of IP packets and the interleaving of a batch by flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "packet/Flows.hpp"

namespace packet = orvinta::packet;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An IPv4 packet from 10.0.0.<source> to 10.0.0.9 with ports, `tag` as the
// identification (so a test can tell packets apart) and the fragment field.
Bytes ipv4(std::uint8_t protocol, std::uint8_t source, std::uint16_t sourcePort, std::uint16_t destinationPort,
           std::uint16_t tag = 0, std::uint16_t fragment = 0) {
    // 20 bytes of IPv4 header and 20 for the transport, all zero to begin with, so the middle
    // bytes of both addresses and the checksums need no line of their own.
    Bytes p(40, 0);
    p[0] = 0x45;
    p[3] = 40;
    p[4] = static_cast<std::uint8_t>(tag >> 8);
    p[5] = static_cast<std::uint8_t>(tag);
    // The top three bits are flags and the other thirteen an offset in units of 8 bytes: 0x2000 is
    // a first fragment with more to follow, 0x0010 a later one at byte 128.
    p[6] = static_cast<std::uint8_t>(fragment >> 8);
    p[7] = static_cast<std::uint8_t>(fragment);
    p[8] = 64;
    p[9] = protocol;
    p[12] = 10, p[15] = source;
    p[16] = 10, p[19] = 9;
    p[20] = static_cast<std::uint8_t>(sourcePort >> 8), p[21] = static_cast<std::uint8_t>(sourcePort);
    p[22] = static_cast<std::uint8_t>(destinationPort >> 8), p[23] = static_cast<std::uint8_t>(destinationPort);
    return p;
}

// An IPv6 packet from fd00::<source> to fd00::9, destination port 80, with 8 bytes after the fixed
// 40-byte header, enough to hold both ports.
Bytes ipv6(std::uint8_t next, std::uint8_t source, std::uint16_t sourcePort) {
    Bytes p(48, 0);
    p[0] = 0x60;
    p[6] = next;
    p[7] = 64;
    p[8] = 0xfd, p[23] = source;
    p[24] = 0xfd, p[39] = 9;
    p[40] = static_cast<std::uint8_t>(sourcePort >> 8), p[41] = static_cast<std::uint8_t>(sourcePort);
    p[43] = 80;
    return p;
}

// Reads the identification that ipv4() stored. It means nothing for ipv6() packets, where these
// bytes are the payload length.
std::uint16_t tagOf(const Bytes& p) { return static_cast<std::uint16_t>(p[4] << 8 | p[5]); }

}  // namespace

TEST(FlowKey, SameAndDifferentFlows) {
    struct Case {
        const char* what;
        Bytes a, b;
        bool same;
    };
    // Later fragments carry no ports, so a fragmented datagram stays in one flow only if its first
    // fragment's ports are left out too. A first byte of 0x4f claims a 60-byte header in a 20-byte
    // packet, and 39 bytes are one short of an IPv6 header; both count as unparsed, like an empty
    // packet.
    const std::vector<Case> cases{
        {"TCP, same ports, other identification", ipv4(6, 1, 1000, 80, 1), ipv4(6, 1, 1000, 80, 2), true},
        {"TCP, other source port", ipv4(6, 1, 1000, 80), ipv4(6, 1, 1001, 80), false},
        {"TCP, other destination port", ipv4(6, 1, 1000, 80), ipv4(6, 1, 1000, 81), false},
        {"TCP, other source address", ipv4(6, 1, 1000, 80), ipv4(6, 2, 1000, 80), false},
        {"TCP and UDP on the same ports", ipv4(6, 1, 1000, 80), ipv4(17, 1, 1000, 80), false},
        {"ICMP ignores the bytes where ports would be", ipv4(1, 1, 1000, 80), ipv4(1, 1, 2000, 90), true},
        {"fragments keep to their addresses", ipv4(17, 1, 1000, 80, 0, 0x2000), ipv4(17, 1, 3000, 90, 0, 0x0010), true},
        {"a first fragment with ports is no fragment's flow", ipv4(17, 1, 1000, 80, 0, 0x2000), ipv4(17, 1, 1000, 80), false},
        {"IPv6 TCP, other source port", ipv6(6, 1, 1000), ipv6(6, 1, 1001), false},
        {"IPv6 TCP, same ports", ipv6(6, 1, 1000), ipv6(6, 1, 1000), true},
        {"IPv6 and IPv4", ipv6(6, 1, 1000), ipv4(6, 1, 1000, 80), false},
        {"truncated IPv4 and an empty packet are unparsed alike", Bytes{0x45, 0, 0}, Bytes{}, true},
        {"an IPv4 header length past the packet", Bytes{0x4f, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         Bytes{0x00}, true},
        {"short IPv6", Bytes(39, 0x60), Bytes{0x70}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only equality is tested, not the key's value, so the way a key is built may change as
        // long as the same packets still share one.
        EXPECT_EQ(packet::flowKey(c.a) == packet::flowKey(c.b), c.same);
    }
}

TEST(FlowKey, TransportHeaderCutShortUsesNoPorts) {
    Bytes cut = ipv4(6, 1, 1000, 80);
    cut.resize(22);  // the source port only
    Bytes other = ipv4(6, 1, 2000, 90);
    other.resize(22);
    // Both packets still hold their source ports, 1000 and 2000, so equal keys show that half a
    // pair of ports is not used.
    EXPECT_EQ(packet::flowKey(cut), packet::flowKey(other));
}

TEST(InterleaveFlows, FlowsTakeTurns) {
    struct Case {
        const char* what;
        std::string flows;     // one letter per packet: its flow, in batch order
        std::string expected;  // the flows after interleaving
    };
    // Flows are ordered by first appearance and give one packet per round, dropping out when
    // empty. For aaaabbcccccd the rounds are abcd, abc, ac, ac and c, which gives abcdabcacacc.
    const std::vector<Case> cases{
        {"empty", "", ""},
        {"one flow keeps its order", "aaaaa", "aaaaa"},
        {"two bursts", "aaaabb", "ababaa"},
        {"a short flow read last", "aaaaaab", "abaaaaa"},
        {"flows in order of first appearance", "bbbaac", "bacbab"},
        {"already mixed", "abcabc", "abcabc"},
        {"two packets stay", "ab", "ab"},
        {"flows run out at different turns", "aaaabbcccccd", "abcdabcacacc"},
        {"a flow in the middle runs out first", "abbbcc", "abcbcb"},
        {"many flows, two each", "AABBCCDDEEFFGGHHIIJJKKLLMMNNOOPPQQRRSSTTUUVVWWXXYYZZ",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"many flows after a long one", "aaaaaBCDEFGHIJKLMNOPQRSTUVWXYZBCDEFGHIJKLMNOPQRSTUVWXYZ",
         "aBCDEFGHIJKLMNOPQRSTUVWXYZaBCDEFGHIJKLMNOPQRSTUVWXYZaaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> batch;
        // The letter becomes the source port, so a is 1000 + 97 = 1097, and the position in the
        // batch becomes the tag. Together they let the checks below read flow and original order
        // out of the packet itself.
        for (std::size_t i = 0; i < c.flows.size(); ++i)
            batch.push_back(ipv4(6, 1, static_cast<std::uint16_t>(1000 + c.flows[i]), 80, static_cast<std::uint16_t>(i)));
        packet::interleaveFlows(batch);
        ASSERT_EQ(batch.size(), c.flows.size());
        std::string got;
        // One slot per possible letter, starting at -1 so that tag 0 counts as later than nothing
        // seen.
        std::vector<int> lastTag(256, -1);
        for (const Bytes& p : batch) {
            const char flow = static_cast<char>(((p[20] << 8 | p[21]) - 1000));
            got += flow;
            // Each flow's packets in their first order.
            const int tag = tagOf(p);
            // Strictly greater, so a packet delivered twice fails here as well as one that
            // overtook another of its flow.
            EXPECT_GT(tag, lastTag[static_cast<unsigned char>(flow)]) << "flow " << flow;
            lastTag[static_cast<unsigned char>(flow)] = tag;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(InterleaveFlows, KeepsEveryPacketWhole) {
    // Mixes both IP versions with an empty packet and a single byte, which have no flow of their
    // own but must still come through.
    std::vector<Bytes> batch{ipv4(6, 1, 1000, 80, 1), Bytes{}, ipv6(17, 2, 53), Bytes{0x45}, ipv4(6, 1, 1000, 80, 2),
                             ipv4(17, 3, 5000, 53, 3)};
    // interleaveFlows() rearranges the batch in place, so the comparison needs a copy from before
    // the call.
    std::vector<Bytes> before = batch;
    packet::interleaveFlows(batch);
    ASSERT_EQ(batch.size(), before.size());
    // Equal sizes and equal counts of each packet mean nothing was lost, doubled or altered. The
    // order is left to the test above.
    for (const Bytes& p : before) EXPECT_EQ(std::count(batch.begin(), batch.end(), p), std::count(before.begin(), before.end(), p));
}
