/*
 * Joins a PEM private key and its certificate into an imported identity, and keeps track of device
 * keys so they can be deleted later. A key's label is derived from its public point, so the same
 * key always gets the same label. Labels are added to a list in the preference store before use; a
 * purge walks that list, deletes the keys and keeps the labels whose deletion failed.
 */
#include "Orvinta_For_Mac/IKEv2Identity.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <set>

#include "OrvintaCore/Connection/CertificateIdentity.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/PlatformError.hpp"
#include "platform/netext/IKEv2IdentityStore.hpp"

namespace orvinta::IKEv2Identity {

namespace {

// For owned keys only; the key makeIKEv2Identity borrows from the certificate must not be put in a
// Key.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// The uncompressed public point of a P-256 key.
std::vector<std::uint8_t> publicPoint(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t groupLength = 0;
    // The key type is tested first, so the group name is asked only of an EC key.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
        std::string_view(group, groupLength) != "prime256v1")
        throw CertificateKeyError("not a P-256 key");
    // One byte 0x04 followed by two 32-byte coordinates; a compressed point, 33 bytes long, is
    // refused.
    std::vector<std::uint8_t> point(65);
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
        length != 65 || point[0] != 0x04)
        throw CertificateKeyError("the key's public point cannot be read");
    return point;
}

Key privateKey(const std::string& pem) {
    // The BIO reads the string's bytes in place without copying them, so pem must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    Key key(PEM_read_bio_PrivateKey(input.get(), nullptr, nullptr, nullptr));
    if (!key) throw CertificateKeyError("not a private key");
    return key;
}

// Accepts just the form deviceKeyLabel produces: the prefix and 64 lower-case hex digits for a
// 32-byte digest. The length test also guarantees that the iterator step below stays within the
// string.
bool wellFormed(const std::string& label) {
    if (label.size() != deviceKeyLabelPrefix.size() + 64 || label.compare(0, deviceKeyLabelPrefix.size(), deviceKeyLabelPrefix) != 0)
        return false;
    return std::all_of(label.begin() + static_cast<std::ptrdiff_t>(deviceKeyLabelPrefix.size()), label.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string hexDigest(std::span<const std::uint8_t> digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const auto byte : digest) {
        // High half first, so 0xAF gives "af". Upper-case digits would make wellFormed reject the
        // label.
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::string deviceKeyLabel(const std::string& privateKeyPEM) {
    const auto key = privateKey(privateKeyPEM);
    const auto point = publicPoint(key.get());
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(point.data(), point.size(), digest);
    return std::string(deviceKeyLabelPrefix) + hexDigest(digest);
}

std::vector<std::uint8_t> makeIKEv2Identity(const std::string& privateKeyPEM, const std::string& certificatePEM,
                                            const std::string& identityLabel, const std::string& keyLabel) {
    const auto key = privateKey(privateKeyPEM);
    const auto point = publicPoint(key.get());
    const auto der = CertificateIdentity::certificateDER(certificatePEM);
    // d2i_X509 moves the pointer it is given, hence a separate cursor.
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
    if (!certificate) throw APIProblem::local("config_unsupported");
    // Borrowed from the certificate: it is not freed here and is valid only while the certificate
    // lives.
    EVP_PKEY* certificateKey = X509_get0_pubkey(certificate.get());
    if (certificateKey == nullptr) throw APIProblem::local("config_unsupported");
    try {
        // The certificate must belong to this private key. A different key and one that is not
        // P-256 both end in config_unsupported, whereas a bad private key has already left as
        // CertificateKeyError above.
        if (publicPoint(certificateKey) != point) throw APIProblem::local("config_unsupported");
    } catch (const CertificateKeyError&) {
        throw APIProblem::local("config_unsupported");
    }
    try {
        return platform::ikev2identity::importIdentity(privateKeyPEM, certificatePEM, identityLabel, keyLabel);
    } catch (const platform::PlatformError& error) {
        // The platform's number is kept in the problem code: -5 becomes "keychain_-5".
        throw APIProblem::local("keychain_" + std::to_string(error.code()));
    }
}

bool deleteDeviceKey(const std::string& label) {
    try {
        platform::ikev2identity::deleteKey(label);
        return true;
    } catch (const platform::PlatformError&) {
        // False tells purgeRetainedKeys to keep the label for another attempt.
        return false;
    }
}

void deleteKeychainItems(const std::string& label) {
    try {
        platform::ikev2identity::deleteItems(label);
    } catch (const platform::PlatformError&) {
    }
}

// Rewrites the whole list through a set, so a label already there is not added twice and an absent
// list starts empty.
void retainKeyLabel(const platform::PreferenceStore& store, const std::string& label) {
    std::set<std::string> labels;
    if (const auto list = store.stringArray(retainedKeyLabelsKey)) labels.insert(list->begin(), list->end());
    labels.insert(label);
    platform::PropertyValue::Array array;
    for (const auto& each : labels) array.emplace_back(each);
    store.set(retainedKeyLabelsKey, platform::PropertyValue(std::move(array)));
}

void purgeRetainedKeys(const platform::PreferenceStore& store) {
    const auto list = store.stringArray(retainedKeyLabelsKey).value_or(std::vector<std::string>{});
    platform::PropertyValue::Array kept;
    for (const auto& label : list) {
        // A malformed entry is dropped from the list without a delete call, so a damaged
        // preference cannot name some other key.
        if (!wellFormed(label)) continue;
        if (!deleteDeviceKey(label)) kept.emplace_back(label);
    }
    // When nothing is left to retry, the entry itself goes instead of staying as an empty array.
    if (kept.empty()) {
        store.remove(retainedKeyLabelsKey);
    } else {
        store.set(retainedKeyLabelsKey, platform::PropertyValue(std::move(kept)));
    }
}

}  // namespace orvinta::IKEv2Identity
