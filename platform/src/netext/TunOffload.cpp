/*
 * Turns a buffer holding a virtio header and an IP packet into finished packets, and asks a TUN
 * descriptor for the offloads that produce such buffers. split reads the header and picks a path:
 * a packet without segmentation is copied and at most has its checksum completed, while a
 * super-packet is cut into segments that each get their own headers. Both paths append to the
 * caller's vector and rest on onesComplementSum. No state is kept between calls.
 */
#include "TunOffload.hpp"

#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvinta::platform::offload {
namespace {

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;

// The loads and stores go byte by byte in network order, so they work at unaligned addresses and
// on hosts of either endianness.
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

// Folding can carry again, hence the loop: 0x2ffff gives 0xffff + 2 = 0x10001, which then gives 2.
std::uint16_t fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// The IP layer of a packet as far as splitting needs it.
struct IPLayer {
    bool v4 = false;
    std::size_t transport = 0;  // offset of the transport header
    std::uint8_t protocol = 0;
};

// The 20-byte minimum makes the fixed-offset reads below valid for both versions. On false, ip may
// already be partly filled in, so callers must not use it.
bool parseIP(const std::uint8_t* packet, std::size_t size, IPLayer& ip) {
    if (size < 20) return false;
    switch (packet[0] >> 4) {
        case 4:
            ip.v4 = true;
            // The low nibble counts 4-byte words: 5 means a 20-byte header and 15 the 60-byte
            // maximum. Values below 5 are rejected.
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

// Sum of the pseudo-header for a transport segment of `length` bytes.
std::uint32_t pseudoHeaderSum(const std::uint8_t* packet, const IPLayer& ip, std::size_t length) {
    std::uint32_t sum = ip.protocol;
    if (ip.v4) {
        for (std::size_t i = 12; i < 20; i += 2) sum += load16(packet + i);
        sum += static_cast<std::uint32_t>(length);
    } else {
        for (std::size_t i = 8; i < 40; i += 2) sum += load16(packet + i);
        sum += static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
    }
    return sum;
}

// Sets the lengths (and the IPv4 id and header checksum) of one packet of
// `size` bytes made from the super-packet.
void fixIP(std::uint8_t* packet, const IPLayer& ip, std::size_t size, std::uint16_t idStep) {
    if (ip.v4) {
        store16(packet + 2, static_cast<std::uint16_t>(size));
        store16(packet + 4, static_cast<std::uint16_t>(load16(packet + 4) + idStep));
        // The checksum covers its own field, so that must be zero while summing, and the length
        // and id must already be final.
        store16(packet + 10, 0);
        store16(packet + 10, static_cast<std::uint16_t>(~onesComplementSum(packet, ip.transport)));
    } else {
        store16(packet + 4, static_cast<std::uint16_t>(size - 40));
    }
}

// Computes the checksum from scratch, so it must run after every other change to the transport
// header. field is the checksum's offset within that header: 16 for TCP, 6 for UDP.
void fillTransportChecksum(std::uint8_t* packet, const IPLayer& ip, std::size_t size, std::size_t field) {
    std::uint8_t* at = packet + ip.transport + field;
    store16(at, 0);
    const std::size_t length = size - ip.transport;
    std::uint16_t sum = static_cast<std::uint16_t>(
        ~onesComplementSum(packet + ip.transport, length, pseudoHeaderSum(packet, ip, length)));
    // In UDP a zero checksum means none was computed, so a computed zero is sent as its ones'
    // complement equal, 0xffff.
    if (ip.protocol == kUDP && sum == 0) sum = 0xffff;
    store16(at, sum);
}

// One packet that needs at most its checksum completed.
bool whole(const VirtioHeader& header, const std::uint8_t* packet, std::size_t size, std::vector<Packet>& out) {
    Packet copy(packet, packet + size);
    if (header.flags & kNeedsChecksum) {
        const std::size_t start = header.checksumStart;
        const std::size_t field = start + header.checksumOffset;
        if (field + 2 > size || start > size) return false;
        // The field holds the pseudo-header's sum; the device adds the rest.
        std::uint16_t sum = static_cast<std::uint16_t>(~onesComplementSum(copy.data() + start, size - start));
        IPLayer ip;
        // Offset 6 is where UDP keeps its checksum, and the protocol is checked as well, because
        // only UDP needs zero replaced. If the IP header can't be parsed, the sum is stored as it
        // is.
        if (header.checksumOffset == 6 && parseIP(copy.data(), size, ip) && ip.protocol == kUDP && sum == 0) sum = 0xffff;
        store16(copy.data() + field, sum);
    }
    out.push_back(std::move(copy));
    return true;
}

bool segments(const VirtioHeader& header, const std::uint8_t* packet, std::size_t size, std::vector<Packet>& out) {
    IPLayer ip;
    if (!parseIP(packet, size, ip)) return false;
    // The ECN bit can accompany a TCP type, so it is masked off before comparing.
    const std::uint8_t type = header.gsoType & static_cast<std::uint8_t>(~kGSOECN);
    const bool tcp = type == kGSOTCPv4 || type == kGSOTCPv6;
    if (type == kGSOTCPv4 && !ip.v4) return false;
    if (type == kGSOTCPv6 && ip.v4) return false;
    if (ip.protocol != (tcp ? kTCP : kUDP)) return false;
    if (header.flags & kNeedsChecksum) {
        if (header.checksumStart < ip.transport || header.checksumStart > size) return false;
        // From here on this offset, rather than the one derived from the IP header, locates the
        // transport header.
        ip.transport = header.checksumStart;
    }
    std::size_t transportHeader = 8;
    if (tcp) {
        if (ip.transport + 20 > size) return false;
        transportHeader = static_cast<std::size_t>(packet[ip.transport + 12] >> 4) * 4;
        if (transportHeader < 20) return false;
    }
    const std::size_t headers = ip.transport + transportHeader;
    const std::size_t step = header.gsoSize;
    if (headers > size || step == 0) return false;
    const std::size_t payload = size - headers;
    // Rounds up: 3000 payload bytes with a step of 1400 give 4399 / 1400 = 3 segments of 1400,
    // 1400 and 200 bytes. An empty payload still yields one segment, carrying only headers. The
    // zero step was refused above, before this division.
    const std::size_t count = std::max<std::size_t>(1, (payload + step - 1) / step);
    // The first segment is the largest, so checking it alone ensures that the 16-bit length fields
    // can hold every segment's size.
    if (headers + std::min(payload, step) > 0xffff) return false;
    const std::uint32_t sequence = tcp ? load32(packet + ip.transport + 4) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * step;
        const std::size_t length = std::min(step, payload - std::min(payload, offset));
        Packet segment;
        segment.reserve(headers + length);
        segment.insert(segment.end(), packet, packet + headers);
        segment.insert(segment.end(), packet + headers + offset, packet + headers + offset + length);
        // The index is added to the original IPv4 id, so segments get consecutive ids, wrapping at
        // 16 bits.
        fixIP(segment.data(), ip, segment.size(), static_cast<std::uint16_t>(i));
        std::uint8_t* transport = segment.data() + ip.transport;
        if (tcp) {
            // Each segment's sequence number advances by the payload bytes before it, wrapping
            // modulo 2^32 as TCP expects.
            store32(transport + 4, sequence + static_cast<std::uint32_t>(offset));
            // A FIN on an earlier segment would mark the end of the stream before the remaining
            // bytes.
            if (i + 1 < count) transport[13] &= static_cast<std::uint8_t>(~0x09);  // FIN and PSH on the last only
            if (i > 0) transport[13] &= static_cast<std::uint8_t>(~0x80);          // CWR on the first only
            fillTransportChecksum(segment.data(), ip, segment.size(), 16);
        } else {
            store16(transport + 4, static_cast<std::uint16_t>(transportHeader + length));
            fillTransportChecksum(segment.data(), ip, segment.size(), 6);
        }
        out.push_back(std::move(segment));
    }
    return true;
}

}  // namespace

std::uint16_t onesComplementSum(const std::uint8_t* data, std::size_t size, std::uint32_t initial) {
    // The sum does not depend on byte order (RFC 1071): add machine words with
    // end-around carry, fold, and swap into network order at the end.
    std::uint64_t sum = 0;
    std::size_t i = 0;
    const auto add = [&sum](std::uint64_t word) {
        sum += word;
        // A wrapped sum is smaller than the word just added; the lost carry comes back in as 1.
        sum += sum < word ? 1 : 0;
    };
    for (; i + 32 <= size; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, data + i, sizeof words);
        add(words[0]);
        add(words[1]);
        add(words[2]);
        add(words[3]);
    }
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        add(word);
    }
    // The remaining 0 to 7 bytes are padded with zeros, which also covers an odd length. Bytes 45
    // 00 01 sum to 0x0046 on a little-endian host, swapped to 0x4600, the same as 0x4500 + 0x0100.
    std::uint64_t tail = 0;
    std::memcpy(&tail, data + i, size - i);
    add(tail);
    std::uint16_t folded = fold((sum & 0xffffffff) + (sum >> 32));
    if constexpr (std::endian::native == std::endian::little)
        folded = static_cast<std::uint16_t>(folded << 8 | folded >> 8);
    // initial is added only after the swap because it is already an ordinary number built from
    // network-order words.
    return fold(std::uint64_t{folded} + initial);
}

// Returns false for a buffer with no packet after the header or one that fails validation, and
// then out holds just what it held before. New packets are appended after existing ones.
bool split(const std::uint8_t* data, std::size_t size, std::vector<Packet>& out) {
    VirtioHeader header;
    if (size < sizeof header) return false;
    // Copying the header out avoids any alignment demand on data.
    std::memcpy(&header, data, sizeof header);
    const std::uint8_t* packet = data + sizeof header;
    const std::size_t length = size - sizeof header;
    if (length == 0) return false;
    if ((header.gsoType & static_cast<std::uint8_t>(~kGSOECN)) == kGSONone) return whole(header, packet, length, out);
    const std::size_t before = out.size();
    if (segments(header, packet, length, out)) return true;
    out.resize(before);
    return false;
}

unsigned enableOffloads(int tunDescriptor) {
    // The kernel refuses the whole request if it doesn't know one of the flags, so the set with
    // UDP segmentation is tried first and the one without it second. The caller gets the accepted
    // mask, or 0 once both are refused and offloads are requested off.
    for (const unsigned features : {kOffloadChecksum | kOffloadTSO4 | kOffloadTSO6 | kOffloadUSO4 | kOffloadUSO6,
                                    kOffloadChecksum | kOffloadTSO4 | kOffloadTSO6}) {
        if (::ioctl(tunDescriptor, TUNSETOFFLOAD, features) == 0) return features;
    }
    ::ioctl(tunDescriptor, TUNSETOFFLOAD, 0u);
    return 0;
}

}  // namespace orvinta::platform::offload
