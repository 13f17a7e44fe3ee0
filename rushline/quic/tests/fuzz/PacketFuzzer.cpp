// Received datagrams: header parsing, coalesced packets, header protection
// removal and packet opening; and, for inputs that start with 0x01, a
// protect/unprotect round trip of the rest taken as a plaintext packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rushline/quic/Errors.hpp"
#include "rushline/quic/Frames.hpp"
#include "rushline/quic/PacketHeader.hpp"
#include "rushline/quic/PacketProtection.hpp"

using namespace orvinta::rushline::quic;

namespace {

constexpr std::size_t idLength = 8;

struct Keys {
    PacketAEAD aead;
    HeaderProtection hp;
};

Keys& keys() {
    // Built once, on the first call, and shared by every later input. Both entry paths use the
    // client's secret for sealing and opening alike, so a packet that roundTrip protects can be
    // opened with the same keys.
    static Keys k = [] {
        const std::uint8_t id[idLength] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
        const InitialSecrets secrets = DeriveInitialSecrets(ConnectionID(id));
        return Keys{PacketAEAD::FromSecret(CipherSuite::AES128GCMSHA256, secrets.client),
                    HeaderProtection::FromSecret(CipherSuite::AES128GCMSHA256, secrets.client)};
    }();
    return k;
}

void decodeFrames(std::span<const std::uint8_t> payload, EncryptionLevel level) {
    ByteReader reader(payload);
    try {
        while (!reader.empty()) (void)DecodeFrame(reader, level, 3, 1200);
    } catch (const TransportError&) {
    }
}

void receive(std::span<const std::uint8_t> datagram) {
    StatelessResetToken token{};
    (void)EndsWithStatelessResetToken(datagram, token);
    for (const auto& header : SplitCoalescedPackets(datagram, idLength)) {
        // Retry and Version Negotiation packets have no packet number or packet protection, so
        // both kinds skip the unprotect step below.
        if (header.type == PacketType::Retry) {
            (void)VerifyRetryIntegrity(header.packet, header.destinationID);
            continue;
        }
        if (header.type == PacketType::VersionNegotiation) {
            (void)OffersVersion(header, quicVersion1);
            continue;
        }
        // UnprotectPacket works inside the buffer it is given, while header.packet views the
        // fuzzer's read-only input, hence the copy.
        std::vector<std::uint8_t> packet(header.packet.begin(), header.packet.end());
        try {
            const auto opened = UnprotectPacket(packet, header.packetNumberOffset, 10, keys().aead, keys().hp);
            // A packet that does not open is skipped without error. The keys are Initial keys, so
            // the frames are decoded at that level whatever type the header named.
            if (opened) decodeFrames(opened->payload, EncryptionLevel::Initial);
        } catch (const TransportError&) {
        }
    }
}

void roundTrip(std::span<const std::uint8_t> input) {
    if (input.size() < 2) return;
    // First byte: packet number length and key phase; the rest the payload.
    const std::size_t pnLength = (input[0] & 0x03) + 1;
    // One byte keeps the number within 0 to 255, so even a one-byte packet number holds it whole.
    const PacketNumber number = input[1];
    std::vector<std::uint8_t> packet;
    ByteWriter writer(packet);
    ShortHeaderFields fields;
    std::uint8_t id[idLength] = {1, 2, 3, 4, 5, 6, 7, 8};
    fields.destinationID = ConnectionID(id);
    fields.packetNumber = number;
    fields.packetNumberLength = pnLength;
    fields.keyPhase = (input[0] & 0x04) != 0;
    const std::size_t offset = WriteShortHeader(writer, fields);
    // The header protection sample starts four bytes after the packet number offset, however short
    // the number is. With an empty payload and a one-byte number, offset is 9, so the size becomes
    // 13 + 16 = 29 and the 16-byte sample just fits.
    writer.bytes(input.subspan(2));
    // At least one (PADDING) byte of payload and room for the sample.
    packet.resize(std::max({packet.size(), offset + 4, offset + pnLength + 1}) + aeadTagLength);
    // Kept to compare after the round trip; the final aeadTagLength bytes are left out there
    // because protection writes the tag over them.
    const std::vector<std::uint8_t> plain = packet;
    ProtectPacket(packet, offset, number, keys().aead, keys().hp);
    const auto opened = UnprotectPacket(packet, offset, number - 1, keys().aead, keys().hp);
    if (!opened || opened->packetNumber != number || opened->keyPhase != fields.keyPhase ||
        std::memcmp(packet.data(), plain.data(), packet.size() - aeadTagLength) != 0)
        std::abort();
    decodeFrames(opened->payload, EncryptionLevel::Application);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    // The selector byte is dropped for the round trip, but any other input goes to receive whole,
    // so its first byte is also the first byte of the datagram.
    if (size > 0 && data[0] == 0x01)
        roundTrip(input.subspan(1));
    else
        receive(input);
    return 0;
}
