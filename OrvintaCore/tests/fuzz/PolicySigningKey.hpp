/*
 * Lets a fuzz target get its own policy text past a signature check. The constructor makes the
 * key, writes its public half to routing/trust.json in a fresh folder and then points
 * RoutingResources there, so build the object before loading a policy. A target signs its payload
 * with sign and puts the finished envelope in place with write. A failed key, folder or signature
 * step aborts the process.
 */
#pragma once

// For the policy fuzzers: a P-256 key made at start, a temporary data folder
// whose trust list trusts it for every environment, and signing with it.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"

namespace orvinta::fuzzing {

class PolicySigningKey {
public:
    PolicySigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
        if (!key_) std::abort();
        std::string pattern = (std::filesystem::temp_directory_path() / "orvinta-policy-fuzz-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name only
        // after this call.
        if (!mkdtemp(pattern.data())) std::abort();
        folder_ = pattern;
        std::filesystem::create_directories(folder_ / "routing");
        unsigned char* der = nullptr;
        // With der null, OpenSSL allocates the buffer itself, which is why it is copied out and
        // then released with OPENSSL_free.
        const int length = i2d_PUBKEY(key_, &der);
        if (length <= 0) std::abort();
        publicKey_.assign(der, der + length);
        OPENSSL_free(der);
        std::string trust = "{";
        for (const char* environment : {"local", "dev", "prod"}) {
            // Only the opening brace is there on the first pass, so "local" gets no comma, while
            // "dev" and "prod" do.
            if (trust.size() > 1) trust += ",";
            trust += std::string("\"") + environment + "\":{\"environment\":\"" + environment +
                     "\",\"key_id\":\"fuzz-key\",\"public_key_der\":\"" + base64::encode(publicKey_) +
                     "\",\"minimum_version\":0}";
        }
        write("trust", trust + "}");
        RoutingResources::setDataFolderForTesting(folder_);
    }

    const Bytes& publicKeyDER() const { return publicKey_; }

    // Writes routing/<name>.json.
    void write(const std::string& name, std::string_view contents) const {
        // The stream is a temporary, closed at the end of this statement, so a loader called next
        // reads the complete file. Truncating keeps the tail of a longer earlier input out.
        std::ofstream(folder_ / "routing" / (name + ".json"), std::ios::binary | std::ios::trunc) << contents;
    }

    // DER ECDSA signature over the SHA-256 of the message.
    Bytes sign(std::string_view message) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        std::size_t length = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
        // The call with a null buffer signs nothing and only reports the largest possible size.
        if (EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
            EVP_DigestSign(context, nullptr, &length, bytes, message.size()) != 1)
            std::abort();
        Bytes signature(length);
        if (EVP_DigestSign(context, signature.data(), &length, bytes, message.size()) != 1) std::abort();
        EVP_MD_CTX_free(context);
        // DER signatures vary in length: the buffer may be 72 bytes and the signature 70, and the
        // spare bytes must go.
        signature.resize(length);
        return signature;
    }

private:
    EVP_PKEY* key_;
    std::filesystem::path folder_;
    Bytes publicKey_;
};

// Lower-case hexadecimal SHA-256.
inline std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

}  // namespace orvinta::fuzzing
