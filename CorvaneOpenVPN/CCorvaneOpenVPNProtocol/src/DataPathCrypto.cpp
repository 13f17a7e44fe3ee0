/*
 * Builds and opens the wire form of data packets for two cipher families, each wrapping a crypto
 * object. A packet is first assembled into a plaintext buffer, then encrypted behind a header that
 * holds the opcode, the key number and, if one is set, the peer id. Opening reverses this in two
 * calls: decryptDataPacket yields the plaintext and packet id, then parsePayloadWithBlock removes
 * the framing. The families differ in where the id travels: AEAD sends it in clear and uses it as
 * the IV, while CBC encrypts it in front of the payload.
 */
#include "CCorvaneOpenVPNProtocol/DataPathCrypto.hpp"

#include <cstring>
#include <limits>

#include "CCorvaneOpenVPNProtocol/CryptoCiphers.hpp"
#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "CryptoSupport.hpp"

namespace corvane {

using crypto_detail::fail;

namespace {

constexpr std::int64_t maximumWireLength = std::int64_t{1} << 31;

// Most significant byte first, as readUInt32 expects: 0x01020304 is stored as 01 02 03 04.
void writeUInt32(std::uint8_t* to, std::uint32_t value) {
    to[0] = static_cast<std::uint8_t>(value >> 24);
    to[1] = static_cast<std::uint8_t>(value >> 16);
    to[2] = static_cast<std::uint8_t>(value >> 8);
    to[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t readUInt32(const std::uint8_t* from) {
    return (std::uint32_t{from[0]} << 24) | (std::uint32_t{from[1]} << 16) | (std::uint32_t{from[2]} << 8) | from[3];
}

std::uint32_t readUInt24(const std::uint8_t* from) {
    return (std::uint32_t{from[0]} << 16) | (std::uint32_t{from[1]} << 8) | from[2];
}

// The upper five bits of the first byte hold the opcode and the lower three the key number, so the
// mask ignores the key.
bool isV2(std::uint8_t first) { return (first & 0xF8) == (DataPacketV2Opcode << 3); }

void writeHeader(std::uint8_t* to, std::uint8_t key, std::uint32_t peerId) {
    // Without a peer id the header is one byte, otherwise four. Callers repeat this test to
    // compute the header length, so the two must stay in step.
    if (peerId == DataPathNoPeerId) {
        to[0] = static_cast<std::uint8_t>((DataPacketV1Opcode << 3) | (key & 7));
    } else {
        // The opcode byte and the peer id are written as one 32-bit value. The id must fit in 24
        // bits, as higher bits would alter the opcode byte.
        writeUInt32(to, (std::uint32_t{static_cast<std::uint8_t>((DataPacketV2Opcode << 3) | (key & 7))} << 24) | peerId);
    }
}

void assembleFramed(const DataPathAssembleBlock* block, const std::uint8_t* payload, std::int64_t payloadLength,
                    std::uint8_t* dest, std::int64_t* length) {
    // Tests both the pointer and the function it points to, since DataPath passes the address of a
    // member that may be empty. Without a callback the payload is copied as it is.
    if (block != nullptr && *block) {
        std::int64_t extra = 0;
        (*block)(dest, &extra, payload, payloadLength);
        *length = payloadLength + extra;
    } else {
        if (payloadLength > 0) std::memcpy(dest, payload, static_cast<std::size_t>(payloadLength));
        *length = payloadLength;
    }
}

// The failure output is optional, so the decrypt methods can report through it without testing for
// null each time.
void setFailure(DataPathDecrypter::OpenFailure* failure, DataPathDecrypter::OpenFailure value) {
    if (failure != nullptr) *failure = value;
}

}  // namespace

// AEAD

DataPathCryptoAEAD::DataPathCryptoAEAD(std::shared_ptr<CryptoAEAD> crypto) : crypto_(std::move(crypto)) {}

std::int64_t DataPathCryptoAEAD::encryptionCapacityWithLength(std::int64_t length) const {
    return crypto_->encryptionCapacityWithLength(length);
}

void DataPathCryptoAEAD::assembleDataPacketWithBlock(const DataPathAssembleBlock* block, std::uint32_t,
                                                     const std::uint8_t* payload, std::int64_t payloadLength,
                                                     std::uint8_t* dest, std::int64_t* length) {
    // The id is ignored here because AEAD doesn't put it in the plaintext;
    // encryptedDataPacketWithKey writes it to the wire packet instead.
    assembleFramed(block, payload, payloadLength, dest, length);
}

std::optional<Data> DataPathCryptoAEAD::encryptedDataPacketWithKey(std::uint8_t key, std::uint32_t packetId,
                                                                   const std::uint8_t* packetBytes,
                                                                   std::int64_t packetLength, CryptoErrorOut error) {
    const std::int64_t headerLength = peerId() == DataPathNoPeerId ? 1 : 4;
    // Room for the header, the packet id, the tag and the payload.
    const std::int64_t capacity = headerLength + PacketIdLength + CryptoAEAD::tagSize + packetLength;
    Data wire(static_cast<std::size_t>(capacity));
    std::uint8_t* out = wire.data();
    writeUInt32(out + headerLength, packetId);
    // Header and id must be in place before encryption, because the flags below point at them
    // inside wire. For the same reason wire must not be resized until encryptBytes has returned.
    writeHeader(out, key, peerId());
    CryptoCallFlags flags;
    flags.iv = out + headerLength;
    flags.ivLength = PacketIdLength;
    // With the one-byte header just the packet id is authenticated; with the four-byte header the
    // additional data starts at the opcode, so the key number and peer id are covered too.
    // decryptDataPacket has to make the same choice or the tag won't match.
    if (headerLength == 1) {
        flags.ad = out + headerLength;
        flags.adLength = PacketIdLength;
    } else {
        flags.ad = out;
        flags.adLength = headerLength + PacketIdLength;
    }
    std::int64_t encryptedLength = 0;
    if (!crypto_->encryptBytes(packetBytes, packetLength, out + headerLength + PacketIdLength, &encryptedLength, &flags,
                               error)) {
        return std::nullopt;
    }
    if (encryptedLength > capacity - headerLength - PacketIdLength) {
        fatalError("Did not allocate enough bytes for payload");
    }
    // Drops the part of the reserved space that the cipher didn't use.
    wire.resize(static_cast<std::size_t>(headerLength + PacketIdLength + encryptedLength));
    return wire;
}

bool DataPathCryptoAEAD::decryptDataPacket(const std::uint8_t* packet, std::int64_t packetLength, std::uint8_t* dest,
                                           std::int64_t* length, std::uint32_t* packetId, CryptoErrorOut error,
                                           OpenFailure* failure) {
    // Set first, so that the plain length checks can return false without naming a reason.
    setFailure(failure, OpenFailure::malformed);
    if (packetLength <= 0 || packetLength >= maximumWireLength) return false;
    const bool v2 = isV2(packet[0]);
    const std::int64_t headerLength = v2 ? 4 : 1;
    if (packetLength < headerLength + PacketIdLength + CryptoAEAD::tagSize) return false;
    // This runs before decryption, so a packet with the wrong peer id costs no cipher work.
    // DataPath counts it as a drop.
    if (v2 && readUInt24(packet + 1) != peerId()) {
        setFailure(failure, OpenFailure::peerIdUnauthenticated);
        return fail(error, OpenVPNErrorCodePeerIdMismatch);
    }
    CryptoCallFlags flags;
    flags.iv = packet + headerLength;
    flags.ivLength = PacketIdLength;
    flags.ad = v2 ? packet : packet + headerLength;
    flags.adLength = v2 ? headerLength + PacketIdLength : PacketIdLength;
    // The ciphertext and tag follow the clear packet id, so both header and id are skipped.
    const std::int64_t offset = headerLength + PacketIdLength;
    if (!crypto_->decryptBytes(packet + offset, packetLength - offset, dest, length, &flags, error)) {
        setFailure(failure, OpenFailure::authentication);
        return false;
    }
    *packetId = readUInt32(packet + headerLength);
    setFailure(failure, OpenFailure::none);
    return true;
}

std::optional<Data> DataPathCryptoAEAD::parsePayloadWithBlock(const DataPathParseBlock* block, std::uint8_t* header,
                                                              std::uint8_t* packetBytes, std::int64_t packetLength,
                                                              CryptoErrorOut error) {
    std::int64_t offset = 0;
    std::int64_t headerLength = 0;
    *header = 0;
    if (block != nullptr && *block) {
        // AEAD plaintext starts directly with the payload, so the same pointer and length serve as
        // payload and plaintext.
        if (!(*block)(packetBytes, packetLength, packetBytes, packetLength, header, &offset, &headerLength, error)) {
            return std::nullopt;
        }
    }
    const std::uint8_t* start = packetBytes + offset;
    // offset moves the start, while headerLength shortens the result. They differ for the swapped
    // framing: 101 bytes with offset 0 and header length 1 give the first 100 bytes.
    return Data(start, start + (packetLength - headerLength));
}

// CBC

DataPathCryptoCBC::DataPathCryptoCBC(std::shared_ptr<CryptoCBC> crypto) : crypto_(std::move(crypto)) {}

std::int64_t DataPathCryptoCBC::encryptionCapacityWithLength(std::int64_t length) const {
    return crypto_->encryptionCapacityWithLength(length);
}

void DataPathCryptoCBC::assembleDataPacketWithBlock(const DataPathAssembleBlock* block, std::uint32_t packetId,
                                                    const std::uint8_t* payload, std::int64_t payloadLength,
                                                    std::uint8_t* dest, std::int64_t* length) {
    // The id goes in front of the framed payload and is encrypted with it. This is why
    // encryptedDataPacketWithKey ignores its own id argument.
    writeUInt32(dest, packetId);
    std::int64_t framed = 0;
    assembleFramed(block, payload, payloadLength, dest + PacketIdLength, &framed);
    *length = PacketIdLength + framed;
}

std::optional<Data> DataPathCryptoCBC::encryptedDataPacketWithKey(std::uint8_t key, std::uint32_t,
                                                                  const std::uint8_t* packetBytes,
                                                                  std::int64_t packetLength, CryptoErrorOut error) {
    const std::int64_t headerLength = peerId() == DataPathNoPeerId ? 1 : 4;
    const std::int64_t capacity = headerLength + crypto_->maximumOutputLength(packetLength);
    Data wire(static_cast<std::size_t>(capacity));
    std::uint8_t* out = wire.data();
    std::int64_t encryptedLength = 0;
    // No flags are passed and the header isn't part of the input, so it can be written after
    // encryption.
    if (!crypto_->encryptBytes(packetBytes, packetLength, out + headerLength, &encryptedLength, nullptr, error)) {
        return std::nullopt;
    }
    if (encryptedLength > capacity - headerLength) fatalError("Did not allocate enough bytes for payload");
    writeHeader(out, key, peerId());
    wire.resize(static_cast<std::size_t>(headerLength + encryptedLength));
    return wire;
}

bool DataPathCryptoCBC::decryptDataPacket(const std::uint8_t* packet, std::int64_t packetLength, std::uint8_t* dest,
                                          std::int64_t* length, std::uint32_t* packetId, CryptoErrorOut error,
                                          OpenFailure* failure) {
    setFailure(failure, OpenFailure::malformed);
    if (packetLength <= 0 || packetLength >= maximumWireLength) return false;
    const bool v2 = isV2(packet[0]);
    const std::int64_t headerLength = v2 ? 4 : 1;
    // Guarantees that the digest and IV are fully present before decryptBytes is given the packet.
    if (packetLength < headerLength + crypto_->digestLength() + crypto_->cipherIVLength()) return false;
    if (!crypto_->decryptBytes(packet + headerLength, packetLength - headerLength, dest, length, nullptr, error)) {
        setFailure(failure, OpenFailure::authentication);
        return false;
    }
    // The packet id takes the first four bytes of the plaintext, so a shorter result can't be
    // read. The authenticatedContent value makes DataPath::decryptPackets end the batch with this
    // error, while the other failures just raise a drop count.
    if (*length <= 3) {
        setFailure(failure, OpenFailure::authenticatedContent);
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    if (v2 && readUInt24(packet + 1) != peerId()) {
        setFailure(failure, OpenFailure::authenticatedContent);
        return fail(error, OpenVPNErrorCodePeerIdMismatch);
    }
    *packetId = readUInt32(dest);
    setFailure(failure, OpenFailure::none);
    return true;
}

std::optional<Data> DataPathCryptoCBC::parsePayloadWithBlock(const DataPathParseBlock* block, std::uint8_t* header,
                                                             std::uint8_t* packetBytes, std::int64_t packetLength,
                                                             CryptoErrorOut error) {
    // Takes the plaintext with its packet id still in front, as decryptDataPacket left it. A
    // length of exactly 4 passes and means an empty payload.
    if (packetLength <= 3) {
        fail(error, OpenVPNErrorCodeDataPayload);
        return std::nullopt;
    }
    std::uint8_t* payload = packetBytes + PacketIdLength;
    const std::int64_t payloadLength = packetLength - PacketIdLength;
    std::int64_t offset = 0;
    std::int64_t headerLength = 0;
    *header = 0;
    if (block != nullptr && *block) {
        // Payload and plaintext differ here by the packet id. The callback gets both because the
        // swapped framing restores its first byte from the end of the plaintext.
        if (!(*block)(payload, payloadLength, packetBytes, packetLength, header, &offset, &headerLength, error)) {
            return std::nullopt;
        }
    }
    const std::uint8_t* start = payload + offset;
    return Data(start, start + (payloadLength - headerLength));
}

}  // namespace corvane
