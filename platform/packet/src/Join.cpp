/*
 * Plans the writes of a packet batch to a TUN that takes virtio-net headers, joining TCP segments
 * that follow one another in a flow into one large offload packet. plan() walks the batch once,
 * puts each packet into one entry of writes_ and links the packets of a run through next_; build()
 * then makes the headers in heads_ and the buffer lists in parts_, which write() hands out. No
 * payload is copied: the lists point into the caller's packets and this object, so both must stay
 * unchanged until the writes are done.
 */
#include "packet/Join.hpp"

#include <algorithm>
#include <cstring>

#include "packet/Checksum.hpp"

namespace orvinta::packet {
namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::size_t kMostIPLength = 0xffff;

std::uint16_t load16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t load32(const std::uint8_t* at) { return std::uint32_t{load16(at)} << 16 | load16(at + 2); }
void store16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// All zeros: no checksum to complete and nothing to cut. Writes of a single packet share it.
const VirtioHeader kPlain{};

iovec part(const void* data, std::size_t size) { return {const_cast<void*>(data), size}; }

// A TCP segment that may join a run: where its parts are.
struct Segment {
    bool v6 = false;
    std::size_t ip = 0;   // IP header length
    std::size_t tcp = 0;  // TCP header length
    std::size_t payload = 0;
    std::uint8_t flags = 0;
};

// IPv4 without options and not a fragment, or IPv6 with TCP right behind
// the header; the lengths in the headers those of the packet.
bool parseSegment(std::span<const std::uint8_t> p, Segment& s) {
    if (p.size() < 40) return false;
    if (p[0] == 0x45) {
        // 0x3fff covers the more-fragments bit and the offset but not DF, which a joined segment
        // may carry.
        if (p[9] != kTCP || (load16(p.data() + 6) & 0x3fff) != 0 || load16(p.data() + 2) != p.size()) return false;
        s.v6 = false;
        s.ip = 20;
    } else if ((p[0] >> 4) == 6) {
        if (p.size() < 60 || p[6] != kTCP || 40u + load16(p.data() + 4) != p.size()) return false;
        s.v6 = true;
        s.ip = 40;
    } else {
        return false;
    }
    s.tcp = static_cast<std::size_t>(p[s.ip + 12] >> 4) * 4;
    if (s.tcp < 20 || s.ip + s.tcp > p.size()) return false;
    s.payload = p.size() - s.ip - s.tcp;
    s.flags = p[s.ip + 13];
    return true;
}

// Plain data: payload, ACK and perhaps PSH, nothing else.
bool joinable(const Segment& s) { return s.payload > 0 && (s.flags & static_cast<std::uint8_t>(~kPsh)) == kAck; }

// The address pair of an IP packet; empty when it has none.
std::span<const std::uint8_t> addresses(std::span<const std::uint8_t> p) {
    // Accepts fragments and IPv4 options, which parseSegment() refuses, so such packets still end
    // the runs between their hosts.
    if (p.size() >= 20 && (p[0] >> 4) == 4) return p.subspan(12, 8);
    if (p.size() >= 40 && (p[0] >> 4) == 6) return p.subspan(8, 32);
    return {};
}

// The addresses and ports are compared in their order, so the two directions of a connection are
// separate flows.
bool sameFlow(std::span<const std::uint8_t> a, const Segment& sa, std::span<const std::uint8_t> b, const Segment& sb) {
    if (sa.v6 != sb.v6) return false;
    const std::size_t at = sa.v6 ? 8 : 12;
    const std::size_t length = sa.v6 ? 32 : 8;
    return std::memcmp(a.data() + at, b.data() + at, length) == 0 && std::memcmp(a.data() + sa.ip, b.data() + sb.ip, 4) == 0;
}

bool checksumsHold(std::span<const std::uint8_t> p, const Segment& s) {
    if (!s.v6 && checksum(p.first(20)) != 0) return false;
    const auto source = s.v6 ? p.subspan(8, 16) : p.subspan(12, 4);
    const auto destination = s.v6 ? p.subspan(24, 16) : p.subspan(16, 4);
    return transportChecksum(source, destination, kTCP, p.subspan(s.ip)) == 0;
}

}  // namespace

std::span<const iovec> TunWriteJoiner::write(std::size_t i) const {
    const Write& w = writes_[i];
    return {parts_.data() + w.parts, w.partCount};
}

// A joining packet moves up to its run's place in writes_, past packets of other flows. Within a
// flow the order holds, because at most one run per flow is open and a packet that cannot join
// closes it.
void TunWriteJoiner::plan(std::span<const std::span<const std::uint8_t>> packets, bool checksumsVerified) {
    writes_.clear();
    next_.assign(packets.size(), 0);
    openCount_ = 0;
    std::size_t opened = 0;
    // The last open run moves into the freed slot, so open_ is in no order and a reference to a
    // run is stale after this.
    const auto close = [this](std::size_t slot) { open_[slot] = open_[--openCount_]; };
    const auto alone = [this, &packets](std::size_t i) {
        Write w;
        w.first = w.last = i;
        w.bytes = sizeof(VirtioHeader) + packets[i].size();
        writes_.push_back(w);
    };
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto p = packets[i];
        Segment s;
        const bool segment = parseSegment(p, s);
        // The run of the packet's flow, if one is open.
        std::size_t slot = openCount_;
        // Only the family and header lengths are copied from the run; sameFlow() and
        // checksumsHold() read nothing else.
        Segment first;
        if (segment) {
            for (std::size_t k = 0; k < openCount_; ++k) {
                const Run& run = open_[k];
                first.v6 = run.v6;
                first.ip = run.ipHeader;
                first.tcp = run.tcpHeader;
                if (sameFlow(packets[writes_[run.write].first], first, p, s)) {
                    slot = k;
                    break;
                }
            }
        }
        if (!segment || !joinable(s)) {
            // Nothing of the same hosts may pass it: their runs end here.
            const auto pair = addresses(p);
            // k stays after a close, since another run has moved into its place.
            for (std::size_t k = 0; k < openCount_;) {
                const auto f = addresses(packets[writes_[open_[k].write].first]);
                if (!pair.empty() && pair.size() == f.size() && std::memcmp(pair.data(), f.data(), f.size()) == 0)
                    close(k);
                else
                    ++k;
            }
            alone(i);
            continue;
        }
        // A segment may join only if cutting the large packet again would give it back: the
        // headers must agree except for the sequence number, IPv4 id, checksums, IP length and
        // PSH. After a first segment with sequence number 1000 and 500 bytes, the next has to
        // start at 1500.
        if (slot < openCount_) {
            Run& run = open_[slot];
            Write& w = writes_[run.write];
            const auto f = packets[w.first];
            const std::uint8_t* a = f.data();
            const std::uint8_t* b = p.data();
            const std::uint8_t* ta = a + first.ip;
            const std::uint8_t* tb = b + s.ip;
            // Byte 13, the flags: both joinable, and the first without PSH
            // (that would have closed the run).
            bool continues = s.tcp == first.tcp && s.payload <= run.segmentSize && w.count < kMostSegments &&
                             run.ipLength + s.payload <= kMostIPLength && load32(tb + 4) == run.nextSequence &&
                             std::memcmp(ta, tb, 4) == 0 &&                       // ports
                             std::memcmp(ta + 8, tb + 8, 5) == 0 &&               // acknowledgement, data offset
                             std::memcmp(ta + 14, tb + 14, 2) == 0 &&             // window
                             std::memcmp(ta + 18, tb + 18, first.tcp - 18) == 0;  // urgent pointer, options
            if (continues) {
                if (first.v6)
                    continues = std::memcmp(a, b, 4) == 0 && a[7] == b[7];  // class, flow label; hop limit
                else
                    continues = a[1] == b[1] && a[6] == b[6] && a[7] == b[7] && a[8] == b[8] &&  // TOS, DF, TTL
                                load16(b + 4) == run.nextId;
            }
            // The kernel makes new checksums for a joined write, which would hide damage in the
            // data, so the run's first packet is tested before anything joins it. A packet written
            // alone keeps its own checksum and needs no test.
            if (continues && !run.verified) {
                run.verified = checksumsHold(f, first);
                continues = run.verified;
            }
            if (continues && !checksumsVerified && !checksumsHold(p, s)) {
                // Written alone, for the kernel to drop; the run cannot pass it.
                close(slot);
                alone(i);
                continue;
            }
            if (continues) {
                next_[w.last] = i;
                w.last = i;
                ++w.count;
                w.bytes += s.payload;
                run.ipLength += s.payload;
                run.nextSequence += static_cast<std::uint32_t>(s.payload);
                run.nextId = static_cast<std::uint16_t>(run.nextId + 1);
                // A shorter segment or a push ends it.
                if (s.payload < run.segmentSize || (s.flags & kPsh) != 0) close(slot);
                continue;
            }
            // Whatever the mismatch, the old run ends before this packet can open its own, which
            // keeps one run per flow.
            close(slot);
        }
        alone(i);
        // A push ends a run, so this segment starts none.
        if ((s.flags & kPsh) != 0) continue;
        if (openCount_ == kOpenRuns) {
            std::size_t oldest = 0;
            for (std::size_t k = 1; k < openCount_; ++k)
                if (open_[k].opened < open_[oldest].opened) oldest = k;
            close(oldest);
        }
        Run& run = open_[openCount_++];
        // An index, not a pointer: writes_ may move as it grows.
        run.write = writes_.size() - 1;
        run.v6 = s.v6;
        run.ipHeader = s.ip;
        run.tcpHeader = s.tcp;
        run.segmentSize = s.payload;
        run.ipLength = p.size();
        run.nextSequence = load32(p.data() + s.ip + 4) + static_cast<std::uint32_t>(s.payload);
        // The kernel counts ids up by one when it cuts the packet, so a run needs them
        // consecutive; 65535 is followed by 0.
        run.nextId = s.v6 ? 0 : static_cast<std::uint16_t>(load16(p.data() + 4) + 1);
        run.verified = checksumsVerified;
        run.opened = opened++;
    }
    build(packets);
}

void TunWriteJoiner::build(std::span<const std::span<const std::uint8_t>> packets) {
    std::size_t joined = 0;
    std::size_t partCount = 0;
    for (const Write& w : writes_) {
        joined += w.count > 1 ? 1 : 0;
        partCount += w.count > 1 ? 1 + w.count : 2;
    }
    // Sized before the loop below, because parts_ will hold pointers into heads_ and growing it
    // would move the elements.
    heads_.resize(joined);
    parts_.clear();
    parts_.reserve(partCount);
    std::size_t head = 0;
    for (Write& w : writes_) {
        w.parts = parts_.size();
        const auto f = packets[w.first];
        if (w.count == 1) {
            parts_.push_back(part(&kPlain, sizeof kPlain));
            parts_.push_back(part(f.data(), f.size()));
            w.partCount = 2;
            continue;
        }
        // Cannot fail: a run starts only with a packet that plan() has parsed.
        Segment s;
        (void)parseSegment(f, s);
        const std::size_t headers = s.ip + s.tcp;
        const std::size_t ipLength = w.bytes - sizeof(VirtioHeader);
        Head& h = heads_[head++];
        VirtioHeader v;
        v.flags = kNeedsChecksum;
        v.gsoType = s.v6 ? kGSOTCPv6 : kGSOTCPv4;
        v.headerLength = static_cast<std::uint16_t>(headers);
        // Every segment of the run but the last has just this payload, since a shorter one closes
        // the run.
        v.gsoSize = static_cast<std::uint16_t>(s.payload);
        v.checksumStart = static_cast<std::uint16_t>(s.ip);
        v.checksumOffset = 16;
        std::memcpy(h.data(), &v, sizeof v);
        std::uint8_t* ip = h.data() + sizeof v;
        std::memcpy(ip, f.data(), headers);
        if (s.v6) {
            store16(ip + 4, static_cast<std::uint16_t>(ipLength - 40));
        } else {
            store16(ip + 2, static_cast<std::uint16_t>(ipLength));
            // The field has to be 0 while the header is summed.
            store16(ip + 10, 0);
            store16(ip + 10, checksum({ip, 20}));
        }
        std::uint8_t* tcp = ip + s.ip;
        // A push closes its run, so only the last packet can carry the flag, and cutting the
        // packet leaves it on the last segment.
        tcp[13] = static_cast<std::uint8_t>(tcp[13] | (packets[w.last][s.ip + 13] & kPsh));
        // The kernel adds the segment to the pseudo-header's sum.
        const std::span<const std::uint8_t> source(ip + (s.v6 ? 8 : 12), s.v6 ? 16 : 4);
        const std::span<const std::uint8_t> destination(ip + (s.v6 ? 24 : 16), s.v6 ? 16 : 4);
        store16(tcp + 16, static_cast<std::uint16_t>(pseudoHeaderSum(source, destination, kTCP, ipLength - s.ip)));
        parts_.push_back(part(h.data(), sizeof v + headers));
        // `count` ends the walk; the last packet's next_ is no link. `headers` fits all packets of
        // the run, whose TCP headers plan() found equally long.
        for (std::size_t i = w.first, n = 0; n < w.count; ++n, i = next_[i]) {
            const auto p = packets[i];
            parts_.push_back(part(p.data() + headers, p.size() - headers));
        }
        w.partCount = 1 + w.count;
    }
}

}  // namespace orvinta::packet
