/*
 * Keeps one P-256 device key per device ID in the vault and derives from it a private key PEM and
 * a signed certificate request; it also turns a certificate PEM into checked DER. The constructor
 * first makes sure that a key exists, then reads it back and builds every output from that stored
 * copy. OpenSSL handles keys, signatures and parsing, while the request itself is put together by
 * small DER helpers that nest from the inside out. Failures surface as CertificateKeyError or
 * APIProblem exceptions.
 */
#include "OrvintaCore/Connection/CertificateIdentity.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/UUID.hpp"

namespace orvinta {
namespace {

[[noreturn]] void unsupported() { throw APIProblem::local("config_unsupported"); }

constexpr std::size_t maximumCertificateBytes = 16384;

// Splits at every line break (LF, VT, FF, CR, CR LF, NEL, LS, PS), dropping empty lines.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t i = 0;
    auto cut = [&](std::size_t end, std::size_t next) {
        if (end > start) out.push_back(text.substr(start, end - start));
        start = next;
        i = next;
    };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\v' || c == '\f') {
            cut(i, i + 1);
        } else if (c == '\r') {
            // CR LF is consumed as one break, and a CR at the very end of the text is a break on
            // its own.
            cut(i, (i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(i, i + 2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(i, i + 3);
        } else {
            ++i;
        }
    }
    if (text.size() > start) out.push_back(text.substr(start));
    return out;
}


// --- The device key ------------------------------------------------------------

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Number = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Zero-fills key material on every exit.
struct Wiped {
    Bytes bytes;
    ~Wiped() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Returns an empty string when the key has no readable group name, which then fails the comparison
// in isP256PrivateKey.
std::string groupName(const EVP_PKEY* key) {
    char buffer[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, buffer, sizeof buffer, &length) != 1) return {};
    return std::string(buffer, length);
}

bool isP256PrivateKey(const EVP_PKEY* key) {
    if (!EVP_PKEY_is_a(key, "EC") || groupName(key) != "prime256v1") return false;
    // With a null pointer passed in, OpenSSL allocates the number. It is fetched only to prove
    // that the private part is present, then cleared and freed at once.
    BIGNUM* secret = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &secret) != 1) return false;
    BN_clear_free(secret);
    return true;
}

// A P-256 private key in DER (PKCS#8, or the SEC 1 form), the whole input.
Key readKey(const Bytes& der) {
    const unsigned char* cursor = der.data();
    Key key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())), &EVP_PKEY_free);
    // d2i_AutoPrivateKey moves the cursor past what it parsed, so a cursor short of the end means
    // trailing bytes, and the input is refused.
    if (!key || cursor != der.data() + der.size() || !isP256PrivateKey(key.get())) {
        throw CertificateKeyError("The stored device key is not a P-256 private key.");
    }
    return key;
}

// Encodes in two passes: the first call with a null output only measures, the second writes into a
// buffer of that size.
Bytes pkcs8(const EVP_PKEY* key) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key),
                                                                                   &PKCS8_PRIV_KEY_INFO_free);
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
    if (length <= 0) throw CertificateKeyError("The device key cannot be written.");
    Bytes der(static_cast<std::size_t>(length));
    // i2d advances the pointer it is given, so it gets a separate cursor and the vector's own
    // pointer stays untouched.
    unsigned char* cursor = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length) {
        OPENSSL_cleanse(der.data(), der.size());
        throw CertificateKeyError("The device key cannot be written.");
    }
    return der;
}

Number coordinate(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) throw CertificateKeyError("The device key has no public point.");
    return Number(value, &BN_free);
}

// 0x04, X and Y, 32 bytes each.
Bytes publicPoint(const EVP_PKEY* key) {
    Bytes point(65);
    point[0] = 0x04;
    // BN_bn2binpad pads with leading zeros to the full 32 bytes. A coordinate that happens to fit
    // in 31 bytes would otherwise shift the layout and give a wrong point.
    if (BN_bn2binpad(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X).get(), point.data() + 1, 32) != 32 ||
        BN_bn2binpad(coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y).get(), point.data() + 33, 32) != 32) {
        throw CertificateKeyError("The device key has no public point.");
    }
    return point;
}

// A point is compact representable when its Y is the smaller of Y and p - Y.
bool compactRepresentable(const EVP_PKEY* key) {
    static constexpr const char* prime = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
    BIGNUM* p = nullptr;
    if (BN_hex2bn(&p, prime) == 0) throw CertificateKeyError("The device key cannot be made.");
    const Number modulus(p, &BN_free);
    const Number y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    const Number other(BN_new(), &BN_free);
    if (!other || BN_sub(other.get(), modulus.get(), y.get()) != 1) throw CertificateKeyError("The device key cannot be made.");
    return BN_cmp(y.get(), other.get()) <= 0;
}

// Draws fresh keys until one is compact representable. About half of them are, so two rounds are
// expected on average.
Key newKey() {
    for (;;) {
        Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        if (!key) throw CertificateKeyError("The device key cannot be made.");
        if (compactRepresentable(key.get())) return key;
    }
}

Bytes sign(const EVP_PKEY* key, const Bytes& message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key)) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
        throw CertificateKeyError("The certificate request cannot be signed.");
    }
    Bytes signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1) {
        throw CertificateKeyError("The certificate request cannot be signed.");
    }
    // The first call reported an upper bound. A DER-encoded ECDSA signature varies in length, so
    // the buffer is cut to what was really written.
    signature.resize(length);
    return signature;
}

// --- DER -------------------------------------------------------------------------

Bytes element(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t length = content.size();
    if (length < 128) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        Bytes digits;
        for (std::size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(rest));
        out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
        out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The first two arcs share one byte; every further arc in base 128.
Bytes objectIdentifier(std::initializer_list<std::uint32_t> arcs) {
    const auto* arc = arcs.begin();
    Bytes content{static_cast<std::uint8_t>(40 * arc[0] + arc[1])};
    for (arc += 2; arc != arcs.end(); ++arc) {
        // The last group has its high bit clear and the groups put before it have it set: 840 is 6
        // * 128 + 72 and becomes 86 48.
        Bytes groups{static_cast<std::uint8_t>(*arc & 0x7F)};
        for (std::uint32_t rest = *arc >> 7; rest != 0; rest >>= 7) {
            groups.insert(groups.begin(), static_cast<std::uint8_t>(0x80 | (rest & 0x7F)));
        }
        content.insert(content.end(), groups.begin(), groups.end());
    }
    return element(0x06, content);
}

// The leading zero byte says that no bits of the last byte are unused.
Bytes bitString(const Bytes& bits) { return element(0x03, joined({Bytes{0x00}, bits})); }

// Builds a PKCS#10 request: version 0, a subject holding only the common name, the public key and
// an empty attribute set.
Bytes certificationRequest(const EVP_PKEY* key) {
    const std::string name(CertificateIdentity::commonName);
    const Bytes subject =
        element(0x30, element(0x31, element(0x30, joined({objectIdentifier({2, 5, 4, 3}),
                                                          element(0x0C, Bytes(name.begin(), name.end()))}))));
    const Bytes publicKeyInfo = element(
        0x30, joined({element(0x30, joined({objectIdentifier({1, 2, 840, 10045, 2, 1}),
                                            objectIdentifier({1, 2, 840, 10045, 3, 1, 7})})),
                      bitString(publicPoint(key))}));
    const Bytes info = element(0x30, joined({element(0x02, Bytes{0x00}), subject, publicKeyInfo, element(0xA0, {})}));
    const Bytes algorithm = element(0x30, objectIdentifier({1, 2, 840, 10045, 4, 3, 2}));
    // The signature covers exactly the encoded info bytes embedded beside it, so info must not be
    // rebuilt or changed between signing and joining.
    return element(0x30, joined({info, algorithm, bitString(sign(key, info))}));
}

}  // namespace

CertificateIdentity::CertificateIdentity(Vault& vault, std::string_view deviceID) {
    if (!UUID::parse(deviceID)) throw APIProblem::local("device_revoked");
    const std::string key = std::string(vaultKeyPrefix) + std::string(deviceID);

    // An existing key is checked and handed back unchanged. One that cannot be read throws from
    // the callback and is not replaced by a new key; a key is generated only when nothing is
    // stored.
    vault.update(key, [](std::optional<Bytes> stored) -> std::optional<Bytes> {
        if (stored) {
            const Wiped data{std::move(*stored)};
            (void)readKey(data.bytes);
            return data.bytes;
        }
        return pkcs8(newKey().get());
    });

    auto stored = vault.read(key);
    if (!stored) throw APIProblem::local("keychain_unavailable");
    const Wiped data{std::move(*stored)};
    const Key deviceKey = readKey(data.bytes);
    // Encoding again makes the PEM PKCS#8 even when the stored key is in the SEC 1 form.
    const Wiped der{pkcs8(deviceKey.get())};
    privateKeyPEM = pem(der.bytes, "PRIVATE KEY");
    csrDER = certificationRequest(deviceKey.get());
    csrPEM = pem(csrDER, "CERTIFICATE REQUEST");
}

std::string CertificateIdentity::pem(std::span<const std::uint8_t> der, std::string_view label) {
    const std::string body = base64::encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) {
        // append stops at the end of the text, so a body of 100 characters gives lines of 64 and
        // 36.
        out.append(body, i, 64);
        out += '\n';
    }
    out += "-----END " + std::string(label) + "-----\n";
    return out;
}

Bytes CertificateIdentity::certificateDER(std::string_view pem) {
    const auto parts = lines(pem);
    // The markers must match exactly and be the first and last non-empty lines, so text before or
    // after the certificate is refused.
    if (parts.size() < 2 || parts.front() != "-----BEGIN CERTIFICATE-----" ||
        parts.back() != "-----END CERTIFICATE-----") {
        unsupported();
    }
    std::string body;
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) body.append(parts[i]);
    auto der = base64::decode(body);
    if (!der || der->empty() || der->size() > maximumCertificateBytes) unsupported();

    const unsigned char* cursor = der->data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der->size()));
    // Decided before the certificate is freed. The parse only confirms that the bytes form one
    // X.509 structure with nothing after it; signature and validity dates are not examined.
    const bool whole = certificate != nullptr && cursor == der->data() + der->size();
    X509_free(certificate);
    if (!whole) unsupported();
    return std::move(*der);
}

}  // namespace orvinta
