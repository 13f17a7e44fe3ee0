/*
 * Derives QUIC packet keys from TLS secrets and applies or removes packet protection in place. A
 * traffic secret goes through HKDFExpandLabel to give a PacketAEAD for the payload and a
 * HeaderProtection for the first byte and packet number. Sending encrypts first and masks the
 * header second, because the mask is computed from ciphertext; receiving runs the same steps
 * backwards. Both classes own OpenSSL contexts that are changed by use, so one object must not be
 * used from two threads at once.
 */
#include "rushline/quic/PacketProtection.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/PacketHeader.hpp"

namespace orvinta::rushline::quic {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("packet protection: ") + what); }

const char* digestName(CipherSuite suite) { return suite == CipherSuite::AES256GCMSHA384 ? "SHA384" : "SHA256"; }

// Throws for a suite without a case here, so no null cipher reaches the OpenSSL set-up calls.
const EVP_CIPHER* aeadCipher(CipherSuite suite) {
    switch (suite) {
        case CipherSuite::AES128GCMSHA256: return EVP_aes_128_gcm();
        case CipherSuite::AES256GCMSHA384: return EVP_aes_256_gcm();
        case CipherSuite::ChaCha20Poly1305SHA256: return EVP_chacha20_poly1305();
    }
    fail("unknown cipher suite");
}

struct KDFContextFree {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// Runs one half of HKDF. Extract reads the salt and ignores info, expand reads info and ignores
// the salt. Extract produces exactly one digest, so its length has to be SecretLength(suite);
// expand takes the length its caller wants.
SecretBytes hkdf(CipherSuite suite, int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::size_t length) {
    // Fetched once and kept for the life of the process, which spares a provider lookup per
    // derivation. A failed fetch is kept too, so later calls then throw as well.
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) fail("no HKDF");
    std::unique_ptr<EVP_KDF_CTX, KDFContextFree> context(EVP_KDF_CTX_new(kdf));
    if (!context) fail("no HKDF context");
    // OSSL_PARAM takes non-const pointers; OpenSSL only reads through them.
    const std::uint8_t empty = 0;
    // An empty span may have a null data pointer, so the address of a real byte is passed instead
    // while the size stays zero. The parameters hold pointers and no copies: the byte, the mode
    // and the spans must live until the derivation below has run.
    auto octets = [&](const char* name, std::span<const std::uint8_t> bytes) {
        return OSSL_PARAM_construct_octet_string(
            name, const_cast<std::uint8_t*>(bytes.empty() ? &empty : bytes.data()), bytes.size());
    };
    OSSL_PARAM params[6];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digestName(suite)), 0);
    params[count++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[count++] = octets(OSSL_KDF_PARAM_KEY, key);
    if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
    else params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
    params[count++] = OSSL_PARAM_construct_end();
    SecretBytes out(length);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) fail("HKDF failed");
    return out;
}

}  // namespace

// The digest size of the suite's hash, which is also the size of its traffic secrets.
std::size_t SecretLength(CipherSuite suite) { return suite == CipherSuite::AES256GCMSHA384 ? 48 : 32; }

// One length serves the AEAD key and the header-protection key alike; both constructors below
// check against it.
std::size_t KeyLength(CipherSuite suite) { return suite == CipherSuite::AES128GCMSHA256 ? 16 : 32; }

SecretBytes HKDFExtract(CipherSuite suite, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input) {
    return hkdf(suite, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, input, salt, {}, SecretLength(suite));
}

// Builds the TLS 1.3 label structure by hand and expands the secret with it. For the label "quic
// key" and length 16, labelLength is 6 + 8 = 14 and the info bytes are 00 10 0e, the 14 characters
// and a closing 00, 18 bytes in all.
SecretBytes HKDFExpandLabel(CipherSuite suite, const SecretBytes& secret, std::string_view label,
                            std::size_t length) {
    // struct { uint16 length; opaque label<7..255> = "tls13 " + label; opaque context<0..255>; }
    std::uint8_t info[2 + 1 + 255 + 1];
    const std::size_t labelLength = 6 + label.size();
    // Has to come before the copies: with the longest label of 255 the last write lands on
    // info[258], the final byte of the buffer. The length must also fit the two bytes written for
    // it.
    if (labelLength > 255 || length > 0xffff) throw std::invalid_argument("HKDF label too long");
    info[0] = static_cast<std::uint8_t>(length >> 8);
    info[1] = static_cast<std::uint8_t>(length);
    info[2] = static_cast<std::uint8_t>(labelLength);
    std::memcpy(info + 3, "tls13 ", 6);
    std::memcpy(info + 9, label.data(), label.size());
    // The length byte of an empty context, which still counts towards the expanded info.
    info[3 + labelLength] = 0;
    return hkdf(suite, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret.view(), {}, std::span(info, 4 + labelLength), length);
}

// Both ends can compute these before any key exchange, since the only input that varies is the
// connection ID the client chose. The suite is fixed because none has been negotiated yet, and 32
// is its SHA-256 digest size. The client's secret comes first in the result, the server's second.
InitialSecrets DeriveInitialSecrets(const ConnectionID& clientDestinationID) {
    static constexpr std::uint8_t salt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                            0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
    constexpr auto suite = CipherSuite::AES128GCMSHA256;
    const SecretBytes initial = HKDFExtract(suite, salt, clientDestinationID.view());
    return {HKDFExpandLabel(suite, initial, "client in", 32), HKDFExpandLabel(suite, initial, "server in", 32)};
}

// Gives the secret of the next key phase. Calling it again on the result gives the one after that,
// so both ends must step the same number of times.
SecretBytes NextTrafficSecret(CipherSuite suite, const SecretBytes& secret) {
    return HKDFExpandLabel(suite, secret, "quic ku", SecretLength(suite));
}

// Sets the key once in two contexts, one per direction of the cipher, so that Seal and Open only
// have to change the nonce per packet.
PacketAEAD::PacketAEAD(CipherSuite suite, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv)
    : suite_(suite), iv_(iv) {
    if (key.size() != KeyLength(suite) || iv.size() != nonce_.size()) throw std::invalid_argument("bad AEAD key or IV length");
    seal_ = EVP_CIPHER_CTX_new();
    open_ = EVP_CIPHER_CTX_new();
    if (!seal_ || !open_ || EVP_EncryptInit_ex(seal_, aeadCipher(suite), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(open_, aeadCipher(suite), nullptr, key.data(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so both contexts are released
        // here. Either may be null, which the free function accepts.
        EVP_CIPHER_CTX_free(seal_);
        EVP_CIPHER_CTX_free(open_);
        fail("AEAD set-up failed");
    }
    // AES-GCM takes each nonce as a parameter: opens as the whole IV being
    // the "invocation field" (with the tag, in one call), seals as the whole
    // IV being the fixed field (length -1). Both skip EVP_*Init_ex, which
    // repeats the cipher set-up and an IV-length parameter lookup per packet.
    // Where the provider refuses, both go through EVP_*Init_ex.
    if (suite != CipherSuite::ChaCha20Poly1305SHA256) {
        std::array<std::uint8_t, 12> zeros{};
        // Tries both calls once to learn whether the provider takes them. No data is processed
        // with this nonce: Seal and Open set their own before each packet.
        nonceByParameter_ = EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_IV_FIXED, -1, zeros.data()) == 1 &&
                            setSealNonce(zeros.data());
    }
}

// The size of -1 is a marker for "the whole IV" and not a byte count, so the pointer must refer to
// a full 12-byte nonce.
bool PacketAEAD::setSealNonce(std::uint8_t* nonce) {
    OSSL_PARAM params[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce, static_cast<std::size_t>(-1)),
        OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(seal_, params) == 1;
}

// Separate labels keep the key and the IV independent although both come from one secret. The 12
// is the nonce size the constructor insists on.
PacketAEAD PacketAEAD::FromSecret(CipherSuite suite, const SecretBytes& secret) {
    const SecretBytes key = HKDFExpandLabel(suite, secret, "quic key", KeyLength(suite));
    const SecretBytes iv = HKDFExpandLabel(suite, secret, "quic iv", 12);
    return PacketAEAD(suite, key.view(), iv.view());
}

PacketAEAD::~PacketAEAD() {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
}

// Leaves null contexts behind, so that just one object frees them and Seal or Open on the old one
// throws. The nonce buffer is not carried over because makeNonce rewrites it for every packet.
PacketAEAD::PacketAEAD(PacketAEAD&& other) noexcept
    : suite_(other.suite_),
      iv_(std::move(other.iv_)),
      seal_(std::exchange(other.seal_, nullptr)),
      open_(std::exchange(other.open_, nullptr)),
      nonceByParameter_(other.nonceByParameter_) {}

PacketAEAD& PacketAEAD::operator=(PacketAEAD&& other) noexcept {
    if (this != &other) {
        // The contexts held so far are released before the new pointers overwrite them; the
        // self-assignment check keeps this from freeing the ones about to be taken.
        EVP_CIPHER_CTX_free(seal_);
        EVP_CIPHER_CTX_free(open_);
        suite_ = other.suite_;
        iv_ = std::move(other.iv_);
        seal_ = std::exchange(other.seal_, nullptr);
        open_ = std::exchange(other.open_, nullptr);
        nonceByParameter_ = other.nonceByParameter_;
    }
    return *this;
}

// XORs the packet number, big-endian, into the last eight bytes of the IV; the first four stay as
// they are. Number 0x0102 changes nonce_[10] by 0x01 and nonce_[11] by 0x02. The IV is copied
// afresh each time, so nothing of the previous number remains.
void PacketAEAD::makeNonce(PacketNumber number) {
    std::memcpy(nonce_.data(), iv_.data(), nonce_.size());
    const auto value = static_cast<std::uint64_t>(number);
    for (std::size_t i = 0; i < 8; ++i) nonce_[4 + i] ^= static_cast<std::uint8_t>(value >> (8 * (7 - i)));
}

// Encrypts the payload in place and writes the tag. The header is authenticated but not encrypted,
// so it must already hold its final, unmasked bytes. A packet number must never be sealed twice
// under one key, since that would repeat the nonce.
void PacketAEAD::Seal(PacketNumber number, std::span<const std::uint8_t> header, std::span<std::uint8_t> payload,
                      std::span<std::uint8_t, aeadTagLength> tag) {
    if (!seal_) fail("AEAD moved from");
    makeNonce(number);
    int written = 0;
    // Null cipher and key arguments keep those already set and replace the nonce alone.
    const bool nonceSet = nonceByParameter_ ? setSealNonce(nonce_.data())
                                            : EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce_.data()) == 1;
    // The tag by a parameter read of its own: EVP_CIPHER_CTX_ctrl would build the same one.
    OSSL_PARAM tagParams[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
                               OSSL_PARAM_construct_end()};
    // The order is fixed: nonce, header as associated data (hence the null output), payload, final
    // step, tag. The tag exists only after the final step. An empty payload skips its update and
    // still gets a tag over the header.
    if (!nonceSet ||
        EVP_EncryptUpdate(seal_, nullptr, &written, header.data(), static_cast<int>(header.size())) != 1 ||
        (!payload.empty() && EVP_EncryptUpdate(seal_, payload.data(), &written, payload.data(),
                                               static_cast<int>(payload.size())) != 1) ||
        EVP_EncryptFinal_ex(seal_, payload.data() + payload.size(), &written) != 1 ||
        EVP_CIPHER_CTX_get_params(seal_, tagParams) != 1)
        fail("seal failed");
}

// Returns false when the packet does not authenticate. Decryption happens in place before the tag
// is checked, so after false the payload bytes are overwritten and must not be used.
bool PacketAEAD::Open(PacketNumber number, std::span<const std::uint8_t> header, std::span<std::uint8_t> payload,
                      std::span<const std::uint8_t, aeadTagLength> tag) {
    if (!open_) fail("AEAD moved from");
    makeNonce(number);
    int written = 0;
    if (nonceByParameter_) {
        // Tag and nonce in one call: the nonce starts a new message and leaves the tag set.
        OSSL_PARAM params[3] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(tag.data()),
                                              tag.size()),
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nonce_.data(), nonce_.size()),
            OSSL_PARAM_construct_end()};
        if (EVP_CIPHER_CTX_set_params(open_, params) != 1 ||
            EVP_DecryptUpdate(open_, nullptr, &written, header.data(), static_cast<int>(header.size())) != 1 ||
            (!payload.empty() && EVP_DecryptUpdate(open_, payload.data(), &written, payload.data(),
                                                   static_cast<int>(payload.size())) != 1))
            return false;
        // The final step compares the tag; until it succeeds the decrypted bytes are unverified.
        return EVP_DecryptFinal_ex(open_, payload.data() + payload.size(), &written) == 1;
    }
    // Here the nonce is set by re-initialising, and the tag follows the data, which is early
    // enough because only the final step reads it.
    if (EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, nonce_.data()) != 1 ||
        EVP_DecryptUpdate(open_, nullptr, &written, header.data(), static_cast<int>(header.size())) != 1 ||
        (!payload.empty() && EVP_DecryptUpdate(open_, payload.data(), &written, payload.data(),
                                               static_cast<int>(payload.size())) != 1) ||
        EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aeadTagLength),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return false;
    return EVP_DecryptFinal_ex(open_, payload.data() + payload.size(), &written) == 1;
}

// Uses the bare block or stream cipher without authentication, as all that is needed is a few mask
// bytes per packet. Padding is off because the AES input is exactly one block.
HeaderProtection::HeaderProtection(CipherSuite suite, std::span<const std::uint8_t> key) : suite_(suite) {
    if (key.size() != KeyLength(suite)) throw std::invalid_argument("bad header-protection key length");
    const EVP_CIPHER* cipher = suite == CipherSuite::AES128GCMSHA256   ? EVP_aes_128_ecb()
                               : suite == CipherSuite::AES256GCMSHA384 ? EVP_aes_256_ecb()
                                                                       : EVP_chacha20();
    context_ = EVP_CIPHER_CTX_new();
    if (!context_ || EVP_EncryptInit_ex(context_, cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context_, 0) != 1) {
        EVP_CIPHER_CTX_free(context_);
        fail("header protection set-up failed");
    }
}

HeaderProtection HeaderProtection::FromSecret(CipherSuite suite, const SecretBytes& secret) {
    const SecretBytes key = HKDFExpandLabel(suite, secret, "quic hp", KeyLength(suite));
    return HeaderProtection(suite, key.view());
}

HeaderProtection::~HeaderProtection() { EVP_CIPHER_CTX_free(context_); }

HeaderProtection::HeaderProtection(HeaderProtection&& other) noexcept
    : suite_(other.suite_), context_(std::exchange(other.context_, nullptr)) {}

HeaderProtection& HeaderProtection::operator=(HeaderProtection&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(context_);
        suite_ = other.suite_;
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

// Turns a ciphertext sample into five mask bytes: one for the first byte and up to four for the
// packet number. AES encrypts the sample itself; ChaCha20 uses it as counter and nonce.
std::array<std::uint8_t, 5> HeaderProtection::Mask(std::span<const std::uint8_t, headerProtectionSampleLength> sample) {
    if (!context_) fail("header protection moved from");
    // The zeros matter for ChaCha20: encrypting them in place leaves the plain keystream, which is
    // the mask.
    std::uint8_t block[16] = {};
    int written = 0;
    if (suite_ == CipherSuite::ChaCha20Poly1305SHA256) {
        // The sample is the 32-bit little-endian counter and the 96-bit
        // nonce, as OpenSSL's ChaCha20 takes its IV.
        if (EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, sample.data()) != 1 ||
            EVP_EncryptUpdate(context_, block, &written, block, 5) != 1)
            fail("header protection failed");
    } else if (EVP_EncryptUpdate(context_, block, &written, sample.data(), 16) != 1 || written != 16) {
        fail("header protection failed");
    }
    return {block[0], block[1], block[2], block[3], block[4]};
}

namespace {

// Masks four low bits of a long header and five of a short one. The top bit that tells them apart
// is never masked, so the answer is the same before and after masking.
std::uint8_t firstByteMaskBits(std::uint8_t firstByte) { return (firstByte & 0x80) ? 0x0f : 0x1f; }

}  // namespace

// Expects the header written in clear, the plaintext payload after it and room for the tag at the
// end of the span. Everything is changed in place.
void ProtectPacket(std::span<std::uint8_t> packet, std::size_t packetNumberOffset, PacketNumber number,
                   PacketAEAD& aead, HeaderProtection& headerProtection) {
    if (packet.empty()) throw std::invalid_argument("empty packet");
    // The low two bits hold the length minus one: a first byte of 0x41 means a two-byte packet
    // number.
    const std::size_t packetNumberLength = (packet[0] & 0x03) + 1;
    const std::size_t headerLength = packetNumberOffset + packetNumberLength;
    // The sample starts four bytes after the packet number's offset whatever its real length. With
    // offset 9, a one-byte number and 16-byte sample and tag, the packet needs 9 + 4 + 16 = 29
    // bytes, so the payload must have at least 3; callers have to pad shorter ones.
    if (packet.size() < packetNumberOffset + 4 + headerProtectionSampleLength ||
        packet.size() < headerLength + aeadTagLength)
        throw std::invalid_argument("packet too short to protect");
    const auto payload = packet.subspan(headerLength, packet.size() - headerLength - aeadTagLength);
    // Must precede the masking, since the sample is ciphertext and the tag covers the unmasked
    // header.
    aead.Seal(number, packet.first(headerLength), payload, packet.last<aeadTagLength>());
    const auto mask =
        headerProtection.Mask(packet.subspan(packetNumberOffset + 4).first<headerProtectionSampleLength>());
    packet[0] ^= mask[0] & firstByteMaskBits(packet[0]);
    for (std::size_t i = 0; i < packetNumberLength; ++i) packet[packetNumberOffset + i] ^= mask[1 + i];
}

// Unmasks the header in place and reports its fields, or returns nothing for a packet too short to
// sample. Run it once per packet: XORing again would put the mask back.
std::optional<UnmaskedHeader> RemoveHeaderProtection(std::span<std::uint8_t> packet, std::size_t packetNumberOffset,
                                                     HeaderProtection& headerProtection) {
    if (packet.empty() || packet.size() < packetNumberOffset + 4 + headerProtectionSampleLength) return std::nullopt;
    const auto mask =
        headerProtection.Mask(std::span<const std::uint8_t>(packet).subspan(packetNumberOffset + 4).first<headerProtectionSampleLength>());
    // The first byte comes first, because its low two bits say how many packet number bytes to
    // unmask.
    packet[0] ^= mask[0] & firstByteMaskBits(packet[0]);
    UnmaskedHeader header;
    header.firstByte = packet[0];
    header.packetNumberLength = (packet[0] & 0x03) + 1;
    // Only short headers carry a key phase bit; in a long one the flag stays false.
    header.keyPhase = !(packet[0] & 0x80) && (packet[0] & 0x04);
    for (std::size_t i = 0; i < header.packetNumberLength; ++i) {
        // Each byte is unmasked before it joins the big-endian value: 0x12 then 0x34 gives 0x1234.
        packet[packetNumberOffset + i] ^= mask[1 + i];
        header.truncatedPacketNumber = (header.truncatedPacketNumber << 8) | packet[packetNumberOffset + i];
    }
    return header;
}

// Needs the header already unmasked in the packet. As a separate step it lets the caller pick the
// AEAD by header.keyPhase first. Packets that are too short or fail to authenticate yield nothing;
// authenticated ones that break a protocol rule throw.
std::optional<UnprotectedPacket> OpenPacket(std::span<std::uint8_t> packet, std::size_t packetNumberOffset,
                                            const UnmaskedHeader& header, PacketNumber largestReceived,
                                            PacketAEAD& aead) {
    const std::size_t headerLength = packetNumberOffset + header.packetNumberLength;
    if (packet.size() < headerLength + aeadTagLength) return std::nullopt;
    UnprotectedPacket out;
    // The full number is rebuilt from its low bytes and the largest one received. A wrong guess
    // gives a wrong nonce, so the packet then fails to authenticate.
    out.packetNumber = DecodePacketNumber(largestReceived, header.truncatedPacketNumber, header.packetNumberLength);
    out.firstByte = header.firstByte;
    out.keyPhase = header.keyPhase;
    out.header = packet.first(headerLength);
    out.payload = packet.subspan(headerLength, packet.size() - headerLength - aeadTagLength);
    if (!aead.Open(out.packetNumber, out.header, out.payload, std::span<const std::uint8_t>(packet).last<aeadTagLength>()))
        return std::nullopt;
    // Reserved bits: 0x0c of a long header, 0x18 of a short one.
    const std::uint8_t reserved = (header.firstByte & 0x80) ? 0x0c : 0x18;
    // Checked only after authentication: before it, these bits could come from a damaged packet,
    // which should be dropped and not end the connection.
    if (header.firstByte & reserved)
        throw TransportError(transport_error::protocolViolation, "reserved header bits set", false);
    if (out.payload.empty()) throw TransportError(transport_error::protocolViolation, "packet without frames", false);
    return out;
}

// Both steps in one call, for callers that know the AEAD before seeing the key phase.
std::optional<UnprotectedPacket> UnprotectPacket(std::span<std::uint8_t> packet, std::size_t packetNumberOffset,
                                                 PacketNumber largestReceived, PacketAEAD& aead,
                                                 HeaderProtection& headerProtection) {
    const auto header = RemoveHeaderProtection(packet, packetNumberOffset, headerProtection);
    if (!header) return std::nullopt;
    return OpenPacket(packet, packetNumberOffset, *header, largestReceived, aead);
}

}  // namespace orvinta::rushline::quic
