// Reads of a vnet-header TUN captured from a Linux kernel, cut into the
// packets they stand for, against values checked independently (tshark).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Packet/Captures.hpp"
#include "packet/Offload.hpp"

namespace packet = orvinta::packet;
namespace captures = orvinta::packet::testing;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::uint16_t at16(const Bytes& p, std::size_t i) { return static_cast<std::uint16_t>(p[i] << 8 | p[i + 1]); }
std::uint32_t at32(const Bytes& p, std::size_t i) { return std::uint32_t{at16(p, i)} << 16 | at16(p, i + 2); }

struct Segment {
    std::size_t size;
    std::uint16_t id;
    std::uint16_t ipChecksum;
    std::uint32_t sequence;
    std::uint8_t flags;
    std::uint16_t tcpChecksum;
    std::size_t payloadFrom;  // kOptions: the SYN's options instead
};
constexpr std::size_t kOptions = ~std::size_t{0};

// The captured burst: 400 bytes under TSO with segments of 160.
const std::vector<Segment> kBurst{
    {200, 0xda3d, 0xd1ca, 0xd40bd7b3, 0x10, 0x16c5, 0},
    {200, 0xda3e, 0xd1c9, 0xd40bd853, 0x10, 0x0413, 160},
    {120, 0xda3f, 0xd218, 0xd40bd8f3, 0x18, 0xb695, 320},
};

void expectSegments(const std::vector<Bytes>& out, std::size_t at, const std::vector<Segment>& expected) {
    ASSERT_GE(out.size(), at + expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& p = out[at + i];
        const Segment& e = expected[i];
        ASSERT_EQ(p.size(), e.size);
        EXPECT_EQ(at16(p, 2), e.size) << "total length";
        EXPECT_EQ(at16(p, 4), e.id) << "identification";
        EXPECT_EQ(at16(p, 10), e.ipChecksum) << "header checksum";
        EXPECT_EQ(at32(p, 24), e.sequence) << "sequence";
        EXPECT_EQ(p[33], e.flags) << "flags";
        EXPECT_EQ(at16(p, 36), e.tcpChecksum) << "TCP checksum";
        if (e.payloadFrom != kOptions)
            EXPECT_EQ(Bytes(p.begin() + 40, p.end()), captures::payload(e.payloadFrom, e.size - 40)) << "payload";
    }
}

}  // namespace

TEST(OffloadSplit, CapturedReads) {
    struct Case {
        const char* what;
        const Bytes& read;
        std::vector<Segment> segments;
    };
    const std::vector<Case> cases{
        {"segmented burst", captures::kSegmentedRead, kBurst},
        // The SYN with its checksum left open: completed, the rest as it came.
        {"SYN, checksum left to the device", captures::kOffloadedSYN, {{52, 0xda3b, 0xd260, 0xd40bd7b2, 0x02, 0xa855, kOptions}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> out;
        ASSERT_EQ(packet::split(c.read, out), c.segments.size());
        expectSegments(out, 0, c.segments);
    }
    // The SYN's bytes other than the checksum are the read's.
    std::vector<Bytes> out;
    ASSERT_EQ(packet::split(captures::kOffloadedSYN, out), 1u);
    Bytes expected(captures::kOffloadedSYN.begin() + 10, captures::kOffloadedSYN.end());
    expected[36] = 0xa8, expected[37] = 0x55;
    EXPECT_EQ(out[0], expected);
}

TEST(OffloadSplit, StorageIsReusedAndEarlierEntriesStay) {
    // Entries before `at` stay; the ones from `at` on are overwritten whatever
    // they held, longer or shorter.
    std::vector<Bytes> out{Bytes{1, 2, 3}, Bytes(3000, 0xee), Bytes{7}};
    ASSERT_EQ(packet::split(captures::kSegmentedRead, out, 1), 3u);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], (Bytes{1, 2, 3}));
    expectSegments(out, 1, kBurst);
    // Again into the same storage: the same packets.
    ASSERT_EQ(packet::split(captures::kSegmentedRead, out, 0), 3u);
    expectSegments(out, 0, kBurst);
}

TEST(OffloadSplit, ECNBitAndPlainReads) {
    struct Case {
        const char* what;
        std::uint8_t gsoType;
        std::uint8_t flags;
        std::size_t packets;
    };
    const std::vector<Case> cases{
        {"ECN bit with TCPv4", packet::kGSOTCPv4 | packet::kGSOECN, packet::kNeedsChecksum, 3},
        {"UDP segmentation of TCP", packet::kGSOUDPL4, packet::kNeedsChecksum, 0},
        {"TCPv6 segmentation of IPv4", packet::kGSOTCPv6, packet::kNeedsChecksum, 0},
        // No segmentation and no checksum to finish: the packet as it came.
        {"plain", packet::kGSONone, 0, 1},
    };
    for (const auto& c : cases) {
        Bytes read = captures::kSegmentedRead;
        read[0] = c.flags;
        read[1] = c.gsoType;
        std::vector<Bytes> out;
        EXPECT_EQ(packet::split(read, out), c.packets) << c.what;
        if (c.packets == 1) EXPECT_EQ(out[0], Bytes(read.begin() + 10, read.end())) << c.what;
        if (c.packets == 3) expectSegments(out, 0, kBurst);
    }
}
