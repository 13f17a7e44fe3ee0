/*
 * Parses and writes the cleartext layout of QUIC version 1 packet headers, and checks the two
 * 16-byte trailers that arrive outside normal packet protection. On receipt, a datagram is cut
 * into packets by the Length field of each long header, and parsing stops at the packet number
 * offset; the number itself is recovered later through DecodePacketNumber. On sending, the size
 * functions must agree byte for byte with the writers, which return where the packet number
 * begins. Malformed input yields an empty result, while bad arguments to the writers throw.
 */
#include "rushline/quic/PacketHeader.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::quic {

namespace {

constexpr std::uint8_t longHeaderBit = 0x80;
constexpr std::uint8_t fixedBit = 0x40;

// The length byte is checked against maxLength before any ID bytes are read, so a larger value
// rejects the whole packet.
std::optional<ConnectionID> readConnectionID(ByteReader& reader) {
    const auto length = reader.u8();
    if (!length || *length > ConnectionID::maxLength) return std::nullopt;
    const auto bytes = reader.bytes(*length);
    if (!bytes) return std::nullopt;
    return ConnectionID(*bytes);
}

// Needs a non-empty datagram, because the first byte is dereferenced unchecked; ParsePacketHeader
// ensures that.
std::optional<PacketHeader> parseLong(std::span<const std::uint8_t> datagram) {
    ByteReader reader(datagram);
    PacketHeader header;
    header.firstByte = *reader.u8();
    const auto version = reader.u32();
    if (!version) return std::nullopt;
    header.version = *version;
    auto destination = readConnectionID(reader);
    if (!destination) return std::nullopt;
    auto source = readConnectionID(reader);
    if (!source) return std::nullopt;
    header.destinationID = *destination;
    header.sourceID = *source;

    // Version 0 marks Version Negotiation and is handled before the fixed bit test, as that bit
    // carries no meaning in such packets. The rest must be a non-empty list of 4-byte versions.
    if (header.version == 0) {
        header.type = PacketType::VersionNegotiation;
        header.supportedVersions = reader.rest();
        if (header.supportedVersions.empty() || header.supportedVersions.size() % 4 != 0) return std::nullopt;
        header.packet = datagram;
        return header;
    }
    // What follows the connection IDs depends on the version, so no other version is parsed
    // further.
    if (header.version != quicVersion1 || !(header.firstByte & fixedBit)) return std::nullopt;

    switch ((header.firstByte >> 4) & 0x03) {
        case 0: header.type = PacketType::Initial; break;
        case 1: header.type = PacketType::ZeroRTT; break;
        case 2: header.type = PacketType::Handshake; break;
        default: header.type = PacketType::Retry; break;
    }
    if (header.type == PacketType::Retry) {
        const auto rest = reader.rest();
        // A Retry without a token is discarded (RFC 9000, section 17.2.5.2).
        if (rest.size() <= 16) return std::nullopt;
        // At least 17 bytes remain here: a token of one byte or more, then the 16-byte tag.
        header.token = rest.first(rest.size() - 16);
        header.retryIntegrityTag = rest.last(16);
        header.packet = datagram;
        return header;
    }
    if (header.type == PacketType::Initial) {
        const auto tokenLength = reader.varint();
        // Comparing with the remaining bytes first makes both the narrowing cast and the
        // dereference on the next line valid.
        if (!tokenLength || *tokenLength > reader.remaining()) return std::nullopt;
        header.token = *reader.bytes(static_cast<std::size_t>(*tokenLength));
    }
    const auto length = reader.varint();
    if (!length || *length > reader.remaining()) return std::nullopt;
    header.packetNumberOffset = reader.offset();
    // Length counts the packet number and the payload, so the packet ends here and bytes after it
    // belong to the next coalesced packet.
    header.packet = datagram.first(reader.offset() + static_cast<std::size_t>(*length));
    return header;
}

}  // namespace

std::optional<PacketHeader> ParsePacketHeader(std::span<const std::uint8_t> datagram,
                                              std::size_t shortHeaderIDLength) {
    if (datagram.empty()) return std::nullopt;
    const std::uint8_t first = datagram[0];
    if (first & longHeaderBit) return parseLong(datagram);
    // A short header carries no ID length, so the caller must supply the length it issued. A
    // datagram that ends right after the ID still parses, with packetNumberOffset equal to its
    // size.
    if (!(first & fixedBit) || shortHeaderIDLength > ConnectionID::maxLength ||
        datagram.size() < 1 + shortHeaderIDLength)
        return std::nullopt;
    PacketHeader header;
    header.type = PacketType::OneRTT;
    header.firstByte = first;
    // The spin bit is outside header protection and can be read now; the key phase and packet
    // number length bits are still masked.
    header.spin = (first & 0x20) != 0;
    header.destinationID = ConnectionID(datagram.subspan(1, shortHeaderIDLength));
    header.packetNumberOffset = 1 + shortHeaderIDLength;
    header.packet = datagram;
    return header;
}

// Returns the packets parsed before the first failure, so a bad tail does not discard the good
// ones ahead of it.
std::vector<PacketHeader> SplitCoalescedPackets(std::span<const std::uint8_t> datagram,
                                                std::size_t shortHeaderIDLength) {
    std::vector<PacketHeader> packets;
    while (!datagram.empty()) {
        auto header = ParsePacketHeader(datagram, shortHeaderIDLength);
        if (!header) break;
        // Coalesced packets must share one destination ID; the first mismatch ends the split.
        if (!packets.empty() && !(header->destinationID == packets.front().destinationID)) break;
        const bool hasLength = header->type == PacketType::Initial || header->type == PacketType::ZeroRTT ||
                               header->type == PacketType::Handshake;
        const std::size_t size = header->packet.size();
        packets.push_back(*header);
        // Types without a Length field take the whole rest of the datagram, so nothing can follow
        // them.
        if (!hasLength) break;
        datagram = datagram.subspan(size);
    }
    return packets;
}

bool OffersVersion(const PacketHeader& versionNegotiation, std::uint32_t version) {
    ByteReader reader(versionNegotiation.supportedVersions);
    while (const auto offered = reader.u32())
        if (*offered == version) return true;
    return false;
}

// With 100 acknowledged, packet 228 is 128 ahead and fits 1 byte, while 229 needs 2. With nothing
// acknowledged the distance counts from before packet 0.
std::size_t PacketNumberLength(PacketNumber packetNumber, PacketNumber largestAcked) {
    const std::uint64_t unacked = largestAcked == invalidPacketNumber
                                      ? static_cast<std::uint64_t>(packetNumber) + 1
                                      : static_cast<std::uint64_t>(packetNumber - largestAcked);
    // The encoding must cover more than twice the unacknowledged range.
    for (std::size_t bytes = 1; bytes < 4; ++bytes)
        if (unacked <= (std::uint64_t{1} << (8 * bytes - 1))) return bytes;
    return 4;
}

// Picks the number closest to the expected one among those with the same low bytes. With 250
// received and the single byte 4, the candidate 4 is at or below 251 - 128, so the result is 260.
// With 257 received and the byte 255, the candidate 511 exceeds 258 + 128 and becomes 255. The
// extra conditions keep the result from going negative or reaching 2^62.
PacketNumber DecodePacketNumber(PacketNumber largestReceived, std::uint64_t truncated, std::size_t length) {
    const std::int64_t expected = largestReceived + 1;
    const std::int64_t window = std::int64_t{1} << (8 * length);
    const std::int64_t halfWindow = window / 2;
    const std::int64_t mask = window - 1;
    const std::int64_t candidate = (expected & ~mask) | static_cast<std::int64_t>(truncated & static_cast<std::uint64_t>(mask));
    constexpr std::int64_t limit = std::int64_t{1} << 62;
    if (candidate <= expected - halfWindow && candidate < limit - window) return candidate + window;
    if (candidate > expected + halfWindow && candidate >= window) return candidate - window;
    return candidate;
}

namespace {

// Never picks the 1-byte form, even for small lengths. LongHeaderSize and WriteLongHeader both
// rely on this choice, so change it for both together.
std::size_t lengthFieldSize(std::size_t length) { return length <= 16'383 ? 2 : 4; }

void checkPacketNumberLength(std::size_t length) {
    if (length < 1 || length > 4) throw std::invalid_argument("packet number length must be 1 to 4 bytes");
}

void writePacketNumber(ByteWriter& out, PacketNumber number, std::size_t length) {
    out.uint(static_cast<std::uint64_t>(number), length);
}

}  // namespace

// Counts the packet number but not the payload. Still, payloadLength must be set first, since it
// can widen the Length field from 2 to 4 bytes.
std::size_t LongHeaderSize(const LongHeaderFields& fields) {
    std::size_t size = 1 + 4 + 1 + fields.destinationID.size() + 1 + fields.sourceID.size();
    if (fields.type == PacketType::Initial) size += varint::length(fields.token.size()) + fields.token.size();
    size += lengthFieldSize(fields.packetNumberLength + fields.payloadLength) + fields.packetNumberLength;
    return size;
}

std::size_t ShortHeaderSize(const ShortHeaderFields& fields) {
    return 1 + fields.destinationID.size() + fields.packetNumberLength;
}

std::size_t WriteLongHeader(ByteWriter& out, const LongHeaderFields& fields) {
    checkPacketNumberLength(fields.packetNumberLength);
    std::uint8_t typeBits = 0;
    switch (fields.type) {
        case PacketType::Initial: typeBits = 0; break;
        case PacketType::ZeroRTT: typeBits = 1; break;
        case PacketType::Handshake: typeBits = 2; break;
        default: throw std::invalid_argument("long header without a Length field");
    }
    // A Handshake packet with a 2-byte number gives 0xc0 | 0x20 | 1 = 0xe1.
    out.u8(static_cast<std::uint8_t>(0xc0 | (typeBits << 4) | (fields.packetNumberLength - 1)));
    out.u32(fields.version);
    out.u8(static_cast<std::uint8_t>(fields.destinationID.size()));
    out.bytes(fields.destinationID.view());
    out.u8(static_cast<std::uint8_t>(fields.sourceID.size()));
    out.bytes(fields.sourceID.view());
    if (fields.type == PacketType::Initial) {
        out.varint(fields.token.size());
        out.bytes(fields.token);
    }
    // payloadLength must cover everything after the packet number, including the AEAD tag, or the
    // receiver cuts the packet in the wrong place.
    const std::size_t length = fields.packetNumberLength + fields.payloadLength;
    if (lengthFieldSize(length) == 2)
        out.u16(static_cast<std::uint16_t>(0x4000 | length));
    else if (length <= 1'073'741'823)
        out.u32(static_cast<std::uint32_t>(0x8000'0000u | length));
    else
        throw std::invalid_argument("packet too long");
    writePacketNumber(out, fields.packetNumber, fields.packetNumberLength);
    // This offset counts from the start of `out`, not of this header, which matters when several
    // packets share one writer.
    return out.size() - fields.packetNumberLength;
}

std::size_t WriteShortHeader(ByteWriter& out, const ShortHeaderFields& fields) {
    checkPacketNumberLength(fields.packetNumberLength);
    // Spin and key phase set with a 2-byte number give 0x40 | 0x20 | 0x04 | 1 = 0x65.
    out.u8(static_cast<std::uint8_t>(0x40 | (fields.spin ? 0x20 : 0) | (fields.keyPhase ? 0x04 : 0) |
                                     (fields.packetNumberLength - 1)));
    out.bytes(fields.destinationID.view());
    writePacketNumber(out, fields.packetNumber, fields.packetNumberLength);
    return out.size() - fields.packetNumberLength;
}

// Runs AES-128-GCM with no plaintext, so the tag alone is the result. Key and nonce are constants:
// a match shows that the sender knew the original destination ID, not that it held a secret.
std::array<std::uint8_t, 16> RetryIntegrityTag(std::span<const std::uint8_t> retryWithoutTag,
                                               const ConnectionID& originalDestinationID) {
    static constexpr std::uint8_t key[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                             0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
    static constexpr std::uint8_t nonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                               0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                             &EVP_CIPHER_CTX_free);
    std::array<std::uint8_t, 16> tag{};
    const std::uint8_t idLength = static_cast<std::uint8_t>(originalDestinationID.size());
    int written = 0;
    // The null output pointer makes each update associated data. The order is fixed: ID length,
    // ID, packet without tag. The tag can be fetched only after the final call, and the first
    // failing step ends the chain and throws.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, key, nonce) != 1 ||
        EVP_EncryptUpdate(context.get(), nullptr, &written, &idLength, 1) != 1 ||
        (idLength > 0 &&
         EVP_EncryptUpdate(context.get(), nullptr, &written, originalDestinationID.data(), idLength) != 1) ||
        (!retryWithoutTag.empty() &&
         EVP_EncryptUpdate(context.get(), nullptr, &written, retryWithoutTag.data(),
                           static_cast<int>(retryWithoutTag.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), tag.data(), &written) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1)
        throw std::runtime_error("Retry integrity tag: AES-128-GCM failed");
    return tag;
}

// Pass the destination ID of the client's first Initial, not one from the Retry. A mismatch
// returns false, but an OpenSSL failure throws.
bool VerifyRetryIntegrity(std::span<const std::uint8_t> retryPacket, const ConnectionID& originalDestinationID) {
    if (retryPacket.size() < 16) return false;
    const auto expected = RetryIntegrityTag(retryPacket.first(retryPacket.size() - 16), originalDestinationID);
    return CRYPTO_memcmp(expected.data(), retryPacket.last(16).data(), 16) == 0;
}

// 21 bytes is the shortest stateless reset: 5 leading bytes and the 16-byte token. The comparison
// takes the same time wherever the bytes differ.
bool EndsWithStatelessResetToken(std::span<const std::uint8_t> datagram, const StatelessResetToken& token) {
    if (datagram.size() < 21) return false;
    return CRYPTO_memcmp(datagram.last(16).data(), token.data(), token.size()) == 0;
}

}  // namespace orvinta::rushline::quic
