/*
 * Writes packets to a TUN that expects a virtio-net header, joining consecutive TCP segments of
 * one flow on the way. writeCoalesced parses each packet with tcpView, asks continues whether it
 * extends the current run, and otherwise flushes that run before starting a new one or writing the
 * packet alone. Just one run is open at a time, so packet order is kept and interleaved flows do
 * not join. No run outlives a call.
 */
#include "WireGuardNode/Offload.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "packet/Checksum.hpp"

namespace wireguard_node {
namespace {

namespace packet = orvinta::packet;

// Fields are read byte by byte in network order, so neither host byte order nor alignment matters.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20;

// The pseudo-header sum of a TCP segment of `length` bytes.
std::uint32_t pseudoHeader(const std::uint8_t* ip, bool v6, std::size_t length) {
    const std::size_t size = v6 ? 16 : 4;
    // The destination address directly follows the source in both versions: IPv4 at 12 and 16,
    // IPv6 at 8 and 24. The 6 below is TCP's protocol number.
    const std::uint8_t* source = ip + (v6 ? 8 : 12);
    return packet::pseudoHeaderSum({source, size}, {source + size, size}, 6, length);
}

void setIpv4Checksum(std::uint8_t* ip, std::size_t header) {
    // The sum covers its own field, which must be zero while it is computed.
    put16(ip + 10, 0);
    put16(ip + 10, packet::checksum({ip, header}));
}

// Where a TCP segment's parts are; none for anything else.
struct TcpView {
    bool v6 = false;
    std::size_t ipHeader = 0;
    std::size_t tcpHeader = 0;
    std::size_t length = 0;  // of the whole packet
};

bool tcpView(std::span<const std::uint8_t> p, TcpView& v) {
    if (p.size() < 20) return false;
    const int version = p[0] >> 4;
    if (version == 4) {
        v.v6 = false;
        v.ipHeader = (p[0] & 0x0f) * 4u;
        if (v.ipHeader < 20 || p.size() < v.ipHeader + 20 || p[9] != 6) return false;
        // The mask covers the more-fragments bit and the offset but leaves out don't-fragment
        // (0x4000), so ordinary packets with that bit still pass.
        if ((get16(p.data() + 6) & 0x3fff) != 0) return false;  // a fragment
        v.length = get16(p.data() + 2);
    } else if (version == 6) {
        v.v6 = true;
        v.ipHeader = 40;
        if (p.size() < 60 || p[6] != 6) return false;  // no extension headers
        // The IPv6 length field leaves out the fixed 40-byte header, whereas the IPv4 one counts
        // the whole packet.
        v.length = 40u + get16(p.data() + 4);
    } else {
        return false;
    }
    if (v.length > p.size() || v.length < v.ipHeader + 20) return false;
    // The upper four bits count 32-bit words: 0x80 gives 8, a header of 32 bytes with 12 bytes of
    // options.
    v.tcpHeader = (p[v.ipHeader + 12] >> 4) * 4u;
    return v.tcpHeader >= 20 && v.ipHeader + v.tcpHeader <= v.length;
}

}  // namespace

namespace {

// A run of segments being joined: the first one's headers and the payloads.
struct Run {
    std::vector<std::uint8_t> packet;
    TcpView view;
    // Payload size of the first segment, which becomes the size at which the kernel may cut the
    // run again.
    std::size_t segmentSize = 0;
    std::uint32_t nextSeq = 0;
    // 0 means no run is open, and the other fields are then stale.
    std::size_t count = 0;
    bool closed = false;  // ended by a shorter segment
};

bool writeFrame(int fd, const packet::VirtioHeader& h, std::span<const std::uint8_t> packet) {
    // Header and packet must go out in one writev, as the TUN takes each write as one frame.
    iovec parts[2] = {{const_cast<packet::VirtioHeader*>(&h), sizeof h}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    for (;;) {
        if (::writev(fd, parts, 2) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

void flush(int fd, Run& run) {
    if (run.count == 0) return;
    auto& p = run.packet;
    const TcpView& v = run.view;
    packet::VirtioHeader h;
    // A single segment goes out untouched with its own checksum. For three IPv4 segments of 1400
    // bytes with 40 bytes of headers, the total length becomes 4240, the header length 40 and
    // gsoSize 1400.
    if (run.count > 1) {
        if (v.v6) {
            put16(p.data() + 4, static_cast<std::uint16_t>(p.size() - 40));
        } else {
            put16(p.data() + 2, static_cast<std::uint16_t>(p.size()));
            setIpv4Checksum(p.data(), v.ipHeader);
        }
        // Checksum left to the kernel's side: the field holds the
        // pseudo-header sum, as the header says.
        const std::size_t tcpLength = p.size() - v.ipHeader;
        put16(p.data() + v.ipHeader + 16, static_cast<std::uint16_t>(pseudoHeader(p.data(), v.v6, tcpLength)));
        h.flags = packet::kNeedsChecksum;
        h.gsoType = v.v6 ? packet::kGSOTCPv6 : packet::kGSOTCPv4;
        h.headerLength = static_cast<std::uint16_t>(v.ipHeader + v.tcpHeader);
        h.gsoSize = static_cast<std::uint16_t>(run.segmentSize);
        h.checksumStart = static_cast<std::uint16_t>(v.ipHeader);
        h.checksumOffset = 16;
    }
    (void)writeFrame(fd, h, p);
    run.count = 0;
    run.closed = false;
}

// Whether `p` (a TCP segment with payload) continues the run.
bool continues(const Run& run, std::span<const std::uint8_t> p, const TcpView& v, std::size_t payload) {
    // Only the last piece of a large segment may be shorter than gsoSize, so a longer payload
    // cannot join. The limit of 65000 keeps the packet within the 16-bit length field.
    if (run.count == 0 || run.closed || v.v6 != run.view.v6 || v.ipHeader != run.view.ipHeader ||
        v.tcpHeader != run.view.tcpHeader || payload > run.segmentSize || run.packet.size() + payload > 65000)
        return false;
    const std::uint8_t* a = run.packet.data();
    const std::uint8_t* b = p.data();
    // Addresses, then ports, ack, window and options must be the same.
    if (v.v6 ? std::memcmp(a + 8, b + 8, 32) != 0 : std::memcmp(a + 12, b + 12, 8) != 0) return false;
    if (!v.v6 && (a[1] != b[1] || a[8] != b[8])) return false;  // TOS, TTL
    const std::uint8_t* ta = a + v.ipHeader;
    const std::uint8_t* tb = b + v.ipHeader;
    // Sequence number, flags and checksum are left out here, since they may differ between
    // segments of one run.
    if (std::memcmp(ta, tb, 4) != 0 || std::memcmp(ta + 8, tb + 8, 4) != 0 || std::memcmp(ta + 14, tb + 14, 2) != 0) return false;
    if (std::memcmp(ta + 20, tb + 20, v.tcpHeader - 20) != 0) return false;
    // Only the exact next byte will do: after sequence 1000 with 1400 bytes, 2400 joins, while a
    // gap or a repeat does not.
    return get32(tb + 4) == run.nextSeq;
}

}  // namespace

std::size_t writeCoalesced(int fd, std::span<const std::span<const std::uint8_t>> packets) {
    // Kept per thread so that the packet buffer's capacity is reused from call to call.
    thread_local Run run;
    run.count = 0;
    std::size_t written = 0;
    for (const auto& p : packets) {
        TcpView v;
        std::size_t payload = 0;
        // Bytes beyond the IP length would end up inside the joined stream, so such a packet goes
        // out alone.
        bool joinable = tcpView(p, v) && v.length == p.size();
        if (joinable) {
            payload = v.length - v.ipHeader - v.tcpHeader;
            const std::uint8_t flags = p[v.ipHeader + 13];
            // Only plain data segments join (ACK, perhaps PSH).
            joinable = payload > 0 && (flags & ~kPsh) == kAck && !(flags & (kSyn | kFin | kRst | kUrg));
        }
        if (joinable && continues(run, p, v, payload)) {
            run.packet.insert(run.packet.end(), p.begin() + static_cast<std::ptrdiff_t>(v.ipHeader + v.tcpHeader), p.end());
            run.nextSeq += static_cast<std::uint32_t>(payload);
            // The joined segment has only the first header, so a later push flag must be carried
            // over to it.
            run.packet[v.ipHeader + 13] |= p[v.ipHeader + 13] & kPsh;
            // A shorter segment or a push ends the run.
            if (payload < run.segmentSize || (p[v.ipHeader + 13] & kPsh)) run.closed = true;
            ++run.count;
            ++written;
            continue;
        }
        // Whatever was gathered goes out first, or this packet would overtake it.
        flush(fd, run);
        if (joinable) {
            run.packet.assign(p.begin(), p.end());
            run.view = v;
            run.segmentSize = payload;
            run.nextSeq = get32(p.data() + v.ipHeader + 4) + static_cast<std::uint32_t>(payload);
            run.count = 1;
            // A first segment with push set accepts no followers.
            run.closed = (p[v.ipHeader + 13] & kPsh) != 0;
            ++written;
            continue;
        }
        if (writeFrame(fd, packet::VirtioHeader{}, p)) ++written;
    }
    flush(fd, run);
    return written;
}

}  // namespace wireguard_node
