#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "rushline/quic/ConnectionID.hpp"
#include "rushline/quic/SecretBytes.hpp"
#include "rushline/quic/Types.hpp"

// OpenSSL's cipher context, kept opaque here.
struct evp_cipher_ctx_st;

namespace orvinta::rushline::quic {

inline constexpr std::size_t aeadTagLength = 16;
inline constexpr std::size_t headerProtectionSampleLength = 16;

// The suite's hash length: the length of its traffic secrets.
std::size_t SecretLength(CipherSuite suite);
std::size_t KeyLength(CipherSuite suite);

// HKDF with the suite's hash (SHA-256, or SHA-384 for AES-256-GCM), and
// TLS 1.3's HKDF-Expand-Label with an empty context (RFC 8446, section 7.1).
SecretBytes HKDFExtract(CipherSuite suite, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input);
SecretBytes HKDFExpandLabel(CipherSuite suite, const SecretBytes& secret, std::string_view label,
                            std::size_t length);

// How many packets one key may protect, and how many forged packets may fail
// to open under one key, before a key update is due (RFC 9001, section 6.6).
constexpr std::uint64_t ConfidentialityLimit(CipherSuite suite) {
    return suite == CipherSuite::ChaCha20Poly1305SHA256 ? std::uint64_t{1} << 62 : std::uint64_t{1} << 23;
}
constexpr std::uint64_t IntegrityLimit(CipherSuite suite) {
    return suite == CipherSuite::ChaCha20Poly1305SHA256 ? std::uint64_t{1} << 36 : std::uint64_t{1} << 52;
}

// The Initial secrets of both sides from the client's first destination ID
// (RFC 9001, section 5.2).
struct InitialSecrets {
    SecretBytes client;
    SecretBytes server;
};
InitialSecrets DeriveInitialSecrets(const ConnectionID& clientDestinationID);

// The secret of the next key phase ("quic ku", RFC 9001, section 6.1).
SecretBytes NextTrafficSecret(CipherSuite suite, const SecretBytes& secret);

// Payload protection of one direction with one key. The OpenSSL contexts are
// set up once; sealing and opening a packet allocate nothing. One task at a
// time uses a key (the contexts hold per-packet state).
class PacketAEAD {
public:
    PacketAEAD(CipherSuite suite, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);
    // Key and IV from a traffic secret ("quic key", "quic iv").
    static PacketAEAD FromSecret(CipherSuite suite, const SecretBytes& secret);
    ~PacketAEAD();
    PacketAEAD(PacketAEAD&& other) noexcept;
    PacketAEAD& operator=(PacketAEAD&& other) noexcept;
    PacketAEAD(const PacketAEAD&) = delete;
    PacketAEAD& operator=(const PacketAEAD&) = delete;

    CipherSuite suite() const { return suite_; }

    // Encrypts the payload in place, the header as associated data.
    void Seal(PacketNumber number, std::span<const std::uint8_t> header, std::span<std::uint8_t> payload,
              std::span<std::uint8_t, aeadTagLength> tag);
    // Decrypts in place; false when the tag does not verify (the payload
    // bytes are then garbage, the tag bytes untouched).
    [[nodiscard]] bool Open(PacketNumber number, std::span<const std::uint8_t> header,
                            std::span<std::uint8_t> payload, std::span<const std::uint8_t, aeadTagLength> tag);

private:
    void makeNonce(PacketNumber number);
    bool setSealNonce(std::uint8_t* nonce);

    CipherSuite suite_;
    SecretBytes iv_;
    std::array<std::uint8_t, 12> nonce_{};
    evp_cipher_ctx_st* seal_ = nullptr;
    evp_cipher_ctx_st* open_ = nullptr;
    bool nonceByParameter_ = false;  // seals and opens set the nonce (and an open's tag) as parameters
};

// Header protection of one direction (RFC 9001, section 5.4): AES-ECB or
// ChaCha20 masks. It stays the same across key updates. One task at a time.
class HeaderProtection {
public:
    HeaderProtection(CipherSuite suite, std::span<const std::uint8_t> key);
    // The key from a traffic secret ("quic hp").
    static HeaderProtection FromSecret(CipherSuite suite, const SecretBytes& secret);
    ~HeaderProtection();
    HeaderProtection(HeaderProtection&& other) noexcept;
    HeaderProtection& operator=(HeaderProtection&& other) noexcept;
    HeaderProtection(const HeaderProtection&) = delete;
    HeaderProtection& operator=(const HeaderProtection&) = delete;

    std::array<std::uint8_t, 5> Mask(std::span<const std::uint8_t, headerProtectionSampleLength> sample);

private:
    CipherSuite suite_;
    evp_cipher_ctx_st* context_ = nullptr;
};

// The fewest plaintext payload bytes (frames and padding) a packet with
// this packet number length needs for the sample.
constexpr std::size_t MinimumPayloadLength(std::size_t packetNumberLength) {
    return packetNumberLength >= 4 ? 0 : 4 - packetNumberLength;
}

// Protects a whole packet in place. The buffer holds the header with the
// packet number written in the clear at packetNumberOffset (its length in
// the first byte), the plaintext payload, and 16 bytes for the tag at the
// end. The packet must be long enough for a header-protection sample
// (packet number offset + 4 + 16 bytes); shorter is a programming error.
void ProtectPacket(std::span<std::uint8_t> packet, std::size_t packetNumberOffset, PacketNumber number,
                   PacketAEAD& aead, HeaderProtection& headerProtection);

// The first byte and packet number once header protection is off.
struct UnmaskedHeader {
    std::uint8_t firstByte = 0;
    std::size_t packetNumberLength = 0;
    std::uint64_t truncatedPacketNumber = 0;
    // Short headers: the key phase bit.
    bool keyPhase = false;
};

// Removes header protection in place; nothing when the packet is too short
// for a sample.
std::optional<UnmaskedHeader> RemoveHeaderProtection(std::span<std::uint8_t> packet, std::size_t packetNumberOffset,
                                                     HeaderProtection& headerProtection);

struct UnprotectedPacket {
    PacketNumber packetNumber = invalidPacketNumber;
    std::uint8_t firstByte = 0;
    bool keyPhase = false;
    // The header, unmasked, and the decrypted frames, within the packet buffer.
    std::span<std::uint8_t> header;
    std::span<std::uint8_t> payload;
};

// Opens a packet whose header protection is already removed; nothing when
// authentication fails. Set reserved bits or an empty payload after a
// successful open are a TransportError PROTOCOL_VIOLATION.
std::optional<UnprotectedPacket> OpenPacket(std::span<std::uint8_t> packet, std::size_t packetNumberOffset,
                                            const UnmaskedHeader& header, PacketNumber largestReceived,
                                            PacketAEAD& aead);

// Both steps with one key (Initial and Handshake packets, or when the key
// phase is known to match); nothing for a packet to drop.
std::optional<UnprotectedPacket> UnprotectPacket(std::span<std::uint8_t> packet, std::size_t packetNumberOffset,
                                                 PacketNumber largestReceived, PacketAEAD& aead,
                                                 HeaderProtection& headerProtection);

}  // namespace orvinta::rushline::quic
