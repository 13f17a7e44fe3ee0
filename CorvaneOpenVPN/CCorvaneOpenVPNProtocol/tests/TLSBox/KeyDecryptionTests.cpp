#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"

using namespace corvane;

namespace {

struct Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), EVP_PKEY_free};
};

std::string pemOf(EVP_PKEY* key, const EVP_CIPHER* cipher, const char* passphrase, bool traditional) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    const int len = passphrase ? static_cast<int>(std::strlen(passphrase)) : 0;
    auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase));
    const int ok = traditional ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, cipher, pass, len, nullptr, nullptr)
                               : PEM_write_bio_PrivateKey(bio.get(), key, cipher, pass, len, nullptr, nullptr);
    EXPECT_EQ(ok, 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST(TLSBoxKeyTest, DecryptsPassphraseProtectedKeys) {
    Key generated;
    ASSERT_TRUE(generated.key);
    const std::string plain = pemOf(generated.key.get(), nullptr, nullptr, false);
    for (bool traditional : {false, true}) {
        const std::string encrypted = pemOf(generated.key.get(), EVP_aes_256_cbc(), "correct horse", traditional);
        ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);
        const auto decrypted = TLSBox::decryptedPrivateKeyFromPEM(encrypted, "correct horse");
        ASSERT_TRUE(decrypted) << traditional;
        EXPECT_EQ(*decrypted, plain);
        EXPECT_FALSE(TLSBox::decryptedPrivateKeyFromPEM(encrypted, "wrong"));
        EXPECT_FALSE(TLSBox::decryptedPrivateKeyFromPEM(encrypted, ""));
    }
    EXPECT_FALSE(TLSBox::decryptedPrivateKeyFromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "x"));
    EXPECT_FALSE(TLSBox::decryptedPrivateKeyFromPath("/nonexistent/key.pem", "x"));
}

// A PKCS #8 encrypted key whose key derivation is the given scheme.
std::string pkcs8With(EVP_PKEY* key, X509_ALGOR* scheme, const std::string& passphrase) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                   PKCS8_PRIV_KEY_INFO_free);
    EXPECT_TRUE(info && scheme);
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> encrypted(
        PKCS8_set0_pbe(passphrase.c_str(), static_cast<int>(passphrase.size()), info.get(), scheme), X509_SIG_free);
    EXPECT_TRUE(encrypted);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(PEM_write_bio_PKCS8(bio.get(), encrypted.get()), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST(TLSBoxKeyTest, RefusesKeysWhoseKeyDerivationAsksForUnboundedWork) {
    Key generated;
    ASSERT_TRUE(generated.key);
    struct Case {
        const char* name;
        X509_ALGOR* scheme;
        bool opens;
    };
    const Case cases[] = {
        {"PBKDF2, 2048 rounds", PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2048, nullptr, 0, nullptr, NID_hmacWithSHA256), true},
        {"PBKDF2, 1000001 rounds",
         PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 1'000'001, nullptr, 0, nullptr, NID_hmacWithSHA256), false},
        {"scrypt N=2^14 r=8 p=1", PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1 << 14, 8, 1), true},
        {"scrypt N=2^14 r=8 p=16", PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1 << 14, 8, 16),
         false},
        {"PKCS #12, 1000001 rounds", PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 1'000'001, nullptr, 0), false},
    };
    for (const auto& c : cases) {
        const std::string pem = pkcs8With(generated.key.get(), c.scheme, "correct horse");
        ASSERT_NE(pem.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos) << c.name;
        EXPECT_EQ(TLSBox::decryptedPrivateKeyFromPEM(pem, "correct horse").has_value(), c.opens) << c.name;
    }
}

TEST(TLSBoxKeyTest, OnlyTheCheckedKeyBlockReachesTheKeyReader) {
    Key generated;
    ASSERT_TRUE(generated.key);
    const std::string cheap =
        pkcs8With(generated.key.get(), PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 2048, nullptr, 0, nullptr, NID_hmacWithSHA256),
                  "correct horse");
    const std::string costly = pkcs8With(
        generated.key.get(), PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 1'000'001, nullptr, 0, nullptr, NID_hmacWithSHA256),
        "correct horse");
    const std::string broken = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END CERTIFICATE-----\n";
    const std::string parameters = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
    struct Case {
        const char* name;
        std::string pem;
        bool opens;
    };
    const Case cases[] = {
        {"unreadable block, then a costly key", broken + costly, false},
        {"unreadable block, then a cheap key", broken + cheap, false},
        {"parameters, then a cheap key", parameters + cheap, true},
        {"parameters, then a costly key", parameters + costly, false},
        {"a cheap key, then a costly one", cheap + costly, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TLSBox::decryptedPrivateKeyFromPEM(c.pem, "correct horse").has_value(), c.opens) << c.name;
    }
}

TEST(OpenVPNErrorDomainTest, ErrorObjects) {
    const orvinta::platform::PlatformError error = OpenVPNErrorWithCode(OpenVPNErrorCodeTLSTransport);
    EXPECT_EQ(error.domain(), "CorvaneOpenVPN");
    EXPECT_EQ(error.code(), 210);
    EXPECT_EQ(OpenVPNErrorKey, "CorvaneErrorKey");
}

}  // namespace
