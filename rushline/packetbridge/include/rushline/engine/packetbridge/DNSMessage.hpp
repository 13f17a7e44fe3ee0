#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvinta::rushline::packetbridge {

inline constexpr std::uint16_t dnsFlagResponse = 0x8000;
inline constexpr std::uint16_t dnsFlagTruncated = 0x0200;
inline constexpr std::uint16_t dnsFlagAuthenticData = 0x0020;
inline constexpr std::size_t dnsHeaderLength = 12;
inline constexpr std::size_t maxDNSNameLength = 255;

struct dnsQuestion {
    // The name in uncompressed wire form: length-prefixed labels ending in
    // the empty label.
    std::string Name;
    std::uint16_t Type = 0;
    std::uint16_t Class = 0;
};

struct dnsMessage {
    std::uint16_t ID = 0;
    std::uint16_t Flags = 0;
    std::vector<dnsQuestion> Questions;

    bool response() const { return (Flags & dnsFlagResponse) != 0; }
    int opcode() const { return (Flags >> 11) & 0x0F; }
};

// Parses a whole message: header, questions and every resource record
// (names with backward compression pointers, record data within bounds).
// Bytes after the last record are ignored. Nothing for a malformed message.
std::optional<dnsMessage> parseDNSMessage(std::span<const std::uint8_t> message);

// Writes a header with one question and no records; the length written, or
// 0 when out is too small.
std::size_t packDNSQuestionOnly(std::span<std::uint8_t> out, std::uint16_t id, std::uint16_t flags,
                                const dnsQuestion& question);

// Equal types and classes, and names equal under Unicode simple case folding.
bool sameQuestion(const dnsQuestion& a, const dnsQuestion& b);

}  // namespace orvinta::rushline::packetbridge
