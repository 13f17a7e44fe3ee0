#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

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

TEST(OpenVPNErrorDomainTest, ErrorObjects) {
    const orvinta::platform::PlatformError error = OpenVPNErrorWithCode(OpenVPNErrorCodeTLSTransport);
    EXPECT_EQ(error.domain(), "CorvaneOpenVPN");
    EXPECT_EQ(error.code(), 210);
    EXPECT_EQ(OpenVPNErrorKey, "CorvaneErrorKey");
}

}  // namespace
