// Writes to a vnet-header TUN: which segments join, and that a joined write
// is what the kernel cuts back into the very segments it stands for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "packet/Checksum.hpp"
#include "packet/Join.hpp"
#include "packet/Offload.hpp"

namespace packet = orvinta::packet;
using Bytes = std::vector<std::uint8_t>;

namespace {

void set16(Bytes& p, std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}
// Big-endian as a whole: the high half goes first and set16 orders the bytes within each half.
void set32(Bytes& p, std::size_t at, std::uint32_t v) {
    set16(p, at, static_cast<std::uint16_t>(v >> 16));
    set16(p, at + 2, static_cast<std::uint16_t>(v));
}

// A TCP segment with a timestamp option and checksums that hold.
struct TcpSegment {
    bool v6 = false;
    std::uint8_t host = 1;  // the source address's last byte
    std::uint16_t port = 443;
    // This is 4096 below the wrap. With 500-byte payloads the ninth segment crosses it, so the
    // longer runs also test that sequence numbers are compared modulo 2^32.
    std::uint32_t sequence = 0xfffff000;  // wraps within a run
    std::uint32_t ack = 0x01020304;
    // Used for IPv4 only; next() raises it by one, and a run depends on that.
    std::uint16_t id = 0x4000;
    std::uint8_t flags = 0x10;
    std::uint16_t window = 501;
    std::uint32_t timestamp = 77;
    std::uint8_t ttl = 64;
    std::size_t payload = 1000;

    // Builds the packet from the fields as they are at the call, so a test that changes a field
    // first gets matching checksums, while one that wants a broken packet edits the returned
    // bytes.
    Bytes make() const {
        const std::size_t ip = v6 ? 40 : 20;
        // The 32 are a 20-byte TCP header and 12 bytes of options. The buffer starts as zeros, so
        // both checksum fields are zero when they are summed.
        Bytes p(ip + 32 + payload);
        if (v6) {
            p[0] = 0x60;
            // IPv6 counts only what follows its header, IPv4 the header too: with 1000 bytes of
            // payload the fields say 1032 and 1052.
            set16(p, 4, static_cast<std::uint16_t>(p.size() - 40));
            p[6] = 6;
            p[7] = ttl;
            p[8] = 0xfd, p[23] = host;
            p[24] = 0xfd, p[39] = 2;
        } else {
            p[0] = 0x45;
            set16(p, 2, static_cast<std::uint16_t>(p.size()));
            set16(p, 4, id);
            p[6] = 0x40;  // DF
            p[8] = ttl;
            p[9] = 6;
            p[12] = 10, p[15] = host;
            p[16] = 10, p[19] = 2;
            // Comes after the other header fields, since it covers them all.
            set16(p, 10, packet::checksum({p.data(), 20}));
        }
        set16(p, ip, port);
        set16(p, ip + 2, 50000);
        set32(p, ip + 4, sequence);
        set32(p, ip + 8, ack);
        // The header length in 32-bit words, in the upper four bits: 8 words are the 32 bytes
        // reserved above.
        p[ip + 12] = 8 << 4;
        p[ip + 13] = flags;
        set16(p, ip + 14, window);
        // Two no-ops and then the timestamp option, kind 8 and length 10. The padding puts its two
        // values on 4-byte boundaries.
        p[ip + 20] = 1, p[ip + 21] = 1, p[ip + 22] = 8, p[ip + 23] = 10;
        set32(p, ip + 24, timestamp);
        set32(p, ip + 28, 99);
        // Each byte depends on its sequence number, so the pattern runs on from one segment to the
        // next, and a payload put in the wrong place shows up in the comparison.
        for (std::size_t i = 0; i < payload; ++i) p[ip + 32 + i] = static_cast<std::uint8_t>((sequence + i) * 7);
        const std::span<const std::uint8_t> bytes(p);
        const auto source = v6 ? bytes.subspan(8, 16) : bytes.subspan(12, 4);
        const auto destination = v6 ? bytes.subspan(24, 16) : bytes.subspan(16, 4);
        // Last of all, because it covers the TCP header, the options and the payload.
        set16(p, ip + 16, packet::transportChecksum(source, destination, 6, bytes.subspan(ip)));
        return p;
    }
    // The next segment of the same flow.
    TcpSegment next(std::size_t size) const {
        TcpSegment s = *this;
        // Advances by this segment's own payload, not by `size`, which is the length of the new
        // one.
        s.sequence += static_cast<std::uint32_t>(payload);
        s.id = static_cast<std::uint16_t>(id + 1);
        s.payload = size;
        return s;
    }
};

// `count` segments of a flow in a row, each of `size` bytes.
std::vector<TcpSegment> runOf(TcpSegment first, std::size_t count) {
    // The first segment is in from the start, so a count of 0 also gives one.
    std::vector<TcpSegment> out{first};
    while (out.size() < count) out.push_back(out.back().next(first.payload));
    return out;
}

Bytes datagram(std::uint8_t host) {
    Bytes p(20 + 8 + 100);
    p[0] = 0x45;
    set16(p, 2, static_cast<std::uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    p[12] = 10, p[15] = host;
    p[16] = 10, p[19] = 2;
    set16(p, 10, packet::checksum({p.data(), 20}));
    return p;
}

// Strings the parts together in order, as a gathering write would hand them to the device.
Bytes joinedBytes(std::span<const iovec> parts) {
    Bytes out;
    for (const iovec& part : parts) {
        const auto* at = static_cast<const std::uint8_t*>(part.iov_base);
        out.insert(out.end(), at, at + part.iov_len);
    }
    return out;
}

}  // namespace

TEST(TunWriteJoin, WhichSegmentsJoinAndWhatTheKernelMakesOfThem) {
    struct Case {
        const char* what;
        // A function, so that each case builds its packets only when its turn comes.
        std::function<std::vector<Bytes>()> packets;
        // The packets of each write, in the order of the writes.
        std::vector<std::vector<std::size_t>> writes;
    };
    const auto make = [](const std::vector<TcpSegment>& segments) {
        std::vector<Bytes> out;
        for (const auto& s : segments) out.push_back(s.make());
        return out;
    };
    // A flow's second segment changed by `change` after it was made right.
    const auto secondChanged = [make](const std::function<void(TcpSegment&)>& change) {
        // Captures copies: `change` is a reference to an argument that is gone by the time the
        // case runs.
        return [make, change] {
            auto segments = runOf(TcpSegment{}, 3);
            // Applied before make(), so the checksums suit the changed field. The third segment
            // keeps the numbering of the unchanged run.
            change(segments[1]);
            return make(segments);
        };
    };
    // The same, from the second segment on.
    const auto tailChanged = [make](const std::function<void(TcpSegment&)>& change) {
        return [make, change] {
            auto segments = runOf(TcpSegment{}, 3);
            // Both get the same change, so they still follow each other and are expected to join,
            // apart from the first.
            change(segments[1]);
            change(segments[2]);
            return make(segments);
        };
    };
    // A joined write is cut with a single segment size, so only its last segment may be shorter,
    // and that one ends the run. Writes are listed in the order of their first packets. In the
    // flags, 0x18 is PSH with ACK, 0x11 FIN with ACK and 0x50 ECE with ACK.
    const std::vector<Case> cases{
        {"a run", [make] { return make(runOf(TcpSegment{}, 4)); }, {{0, 1, 2, 3}}},
        {"an IPv6 run", [make] { return make(runOf(TcpSegment{.v6 = true}, 3)); }, {{0, 1, 2}}},
        {"a shorter segment ends the run",
         [make] {
             auto s = runOf(TcpSegment{}, 3);
             s.push_back(s.back().next(400));
             s.push_back(s.back().next(1000));
             return make(s);
         },
         {{0, 1, 2, 3}, {4}}},
        {"a longer one does not join", [make] { return make({TcpSegment{}, TcpSegment{}.next(1200)}); }, {{0}, {1}}},
        {"PSH joins as the last", secondChanged([](TcpSegment& s) { s.flags = 0x18; }), {{0, 1}, {2}}},
        {"PSH on the first", [make] {
             auto s = runOf(TcpSegment{}, 2);
             s[0].flags = 0x18;
             return make(s);
         }, {{0}, {1}}},
        {"a sequence gap", tailChanged([](TcpSegment& s) { s.sequence += 1; }), {{0}, {1, 2}}},
        {"an identification not one up", tailChanged([](TcpSegment& s) { s.id += 1; }), {{0}, {1, 2}}},
        {"another acknowledgement", tailChanged([](TcpSegment& s) { s.ack += 1; }), {{0}, {1, 2}}},
        {"another window", tailChanged([](TcpSegment& s) { s.window += 1; }), {{0}, {1, 2}}},
        {"another timestamp", tailChanged([](TcpSegment& s) { s.timestamp += 1; }), {{0}, {1, 2}}},
        {"another TTL", tailChanged([](TcpSegment& s) { s.ttl -= 1; }), {{0}, {1, 2}}},
        {"another port", secondChanged([](TcpSegment& s) { s.port += 1; }), {{0}, {1}, {2}}},
        {"FIN", secondChanged([](TcpSegment& s) { s.flags = 0x11; }), {{0}, {1}, {2}}},
        {"ECE", secondChanged([](TcpSegment& s) { s.flags = 0x50; }), {{0}, {1}, {2}}},
        {"a pure ACK between", secondChanged([](TcpSegment& s) { s.payload = 0; }), {{0}, {1}, {2}}},
        {"a broken TCP checksum",
         [make] {
             auto p = make(runOf(TcpSegment{}, 3));
             // Byte 60 lies in the payload, which starts at 52, so the headers still match and
             // only the TCP checksum tells.
             p[1][60] ^= 1;
             return p;
         },
         {{0}, {1}, {2}}},
        {"a broken checksum on the first",
         [make] {
             auto p = make(runOf(TcpSegment{}, 3));
             p[0][60] ^= 1;
             return p;
         },
         {{0}, {1, 2}}},
        {"a broken IPv4 header checksum",
         [make] {
             auto p = make(runOf(TcpSegment{}, 3));
             p[1][10] ^= 1;
             return p;
         },
         {{0}, {1}, {2}}},
        {"an IPv4 fragment",
         [make] {
             auto p = make(runOf(TcpSegment{}, 2));
             // Sets the more-fragments bit beside DF.
             p[1][6] |= 0x20;
             return p;
         },
         {{0}, {1}}},
        {"a length field that is not the packet's",
         [make] {
             auto p = make(runOf(TcpSegment{}, 2));
             // The packet is now 1053 bytes long while its length field says 1052.
             p[1].push_back(0);
             return p;
         },
         {{0}, {1}}},
        {"flows take turns",
         [make] {
             const auto a = runOf(TcpSegment{}, 3);
             const auto b = runOf(TcpSegment{.host = 3, .sequence = 5}, 3);
             // Segments of one flow join across those of another, so b's two in a row do not keep
             // a[2] from joining a[1].
             return make({a[0], b[0], a[1], b[1], b[2], a[2]});
         },
         {{0, 2, 5}, {1, 3, 4}}},
        {"other hosts' UDP passes", [make] {
             auto p = make(runOf(TcpSegment{}, 2));
             // The UDP packet comes from another host, so the TCP segment behind it may join the
             // earlier write and go out ahead of it.
             p.insert(p.begin() + 1, datagram(9));
             return p;
         }, {{0, 2}, {1}}},
        {"the same hosts' UDP ends the run", [make] {
             auto p = make(runOf(TcpSegment{}, 2));
             // Here the addresses are the run's own. Joining across it would reorder packets
             // between the same two hosts, so the run ends.
             p.insert(p.begin() + 1, datagram(1));
             return p;
         }, {{0}, {1}, {2}}},
        {"64 segments at most",
         [make] { return make(runOf(TcpSegment{.payload = 500}, 66)); },
         {[] {
              std::vector<std::size_t> first(64);
              for (std::size_t i = 0; i < 64; ++i) first[i] = i;
              return first;
          }(),
          {64, 65}}},
        {"64 KiB at most",
         [make] { return make(runOf(TcpSegment{.payload = 1448}, 46)); },
         {[] {
              // 45 payloads of 1448 and one set of headers make 65160 + 52 = 65212 bytes. A 46th
              // would bring it to 66660, more than the 16-bit IPv4 length field can hold.
              std::vector<std::size_t> first(45);
              for (std::size_t i = 0; i < 45; ++i) first[i] = i;
              return first;
          }(),
          {45}}},
        {"IPv4 options", [make] {
             auto p = make(runOf(TcpSegment{}, 2));
             p[1][0] = 0x46;
             return p;
         }, {{0}, {1}}},
        {"a lone segment and garbage", [] { return std::vector<Bytes>{TcpSegment{}.make(), Bytes{0x45, 1, 2}, Bytes{}}; },
         {{0}, {1}, {2}}},
    };
    // One joiner serves all cases, which also checks that plan() leaves nothing over from the
    // batch before.
    packet::TunWriteJoiner joiner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Bytes> packets = c.packets();
        // The views borrow the bytes of `packets`, which has to stay alive while the writes are
        // read.
        std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
        joiner.plan(views);
        ASSERT_EQ(joiner.writes(), c.writes.size());
        for (std::size_t i = 0; i < joiner.writes(); ++i) {
            SCOPED_TRACE(i);
            const Bytes bytes = joinedBytes(joiner.write(i));
            EXPECT_EQ(bytes.size(), joiner.bytesOf(i));
            ASSERT_EQ(joiner.packetsOf(i), c.writes[i].size());
            packet::VirtioHeader header;
            // Copied out because the byte buffer need not be aligned for the header's type.
            std::memcpy(&header, bytes.data(), sizeof header);
            if (c.writes[i].size() == 1) {
                // Alone: an all-zero header and the packet as it came.
                EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + sizeof header), Bytes(sizeof header, 0));
                EXPECT_EQ(Bytes(bytes.begin() + sizeof header, bytes.end()), packets[c.writes[i][0]]);
                continue;
            }
            const bool v6 = (packets[c.writes[i][0]][0] >> 4) == 6;
            EXPECT_EQ(header.flags, packet::kNeedsChecksum);
            EXPECT_EQ(header.gsoType, v6 ? packet::kGSOTCPv6 : packet::kGSOTCPv4);
            // All headers together, IP and TCP with options: 52 bytes for IPv4 and 72 for IPv6.
            // These are repeated in front of each segment when the write is cut.
            EXPECT_EQ(header.headerLength, (v6 ? 40 : 20) + 32);
            EXPECT_EQ(header.checksumStart, v6 ? 40 : 20);
            EXPECT_EQ(header.checksumOffset, 16);
            // Cut as the kernel cuts it: the very segments.
            std::vector<Bytes> out;
            // split() must return as many segments as were joined, each equal byte for byte,
            // including identification, flags and checksums.
            ASSERT_EQ(packet::split(bytes, out), c.writes[i].size());
            for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], packets[c.writes[i][k]]) << "segment " << k;
            // Taken whole, its checksum completed from the field as the
            // kernel would, it holds too.
            Bytes whole = bytes;
            // The second byte of the virtio header is the segmentation type. Without one, split()
            // returns the write as a single packet and only completes its checksum.
            whole[1] = packet::kGSONone;
            out.clear();
            ASSERT_EQ(packet::split(whole, out), 1u);
            const std::span<const std::uint8_t> joined(out[0]);
            const std::size_t ip = v6 ? 40 : 20;
            EXPECT_EQ(packet::transportChecksum(joined.subspan(v6 ? 8 : 12, v6 ? 16 : 4),
                                                joined.subspan(v6 ? 24 : 16, v6 ? 16 : 4), 6, joined.subspan(ip)),
                      0);
            if (!v6) EXPECT_EQ(packet::checksum(joined.first(20)), 0) << "IPv4 header checksum";
            // IPv6 has its length at byte 4 and leaves out its own 40 bytes, which are added back
            // below. Four joined IPv4 segments of 1000 must say 4052.
            const std::size_t length = static_cast<std::size_t>(joined[v6 ? 4 : 2] << 8 | joined[v6 ? 5 : 3]);
            EXPECT_EQ(length + (v6 ? 40 : 0), joined.size()) << "IP length field";
        }
    }
}

TEST(TunWriteJoin, SixteenFlowsGrowAtOnceAndAnotherEndsTheOldest) {
    // The limit is read from the joiner, so the test follows it if the constant changes.
    const std::size_t open = packet::TunWriteJoiner::kOpenRuns;
    // Each flow's two segments, the flows taking turns.
    const auto turns = [](std::size_t flows) {
        std::vector<Bytes> packets;
        for (std::size_t round = 0; round < 2; ++round)
            for (std::size_t f = 0; f < flows; ++f) {
                // Flows differ only in the source address; ports and sequence numbers are the
                // same, so addresses alone must keep them apart.
                const TcpSegment s{.host = static_cast<std::uint8_t>(10 + f)};
                packets.push_back(round == 0 ? s.make() : s.next(1000).make());
            }
        return packets;
    };
    packet::TunWriteJoiner joiner;
    const auto sixteen = turns(open);
    joiner.plan(std::vector<std::span<const std::uint8_t>>(sixteen.begin(), sixteen.end()));
    ASSERT_EQ(joiner.writes(), open);
    for (std::size_t i = 0; i < joiner.writes(); ++i) EXPECT_EQ(joiner.packetsOf(i), 2u) << i;
    // One more: the first flow's run ends for it, and each second segment
    // then finds its run ended in turn.
    const auto more = turns(open + 1);
    joiner.plan(std::vector<std::span<const std::uint8_t>>(more.begin(), more.end()));
    // With one flow too many nothing joins: its first segment ends flow 0's run, flow 0's second
    // segment opens a new run and so ends flow 1's, and so on round. With 16 open runs, 17 flows
    // make 34 writes.
    EXPECT_EQ(joiner.writes(), 2 * (open + 1));
}

// A caller that checked the checksums itself has them taken as they are: a
// broken one joins (and the kernel, trusting the joined write, would keep it).
TEST(TunWriteJoin, ChecksumsTheCallerVouchedForAreNotSummedAgain) {
    auto packets = std::vector<Bytes>{};
    for (const auto& s : runOf(TcpSegment{}, 3)) packets.push_back(s.make());
    // Changes a payload byte and leaves the stored checksum, so only summing the segment can find
    // it.
    packets[1][60] ^= 1;
    const std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    packet::TunWriteJoiner joiner;
    joiner.plan(views);
    EXPECT_EQ(joiner.writes(), 3u) << "checked";
    // The same views and the same joiner, now with the flag set: the sequence, identification and
    // other fields still match, so all three become one write.
    joiner.plan(views, true);
    ASSERT_EQ(joiner.writes(), 1u) << "vouched for";
    EXPECT_EQ(joiner.packetsOf(0), 3u);
}
