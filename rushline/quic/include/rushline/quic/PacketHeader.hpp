#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rushline/quic/Bytes.hpp"
#include "rushline/quic/ConnectionID.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

inline constexpr std::uint32_t quicVersion1 = 0x00000001;

enum class PacketType { Initial, ZeroRTT, Handshake, Retry, VersionNegotiation, OneRTT };

// A received packet's header as far as it can be read before header
// protection is removed. Spans point into the received datagram.
struct PacketHeader {
    PacketType type = PacketType::OneRTT;
    // The first byte as received (its low bits still protected).
    std::uint8_t firstByte = 0;
    // Short headers: the latency spin bit, which header protection leaves clear.
    bool spin = false;
    // 0 for Version Negotiation and short headers.
    std::uint32_t version = 0;
    ConnectionID destinationID;
    // Long headers only.
    ConnectionID sourceID;
    // Initial: the token (may be empty); Retry: the retry token.
    std::span<const std::uint8_t> token;
    // Version Negotiation: the offered versions, four bytes each.
    std::span<const std::uint8_t> supportedVersions;
    // Retry: the last 16 bytes.
    std::span<const std::uint8_t> retryIntegrityTag;
    // Where the (protected) packet number starts, from the packet's start;
    // 0 for Retry and Version Negotiation.
    std::size_t packetNumberOffset = 0;
    // This packet's bytes within the datagram.
    std::span<const std::uint8_t> packet;

    bool IsLong() const { return type != PacketType::OneRTT; }
};

// Reads the header of the packet at the start of a datagram. Short headers
// carry a destination ID of the length we chose (shortHeaderIDLength).
// Nothing for what a receiver drops: too short, a clear fixed bit, a length
// beyond the datagram, an ID over 20 bytes, or a version other than 1 (and
// not Version Negotiation).
std::optional<PacketHeader> ParsePacketHeader(std::span<const std::uint8_t> datagram,
                                              std::size_t shortHeaderIDLength);

// The packets coalesced in one datagram, in order. Reading stops at the
// first packet that does not parse or whose destination ID differs from
// the first packet's; a short header, Retry or Version Negotiation packet
// takes the rest of the datagram.
std::vector<PacketHeader> SplitCoalescedPackets(std::span<const std::uint8_t> datagram,
                                                std::size_t shortHeaderIDLength);

// Whether a Version Negotiation packet offers this version.
bool OffersVersion(const PacketHeader& versionNegotiation, std::uint32_t version);

// Packet numbers on the wire (RFC 9000, section 17.1 and Appendix A): the
// number of bytes (1 to 4) to send a packet number with, given the largest
// number the peer has acknowledged (invalidPacketNumber for none).
std::size_t PacketNumberLength(PacketNumber packetNumber, PacketNumber largestAcked);
// The full packet number closest to largestReceived + 1 (invalidPacketNumber
// for none received) whose low bytes are truncated.
PacketNumber DecodePacketNumber(PacketNumber largestReceived, std::uint64_t truncated, std::size_t length);

// A long header to send: Initial (with token), 0-RTT or Handshake. The
// Length field takes two bytes (four above 16,383).
struct LongHeaderFields {
    PacketType type = PacketType::Initial;
    std::uint32_t version = quicVersion1;
    ConnectionID destinationID;
    ConnectionID sourceID;
    std::span<const std::uint8_t> token;
    PacketNumber packetNumber = 0;
    std::size_t packetNumberLength = 4;
    // The bytes after the packet number: frames, padding and the AEAD tag.
    std::size_t payloadLength = 0;
};

struct ShortHeaderFields {
    ConnectionID destinationID;
    PacketNumber packetNumber = 0;
    std::size_t packetNumberLength = 4;
    bool spin = false;
    bool keyPhase = false;
};

// Header sizes up to and including the packet number.
std::size_t LongHeaderSize(const LongHeaderFields& fields);
std::size_t ShortHeaderSize(const ShortHeaderFields& fields);
// Append the header and return the offset of the packet number within the
// writer's buffer. Bad fields (a type without a Length field, a packet
// number length outside 1 to 4) are a programming error.
std::size_t WriteLongHeader(ByteWriter& out, const LongHeaderFields& fields);
std::size_t WriteShortHeader(ByteWriter& out, const ShortHeaderFields& fields);

// The Retry integrity tag (RFC 9001, section 5.8) over a Retry packet
// without its tag, and the check of a received Retry packet (tag included).
std::array<std::uint8_t, 16> RetryIntegrityTag(std::span<const std::uint8_t> retryWithoutTag,
                                               const ConnectionID& originalDestinationID);
bool VerifyRetryIntegrity(std::span<const std::uint8_t> retryPacket, const ConnectionID& originalDestinationID);

// Whether a datagram ends in this stateless reset token (constant time over
// the token; datagrams below 21 bytes never match).
bool EndsWithStatelessResetToken(std::span<const std::uint8_t> datagram, const StatelessResetToken& token);

}  // namespace orvinta::rushline::quic
