/*
 * Declares the OpenSSL-backed classes that encrypt and authenticate OpenVPN packets. Each class
 * implements both the Encrypter and the Decrypter interface, so one object can stand behind both
 * pointers of a box. A direction has to be given its keys through its configure method before it
 * handles packets, either directly through encryptBytes and decryptBytes or through the data-path
 * objects made from it. Packet calls change the context of their direction, so two calls in the
 * same direction on one object must not overlap.
 */
#pragma once

// The three cipher objects behind CryptoBox. Each serves both directions with
// its own context (and, where it has one, keyed MAC context) per direction;
// a packet only resets the IV and the MAC state, the key schedules stay.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CCorvaneOpenVPNProtocol/Crypto.hpp"
#include "CCorvaneOpenVPNProtocol/OpenSSLHandle.hpp"

namespace corvane {

// A CBC cipher with an HMAC over IV and ciphertext, or an HMAC alone.
class CryptoCBC final : public Encrypter, public Decrypter, public std::enable_shared_from_this<CryptoCBC> {
public:
    // Without a cipher name the object only authenticates. The digest name is not optional,
    // because every packet of this class carries an HMAC.
    CryptoCBC(std::optional<std::string_view> cipherName, std::string_view digestName);
    ~CryptoCBC() override;
    CryptoCBC(const CryptoCBC&) = delete;
    CryptoCBC& operator=(const CryptoCBC&) = delete;

    void configureEncryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) override;
    void configureDecryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) override;
    std::int32_t digestLength() const override { return digestLength_; }
    // Authentication is reported through digestLength instead, as this class has an HMAC and no
    // AEAD tag.
    std::int32_t tagLength() const override { return 0; }
    std::int32_t cipherIVLength() const { return cipherIVLength_; }
    // Largest output of encrypting `length` bytes (HMAC, IV, padded ciphertext).
    std::int64_t maximumOutputLength(std::int64_t length) const {
        // Padding adds between one byte and a whole block, so a full block is reserved. With
        // SHA-256 and AES, 1,424 bytes give 32 + 16 + 1,424 + 16 = 1,488, which is reached exactly
        // because 1,424 is a multiple of 16.
        return digestLength_ + cipherIVLength_ + length + cipherBlockSize_;
    }
    std::int64_t encryptionCapacityWithLength(std::int64_t length) const override;
    bool encryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest, std::int64_t* destLength,
                      const CryptoCallFlags* flags, CryptoErrorOut error) override;
    bool decryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest, std::int64_t* destLength,
                      const CryptoCallFlags* flags, CryptoErrorOut error) override;
    // Of the three classes only this one supports checking a packet without decrypting it.
    bool verifyBytes(const std::uint8_t* bytes, std::int64_t length, const CryptoCallFlags* flags,
                     CryptoErrorOut error) override;
    // The enable_shared_from_this base lets the object hand out shared ownership of itself. That
    // works only while a shared_ptr already owns it, so it must not live on the stack.
    std::shared_ptr<DataPathEncrypter> dataPathEncrypter() override;
    std::shared_ptr<DataPathDecrypter> dataPathDecrypter() override;

private:
    // Takes the context as an argument so that one routine can serve both directions, each with
    // its own key.
    bool hmac(EVP_MAC_CTX* ctx, const std::uint8_t* bytes, std::int64_t length, std::uint8_t* out);

    std::int32_t cipherKeyLength_ = 0;
    std::int32_t cipherIVLength_ = 0;
    std::int32_t hmacKeyLength_ = 0;
    std::int32_t digestLength_ = 0;
    std::int32_t cipherBlockSize_ = 0;
    const EVP_CIPHER* cipher_ = nullptr;
    const EVP_MD* digest_ = nullptr;
    // OpenSSL takes the digest name as a C string, and a string_view need not end in a null byte,
    // so the name is held in a string of its own.
    std::string utfDigestName_;
    // Members are destroyed in reverse order, so the MAC contexts declared below go before the
    // algorithm they were made from.
    openssl::MAC mac_;
    openssl::CipherContext cipherCtxEnc_;
    openssl::CipherContext cipherCtxDec_;
    std::shared_ptr<ZeroingData> hmacKeyEnc_;
    std::shared_ptr<ZeroingData> hmacKeyDec_;
    openssl::MACContext macCtxEnc_;
    openssl::MACContext macCtxDec_;
    openssl::CleansingBuffer bufferDecHMAC_;
};

// The tls-crypt construction: AES-256-CTR whose IV is the HMAC-SHA256 tag.
class CryptoCTR final : public Encrypter, public Decrypter {
public:
    // The full HMAC-SHA256 output travels with the packet, but an AES-CTR IV has 16 bytes, so
    // tls-crypt uses only the first half of the tag as the IV.
    static constexpr std::int32_t tagSize = 32;

    CryptoCTR(std::string_view cipherName, std::string_view digestName);
    ~CryptoCTR() override;
    CryptoCTR(const CryptoCTR&) = delete;
    CryptoCTR& operator=(const CryptoCTR&) = delete;

    void configureEncryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) override;
    void configureDecryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) override;
    // This and tagLength report the same 32 bytes; a size that added both would count the tag
    // twice.
    std::int32_t digestLength() const override { return tagSize; }
    std::int32_t tagLength() const override { return tagSize; }
    std::int64_t encryptionCapacityWithLength(std::int64_t length) const override;
    // The tag is computed over the header and the plaintext and then supplies the IV, so it has to
    // be finished before encryption can start.
    bool encryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest, std::int64_t* destLength,
                      const CryptoCallFlags* flags, CryptoErrorOut error) override;
    // The order is reversed here: the received tag gives the IV, and the tag can be checked only
    // against the decrypted bytes. The output is therefore written before it is known to be
    // genuine and must not be used unless the call returns true.
    bool decryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest, std::int64_t* destLength,
                      const CryptoCallFlags* flags, CryptoErrorOut error) override;
    // Not supported: throws std::invalid_argument.
    bool verifyBytes(const std::uint8_t* bytes, std::int64_t length, const CryptoCallFlags* flags,
                     CryptoErrorOut error) override;
    // The interface makes this method pure virtual, so it must be overridden here too, although
    // this class lacks the shared_from_this base of the other two.
    std::shared_ptr<DataPathEncrypter> dataPathEncrypter() override;
    std::shared_ptr<DataPathDecrypter> dataPathDecrypter() override;

private:
    // Takes the flags by reference, unlike the public calls, so a null pointer has to be dealt
    // with before this point.
    bool tag(EVP_MAC_CTX* ctx, const CryptoCallFlags& flags, const std::uint8_t* bytes, std::int64_t length,
             std::uint8_t* out);

    std::int32_t cipherKeyLength_ = 0;
    std::int32_t cipherIVLength_ = 0;
    std::int32_t hmacKeyLength_ = 0;
    const EVP_CIPHER* cipher_ = nullptr;
    const EVP_MD* digest_ = nullptr;
    std::string utfDigestName_;
    openssl::MAC mac_;
    openssl::CipherContext cipherCtxEnc_;
    openssl::CipherContext cipherCtxDec_;
    std::shared_ptr<ZeroingData> hmacKeyEnc_;
    std::shared_ptr<ZeroingData> hmacKeyDec_;
    openssl::MACContext macCtxEnc_;
    openssl::MACContext macCtxDec_;
    openssl::CleansingBuffer bufferDecHMAC_;
};

// AEAD data-channel ciphers (GCM, ChaCha20-Poly1305): the 12-byte nonce is the
// 4-byte packet id followed by 8 bytes taken from the HMAC key slot.
class CryptoAEAD final : public Encrypter, public Decrypter, public std::enable_shared_from_this<CryptoAEAD> {
public:
    static constexpr std::int32_t tagSize = 16;

    explicit CryptoAEAD(std::string_view cipherName);
    ~CryptoAEAD() override;
    CryptoAEAD(const CryptoAEAD&) = delete;
    CryptoAEAD& operator=(const CryptoAEAD&) = delete;

    void configureEncryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) override;
    void configureDecryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) override;
    // The 16-byte AEAD tag does the authentication, so there is no separate digest to make room
    // for.
    std::int32_t digestLength() const override { return 0; }
    std::int32_t tagLength() const override { return tagSize; }
    std::int64_t encryptionCapacityWithLength(std::int64_t length) const override;
    // The packet id arrives in the flags' IV field and must not repeat under one key, since a
    // repeated nonce breaks both the secrecy and the authentication of these ciphers.
    bool encryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest, std::int64_t* destLength,
                      const CryptoCallFlags* flags, CryptoErrorOut error) override;
    bool decryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest, std::int64_t* destLength,
                      const CryptoCallFlags* flags, CryptoErrorOut error) override;
    // Not supported: throws std::invalid_argument.
    bool verifyBytes(const std::uint8_t* bytes, std::int64_t length, const CryptoCallFlags* flags,
                     CryptoErrorOut error) override;
    std::shared_ptr<DataPathEncrypter> dataPathEncrypter() override;
    std::shared_ptr<DataPathDecrypter> dataPathDecrypter() override;

private:
    std::int32_t cipherKeyLength_ = 0;
    std::int32_t cipherIVLength_ = 0;
    const EVP_CIPHER* cipher_ = nullptr;
    openssl::CipherContext cipherCtxEnc_;
    openssl::CipherContext cipherCtxDec_;
    // Each direction has its own nonce buffer because its fixed 8 bytes come from that direction's
    // key material; only the 4 bytes of the packet id change between packets.
    openssl::CleansingBuffer cipherIVEnc_;
    openssl::CleansingBuffer cipherIVDec_;
};

}  // namespace corvane
