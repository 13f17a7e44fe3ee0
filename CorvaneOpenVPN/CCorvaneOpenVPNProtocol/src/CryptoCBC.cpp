/*
 * Encrypts with a CBC cipher and then authenticates with an HMAC, giving [HMAC][IV][ciphertext].
 * Without a cipher it gives [HMAC][plaintext] and serves as a pure authenticator. Each direction
 * must be configured before use, which loads the cipher key and a keyed HMAC context that later
 * calls reuse. Decryption checks the HMAC before it touches the ciphertext. decryptBytes and
 * verifyBytes share one HMAC context and one scratch buffer, so they must not run at the same time
 * on one object.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>

#include "CCorvaneOpenVPNProtocol/CryptoCiphers.hpp"
#include "CCorvaneOpenVPNProtocol/DataPathCrypto.hpp"
#include "CorvaneCore/SafeAllocation.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "CryptoSupport.hpp"

namespace corvane {

using crypto_detail::fail;

namespace {
// Leaves room for the largest OpenSSL digest, which is 64 bytes.
constexpr std::size_t scratchHMACSize = 100;
constexpr std::int64_t maximumInput = std::numeric_limits<std::int32_t>::max();
}  // namespace

CryptoCBC::CryptoCBC(std::optional<std::string_view> cipherName, std::string_view digestName) {
    // Without a name cipher_ stays null, which the other methods take as the sign for HMAC-only
    // work.
    if (cipherName) {
        CORVANE_PRECONDITION(crypto_detail::hasSuffixIgnoringCase(*cipherName, "CBC"),
                             "[[cipherName uppercaseString] hasSuffix:@\"CBC\"]");
        const std::string name(*cipherName);
        cipher_ = EVP_get_cipherbyname(name.c_str());
        if (cipher_ == nullptr) fatalError("Unknown cipher '" + name + "'");
        cipherKeyLength_ = EVP_CIPHER_get_key_length(cipher_);
        cipherIVLength_ = EVP_CIPHER_get_iv_length(cipher_);
        cipherBlockSize_ = EVP_CIPHER_get_block_size(cipher_);
        cipherCtxEnc_.reset(EVP_CIPHER_CTX_new());
        cipherCtxDec_.reset(EVP_CIPHER_CTX_new());
        if (cipherCtxEnc_ == nullptr || cipherCtxDec_ == nullptr) fatalError("EVP_CIPHER_CTX_new() failed");
    }
    CORVANE_PRECONDITION(!digestName.empty(), "digestName");
    utfDigestName_ = std::string(digestName);
    digest_ = EVP_get_digestbyname(utfDigestName_.c_str());
    if (digest_ == nullptr) fatalError("Unknown digest '" + utfDigestName_ + "'");
    digestLength_ = EVP_MD_get_size(digest_);
    // The HMAC key is as long as the digest output, so SHA256 uses 32 bytes. Longer key data is
    // accepted, but only its start is used.
    hmacKeyLength_ = digestLength_;
    mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (mac_ == nullptr) fatalError("EVP_MAC_fetch(HMAC) failed");
    bufferDecHMAC_ = openssl::CleansingBuffer(scratchHMACSize);
}

CryptoCBC::~CryptoCBC() = default;

// Loads the key with a null IV, since encryptBytes sets one per packet. In HMAC-only mode
// cipherKey is not looked at and may be null. A repeated call replaces the earlier keys.
void CryptoCBC::configureEncryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) {
    CORVANE_PRECONDITION(hmacKey != nullptr, "hmacKey");
    CORVANE_PRECONDITION(hmacKey->count() >= hmacKeyLength_, "hmacKey.count >= self.hmacKeyLength");
    if (cipher_ != nullptr) {
        CORVANE_PRECONDITION(cipherKey != nullptr && cipherKey->count() >= cipherKeyLength_,
                             "cipherKey.count >= self.cipherKeyLength");
        EVP_CIPHER_CTX_reset(cipherCtxEnc_.get());
        if (EVP_CipherInit(cipherCtxEnc_.get(), cipher_, cipherKey->bytes(), nullptr, 1) != 1) fatalError("EVP_CipherInit() failed");
    }
    hmacKeyEnc_ = hmacKey->withOffset(0, hmacKeyLength_);
    macCtxEnc_ = crypto_detail::keyedHMAC(mac_.get(), utfDigestName_, *hmacKeyEnc_);
}

void CryptoCBC::configureDecryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) {
    CORVANE_PRECONDITION(hmacKey != nullptr, "hmacKey");
    CORVANE_PRECONDITION(hmacKey->count() >= hmacKeyLength_, "hmacKey.count >= self.hmacKeyLength");
    if (cipher_ != nullptr) {
        CORVANE_PRECONDITION(cipherKey != nullptr && cipherKey->count() >= cipherKeyLength_,
                             "cipherKey.count >= self.cipherKeyLength");
        EVP_CIPHER_CTX_reset(cipherCtxDec_.get());
        if (EVP_CipherInit(cipherCtxDec_.get(), cipher_, cipherKey->bytes(), nullptr, 0) != 1) fatalError("EVP_CipherInit() failed");
    }
    hmacKeyDec_ = hmacKey->withOffset(0, hmacKeyLength_);
    macCtxDec_ = crypto_detail::keyedHMAC(mac_.get(), utfDigestName_, *hmacKeyDec_);
}

// The overhead given here is the HMAC and the IV. CBC padding adds up to one more block, for which
// safe_crypto_capacity has to leave room.
std::int64_t CryptoCBC::encryptionCapacityWithLength(std::int64_t length) const {
    return static_cast<std::int64_t>(
        safe_crypto_capacity(static_cast<std::uint64_t>(length), static_cast<std::uint64_t>(digestLength_ + cipherIVLength_)));
}

// A null key makes EVP_MAC_init restart with the key already in the context, so messages need no
// new keying. A null context, as before configuration, gives false. The output must hold
// digestLength_ bytes.
bool CryptoCBC::hmac(EVP_MAC_CTX* ctx, const std::uint8_t* bytes, std::int64_t length, std::uint8_t* out) {
    std::size_t written = 0;
    return ctx != nullptr && EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(ctx, bytes, static_cast<std::size_t>(length)) == 1 &&
           EVP_MAC_final(ctx, out, &written, static_cast<std::size_t>(digestLength_)) == 1 &&
           written == static_cast<std::size_t>(digestLength_);
}

bool CryptoCBC::encryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest,
                             std::int64_t* destLength, const CryptoCallFlags* flags, CryptoErrorOut error) {
    // With SHA1 and AES-CBC the HMAC is at 0, the IV at 20 and the ciphertext at 36. An input of
    // 100 bytes is padded to 112, for a total of 148.
    std::uint8_t* outIV = dest + digestLength_;
    std::uint8_t* outEncrypted = outIV + cipherIVLength_;
    std::int64_t encryptedLength = 0;
    if (cipher_ == nullptr) {
        CORVANE_PRECONDITION(cipherIVLength_ == 0, "cipherIVLength is non-zero");
        // The pointers are equal when the caller already placed the data after the digest gap, as
        // ControlPacket does. memmove also copes with a partial overlap.
        if (outEncrypted != bytes) std::memmove(outEncrypted, bytes, static_cast<std::size_t>(length));
        encryptedLength = length;
    } else {
        if (length < 0 || length > maximumInput) return fail(error, OpenVPNErrorCodeCipherOperation);
        // With presetIV the caller must have written the IV to dest + digestLength_ beforehand.
        // Otherwise a fresh random one goes there, so equal plaintexts give different ciphertexts.
        if (flags == nullptr || !flags->presetIV) {
            if (RAND_bytes(outIV, cipherIVLength_) != 1) return fail(error, OpenVPNErrorCodeRandomSource);
        }
        int updated = 0;
        int finished = 0;
        if (EVP_CipherInit(cipherCtxEnc_.get(), nullptr, nullptr, outIV, -1) != 1 ||
            EVP_CipherUpdate(cipherCtxEnc_.get(), outEncrypted, &updated, bytes, static_cast<int>(length)) != 1 ||
            EVP_CipherFinal_ex(cipherCtxEnc_.get(), outEncrypted + updated, &finished) != 1) {
            return fail(error, OpenVPNErrorCodeCipherOperation);
        }
        encryptedLength = updated + finished;
    }
    // Runs last because it covers the IV and the finished ciphertext. In HMAC-only mode the IV
    // length is 0 and it covers the plaintext.
    if (!hmac(macCtxEnc_.get(), outIV, cipherIVLength_ + encryptedLength, dest)) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    *destLength = digestLength_ + cipherIVLength_ + encryptedLength;
    return true;
}

bool CryptoCBC::decryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest,
                             std::int64_t* destLength, const CryptoCallFlags*, CryptoErrorOut error) {
    // The lower bound keeps encryptedLength below from going negative. With SHA1 and AES-CBC, 36
    // bytes pass but then fail in EVP_CipherFinal_ex, as there is no padding block.
    if (length > maximumInput || length < digestLength_ + cipherIVLength_) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    if (!hmac(macCtxDec_.get(), bytes + digestLength_, length - digestLength_, bufferDecHMAC_.data())) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of the HMAC matched. Returning here keeps altered data from reaching the padding check,
    // whose errors could tell something about the plaintext.
    if (CRYPTO_memcmp(bufferDecHMAC_.data(), bytes, static_cast<std::size_t>(digestLength_)) != 0) {
        return fail(error, OpenVPNErrorCodeDigestMismatch);
    }
    const std::uint8_t* encrypted = bytes + digestLength_ + cipherIVLength_;
    const std::int64_t encryptedLength = length - digestLength_ - cipherIVLength_;
    if (cipher_ == nullptr) {
        std::memmove(dest, encrypted, static_cast<std::size_t>(encryptedLength));
        *destLength = encryptedLength;
        return true;
    }
    int updated = 0;
    int finished = 0;
    // The IV is read from the packet itself, right after the HMAC. Key and direction stay as
    // configured.
    if (EVP_CipherInit(cipherCtxDec_.get(), nullptr, nullptr, bytes + digestLength_, -1) != 1 ||
        EVP_CipherUpdate(cipherCtxDec_.get(), dest, &updated, encrypted, static_cast<int>(encryptedLength)) != 1 ||
        EVP_CipherFinal_ex(cipherCtxDec_.get(), dest + updated, &finished) != 1) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    *destLength = updated + finished;
    return true;
}

// Checks the HMAC without decrypting or writing any output. Only the digest length is required, so
// input too short for decryptBytes can still pass, and input shorter than the digest is reported
// as a mismatch, not as a cipher error.
bool CryptoCBC::verifyBytes(const std::uint8_t* bytes, std::int64_t length, const CryptoCallFlags*,
                            CryptoErrorOut error) {
    if (length > maximumInput || length < digestLength_) return fail(error, OpenVPNErrorCodeDigestMismatch);
    if (!hmac(macCtxDec_.get(), bytes + digestLength_, length - digestLength_, bufferDecHMAC_.data())) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    if (CRYPTO_memcmp(bufferDecHMAC_.data(), bytes, static_cast<std::size_t>(digestLength_)) != 0) {
        return fail(error, OpenVPNErrorCodeDigestMismatch);
    }
    return true;
}

// This object must already be owned by a shared_ptr, as CryptoBox arranges with make_shared;
// otherwise shared_from_this throws.
std::shared_ptr<DataPathEncrypter> CryptoCBC::dataPathEncrypter() {
    return std::make_shared<DataPathCryptoCBC>(shared_from_this());
}

std::shared_ptr<DataPathDecrypter> CryptoCBC::dataPathDecrypter() {
    return std::make_shared<DataPathCryptoCBC>(shared_from_this());
}

}  // namespace corvane
