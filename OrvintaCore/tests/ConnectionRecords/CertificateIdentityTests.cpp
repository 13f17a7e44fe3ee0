/*
 * Checks the key and certificate request that CertificateIdentity makes for a device. The
 * constructor takes a vault and a device ID, keeps one P-256 key under a per-device item, and
 * fills in the private key PEM and a signed request as DER and PEM. The helpers parse these
 * outputs back with OpenSSL, so the tests compare real structures, and one test also pins the
 * exact DER bytes. ProbeVault counts calls and simulates failed or lost writes; the remaining
 * tests cover reuse of the key, refused identifiers and unusable stored data.
 */
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "OrvintaCore/Connection/CertificateIdentity.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using orvinta::testing::problemOf;

namespace {

constexpr const char* deviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The item name contains the device ID exactly as given, so each device has its own key in a
// shared vault.
const std::string itemKey = std::string("certificate-key-") + deviceID;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Request = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;

// A vault that counts its calls and can be told to fail or to drop writes.
class ProbeVault final : public Vault {
public:
    // Reading is const in the Vault interface, which is why the counter is mutable.
    std::optional<Bytes> read(const std::string& key) const override {
        ++calls;
        return inner.read(key);
    }
    void write(const std::optional<Bytes>& data, const std::string& key) override {
        ++calls;
        inner.write(data, key);
    }
    // A failing update throws before the transform runs. A dropped one runs the transform on the
    // current value and discards the result, so the caller sees a normal return although nothing
    // was stored.
    void update(const std::string& key, const Transform& transform) override {
        ++calls;
        if (failUpdate) throw std::runtime_error("vault locked");
        if (dropUpdate) {
            (void)transform(inner.read(key));
            return;
        }
        inner.update(key, transform);
    }

    // Tests read through this member directly when they want the stored bytes without raising the
    // call count.
    MemoryVault inner;
    mutable int calls = 0;
    bool failUpdate = false;
    bool dropUpdate = false;
};

// Strips the two label lines and the line breaks, then decodes the base64 between them. Text that
// does not decode yields empty bytes, which then differ from any real key in the caller's
// comparison. The checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
Bytes pemBody(const std::string& pem, const std::string& label) {
    const std::string begin = "-----BEGIN " + label + "-----\n";
    const std::string end = "-----END " + label + "-----\n";
    EXPECT_EQ(pem.rfind(begin, 0), 0u);
    EXPECT_GE(pem.size(), begin.size() + end.size());
    EXPECT_EQ(pem.substr(pem.size() - end.size()), end);
    std::string body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
    std::erase(body, '\n');
    return base64::decode(body).value_or(Bytes{});
}

// The decoder moves the cursor past what it consumed, so comparing it with the end of the buffer
// also rejects trailing bytes. A parse failure gives a null Key, which the caller must check
// before use.
Key privateKey(const Bytes& pkcs8) {
    const unsigned char* cursor = pkcs8.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(pkcs8.size())), &PKCS8_PRIV_KEY_INFO_free);
    EXPECT_TRUE(info && cursor == pkcs8.data() + pkcs8.size()) << "not exactly one PKCS#8 structure";
    return Key(info ? EVP_PKCS82PKEY(info.get()) : nullptr, &EVP_PKEY_free);
}

Request request(const Bytes& der) {
    const unsigned char* cursor = der.data();
    Request parsed(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der.size())), &X509_REQ_free);
    EXPECT_TRUE(parsed && cursor == der.data() + der.size()) << "not exactly one request";
    return parsed;
}

// With a null output pointer OpenSSL allocates the buffer itself, and it must be released with
// OPENSSL_free. A negative length, meaning failure, is clamped to zero and gives empty bytes.
Bytes encodedKey(const EVP_PKEY* key) {
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(key, &out);
    Bytes der(out, out + std::max(length, 0));
    OPENSSL_free(out);
    return der;
}

// The key generator is variadic: EC needs a group name as an extra argument and Ed25519 takes
// none, hence the two calls. Failure ends in empty bytes, which the calling test rules out before
// it uses them.
Bytes keyOfOtherKind(const char* algorithm, const char* group) {
    Key key(group ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, group) : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm),
            &EVP_PKEY_free);
    unsigned char* out = nullptr;
    const int length = i2d_PrivateKey(key.get(), &out);
    Bytes der(out, out + std::max(length, 0));
    OPENSSL_free(out);
    return der;
}

TEST(CertificateIdentity, CreatesTheKeyOnceAndSignsARequest) {
    ProbeVault vault;
    const CertificateIdentity identity(vault, deviceID);

    // The item holds the PKCS#8 DER of the key that the PEM carries.
    const auto stored = vault.inner.read(itemKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(pemBody(identity.privateKeyPEM, "PRIVATE KEY"), *stored);
    const Key key = privateKey(*stored);
    ASSERT_TRUE(key);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
    char group[32] = {};
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");

    // Made with the compact-representable choice: Y is at most p - Y.
    BIGNUM* y = nullptr;
    // Starting from a null pointer makes OpenSSL allocate the number, so the test owns it and
    // frees it below.
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y), 1);
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
    BIGNUM* rest = BN_new();
    BN_sub(rest, p, y);
    // For one X there are two points, with Y and p - Y, and the smaller Y is required. With a toy
    // p of 23, a Y of 9 passes because the rest is 14, while a Y of 14 fails because the rest is
    // 9.
    EXPECT_LE(BN_cmp(y, rest), 0);
    BN_free(y);
    BN_free(p);
    BN_free(rest);

    // The request parses, names the device, carries the key and verifies.
    EXPECT_EQ(identity.csrPEM, CertificateIdentity::pem(identity.csrDER, "CERTIFICATE REQUEST"));
    const Request csr = request(identity.csrDER);
    ASSERT_TRUE(csr);
    // Version 1 of a certificate request is encoded as the number 0.
    EXPECT_EQ(X509_REQ_get_version(csr.get()), 0);
    EXPECT_EQ(X509_REQ_get_attr_count(csr.get()), 0);
    const X509_NAME* subject = X509_REQ_get_subject_name(csr.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    const ASN1_STRING* name = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(name), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name)), ASN1_STRING_length(name)),
              "Orvinta device");
    EXPECT_EQ(X509_REQ_get_signature_nid(csr.get()), NID_ecdsa_with_SHA256);
    // The get0 call lends a key that the request still owns, so it must not be freed here.
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(csr.get());
    ASSERT_NE(requestKey, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(requestKey, key.get()), 1);
    EXPECT_EQ(X509_REQ_verify(csr.get(), key.get()), 1);

    // Element by element: the fixed bytes around the 65-byte point.
    const Bytes info{0x30, 0x7B, 0x02, 0x01, 0x00, 0x30, 0x19, 0x31, 0x17, 0x30, 0x15, 0x06, 0x03, 0x55, 0x04, 0x03,
                     0x0C, 0x0E, 'O',  'r',  'v',  'i',  'n',  't',  'a',  ' ',  'd',  'e',  'v',  'i',  'c',  'e',
                     0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A,
                     0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
    const Bytes& der = identity.csrDER;
    // The fixed part is 3 + 59 + 64 + 2 + 12 = 140 bytes: outer header, info bytes, coordinates,
    // empty attributes and signature algorithm. Having more than that keeps the iterator ranges
    // below inside the buffer.
    ASSERT_GT(der.size(), 3 + info.size() + 64 + 2 + 12);
    EXPECT_EQ(der[0], 0x30);
    EXPECT_EQ(der[1], 0x81);
    // The 0x81 before it announces a single length byte, which counts everything after the 3-byte
    // header. A request of 212 bytes would hold 209 here.
    EXPECT_EQ(der[2], der.size() - 3);
    EXPECT_EQ(Bytes(der.begin() + 3, der.begin() + 3 + static_cast<long>(info.size())), info);
    // The info bytes already end with 0x04, the marker of an uncompressed point, so just the 64
    // coordinate bytes are skipped. They differ per key and were checked through the parsed
    // request.
    const auto afterPoint = der.begin() + 3 + static_cast<long>(info.size()) + 64;
    const Bytes tail{0xA0, 0x00, 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02, 0x03};
    EXPECT_EQ(Bytes(afterPoint, afterPoint + static_cast<long>(tail.size())), tail);
}

TEST(CertificateIdentity, LaterCallsKeepTheKeyAndMakeNewRequests) {
    MemoryVault vault;
    const CertificateIdentity first(vault, deviceID);
    const auto item = vault.read(itemKey);
    const CertificateIdentity second(vault, deviceID);
    EXPECT_EQ(vault.read(itemKey), item);
    EXPECT_EQ(second.privateKeyPEM, first.privateKeyPEM);
    // Key and subject are the same in both requests, so the difference comes from a fresh
    // signature.
    EXPECT_NE(second.csrPEM, first.csrPEM);
    const Request a = request(first.csrDER);
    const Request b = request(second.csrDER);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(encodedKey(X509_REQ_get0_pubkey(a.get())), encodedKey(X509_REQ_get0_pubkey(b.get())));

    // Another device gets its own key.
    const CertificateIdentity other(vault, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_TRUE(vault.read("certificate-key-6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_NE(other.privateKeyPEM, first.privateKeyPEM);
}

// The samples are empty text, a plain name, a last group with 11 digits, a UUID without hyphens
// and one with a letter outside hex. The zero call count shows that the identifier is checked
// before the vault is touched.
TEST(CertificateIdentity, RefusesIdentifiersThatAreNoUUID) {
    for (const auto* id : {"", "device-1", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950e",
                           "0f8fad5b-d9cb-469f-a165-70867728950g"}) {
        ProbeVault vault;
        EXPECT_EQ(problemOf([&] { const CertificateIdentity identity(vault, id); }), APIProblem::local("device_revoked"))
            << id;
        EXPECT_EQ(vault.calls, 0) << id;
    }
}

TEST(CertificateIdentity, StoredDataThatIsNoP256KeyFailsAndStays) {
    std::vector<std::pair<const char*, Bytes>> cases{
        {"garbage", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'}},
        {"P-384 key", keyOfOtherKind("EC", "P-384")},
        {"Ed25519 key", keyOfOtherKind("ED25519", nullptr)},
    };
    {
        MemoryVault source;
        (void)CertificateIdentity(source, deviceID);
        // A valid key plus one extra byte shows that the stored item must be exactly one key, not
        // merely begin with one.
        Bytes trailing = *source.read(itemKey);
        trailing.push_back(0x00);
        cases.emplace_back("key with a trailing byte", trailing);
    }
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(data.empty());
        MemoryVault vault;
        vault.write(data, itemKey);
        // The second call matters: had the first failure replaced the bad item with a new key,
        // this one would succeed.
        for (int call = 0; call < 2; ++call) {
            EXPECT_THROW((void)CertificateIdentity(vault, deviceID), CertificateKeyError);
        }
        EXPECT_EQ(vault.read(itemKey), data);
    }
}

TEST(CertificateIdentity, VaultFailures) {
    ProbeVault failing;
    failing.failUpdate = true;
    // The vault's own exception must reach the caller unchanged.
    EXPECT_THROW((void)CertificateIdentity(failing, deviceID), std::runtime_error);

    ProbeVault dropping;
    dropping.dropUpdate = true;
    // The vault reports success but holds no key afterwards, and the constructor has to notice
    // this instead of returning an identity whose key would be lost.
    EXPECT_EQ(problemOf([&] { (void)CertificateIdentity(dropping, deviceID); }), APIProblem::local("keychain_unavailable"));
}

}  // namespace
