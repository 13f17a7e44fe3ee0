#pragma once

// Test helpers: IP packets built and taken apart by hand (IPv4 and IPv6 with
// UDP or ICMP echo), for tests that write to and read from a TUN device.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet/Checksum.hpp"

namespace orvinta::testing::packets {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& packet, std::size_t at, std::uint16_t value) {
    packet[at] = static_cast<std::uint8_t>(value >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(value);
}

inline std::uint16_t get16(const Bytes& packet, std::size_t at) {
    return static_cast<std::uint16_t>((packet[at] << 8) | packet[at + 1]);
}

inline std::array<std::uint8_t, 4> v4Address(const char* text) {
    std::array<std::uint8_t, 4> address{};
    ::inet_pton(AF_INET, text, address.data());
    return address;
}

inline std::array<std::uint8_t, 16> v6Address(const char* text) {
    std::array<std::uint8_t, 16> address{};
    ::inet_pton(AF_INET6, text, address.data());
    return address;
}

// An IPv4 packet around a payload of this protocol (checksums filled in for
// ICMP and UDP).
inline Bytes ipv4Packet(const char* source, const char* destination, std::uint8_t protocol, const Bytes& payload) {
    Bytes packet(20 + payload.size());
    packet[0] = 0x45;
    put16(packet, 2, static_cast<std::uint16_t>(packet.size()));
    packet[8] = 64;
    packet[9] = protocol;
    const auto from = v4Address(source);
    const auto to = v4Address(destination);
    std::memcpy(&packet[12], from.data(), 4);
    std::memcpy(&packet[16], to.data(), 4);
    put16(packet, 10, orvinta::packet::checksum({packet.data(), 20}));
    std::memcpy(&packet[20], payload.data(), payload.size());
    if (protocol == 1) {
        put16(packet, 22, 0);
        put16(packet, 22, orvinta::packet::checksum({&packet[20], payload.size()}));
    } else if (protocol == 17) {
        put16(packet, 26, 0);  // UDP over IPv4 may go without a checksum
    }
    return packet;
}

// An IPv6 packet around a payload of this next header (ICMPv6 and UDP
// checksums filled in).
inline Bytes ipv6Packet(const char* source, const char* destination, std::uint8_t nextHeader, const Bytes& payload) {
    Bytes packet(40 + payload.size());
    packet[0] = 0x60;
    put16(packet, 4, static_cast<std::uint16_t>(payload.size()));
    packet[6] = nextHeader;
    packet[7] = 64;
    const auto from = v6Address(source);
    const auto to = v6Address(destination);
    std::memcpy(&packet[8], from.data(), 16);
    std::memcpy(&packet[24], to.data(), 16);
    std::memcpy(&packet[40], payload.data(), payload.size());
    const std::size_t checksumAt = nextHeader == 58 ? 42 : nextHeader == 17 ? 46 : 0;
    if (checksumAt != 0) {
        put16(packet, checksumAt, 0);
        put16(packet, checksumAt,
              orvinta::packet::transportChecksum(from, to, nextHeader, {&packet[40], payload.size()}));
    }
    return packet;
}

// An ICMP (IPv4: type 8) or ICMPv6 (type 128) echo request body.
inline Bytes echoRequestBody(bool v6, std::uint16_t identifier, std::uint16_t sequence, std::string_view data) {
    Bytes body(8 + data.size());
    body[0] = v6 ? 128 : 8;
    put16(body, 4, identifier);
    put16(body, 6, sequence);
    std::memcpy(&body[8], data.data(), data.size());
    return body;
}

inline Bytes udpBody(std::uint16_t sourcePort, std::uint16_t destinationPort, std::string_view data) {
    Bytes body(8 + data.size());
    put16(body, 0, sourcePort);
    put16(body, 2, destinationPort);
    put16(body, 4, static_cast<std::uint16_t>(body.size()));
    std::memcpy(&body[8], data.data(), data.size());
    return body;
}

struct EchoMessage {
    bool v6 = false;
    bool reply = false;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::string data;
};

// The echo request or reply inside a packet, if it is one.
inline std::optional<EchoMessage> echoIn(const Bytes& packet) {
    if (packet.empty()) return std::nullopt;
    std::size_t offset = 0;
    EchoMessage message;
    if ((packet[0] >> 4) == 4 && packet.size() >= 28 && packet[9] == 1) {
        offset = (packet[0] & 0x0f) * 4u;
        if (packet.size() < offset + 8 || (packet[offset] != 0 && packet[offset] != 8)) return std::nullopt;
        message.reply = packet[offset] == 0;
    } else if ((packet[0] >> 4) == 6 && packet.size() >= 48 && packet[6] == 58) {
        offset = 40;
        if (packet[offset] != 128 && packet[offset] != 129) return std::nullopt;
        message.v6 = true;
        message.reply = packet[offset] == 129;
    } else {
        return std::nullopt;
    }
    message.identifier = get16(packet, offset + 4);
    message.sequence = get16(packet, offset + 6);
    message.data.assign(packet.begin() + static_cast<long>(offset) + 8, packet.end());
    return message;
}

// The UDP payload of a packet (IPv4 or IPv6 without extension headers), if
// it is a UDP packet.
inline std::optional<std::string> udpDataIn(const Bytes& packet) {
    if (packet.empty()) return std::nullopt;
    std::size_t offset = 0;
    if ((packet[0] >> 4) == 4 && packet.size() >= 20 && packet[9] == 17) {
        offset = (packet[0] & 0x0f) * 4u;
    } else if ((packet[0] >> 4) == 6 && packet.size() >= 40 && packet[6] == 17) {
        offset = 40;
    } else {
        return std::nullopt;
    }
    if (packet.size() < offset + 8) return std::nullopt;
    return std::string(packet.begin() + static_cast<long>(offset) + 8, packet.end());
}

// The echo reply that answers an echo request packet (addresses swapped,
// same identifier, sequence and data), or nothing for any other packet.
inline std::optional<Bytes> echoReplyFor(const Bytes& packet) {
    const auto request = echoIn(packet);
    if (!request || request->reply) return std::nullopt;
    char source[INET6_ADDRSTRLEN];
    char destination[INET6_ADDRSTRLEN];
    Bytes body(8 + request->data.size());
    body[0] = request->v6 ? 129 : 0;
    put16(body, 4, request->identifier);
    put16(body, 6, request->sequence);
    std::memcpy(&body[8], request->data.data(), request->data.size());
    if (request->v6) {
        ::inet_ntop(AF_INET6, &packet[8], source, sizeof source);
        ::inet_ntop(AF_INET6, &packet[24], destination, sizeof destination);
        return ipv6Packet(destination, source, 58, body);
    }
    ::inet_ntop(AF_INET, &packet[12], source, sizeof source);
    ::inet_ntop(AF_INET, &packet[16], destination, sizeof destination);
    return ipv4Packet(destination, source, 1, body);
}

}  // namespace orvinta::testing::packets
