#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>
#include <memory>
#include <string>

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

std::optional<std::string> decryptedPrivateKeyFromBIO(BIO* input, std::string_view passphrase) {
    // The passphrase goes to OpenSSL as a NUL-terminated text; the copy is wiped.
    std::string secret(passphrase);
    KeyPtr key(PEM_read_bio_PrivateKey(input, nullptr, nullptr, secret.data()));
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
