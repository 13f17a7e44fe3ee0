// The Internet checksum against known values: the examples of RFC 1071 and
// RFC 1624, and packets a Linux kernel checksummed itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Packet/Captures.hpp"
#include "packet/Checksum.hpp"

namespace packet = orvinta::packet;
using orvinta::packet::testing::fromHex;
using Bytes = std::vector<std::uint8_t>;

namespace {

// RFC 1071 written out: 16-bit big-endian words, end-around carry.
std::uint16_t referenceSum(const Bytes& bytes) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // A byte left over at an odd end counts as the high byte of a word padded with zero, so ab
        // alone adds 0xab00.
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
        // One fold per word is enough: the sum is at most 0xffff before the addition and 0x1fffe
        // after it, which folds back into 16 bits. For ffff0001 the second word brings it to
        // 0x10000, and the carry comes round to give 0x0001.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

std::uint16_t field(const Bytes& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }

// Takes the packet by value, so blanking a checksum field leaves the shared captures as they are.
// Both at and at + 1 must lie inside the packet.
Bytes zeroed(Bytes p, std::size_t at) {
    p[at] = p[at + 1] = 0;
    return p;
}

}  // namespace

TEST(InternetChecksum, KnownSums) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint16_t sum;
        // The complement of `sum`, so the two add up to 0xffff in each row, as 0x0e81 and 0xf17e
        // do for the captured SYN. A header with its checksum filled in therefore sums to 0xffff
        // and gives checksum 0.
        std::uint16_t checksum;
    };
    const std::vector<Case> cases{
        // RFC 1071, section 3: the sum of 0001 f203 f4f5 f6f7 is ddf2.
        {"RFC 1071 example", fromHex("0001f203f4f5f6f7"), 0xddf2, 0x220d},
        {"RFC 1071 example, odd length", fromHex("0001f203f4f5f6"), 0xdcfb, 0x2304},
        {"nothing", {}, 0x0000, 0xffff},
        {"one byte, padded", fromHex("ab"), 0xab00, 0x54ff},
        {"carries around", fromHex("ffff0001"), 0x0001, 0xfffe},
        {"all ones", fromHex("ffffffffffffffffffff"), 0xffff, 0x0000},
        // The IPv4 header example every textbook uses (checksum field zero).
        {"IPv4 header", fromHex("450000730000400040110000c0a80001c0a800c7"), 0x479e, 0xb861},
        {"captured SYN's IPv4 header", zeroed(Bytes(packet::testing::kSYN.begin(), packet::testing::kSYN.begin() + 20), 10),
         0x0e81, 0xf17e},
        {"captured data segment's IPv4 header",
         zeroed(Bytes(packet::testing::kFirstData.begin(), packet::testing::kFirstData.begin() + 20), 10), 0x0f17, 0xf0e8},
        {"a whole checksummed header", Bytes(packet::testing::kSYN.begin(), packet::testing::kSYN.begin() + 20), 0xffff,
         0x0000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(packet::sum(c.bytes), c.sum) << c.what;
        EXPECT_EQ(packet::checksum(c.bytes), c.checksum) << c.what;
        // Later tests take their expected values from referenceSum, so it is held to the same
        // literals here.
        EXPECT_EQ(referenceSum(c.bytes), c.sum) << c.what << " (the reference itself)";
    }
}

TEST(InternetChecksum, CapturedTCPSegments) {
    struct Case {
        const char* what;
        const Bytes& packet;
        std::uint16_t tcp;
    };
    const std::vector<Case> cases{
        {"SYN with options", packet::testing::kSYN, 0xd7b5},
        {"160 bytes of data", packet::testing::kFirstData, 0x4625},
    };
    for (const auto& c : cases) {
        const std::span<const std::uint8_t> ip(c.packet);
        const auto source = ip.subspan(12, 4), destination = ip.subspan(16, 4);
        // Both captures have a 20-byte IPv4 header, and the checksum sits 16 bytes into the TCP
        // header, hence byte 36.
        EXPECT_EQ(field(c.packet, 36), c.tcp) << c.what;
        // Summed with its own checksum in place, an intact segment gives 0, which is how a
        // receiver checks it.
        EXPECT_EQ(packet::transportChecksum(source, destination, 6, ip.subspan(20)), 0) << c.what;
        // With the field zeroed, the same call must give back the value the kernel stored.
        const Bytes open = zeroed(c.packet, 36);
        EXPECT_EQ(packet::transportChecksum(source, destination, 6, std::span(open).subspan(20)), c.tcp) << c.what;
        EXPECT_TRUE(packet::ipv4HeaderValid(ip)) << c.what;
        // The pseudo-header's sum is what a device gets to finish.
        const std::uint32_t pseudo = packet::pseudoHeaderSum(source, destination, 6, ip.size() - 20);
        EXPECT_EQ(packet::finish(packet::sum(std::span(open).subspan(20), pseudo)), c.tcp) << c.what;
    }
}

TEST(InternetChecksum, IPv4HeaderValidity) {
    const Bytes good(packet::testing::kSYN.begin(), packet::testing::kSYN.begin() + 20);
    struct Case {
        const char* what;
        Bytes header;
        bool valid;
    };
    Bytes flipped = good;
    // The TTL goes from 0x40 to 0x41 while the stored checksum stays, so the header no longer sums
    // to 0xffff.
    flipped[8] ^= 0x01;
    Bytes options = fromHex("460000380000400040110000c0a80001c0a800c701010101");
    // The options header is written with a zero checksum field, so it can be summed as it stands
    // and the result stored afterwards, high byte first. Its first byte, 0x46, means six 32-bit
    // words, 24 bytes; cutting one byte off leaves less than the header claims.
    const std::uint16_t sum = packet::finish(referenceSum(options));
    options[10] = static_cast<std::uint8_t>(sum >> 8), options[11] = static_cast<std::uint8_t>(sum);
    Bytes shortLength = good;
    // A length of 4 words is 16 bytes, below the 20 that IPv4 requires.
    shortLength[0] = 0x44;
    const std::vector<Case> cases{
        {"as captured", good, true},
        {"TTL changed", flipped, false},
        {"with 4 bytes of options", options, true},
        {"options cut off", Bytes(options.begin(), options.end() - 1), false},
        {"header length 16", shortLength, false},
        {"empty", {}, false},
        {"captured packet, payload after the header", packet::testing::kSYN, true},
    };
    for (const auto& c : cases) EXPECT_EQ(packet::ipv4HeaderValid(c.header), c.valid) << c.what;
}

// Every length and alignment the word-at-a-time sum takes apart, and sums
// chained from pieces, against the reference.
TEST(InternetChecksum, AnyLengthAndChainingAgreeWithTheReference) {
    // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
    std::mt19937 random(1071);
    Bytes bytes(300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        ASSERT_EQ(packet::sum(part), referenceSum(part)) << length;
        // Starting one byte in, so the words are not aligned.
        if (length > 0) {
            const Bytes shifted(bytes.begin() + 1, bytes.begin() + static_cast<std::ptrdiff_t>(length));
            // Words are paired from the first byte of the span, not from even addresses, so the
            // reference gets a copy that starts at that byte.
            ASSERT_EQ(packet::sum(std::span(bytes).subspan(1, length - 1)), referenceSum(shifted)) << length;
        }
        // Only the last piece of a chain may have an odd length: an odd piece is padded with zero,
        // which would shift the pairing of what follows. For length 7 the half is 3, rounded down
        // to 2, and the pieces are 2 and 5 bytes.
        const std::size_t cut = (length / 2) & ~std::size_t{1};  // even
        const auto first = std::span(part).first(cut);
        const auto second = std::span(part).subspan(cut);
        ASSERT_EQ(packet::sum(second, packet::sum(first)), referenceSum(part)) << length;
    }
    // An initial value wider than 16 bits is folded first.
    EXPECT_EQ(packet::sum(fromHex("0001"), 0x1fffe), 0x0001);
}

// adjust() takes the old checksum, the old word and the new word. In the RFC example the
// complements 0x22d0 and 0xaaaa plus 0x3285 make 0xffff, whose complement is 0x0000.
TEST(InternetChecksum, IncrementalUpdate) {
    // RFC 1624, section 4: HC 0xdd2f, m 0x5555 becoming 0x3285 gives 0x0000
    // (and not the 0xffff of the older rule).
    EXPECT_EQ(packet::adjust(0xdd2f, 0x5555, 0x3285), 0x0000);

    // Changing a word of real headers gives what summing again gives.
    struct Case {
        const char* what;
        const Bytes& packet;
        std::size_t checksumAt;
        std::size_t wordAt;
        // The bytes the checksum covers run from `from` up to but not including `to`; the checksum
        // field and the changed word both lie inside.
        std::size_t from;
        std::size_t to;
        std::uint16_t after;
    };
    // The word at byte 8 holds TTL and protocol, so 0x4006 becoming 0x3f06 lowers the TTL from 64
    // to 63. The window goes from 0xffff to 0x0000, two forms of zero in this arithmetic, so the
    // checksum has to stay 0x4625.
    const std::vector<Case> cases{
        {"TTL of the SYN's IPv4 header", packet::testing::kSYN, 10, 8, 0, 20, 0x3f06},
        {"MSS option of the SYN", packet::testing::kSYN, 36, 42, 20, 52, 0x00a0},
        {"window of the data segment", packet::testing::kFirstData, 36, 34, 20, 200, 0x0000},
    };
    for (const auto& c : cases) {
        Bytes changed = c.packet;
        // Has to be read before the word is overwritten, since adjust() needs the old value.
        const std::uint16_t before = field(changed, c.wordAt);
        changed[c.wordAt] = static_cast<std::uint8_t>(c.after >> 8);
        changed[c.wordAt + 1] = static_cast<std::uint8_t>(c.after);
        const std::uint16_t adjusted = packet::adjust(field(changed, c.checksumAt), before, c.after);
        // What summing again gives, with the pseudo-header for TCP.
        Bytes covered(changed.begin() + static_cast<std::ptrdiff_t>(c.from),
                      changed.begin() + static_cast<std::ptrdiff_t>(c.to));
        covered[c.checksumAt - c.from] = covered[c.checksumAt - c.from + 1] = 0;
        // A range starting at 20 is the TCP segment, which needs the pseudo-header; the IPv4
        // header's range starts at 0 and is summed alone.
        if (c.from == 20) {
            const std::size_t length = covered.size();
            // The two addresses stand side by side at bytes 12 to 19. With zero, protocol and
            // length the pseudo-header has 12 bytes, an even number, so putting it in front does
            // not shift the segment's words.
            Bytes pseudo(changed.begin() + 12, changed.begin() + 20);
            pseudo.insert(pseudo.end(), {0, 6, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
            covered.insert(covered.begin(), pseudo.begin(), pseudo.end());
        }
        // The complement is computed as an int and comes out negative; the cast brings it back to
        // the 16 bits that adjust() returns.
        EXPECT_EQ(adjusted, static_cast<std::uint16_t>(~referenceSum(covered))) << c.what;
    }
}

TEST(InternetChecksum, IPv6PseudoHeader) {
    // A UDP datagram from 2001:db8::1 to 2001:db8::2 (RFC 8200, section 8.1:
    // addresses, 32-bit length, three zero bytes, next header).
    const Bytes source = fromHex("20010db8000000000000000000000001");
    const Bytes destination = fromHex("20010db8000000000000000000000002");
    const Bytes datagram = fromHex("c35000350011000068656c6c6f2c20776f726c6421");  // "hello, world!" to port 53
    Bytes pseudo = source;
    pseudo.insert(pseudo.end(), destination.begin(), destination.end());
    // The size goes into the lowest byte of the 32-bit length, which is enough for a datagram
    // under 256 bytes. The pseudo-header has 40 bytes, so the datagram after it starts on a word
    // boundary.
    pseudo.insert(pseudo.end(), {0, 0, 0, static_cast<std::uint8_t>(datagram.size()), 0, 0, 0, 17});
    pseudo.insert(pseudo.end(), datagram.begin(), datagram.end());
    const std::uint16_t expected = static_cast<std::uint16_t>(~referenceSum(pseudo));
    EXPECT_EQ(packet::transportChecksum(source, destination, 17, datagram), expected);
    Bytes filled = datagram;
    // Bytes 6 and 7 are the UDP checksum field, zero until now; once filled, the datagram must
    // verify to 0.
    filled[6] = static_cast<std::uint8_t>(expected >> 8), filled[7] = static_cast<std::uint8_t>(expected);
    EXPECT_EQ(packet::transportChecksum(source, destination, 17, filled), 0);
}
