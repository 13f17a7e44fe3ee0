/*
 * Builds raw IPv4 or IPv6 packets with a TCP or UDP segment as byte vectors, and reads big-endian
 * fields back out of such buffers. The builder fills a zeroed buffer from the IP header inwards
 * and computes the transport checksum last, once the ports, lengths and payload it covers are in
 * place.
 */
#include "support/HostPackets.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "packet/Checksum.hpp"

namespace orvinta::rushline::testing {

// Stores the high byte first, in network order: 0x1234 becomes 0x12, 0x34. The caller must make
// sure that at + 1 lies inside the vector.
void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::vector<std::uint8_t>& p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
std::uint32_t get32(const std::vector<std::uint8_t>& p, std::size_t at) {
    return (std::uint32_t(get16(p, at)) << 16) | get16(p, at + 2);
}

// A proto other than 6 gets the 8-byte UDP layout, and flags, seq and ack are then ignored. Both
// addresses must be numeric text of the family that v6 selects, since inet_pton resolves no names.
std::vector<std::uint8_t> hostPacket(bool v6, std::uint8_t proto, const std::string& src, const std::string& dst,
                                     std::uint16_t sport, std::uint16_t dport, std::uint8_t flags, std::uint32_t seq,
                                     std::uint32_t ack, const std::string& payload) {
    const std::size_t ip = v6 ? 40 : 20, l4 = proto == 6 ? 20 : 8;
    std::vector<std::uint8_t> p(ip + l4 + payload.size());
    const std::size_t alen = v6 ? 16 : 4;
    std::uint8_t s[16], d[16];
    inet_pton(v6 ? AF_INET6 : AF_INET, src.c_str(), s);
    inet_pton(v6 ? AF_INET6 : AF_INET, dst.c_str(), d);
    if (v6) {
        p[0] = 0x60;
        // IPv6 counts only what follows its 40-byte header, while IPv4 below counts the whole
        // packet: 5 bytes over UDP give 13 here and 33 there.
        put16(p, 4, static_cast<std::uint16_t>(l4 + payload.size()));
        p[6] = proto;
        p[7] = 64;
        std::memcpy(&p[8], s, 16);
        std::memcpy(&p[24], d, 16);
    } else {
        p[0] = 0x45;
        put16(p, 2, static_cast<std::uint16_t>(p.size()));
        p[8] = 64;
        p[9] = proto;
        std::memcpy(&p[12], s, 4);
        std::memcpy(&p[16], d, 4);
        // Runs after the other header fields are set, while bytes 10 and 11 are still zero, as the
        // sum requires.
        put16(p, 10, orvinta::packet::checksum({p.data(), 20}));
    }
    put16(p, ip, sport);
    put16(p, ip + 2, dport);
    std::size_t sumAt = 0;
    if (proto == 6) {
        put16(p, ip + 4, static_cast<std::uint16_t>(seq >> 16));
        put16(p, ip + 6, static_cast<std::uint16_t>(seq));
        put16(p, ip + 8, static_cast<std::uint16_t>(ack >> 16));
        put16(p, ip + 10, static_cast<std::uint16_t>(ack));
        // The upper four bits hold the header length in 32-bit words: 5 words are 20 bytes, so no
        // options.
        p[ip + 12] = 5 << 4;
        p[ip + 13] = flags;
        put16(p, ip + 14, 65535);
        sumAt = ip + 16;
    } else {
        put16(p, ip + 4, static_cast<std::uint16_t>(l4 + payload.size()));
        sumAt = ip + 6;
    }
    std::memcpy(&p[ip + l4], payload.data(), payload.size());
    const std::size_t segment = l4 + payload.size();
    put16(p, sumAt, orvinta::packet::transportChecksum({s, alen}, {d, alen}, proto, {p.data() + ip, segment}));
    return p;
}

}  // namespace orvinta::rushline::testing
