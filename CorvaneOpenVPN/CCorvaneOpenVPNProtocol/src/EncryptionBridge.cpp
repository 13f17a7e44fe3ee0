/*
 * Derives the data channel keys of an OpenVPN session from the secrets the two peers exchanged and
 * loads them into a CryptoBox. Control runs from the constructor that takes the secrets through
 * keyBlock, which applies keyMethod2PRF twice: pre-master secret to master secret, then master
 * secret to key block. The delegated constructor cuts that block into four keys and configures the
 * box. Failed HMACs and a rejected configuration surface as exceptions, while missing server
 * randoms end in fatalError. Seeding the random number generator stands apart from this path and
 * reports failure by its return value.
 */
#include "CCorvaneOpenVPNProtocol/EncryptionBridge.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <exception>

#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneUtils/Fatal.hpp"

namespace corvane::OpenVPN {

namespace {

constexpr std::int64_t maximumDigest = EVP_MAX_MD_SIZE;

// Turns a failed HMAC into an exception, so the derivation loops never carry on with a half-made
// digest. An input of length zero is passed as the address of a static byte with its length still
// 0, so the HMAC call receives a non-null pointer.
void hmacOrThrow(std::string_view digest, const std::uint8_t* secret, std::int64_t secretLength,
                 const std::uint8_t* data, std::int64_t dataLength, std::uint8_t* out, std::int64_t* outLength) {
    static const std::uint8_t empty = 0;
    if (!CryptoBox::hmacWithDigestName(digest, secretLength > 0 ? secret : &empty, secretLength,
                                       dataLength > 0 ? data : &empty, dataLength, out, outLength, nullptr)) {
        throw OpenVPNErrorWithCode(OpenVPNErrorCodeCipherOperation);
    }
}

// P_hash(secret, seed, n): A(1) = HMAC(secret, seed), out += HMAC(secret, A(i) | seed).
void pHash(std::string_view digest, const std::uint8_t* secret, std::int64_t secretLength, const ZeroingData& seed,
           ZeroingData& out) {
    // The buffers take the largest digest, while aLength holds the real size: 16 bytes for MD5, 20
    // for SHA-1.
    ZeroingData a(maximumDigest);
    std::int64_t aLength = 0;
    hmacOrThrow(digest, secret, secretLength, seed.bytes(), seed.count(), a.mutableBytes(), &aLength);
    ZeroingData work(maximumDigest + seed.count());
    ZeroingData chunk(maximumDigest);
    std::int64_t written = 0;
    // Each round yields one digest. For 48 bytes of output MD5 runs three rounds of 16, and SHA-1
    // takes 20, 20 and then only 8 bytes of its third digest.
    while (written < out.count()) {
        std::memcpy(work.mutableBytes(), a.bytes(), static_cast<std::size_t>(aLength));
        if (seed.count() > 0) std::memcpy(work.mutableBytes() + aLength, seed.bytes(), static_cast<std::size_t>(seed.count()));
        std::int64_t chunkLength = 0;
        hmacOrThrow(digest, secret, secretLength, work.bytes(), aLength + seed.count(), chunk.mutableBytes(), &chunkLength);
        const std::int64_t take = std::min(chunkLength, out.count() - written);
        std::memcpy(out.mutableBytes() + written, chunk.bytes(), static_cast<std::size_t>(take));
        written += take;
        std::int64_t nextLength = 0;
        // A(i+1) is computed into its own buffer because A(i) is the HMAC's input at that moment.
        ZeroingData next(maximumDigest);
        hmacOrThrow(digest, secret, secretLength, a.bytes(), aLength, next.mutableBytes(), &nextLength);
        std::memcpy(a.mutableBytes(), next.bytes(), static_cast<std::size_t>(nextLength));
        aLength = nextLength;
    }
}

void append(ZeroingData& to, const ZeroingData* part) {
    CORVANE_PRECONDITION(part != nullptr, "secret present");
    to.appendData(*part);
}

}  // namespace

// The pseudorandom function of TLS 1.0: one half of the secret keys an MD5 stream, the other a
// SHA-1 stream, and the result is their XOR. Both streams use the label followed by the seed.
std::shared_ptr<ZeroingData> keyMethod2PRF(std::string_view label, const ZeroingData& secret, const ZeroingData& seed,
                                           std::int64_t length) {
    const std::int64_t s = secret.count();
    // Rounded up, so the halves share the middle byte of an odd-length secret: with s = 5, half is
    // 3, MD5 gets bytes 0 to 2 and SHA-1, starting at 5 / 2 = 2, gets bytes 2 to 4.
    const std::int64_t half = s / 2 + s % 2;
    auto fullSeed = std::make_shared<ZeroingData>(label, false);
    fullSeed->appendData(seed);
    ZeroingData md5(length);
    ZeroingData sha1(length);
    pHash("md5", secret.bytes(), half, *fullSeed, md5);
    pHash("sha1", secret.bytes() + s / 2, half, *fullSeed, sha1);
    auto result = std::make_shared<ZeroingData>(length);
    for (std::int64_t i = 0; i < length; ++i) result->mutableBytes()[i] = md5.bytes()[i] ^ sha1.bytes()[i];
    return result;
}

// The order of the seed parts is part of the protocol: client random before server random, then
// local before remote session id. A peer that joins them differently ends up with other keys. The
// session ids enter only the second derivation.
std::shared_ptr<ZeroingData> EncryptionBridge::keyBlock(const KeyMethod2Secrets& secrets, ByteView localSessionId,
                                                        ByteView remoteSessionId) {
    if (!secrets.serverRandom1 || !secrets.serverRandom2) fatalError("Configuring encryption without server randoms");
    CORVANE_PRECONDITION(secrets.preMaster != nullptr, "preMaster");
    ZeroingData masterSeed;
    append(masterSeed, secrets.random1.get());
    append(masterSeed, secrets.serverRandom1.get());
    const auto master = keyMethod2PRF("OpenVPN master secret", *secrets.preMaster, masterSeed, 48);
    ZeroingData expansionSeed;
    append(expansionSeed, secrets.random2.get());
    append(expansionSeed, secrets.serverRandom2.get());
    expansionSeed.appendData(ZeroingData(localSessionId));
    expansionSeed.appendData(ZeroingData(remoteSessionId));
    return keyMethod2PRF("OpenVPN key expansion", *master, expansionSeed, keyBlockLength);
}

// The temporary key block lives until the delegated constructor returns, so the reference stays
// valid throughout.
EncryptionBridge::EncryptionBridge(std::string_view cipherName, std::string_view digestName,
                                   const KeyMethod2Secrets& secrets, ByteView localSessionId, ByteView remoteSessionId)
    : EncryptionBridge(cipherName, digestName, *keyBlock(secrets, localSessionId, remoteSessionId)) {}

EncryptionBridge::EncryptionBridge(std::string_view cipherName, std::string_view digestName,
                                   const ZeroingData& keyBlock) {
    CORVANE_PRECONDITION(keyBlock.count() >= keyBlockLength, "keyBlock.count >= 256");
    // The block alternates cipher and HMAC keys, encrypt pair first, whereas
    // configureWithCipherEncKey takes both cipher keys before both HMAC keys. Keep the two orders
    // apart when changing either.
    const auto cipherEnc = keyBlock.withOffset(0, keyLength);
    const auto hmacEnc = keyBlock.withOffset(keyLength, keyLength);
    const auto cipherDec = keyBlock.withOffset(2 * keyLength, keyLength);
    const auto hmacDec = keyBlock.withOffset(3 * keyLength, keyLength);
    box_ = std::make_unique<CryptoBox>(cipherName, digestName);
    std::optional<orvinta::platform::PlatformError> error;
    if (!box_->configureWithCipherEncKey(cipherEnc.get(), cipherDec.get(), hmacEnc.get(), hmacDec.get(), &error)) {
        // The box's own error wins; the unsupported-cipher code is used only when it reported
        // none.
        throw error.value_or(OpenVPNErrorWithCode(OpenVPNErrorCodeUnsupportedCipher));
    }
}

bool prepareRandomNumberGenerator(std::int64_t seedLength) {
    std::shared_ptr<ZeroingData> seed;
    try {
        seed = SecureRandom::safeData(seedLength);
    } catch (const std::exception&) {
        return false;
    }
    return CryptoBox::preparePRNGWithSeed(seed->bytes(), seed->count());
}

}  // namespace corvane::OpenVPN
