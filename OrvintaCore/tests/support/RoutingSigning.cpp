/*
 * Makes throwaway EC keys, signs routing payloads with them and writes the matching trust list to
 * disk, so routing code can run on data the test controls. Constructing a RoutingDataFolder points
 * the routing resources at a temporary folder; writeTrust then stores a TestKey's public half, and
 * signedEnvelope signs with the same key. Both default to one key id, so a list and an envelope
 * made without naming one refer to each other. policyOutcome turns the end of the call under test
 * into a string to compare.
 */
#include "support/RoutingSigning.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"

namespace orvinta::testing {
namespace {

EVP_PKEY* pkey(void* key) { return static_cast<EVP_PKEY*>(key); }

}  // namespace

TestKey::TestKey(const char* curve) : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve)) {
    if (!key_) throw std::runtime_error("key generation failed");
}

TestKey::~TestKey() { EVP_PKEY_free(pkey(key_)); }

Bytes TestKey::publicKeyDER() const {
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, so it must go back through
    // OPENSSL_free once copied.
    const int length = i2d_PUBKEY(pkey(key_), &der);
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

Bytes TestKey::explicitParametersDER() const {
    // The encoding is changed on a duplicate, so publicKeyDER keeps returning the named-curve
    // form.
    EVP_PKEY* copy = EVP_PKEY_dup(pkey(key_));
    EVP_PKEY_set_utf8_string_param(copy, OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(copy, &der);
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    EVP_PKEY_free(copy);
    return bytes;
}

Bytes TestKey::sign(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, pkey(key_));
    // The call without a buffer only reports the largest possible size. DER drops leading zeros of
    // r and s, so the real signature can be shorter and the second call's length trims it.
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    Bytes signature(length);
    EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return signature;
}

Bytes rawSignature(const Bytes& der) {
    const unsigned char* cursor = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    Bytes raw(64);
    // Each number is left-padded to 32 bytes, so a 31-byte r gets one zero in front. This fits
    // curves with a 256-bit order, not P-384.
    BN_bn2binpad(ECDSA_SIG_get0_r(signature), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(signature), raw.data() + 32, 32);
    ECDSA_SIG_free(signature);
    return raw;
}

Date at(std::string_view text) { return rfc3339::parseEither(text).value(); }

RoutingDataFolder::RoutingDataFolder() {
    // writeResource does not create directories, so this one has to exist first.
    std::filesystem::create_directories(folder_.path() / "routing");
    routingresources::setDataFolderForTesting(folder_.path());
}

// Runs before folder_ is destroyed, so the resources stop using the folder while it still exists.
RoutingDataFolder::~RoutingDataFolder() { routingresources::setDataFolderForTesting(std::nullopt); }

void RoutingDataFolder::writeResource(const std::string& name, std::string_view contents, bool top) {
    std::ofstream file((top ? folder_.path() : folder_.path() / "routing") / (name + ".json"),
                       std::ios::binary | std::ios::trunc);
    file << contents;
}

void RoutingDataFolder::writeTrust(const TestKey& key, std::uint64_t minimumVersion, std::string_view keyID) {
    RoutingTrustList list;
    for (const char* environment : {"local", "dev", "prod"}) {
        list[environment] = RoutingTrustEntry{environment, std::string(keyID), base64::encode(key.publicKeyDER()),
                                              minimumVersion};
    }
    writeResource("trust", JSON::encoder().encode(list));
}

RoutingEnvelope signedEnvelope(std::string_view payload, const TestKey& key, std::string_view keyID) {
    // The digest and the signature cover the raw payload, not its base64 text.
    return RoutingEnvelope{std::string(keyID), base64::encode(payload), sha256Hex(payload),
                           base64::encode(key.sign(payload))};
}

std::string envelopeJSON(const RoutingEnvelope& envelope) { return JSON::encoder().encode(envelope); }

std::string policyOutcome(const std::function<void()>& call, bool localOnly) {
    try {
        call();
        return "accepted";
    } catch (const APIProblem& problem) {
        if (localOnly) {
            // EXPECT_EQ records a failure without stopping, so the code is still returned.
            EXPECT_EQ(problem.status, 0);
        }
        return problem.code;
    } catch (const DecodingError&) {
        return "decoding";
    } catch (const SignatureFormatError&) {
        return "format";
    }
}

}  // namespace orvinta::testing
