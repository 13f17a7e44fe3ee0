#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {
namespace {

struct BIOFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BIOPtr = std::unique_ptr<BIO, BIOFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Writes the key unencrypted as PEM into wiped memory and returns the text.
std::optional<std::string> decryptedKeyFromPrivateKey(EVP_PKEY* key) {
    BIOPtr output(BIO_new(BIO_s_secmem()));
    if (!output) return std::nullopt;
    if (PEM_write_bio_PrivateKey(output.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return std::nullopt;
    const std::size_t pending = BIO_ctrl_pending(output.get());
    if (pending == 0 || pending > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    std::string text(pending, '\0');
    if (BIO_read(output.get(), text.data(), static_cast<int>(pending)) != static_cast<int>(pending)) {
        OPENSSL_cleanse(text.data(), text.size());
        return std::nullopt;
    }
    return text;
}

// The work that an encrypted key may ask of its key derivation: far above what
// key tools write (OpenSSL writes 2048 PBKDF2 rounds, scrypt at most what fits
// its 32 MiB), far below the minutes that a key made to stall would take.
#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr std::uint64_t maximumIterations = 1'000'000;
constexpr std::uint64_t maximumScryptWork = std::uint64_t{1} << 20;  // N * r * p
#else
// Coverage and sanitizers make a key derivation some hundred times slower; a
// fuzzing build keeps every input within the fuzzers' time limit.
constexpr std::uint64_t maximumIterations = 20'000;
constexpr std::uint64_t maximumScryptWork = std::uint64_t{1} << 17;
#endif

template <class T>
struct ASN1Free;
template <>
struct ASN1Free<PBEPARAM> {
    void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
template <>
struct ASN1Free<PBE2PARAM> {
    void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
template <>
struct ASN1Free<PBKDF2PARAM> {
    void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
template <>
struct ASN1Free<SCRYPT_PARAMS> {
    void operator()(SCRYPT_PARAMS* p) const { SCRYPT_PARAMS_free(p); }
};
template <>
struct ASN1Free<X509_SIG> {
    void operator()(X509_SIG* p) const { X509_SIG_free(p); }
};
template <class T>
using ASN1Ptr = std::unique_ptr<T, ASN1Free<T>>;

template <class T>
ASN1Ptr<T> unpacked(const ASN1_ITEM* item, const ASN1_TYPE* parameter) {
    if (parameter == nullptr) return nullptr;
    return ASN1Ptr<T>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

std::optional<std::uint64_t> value(const ASN1_INTEGER* integer) {
    std::uint64_t out = 0;
    if (integer == nullptr || ASN1_INTEGER_get_uint64(&out, integer) != 1) return std::nullopt;
    return out;
}

bool iterationsWithin(const ASN1_INTEGER* iterations) {
    const auto count = value(iterations);
    return count && *count <= maximumIterations;
}

// Whether an encrypted PKCS #8 key derives its key with bounded work. Other
// structures (plain keys, the traditional encrypted format, which derives with
// one round) need no bound.
bool boundedKeyDerivation(const unsigned char* der, long length) {
    ASN1Ptr<X509_SIG> encrypted(d2i_X509_SIG(nullptr, &der, length));
    ERR_clear_error();
    if (!encrypted) return true;
    const X509_ALGOR* scheme = nullptr;
    X509_SIG_get0(encrypted.get(), &scheme, nullptr);
    if (scheme == nullptr) return false;
    if (OBJ_obj2nid(scheme->algorithm) != NID_pbes2) {
        // PKCS #5 v1.5 and PKCS #12 schemes.
        const auto parameters = unpacked<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), scheme->parameter);
        return parameters && iterationsWithin(parameters->iter);
    }
    const auto pbes2 = unpacked<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter);
    if (!pbes2 || pbes2->keyfunc == nullptr) return false;
    switch (OBJ_obj2nid(pbes2->keyfunc->algorithm)) {
    case NID_id_pbkdf2: {
        const auto parameters = unpacked<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter);
        return parameters && iterationsWithin(parameters->iter);
    }
    case NID_id_scrypt: {
        const auto parameters = unpacked<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbes2->keyfunc->parameter);
        if (!parameters) return false;
        const auto cost = value(parameters->costParameter);
        const auto blockSize = value(parameters->blockSize);
        const auto parallel = value(parameters->parallelizationParameter);
        if (!cost || !blockSize || !parallel || *cost == 0 || *blockSize == 0 || *parallel == 0) return false;
        return *cost <= maximumScryptWork && *blockSize <= maximumScryptWork / *cost &&
               *parallel <= maximumScryptWork / (*cost * *blockSize);
    }
    default: return false;
    }
}

struct PEMBlock {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    PEMBlock() = default;
    PEMBlock(PEMBlock&& other) noexcept
        : name(std::exchange(other.name, nullptr)), header(std::exchange(other.header, nullptr)),
          data(std::exchange(other.data, nullptr)), length(std::exchange(other.length, 0)) {}
    PEMBlock& operator=(PEMBlock&&) = delete;
    ~PEMBlock() {
        OPENSSL_free(name);
        OPENSSL_free(header);
        if (data != nullptr) OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    }
};

// The first PEM block whose label names a private key ("EC PARAMETERS" and
// the like may come before it); nothing once a block cannot be read.
std::optional<PEMBlock> firstKeyBlock(BIO* input) {
    for (;;) {
        PEMBlock block;
        if (PEM_read_bio(input, &block.name, &block.header, &block.data, &block.length) != 1) return std::nullopt;
        if (std::string_view(block.name).ends_with("PRIVATE KEY")) return block;
    }
}

// Finds the key block, checks its key derivation and hands only that block,
// written out again, to the key reader: the reader never sees text that the
// check did not (OpenSSL's key reader looks past a block it cannot read).
std::optional<std::string> decryptedPrivateKeyFromBIO(BIO* input, std::string_view passphrase) {
    const auto block = firstKeyBlock(input);
    if (!block || !boundedKeyDerivation(block->data, block->length)) {
        ERR_clear_error();
        return std::nullopt;
    }
    BIOPtr checked(BIO_new(BIO_s_secmem()));
    if (!checked || PEM_write_bio(checked.get(), block->name, block->header, block->data, block->length) <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The passphrase goes to OpenSSL as a NUL-terminated text; the copy is wiped.
    std::string secret(passphrase);
    KeyPtr key(PEM_read_bio_PrivateKey(checked.get(), nullptr, nullptr, secret.data()));
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!key) {
        ERR_clear_error();
        return std::nullopt;
    }
    auto text = decryptedKeyFromPrivateKey(key.get());
    if (!text) ERR_clear_error();
    return text;
}

}  // namespace

std::optional<std::string> TLSBox::decryptedPrivateKeyFromPEM(std::string_view pem, std::string_view passphrase) {
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    BIOPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!input) return std::nullopt;
    return decryptedPrivateKeyFromBIO(input.get(), passphrase);
}

std::optional<std::string> TLSBox::decryptedPrivateKeyFromPath(const std::filesystem::path& path,
                                                               std::string_view passphrase) {
    BIOPtr input(BIO_new_file(path.c_str(), "r"));
    if (!input) return std::nullopt;
    return decryptedPrivateKeyFromBIO(input.get(), passphrase);
}

}  // namespace corvane
