/*
 * Turns a cipher name and a digest name into a keyed cipher object and offers it as encrypter and
 * decrypter. The constructor only stores the names; configureWithCipherEncKey picks the
 * implementation by name suffix, keys both directions and then publishes the result with its
 * digest and tag lengths. The version, random generator and HMAC helpers use none of that state.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CCorvaneOpenVPNProtocol/CryptoCiphers.hpp"
#include "CorvaneUtils/Fatal.hpp"
#include "CryptoSupport.hpp"

namespace corvane {

using crypto_detail::fail;
using crypto_detail::lowercased;

namespace {
// Case-sensitive, so it relies on the names having been lowercased by the constructor. The size
// test comes first because the subtraction would wrap for a text shorter than the suffix.
bool hasSuffix(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

CryptoBox::CryptoBox(std::optional<std::string_view> cipherAlgorithm, std::optional<std::string_view> digestAlgorithm) {
    CORVANE_PRECONDITION(cipherAlgorithm || digestAlgorithm, "cipherAlgorithm || digestAlgorithm");
    if (cipherAlgorithm) cipherAlgorithm_ = lowercased(*cipherAlgorithm);
    if (digestAlgorithm) digestAlgorithm_ = lowercased(*digestAlgorithm);
}

CryptoBox::~CryptoBox() {
    encrypter_.reset();
    decrypter_.reset();
}

// May be called again to change keys. The new object is built in locals, so a false return leaves
// the previous encrypter and decrypter in place.
bool CryptoBox::configureWithCipherEncKey(const ZeroingData* cipherEncKey, const ZeroingData* cipherDecKey,
                                          const ZeroingData* hmacEncKey, const ZeroingData* hmacDecKey,
                                          CryptoErrorOut error) {
    // Either pair is enough to pass here. The chosen cipher object checks the keys it needs
    // itself, so a CBC cipher without HMAC keys still stops there.
    CORVANE_PRECONDITION((cipherEncKey && cipherDecKey) || (hmacEncKey && hmacDecKey),
                         "(cipherEncKey && cipherDecKey) || (hmacEncKey && hmacDecKey)");
    // Names OpenSSL does not know are refused here rather than stopping the
    // process in the cipher objects.
    if (cipherAlgorithm_ && EVP_get_cipherbyname(cipherAlgorithm_->c_str()) == nullptr) {
        return fail(error, OpenVPNErrorCodeUnsupportedCipher);
    }
    // Worked out before the digest check because these modes authenticate by themselves. With
    // AES-256-GCM an unknown digest name is ignored, while with AES-256-CBC it is refused.
    const bool aead = cipherAlgorithm_ && (hasSuffix(*cipherAlgorithm_, "-gcm") || *cipherAlgorithm_ == "chacha20-poly1305");
    if (!aead && digestAlgorithm_ && EVP_get_digestbyname(digestAlgorithm_->c_str()) == nullptr) {
        return fail(error, OpenVPNErrorCodeUnsupportedCipher);
    }
    std::shared_ptr<Encrypter> encrypter;
    std::shared_ptr<Decrypter> decrypter;
    if (!cipherAlgorithm_) {
        if (!digestAlgorithm_) return fail(error, OpenVPNErrorCodeUnsupportedCipher);
        // Without a cipher, CryptoCBC only adds and checks an HMAC and leaves the data readable.
        auto cbc = std::make_shared<CryptoCBC>(std::nullopt, *digestAlgorithm_);
        encrypter = cbc;
        decrypter = cbc;
    } else if (hasSuffix(*cipherAlgorithm_, "-cbc")) {
        if (!digestAlgorithm_) return fail(error, OpenVPNErrorCodeUnsupportedCipher);
        auto cbc = std::make_shared<CryptoCBC>(*cipherAlgorithm_, *digestAlgorithm_);
        encrypter = cbc;
        decrypter = cbc;
    } else if (aead) {
        auto aead = std::make_shared<CryptoAEAD>(*cipherAlgorithm_);
        encrypter = aead;
        decrypter = aead;
    } else if (hasSuffix(*cipherAlgorithm_, "-ctr")) {
        if (!digestAlgorithm_) return fail(error, OpenVPNErrorCodeUnsupportedCipher);
        auto ctr = std::make_shared<CryptoCTR>(*cipherAlgorithm_, *digestAlgorithm_);
        encrypter = ctr;
        decrypter = ctr;
    } else {
        return fail(error, OpenVPNErrorCodeUnsupportedCipher);
    }
    // Both pointers refer to one object, which keeps separate state for each direction, so the
    // second call does not undo the first.
    encrypter->configureEncryptionWithCipherKey(cipherEncKey, hmacEncKey);
    decrypter->configureDecryptionWithCipherKey(cipherDecKey, hmacDecKey);
    if (encrypter->digestLength() != decrypter->digestLength()) {
        fatalError("Digest length mismatch in encrypter/decrypter");
    }
    encrypter_ = std::move(encrypter);
    decrypter_ = std::move(decrypter);
    digestLength_ = encrypter_->digestLength();
    tagLength_ = encrypter_->tagLength();
    return true;
}

// Reports the library loaded at run time, which can differ from the headers used for the build.
std::string CryptoBox::version() { return OpenSSL_version(OPENSSL_VERSION); }

// Draws one byte to learn whether the generator works, and that alone decides the result. The seed
// is mixed into the existing state and does not replace it; a length of zero skips it.
bool CryptoBox::preparePRNGWithSeed(const std::uint8_t* seed, std::int64_t length) {
    unsigned char probe = 0;
    const bool working = RAND_bytes(&probe, 1) == 1;
    OPENSSL_cleanse(&probe, 1);
    if (working && length > 0) RAND_seed(seed, static_cast<int>(length));
    return working;
}

// One-shot HMAC. The output buffer must hold the full digest, for example 32 bytes for SHA256. An
// unknown digest returns false with hmacLength untouched, and the error output is never filled.
bool CryptoBox::hmacWithDigestName(std::string_view digestName, const std::uint8_t* secret, std::int64_t secretLength,
                                   const std::uint8_t* data, std::int64_t dataLength, std::uint8_t* hmac,
                                   std::int64_t* hmacLength, CryptoErrorOut) {
    CORVANE_PRECONDITION(!digestName.empty(), "digestName");
    CORVANE_PRECONDITION(secret != nullptr, "secret");
    CORVANE_PRECONDITION(data != nullptr, "data");
    const std::string name(digestName);
    const EVP_MD* digest = EVP_get_digestbyname(name.c_str());
    if (digest == nullptr) return false;
    unsigned int written = 0;
    if (HMAC(digest, secret, static_cast<int>(secretLength), data, static_cast<std::size_t>(dataLength), hmac,
             &written) == nullptr) {
        return false;
    }
    *hmacLength = written;
    return true;
}

}  // namespace corvane
