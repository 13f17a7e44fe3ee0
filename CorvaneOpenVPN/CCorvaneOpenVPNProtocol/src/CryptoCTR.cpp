/*
 * Encrypts and authenticates packets with a counter-mode cipher whose IV is taken from the
 * packet's own HMAC tag. Going out, the tag is computed over the additional data and the
 * plaintext, written at the front of the output, then read back to start the cipher. Coming in,
 * the cipher has to run first, and the tag of its result is compared with the received one. Each
 * direction has its own cipher and HMAC contexts, which its configure method loads with keys and
 * each packet then restarts, so two calls in the same direction must not overlap.
 */
#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "CCorvaneOpenVPNProtocol/CryptoCiphers.hpp"
#include "CorvaneCore/SafeAllocation.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "CryptoSupport.hpp"

namespace corvane {

using crypto_detail::fail;

// Looks up the algorithms and allocates the contexts but loads no key. An unknown name or a failed
// allocation goes to fatalError instead of a returned error.
CryptoCTR::CryptoCTR(std::string_view cipherName, std::string_view digestName) {
    CORVANE_PRECONDITION(crypto_detail::hasSuffixIgnoringCase(cipherName, "CTR"),
                         "[[cipherName uppercaseString] hasSuffix:@\"CTR\"]");
    CORVANE_PRECONDITION(!digestName.empty(), "digestName");
    // The lookup takes a C string, and a string_view need not end in a null byte, so the name is
    // copied.
    const std::string name(cipherName);
    cipher_ = EVP_get_cipherbyname(name.c_str());
    if (cipher_ == nullptr) fatalError("Unknown cipher '" + name + "'");
    cipherKeyLength_ = EVP_CIPHER_get_key_length(cipher_);
    cipherIVLength_ = EVP_CIPHER_get_iv_length(cipher_);
    cipherCtxEnc_.reset(EVP_CIPHER_CTX_new());
    cipherCtxDec_.reset(EVP_CIPHER_CTX_new());
    if (cipherCtxEnc_ == nullptr || cipherCtxDec_ == nullptr) fatalError("EVP_CIPHER_CTX_new() failed");
    utfDigestName_ = std::string(digestName);
    digest_ = EVP_get_digestbyname(utfDigestName_.c_str());
    if (digest_ == nullptr) fatalError("Unknown digest '" + utfDigestName_ + "'");
    hmacKeyLength_ = EVP_MD_get_size(digest_);
    // The wire layout reserves exactly tagSize bytes in front of the ciphertext, so a digest of
    // another size, such as the 20 bytes of SHA-1, cannot be used.
    if (hmacKeyLength_ != tagSize) fatalError("Expected digest size to be tag length (32)");
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (mac_ == nullptr) fatalError("EVP_MAC_fetch(HMAC) failed");
    bufferDecHMAC_ = openssl::CleansingBuffer(tagSize);
}

CryptoCTR::~CryptoCTR() = default;

// May be called again to change keys. Longer keys are accepted, but just the leading
// cipherKeyLength_ and hmacKeyLength_ bytes take part.
void CryptoCTR::configureEncryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) {
    CORVANE_PRECONDITION(hmacKey != nullptr, "hmacKey");
    CORVANE_PRECONDITION(hmacKey->count() >= hmacKeyLength_, "hmacKey.count >= self.hmacKeyLength");
    CORVANE_PRECONDITION(cipherKey != nullptr && cipherKey->count() >= cipherKeyLength_,
                         "cipherKey.count >= self.cipherKeyLength");
    EVP_CIPHER_CTX_reset(cipherCtxEnc_.get());
    // The IV stays null because it differs per packet; encryptBytes supplies it later without
    // repeating the key. The final 1 selects encryption.
    if (EVP_CipherInit(cipherCtxEnc_.get(), cipher_, cipherKey->bytes(), nullptr, 1) != 1) fatalError("EVP_CipherInit() failed");
    hmacKeyEnc_ = hmacKey->withOffset(0, hmacKeyLength_);
    macCtxEnc_ = crypto_detail::keyedHMAC(mac_.get(), utfDigestName_, *hmacKeyEnc_);
}

// Mirrors the encryption setup on the decryption contexts, with a final 0 to select that
// direction.
void CryptoCTR::configureDecryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) {
    CORVANE_PRECONDITION(hmacKey != nullptr, "hmacKey");
    CORVANE_PRECONDITION(hmacKey->count() >= hmacKeyLength_, "hmacKey.count >= self.hmacKeyLength");
    CORVANE_PRECONDITION(cipherKey != nullptr && cipherKey->count() >= cipherKeyLength_,
                         "cipherKey.count >= self.cipherKeyLength");
    EVP_CIPHER_CTX_reset(cipherCtxDec_.get());
    if (EVP_CipherInit(cipherCtxDec_.get(), cipher_, cipherKey->bytes(), nullptr, 0) != 1) fatalError("EVP_CipherInit() failed");
    hmacKeyDec_ = hmacKey->withOffset(0, hmacKeyLength_);
    macCtxDec_ = crypto_detail::keyedHMAC(mac_.get(), utfDigestName_, *hmacKeyDec_);
}

std::int64_t CryptoCTR::encryptionCapacityWithLength(std::int64_t length) const {
    // 49 = the tag, the IV and one spare byte.
    return static_cast<std::int64_t>(safe_crypto_capacity(static_cast<std::uint64_t>(length), 49));
}

bool CryptoCTR::tag(EVP_MAC_CTX* ctx, const CryptoCallFlags& flags, const std::uint8_t* bytes, std::int64_t length,
                    std::uint8_t* out) {
    std::size_t written = 0;
    // The null key makes OpenSSL restart the HMAC with the key set by keyedHMAC. A null context
    // means this direction was never configured, which the callers report as a cipher error.
    if (ctx == nullptr || EVP_MAC_init(ctx, nullptr, 0, nullptr) != 1) return false;
    // Additional data goes in before the payload. Both ends must feed the same bytes in the same
    // order, or the tags differ.
    if (flags.adLength > 0 && EVP_MAC_update(ctx, flags.ad, static_cast<std::size_t>(flags.adLength)) != 1) return false;
    if (length > 0 && EVP_MAC_update(ctx, bytes, static_cast<std::size_t>(length)) != 1) return false;
    if (EVP_MAC_final(ctx, out, &written, tagSize) != 1) return false;
    if (written != static_cast<std::size_t>(tagSize)) fatalError("Incorrect digest size");
    return true;
}

// Writes the tag, then the ciphertext. With 100 plaintext bytes and a 32-byte tag, the ciphertext
// starts at dest + 32 and destLength becomes 132. It is set on success alone.
bool CryptoCTR::encryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest,
                             std::int64_t* destLength, const CryptoCallFlags* flags, CryptoErrorOut error) {
    CORVANE_PRECONDITION(flags != nullptr, "flags");
    // OpenSSL takes the length as an int, so larger values are refused before the cast below.
    if (length < 0 || length > std::numeric_limits<std::int32_t>::max()) return fail(error, OpenVPNErrorCodeCipherOperation);
    // The tag must be complete before the cipher starts, because its leading bytes are the IV.
    // Since this writes to dest while bytes is still needed, the two ranges must not overlap.
    if (!tag(macCtxEnc_.get(), *flags, bytes, length, dest)) return fail(error, OpenVPNErrorCodeCipherOperation);
    int updated = 0;
    int finished = 0;
    // Null cipher and key keep the configured ones, and -1 keeps the direction; this call changes
    // just the IV.
    if (EVP_CipherInit(cipherCtxEnc_.get(), nullptr, nullptr, dest, -1) != 1 ||
        EVP_CipherUpdate(cipherCtxEnc_.get(), dest + tagSize, &updated, bytes, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(cipherCtxEnc_.get(), dest + tagSize + updated, &finished) != 1) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    *destLength = tagSize + updated + finished;
    return true;
}

bool CryptoCTR::decryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest,
                             std::int64_t* destLength, const CryptoCallFlags* flags, CryptoErrorOut error) {
    CORVANE_PRECONDITION(flags != nullptr, "flags");
    // A packet of exactly tagSize bytes passes and stands for an empty plaintext.
    if (length < tagSize || length > std::numeric_limits<std::int32_t>::max()) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    int updated = 0;
    int finished = 0;
    if (EVP_CipherInit(cipherCtxDec_.get(), nullptr, nullptr, bytes, -1) != 1 ||
        EVP_CipherUpdate(cipherCtxDec_.get(), dest, &updated, bytes + tagSize, static_cast<int>(length - tagSize)) != 1 ||
        EVP_CipherFinal_ex(cipherCtxDec_.get(), dest + updated, &finished) != 1) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    const std::int64_t plainLength = updated + finished;
    // The tag covers plaintext, so it can be checked only after decryption. On failure dest
    // already holds unverified bytes, so callers must use it only when this method returns true.
    if (!tag(macCtxDec_.get(), *flags, dest, plainLength, bufferDecHMAC_.data())) return fail(error, OpenVPNErrorCodeCipherOperation);
    // CRYPTO_memcmp takes the same time wherever the first difference lies, unlike memcmp.
    if (CRYPTO_memcmp(bufferDecHMAC_.data(), bytes, tagSize) != 0) return fail(error, OpenVPNErrorCodeDigestMismatch);
    *destLength = plainLength;
    return true;
}

bool CryptoCTR::verifyBytes(const std::uint8_t*, std::int64_t, const CryptoCallFlags*, CryptoErrorOut) {
    throw std::invalid_argument("Verification not supported");
}

std::shared_ptr<DataPathEncrypter> CryptoCTR::dataPathEncrypter() {
    throw std::invalid_argument("DataPathEncryption not supported");
}

std::shared_ptr<DataPathDecrypter> CryptoCTR::dataPathDecrypter() {
    throw std::invalid_argument("DataPathEncryption not supported");
}

}  // namespace corvane
