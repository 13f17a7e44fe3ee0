#pragma once

// The symmetric crypto of the OpenVPN layer: the encrypter/decrypter
// interfaces and the box that picks and keys a cipher object by name.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneCore/ZeroingData.hpp"
#include "platform/PlatformError.hpp"

namespace corvane {

// Length of an OpenVPN packet id on the wire.
inline constexpr std::int64_t PacketIdLength = 4;

// Where a failing call puts its error (domain "CorvaneOpenVPN", a code and no
// user information); may be null.
using CryptoErrorOut = std::optional<orvinta::platform::PlatformError>*;

// Per-call options; the callee only reads them.
struct CryptoCallFlags {
    // Explicit IV part: for AEAD the 4-byte packet id as on the wire.
    const std::uint8_t* iv = nullptr;
    std::int64_t ivLength = 0;
    // Additional authenticated data (the packet header in front of the output).
    const std::uint8_t* ad = nullptr;
    std::int64_t adLength = 0;
    // CBC encryption only: the IV is already in the output, do not draw one.
    bool presetIV = false;
};

class DataPathEncrypter;
class DataPathDecrypter;

class Encrypter {
public:
    virtual ~Encrypter() = default;
    virtual void configureEncryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) = 0;
    virtual std::int32_t digestLength() const = 0;
    virtual std::int32_t tagLength() const = 0;
    // What a caller reserves for the output of encrypting `length` bytes.
    virtual std::int64_t encryptionCapacityWithLength(std::int64_t length) const = 0;
    virtual bool encryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest,
                              std::int64_t* destLength, const CryptoCallFlags* flags, CryptoErrorOut error) = 0;
    // A new data-path sealer over this object.
    virtual std::shared_ptr<DataPathEncrypter> dataPathEncrypter() = 0;
};

class Decrypter {
public:
    virtual ~Decrypter() = default;
    virtual void configureDecryptionWithCipherKey(const ZeroingData* cipherKey, const ZeroingData* hmacKey) = 0;
    virtual std::int32_t digestLength() const = 0;
    virtual std::int32_t tagLength() const = 0;
    virtual std::int64_t encryptionCapacityWithLength(std::int64_t length) const = 0;
    // The output needs room for `length` bytes.
    virtual bool decryptBytes(const std::uint8_t* bytes, std::int64_t length, std::uint8_t* dest,
                              std::int64_t* destLength, const CryptoCallFlags* flags, CryptoErrorOut error) = 0;
    // True when the leading HMAC matches the rest (HMAC objects only).
    virtual bool verifyBytes(const std::uint8_t* bytes, std::int64_t length, const CryptoCallFlags* flags,
                             CryptoErrorOut error) = 0;
    virtual std::shared_ptr<DataPathDecrypter> dataPathDecrypter() = 0;
};

// Picks the cipher object for a cipher/digest pair and keys both directions.
// Names are matched lower-cased: "-cbc" (with a digest) and no cipher give
// CBC+HMAC or HMAC only, "-gcm" and "chacha20-poly1305" AEAD, "-ctr" the
// tls-crypt construction.
class CryptoBox {
public:
    // At least one name must be given.
    CryptoBox(std::optional<std::string_view> cipherAlgorithm, std::optional<std::string_view> digestAlgorithm);
    ~CryptoBox();
    CryptoBox(const CryptoBox&) = delete;
    CryptoBox& operator=(const CryptoBox&) = delete;

    // Either both cipher keys or both HMAC keys must be given. On failure the
    // box keeps its earlier cipher object.
    bool configureWithCipherEncKey(const ZeroingData* cipherEncKey, const ZeroingData* cipherDecKey,
                                   const ZeroingData* hmacEncKey, const ZeroingData* hmacDecKey, CryptoErrorOut error);

    const std::shared_ptr<Encrypter>& encrypter() const { return encrypter_; }
    const std::shared_ptr<Decrypter>& decrypter() const { return decrypter_; }
    std::int64_t digestLength() const { return digestLength_; }
    std::int64_t tagLength() const { return tagLength_; }
    const std::optional<std::string>& cipherAlgorithm() const { return cipherAlgorithm_; }
    const std::optional<std::string>& digestAlgorithm() const { return digestAlgorithm_; }

    // OpenSSL's full version text.
    static std::string version();
    // Mixes the seed into OpenSSL's generator after a working probe draw.
    static bool preparePRNGWithSeed(const std::uint8_t* seed, std::int64_t length);
    // One-shot HMAC by digest name (used as given); the output needs room for
    // the digest. False for an unknown name; the error is not filled.
    static bool hmacWithDigestName(std::string_view digestName, const std::uint8_t* secret, std::int64_t secretLength,
                                   const std::uint8_t* data, std::int64_t dataLength, std::uint8_t* hmac,
                                   std::int64_t* hmacLength, CryptoErrorOut error);

private:
    std::optional<std::string> cipherAlgorithm_;
    std::optional<std::string> digestAlgorithm_;
    std::int64_t digestLength_ = 0;
    std::int64_t tagLength_ = 0;
    std::shared_ptr<Encrypter> encrypter_;
    std::shared_ptr<Decrypter> decrypter_;
};

}  // namespace corvane
