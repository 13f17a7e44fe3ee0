/*
 * Undoes segmentation and checksum offload in software: split() reads the virtio-net header and
 * hands the packet behind it to whole(), which copies it and completes at most one checksum, or to
 * segments(), which cuts it at gsoSize. In segments() a packet's headers start as a copy of the
 * large packet's and are then corrected field by field, with the transport checksum last because
 * it covers the other transport fields. Output goes through slot(), which reuses the entries of
 * `out`. enableOffloads() asks the kernel for the offloads that make such reads appear.
 */
#include "packet/Offload.hpp"

#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

#include "packet/Checksum.hpp"

namespace orvinta::packet {
namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;

std::uint16_t load16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t load32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}
void store16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}
void store32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// The IP layer of a packet as far as splitting needs it.
struct IPLayer {
    bool v4 = false;
    std::size_t transport = 0;  // offset of the transport header
    std::uint8_t protocol = 0;
};

bool parseIP(const std::uint8_t* packet, std::size_t size, IPLayer& ip) {
    if (size < 20) return false;
    switch (packet[0] >> 4) {
        case 4:
            ip.v4 = true;
            ip.transport = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
            ip.protocol = packet[9];
            return ip.transport >= 20 && ip.transport <= size;
        case 6:
            // Offloaded packets carry no extension headers.
            ip.v4 = false;
            ip.transport = 40;
            ip.protocol = packet[6];
            return size >= 40;
        default: return false;
    }
}

std::span<const std::uint8_t> source(const std::uint8_t* packet, const IPLayer& ip) {
    return ip.v4 ? std::span(packet + 12, 4) : std::span(packet + 8, 16);
}
std::span<const std::uint8_t> destination(const std::uint8_t* packet, const IPLayer& ip) {
    return ip.v4 ? std::span(packet + 16, 4) : std::span(packet + 24, 16);
}

// Writes a packet, reusing the storage of out[index] when there is one.
Packet& slot(std::vector<Packet>& out, std::size_t index) {
    // Growing may move the entries, so the reference is good only until the next call.
    if (out.size() <= index) out.resize(index + 1);
    return out[index];
}

// Sets the lengths (and the IPv4 id and header checksum) of one packet of
// `size` bytes made from the super-packet.
void fixIP(std::uint8_t* packet, const IPLayer& ip, std::size_t size, std::uint16_t idStep) {
    if (ip.v4) {
        store16(packet + 2, static_cast<std::uint16_t>(size));
        // Called on a fresh copy of the headers, so the id counts from the large packet's: step 2
        // on 65535 gives 1.
        store16(packet + 4, static_cast<std::uint16_t>(load16(packet + 4) + idStep));
        store16(packet + 10, 0);
        store16(packet + 10, checksum({packet, ip.transport}));
    } else {
        // The IPv6 length field leaves out the 40-byte header; there is no header checksum.
        store16(packet + 4, static_cast<std::uint16_t>(size - 40));
    }
}

void fillTransportChecksum(std::uint8_t* packet, const IPLayer& ip, std::size_t size, std::size_t field) {
    std::uint8_t* at = packet + ip.transport + field;
    store16(at, 0);
    std::uint16_t value = transportChecksum(source(packet, ip), destination(packet, ip), ip.protocol,
                                            {packet + ip.transport, size - ip.transport});
    // In UDP a checksum of 0 means none was made; 0xffff is the same value in one's complement.
    if (ip.protocol == kUDP && value == 0) value = 0xffff;
    store16(at, value);
}

// One packet that needs at most its checksum completed.
std::size_t whole(const VirtioHeader& header, std::span<const std::uint8_t> packet, std::vector<Packet>& out,
                  std::size_t at) {
    const std::size_t size = packet.size();
    // Checked before slot() is called, so a refused read leaves `out` as it was.
    if (header.flags & kNeedsChecksum) {
        const std::size_t start = header.checksumStart;
        const std::size_t field = start + header.checksumOffset;
        if (field + 2 > size || start > size) return 0;
    }
    Packet& copy = slot(out, at);
    copy.assign(packet.begin(), packet.end());
    if (header.flags & kNeedsChecksum) {
        const std::size_t start = header.checksumStart;
        // The field holds the pseudo-header's sum; the device adds the rest.
        std::uint16_t value = checksum({copy.data() + start, size - start});
        IPLayer ip;
        // 6 is the checksum's offset in a UDP header; a TCP checksum, at 16, may stay 0.
        if (header.checksumOffset == 6 && parseIP(copy.data(), size, ip) && ip.protocol == kUDP && value == 0)
            value = 0xffff;
        store16(copy.data() + start + header.checksumOffset, value);
    }
    return 1;
}

std::size_t segments(const VirtioHeader& header, std::span<const std::uint8_t> read, std::vector<Packet>& out,
                     std::size_t at) {
    const std::uint8_t* packet = read.data();
    const std::size_t size = read.size();
    IPLayer ip;
    if (!parseIP(packet, size, ip)) return 0;
    // The ECN bit is a flag on top of the type and does not change how the packet is cut.
    const std::uint8_t type = header.gsoType & static_cast<std::uint8_t>(~kGSOECN);
    const bool tcp = type == kGSOTCPv4 || type == kGSOTCPv6;
    if (!tcp && type != kGSOUDPL4) return 0;
    if (type == kGSOTCPv4 && !ip.v4) return 0;
    if (type == kGSOTCPv6 && ip.v4) return 0;
    if (ip.protocol != (tcp ? kTCP : kUDP)) return 0;
    // A fragment cannot be cut into segments.
    if (ip.v4 && (load16(packet + 6) & 0x3fff) != 0) return 0;
    if (header.flags & kNeedsChecksum) {
        if (header.checksumStart < ip.transport || header.checksumStart > size) return 0;
        ip.transport = header.checksumStart;
    }
    std::size_t transportHeader = 8;
    if (tcp) {
        if (ip.transport + 20 > size) return 0;
        // The data offset counts 32-bit words in the upper four bits; that the header fits in the
        // packet is tested below, with `headers`.
        transportHeader = static_cast<std::size_t>(packet[ip.transport + 12] >> 4) * 4;
        if (transportHeader < 20) return 0;
    }
    const std::size_t headers = ip.transport + transportHeader;
    const std::size_t step = header.gsoSize;
    if (headers > size || step == 0) return 0;
    const std::size_t payload = size - headers;
    // Rounds up: 2500 bytes at a step of 1000 give 3499 / 1000 = 3 packets of 1000, 1000 and 500
    // bytes. With no payload one packet of bare headers is still made.
    const std::size_t count = std::max<std::size_t>(1, (payload + step - 1) / step);
    // No packet is longer than the first, and its length has to fit a 16-bit field.
    if (headers + std::min(payload, step) > 0xffff) return 0;
    const std::uint32_t sequence = tcp ? load32(packet + ip.transport + 4) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * step;
        const std::size_t length = std::min(step, payload - std::min(payload, offset));
        Packet& segment = slot(out, at + i);
        // `read` must not lie in an entry of `out`, as the large packet is still read while
        // entries are overwritten.
        segment.resize(headers + length);
        std::memcpy(segment.data(), packet, headers);
        if (length > 0) std::memcpy(segment.data() + headers, packet + headers + offset, length);
        fixIP(segment.data(), ip, segment.size(), static_cast<std::uint16_t>(i));
        std::uint8_t* transport = segment.data() + ip.transport;
        if (tcp) {
            // The sequence number moves on by the payload in the packets before: 5000, 6000, 7000
            // at a step of 1000, wrapping at 2^32.
            store32(transport + 4, sequence + static_cast<std::uint32_t>(offset));
            if (i + 1 < count) transport[13] &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH on the last only
            if (i > 0) transport[13] &= static_cast<std::uint8_t>(~0x80);          // CWR on the first only
            fillTransportChecksum(segment.data(), ip, segment.size(), 16);
        } else {
            // The length is part of what is summed, so it is set first.
            store16(transport + 4, static_cast<std::uint16_t>(transportHeader + length));
            fillTransportChecksum(segment.data(), ip, segment.size(), 6);
        }
    }
    return count;
}

}  // namespace

std::size_t split(std::span<const std::uint8_t> read, std::vector<Packet>& out, std::size_t at) {
    VirtioHeader header;
    // A header with no packet behind it is refused too.
    if (read.size() <= sizeof header) return 0;
    // Copied, because the bytes of the read need not be aligned for the struct.
    std::memcpy(&header, read.data(), sizeof header);
    const auto packet = read.subspan(sizeof header);
    if ((header.gsoType & static_cast<std::uint8_t>(~kGSOECN)) == kGSONone) return whole(header, packet, out, at);
    return segments(header, packet, out, at);
}

unsigned enableOffloads(int tunDescriptor, bool segmentedUDP) {
    // Linux takes the TSO bits only along with the checksum bit.
    constexpr unsigned tcp = kOffloadChecksum | kOffloadTSO4 | kOffloadTSO6;
    // A kernel that does not know the USO bits refuses the whole call, which leads to the second
    // try without them.
    if (segmentedUDP && ::ioctl(tunDescriptor, TUNSETOFFLOAD, tcp | kOffloadUSO4 | kOffloadUSO6) == 0)
        return tcp | kOffloadUSO4 | kOffloadUSO6;
    if (::ioctl(tunDescriptor, TUNSETOFFLOAD, tcp) == 0) return tcp;
    ::ioctl(tunDescriptor, TUNSETOFFLOAD, 0u);
    return 0;
}

}  // namespace orvinta::packet
