/*
 * Encrypts and decrypts packets with GCM or ChaCha20-Poly1305 through OpenSSL, storing the tag
 * ahead of the ciphertext. A direction must be configured before use: that step loads the key into
 * its context and fills the fixed tail of its IV, and each packet then supplies the leading IV
 * bytes and the associated data. The two directions have separate contexts and IV buffers, so they
 * can hold different keys. Calls in one direction change that shared state and must not overlap.
 */
#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "CCorvaneOpenVPNProtocol/CryptoCiphers.hpp"
#include "CCorvaneOpenVPNProtocol/DataPathCrypto.hpp"
#include "CorvaneCore/SafeAllocation.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "CryptoSupport.hpp"

namespace corvane {

using crypto_detail::fail;

namespace {
// EVP_CipherUpdate takes its length as an int, so longer input has to be refused before the casts.
constexpr std::int64_t maximumInput = std::numeric_limits<std::int32_t>::max();
}

CryptoAEAD::CryptoAEAD(std::string_view cipherName) {
    CORVANE_PRECONDITION(crypto_detail::hasSuffixIgnoringCase(cipherName, "GCM") ||
                             crypto_detail::hasSuffixIgnoringCase(cipherName, "CHACHA20-POLY1305"),
                         "[[cipherName uppercaseString] hasSuffix:@\"GCM\"]");
    // A string_view may lack the terminating null that the OpenSSL lookup needs.
    const std::string name(cipherName);
    cipher_ = EVP_get_cipherbyname(name.c_str());
    if (cipher_ == nullptr) fatalError("Unknown cipher '" + name + "'");
    cipherKeyLength_ = EVP_CIPHER_get_key_length(cipher_);
    cipherIVLength_ = EVP_CIPHER_get_iv_length(cipher_);
    cipherCtxEnc_.reset(EVP_CIPHER_CTX_new());
    cipherCtxDec_.reset(EVP_CIPHER_CTX_new());
    if (cipherCtxEnc_ == nullptr || cipherCtxDec_ == nullptr) fatalError("EVP_CIPHER_CTX_new() failed");
    cipherIVEnc_ = openssl::CleansingBuffer(static_cast<std::size_t>(cipherIVLength_));
    cipherIVDec_ = openssl::CleansingBuffer(static_cast<std::size_t>(cipherIVLength_));
}

CryptoAEAD::~CryptoAEAD() = default;

namespace {
// Keys one direction and sets up its IV. The first PacketIdLength bytes start at zero and are
// filled per packet; the rest comes from the start of hmacKey, which serves here as IV material
// and not as a MAC key. A 12-byte IV takes 12 - PacketIdLength bytes from it.
void keyDirection(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, std::int32_t keyLength, std::int32_t ivLength,
                  std::uint8_t* iv, const ZeroingData* cipherKey, const ZeroingData* hmacKey, int enc) {
    CORVANE_PRECONDITION(cipherKey != nullptr && cipherKey->count() >= keyLength,
                         "cipherKey.count >= self.cipherKeyLength");
    CORVANE_PRECONDITION(hmacKey != nullptr, "hmacKey");
    CORVANE_PRECONDITION(hmacKey->count() >= ivLength - PacketIdLength, "hmacKey.count >= self.cipherIVLength - PacketIdLength");
    EVP_CIPHER_CTX_reset(ctx);
    if (EVP_CipherInit(ctx, cipher, cipherKey->bytes(), nullptr, enc) != 1) fatalError("EVP_CipherInit() failed");
    std::memset(iv, 0, PacketIdLength);
    std::memcpy(iv + PacketIdLength, hmacKey->bytes(), static_cast<std::size_t>(ivLength - PacketIdLength));
}
}  // namespace

void CryptoAEAD::configureEncryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) {
    keyDirection(cipherCtxEnc_.get(), cipher_, cipherKeyLength_, cipherIVLength_, cipherIVEnc_.data(), cipherKey, hmacKey, 1);
}

void CryptoAEAD::configureDecryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) {
    keyDirection(cipherCtxDec_.get(), cipher_, cipherKeyLength_, cipherIVLength_, cipherIVDec_.data(), cipherKey, hmacKey, 0);
}

std::int64_t CryptoAEAD::encryptionCapacityWithLength(std::int64_t length) const {
    return static_cast<std::int64_t>(safe_crypto_capacity(static_cast<std::uint64_t>(length), tagSize));
}

bool CryptoAEAD::encryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest,
                              std::int64_t* destLength, const CryptoCallFlags* flags, CryptoErrorOut error) {
    CORVANE_PRECONDITION(flags != nullptr, "flags");
    CORVANE_PRECONDITION(flags->adLength >= PacketIdLength, "flags->adLength >= PacketIdLength");
    if (length < 0 || length > maximumInput || flags->adLength > maximumInput) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    // Caps the copy at the size of the IV buffer. A shorter value replaces just the leading bytes
    // and keeps the tail set by keyDirection.
    const std::int64_t ivPart = std::min<std::int64_t>(flags->ivLength, cipherIVLength_);
    if (ivPart > 0) std::memcpy(cipherIVEnc_.data(), flags->iv, static_cast<std::size_t>(ivPart));
    int outLength = 0;
    int updated = 0;
    int finished = 0;
    // Null cipher and key with -1 keep the configured key and direction and change only the IV.
    // Associated data must go in before the input, and the tag exists only after
    // EVP_CipherFinal_ex. These ciphers add no padding, so 100 input bytes give tagSize + 100.
    if (EVP_CipherInit(cipherCtxEnc_.get(), nullptr, nullptr, cipherIVEnc_.data(), -1) != 1 ||
        EVP_CipherUpdate(cipherCtxEnc_.get(), nullptr, &outLength, flags->ad, static_cast<int>(flags->adLength)) != 1 ||
        EVP_CipherUpdate(cipherCtxEnc_.get(), dest + tagSize, &updated, bytes, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(cipherCtxEnc_.get(), dest + tagSize + updated, &finished) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipherCtxEnc_.get(), EVP_CTRL_AEAD_GET_TAG, tagSize, dest) != 1) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    *destLength = tagSize + updated + finished;
    return true;
}

bool CryptoAEAD::decryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest,
                              std::int64_t* destLength, const CryptoCallFlags* flags, CryptoErrorOut error) {
    // Unlike encryption, the IV part must be exactly PacketIdLength bytes. A length equal to
    // tagSize passes and means an empty ciphertext.
    if (length < tagSize || length > maximumInput || flags == nullptr || flags->iv == nullptr ||
        flags->ivLength != PacketIdLength || flags->ad == nullptr || flags->adLength < PacketIdLength ||
        flags->adLength > maximumInput) {
        if (destLength != nullptr) *destLength = 0;
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    std::memcpy(cipherIVDec_.data(), flags->iv, PacketIdLength);
    int outLength = 0;
    int updated = 0;
    int finished = 0;
    // Plaintext reaches dest before EVP_CipherFinal_ex compares the tag, so dest must be ignored
    // when this fails. The const_cast is there because the control call takes a non-const pointer,
    // though it only reads the tag.
    if (EVP_CipherInit(cipherCtxDec_.get(), nullptr, nullptr, cipherIVDec_.data(), -1) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipherCtxDec_.get(), EVP_CTRL_AEAD_SET_TAG, tagSize, const_cast<std::uint8_t*>(bytes)) != 1 ||
        EVP_CipherUpdate(cipherCtxDec_.get(), nullptr, &outLength, flags->ad, static_cast<int>(flags->adLength)) != 1 ||
        EVP_CipherUpdate(cipherCtxDec_.get(), dest, &updated, bytes + tagSize, static_cast<int>(length - tagSize)) != 1 ||
        EVP_CipherFinal_ex(cipherCtxDec_.get(), dest + updated, &finished) != 1) {
        return fail(error, OpenVPNErrorCodeCipherOperation);
    }
    *destLength = updated + finished;
    return true;
}

// The tag is checked as part of decryption, so there is no separate check to offer. This throws
// instead of returning false, and the error output stays unset.
bool CryptoAEAD::verifyBytes(const std::uint8_t*, std::int64_t, const CryptoCallFlags*, CryptoErrorOut) {
    throw std::invalid_argument("Verification not supported");
}

// shared_from_this requires that a shared_ptr already owns this object; on a stack instance it
// throws.
std::shared_ptr<DataPathEncrypter> CryptoAEAD::dataPathEncrypter() {
    return std::make_shared<DataPathCryptoAEAD>(shared_from_this());
}

std::shared_ptr<DataPathDecrypter> CryptoAEAD::dataPathDecrypter() {
    return std::make_shared<DataPathCryptoAEAD>(shared_from_this());
}

}  // namespace corvane
