#pragma once

// What the core's fuzz targets share: a broken promise aborts (the input is a
// finding), the one time every input is judged at, and for the policy targets
// a P-256 key made at start whose trust list, in a temporary data folder,
// trusts it for every environment.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"
#include "TempFolder.hpp"

namespace orvinta::fuzzing {

inline void check(bool condition) {
    if (!condition) std::abort();
}

// A check that must neither fail nor throw.
template <class Check>
void mustHold(Check&& condition) {
    bool held = false;
    try {
        held = condition();
    } catch (...) {
    }
    check(held);
}

inline const Date fuzzNow = Date::fromEpochSeconds(1'800'000'000);

class PolicySigningKey {
public:
    PolicySigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
        check(key_ != nullptr);
        std::filesystem::create_directories(folder_.path() / "routing");
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key_, &der);
        check(length > 0);
        publicKey_.assign(der, der + length);
        OPENSSL_free(der);
        std::string trust = "{";
        for (const char* environment : {"local", "dev", "prod"}) {
            if (trust.size() > 1) trust += ",";
            trust += std::string("\"") + environment + "\":{\"environment\":\"" + environment +
                     "\",\"key_id\":\"fuzz-key\",\"public_key_der\":\"" + base64::encode(publicKey_) +
                     "\",\"minimum_version\":0}";
        }
        write("trust", trust + "}");
        routingresources::setDataFolderForTesting(folder_.path());
    }

    const Bytes& publicKeyDER() const { return publicKey_; }

    // Writes routing/<name>.json.
    void write(const std::string& name, std::string_view contents) const {
        std::ofstream(folder_.path() / "routing" / (name + ".json"), std::ios::binary | std::ios::trunc) << contents;
    }

    // DER ECDSA signature over the SHA-256 of the message.
    Bytes sign(std::string_view message) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        std::size_t length = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
        check(EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
              EVP_DigestSign(context, nullptr, &length, bytes, message.size()) == 1);
        Bytes signature(length);
        check(EVP_DigestSign(context, signature.data(), &length, bytes, message.size()) == 1);
        EVP_MD_CTX_free(context);
        signature.resize(length);
        return signature;
    }

private:
    EVP_PKEY* key_;
    testing::TempFolder folder_;
    Bytes publicKey_;
};

// The key of the process, made at the first call.
inline const PolicySigningKey& policySigningKey() {
    static const PolicySigningKey key;
    return key;
}

}  // namespace orvinta::fuzzing
