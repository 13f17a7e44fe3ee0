/*
 * Makes short-lived X.509 certificates with OpenSSL, returned as PEM text. One path creates a CA
 * and a server certificate together; the other creates a CA that keeps its key and later signs
 * client requests. Both start from a common unsigned certificate, then set the issuer, add
 * extensions and sign, and that order matters because the signature covers everything set before
 * it. OpenSSL objects are held by owning pointers, so a throw on the way releases them.
 */
#include "LocalBackend/TestCertificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <stdexcept>

namespace orvinta::tools {
namespace {

// The free function is a template argument, so the deleter holds no state.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
// BIO_free returns an int and so does not fit the deleter's void signature; this wrapper drops the
// result.
void freeBio(BIO* b) { BIO_free(b); }
using Bio = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;
using Request = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;

// The BIO reads straight from the string's memory without copying it, so the text must outlive the
// returned object.
Bio readBio(const std::string& text) {
    return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context names both certificates because some values are computed from them: "hash" uses the
// subject's public key, and "keyid" copies the issuer's key identifier. The CA must therefore have
// its subject key identifier before a certificate under it gets its authority key identifier.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // This adds a copy, so the original is still ours to free; -1 appends it at the end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns a certificate without issuer, extensions or signature, which the caller must add. The
// key is shared by reference count, so the caller keeps its own handle.
Cert newCertificate(EVP_PKEY* key, const std::string& commonName) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit, for example 0xC3 to 0x43, keeps the number within 16 bytes when
    // encoded; otherwise DER would add a zero byte to keep it positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago to two days ahead by the system clock. TestClientCA::issue overwrites
    // both ends.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    return cert;
}

std::string pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
    // freed on return.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is given, so the private key is written unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The first name becomes the common name, and every name goes into the alternative names. The CA's
// key is not returned, so no further certificate can be signed by this CA after the call.
TestCertificates TestCertificates::make(const std::vector<std::string>& names) {
    check(!names.empty(), "no names");
    Key caKey = newKey();
    Cert ca = newCertificate(caKey.get(), "Orvinta Local Test CA");
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    // A path length of 0 lets this CA sign end certificates but no further CA below it.
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, or 0 on failure, hence the comparison with zero.
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");

    Key key = newKey();
    Cert cert = newCertificate(key.get(), names.front());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    std::string alternatives;
    for (const auto& n : names) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(n, ec);
        alternatives += (alternatives.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
    }
    addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), ca.get(), NID_subject_alt_name, alternatives);
    addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "certificate signature");

    return TestCertificates{pem(ca.get()), pem(cert.get()), pem(key.get())};
}

TestClientCA TestClientCA::make(const std::string& commonName) {
    Key caKey = newKey();
    Cert ca = newCertificate(caKey.get(), commonName);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "CA signature");
    // Unlike the server variant, this keeps the CA's key, which issue needs for each signature.
    return TestClientCA{pem(ca.get()), pem(caKey.get())};
}

// Returns nothing for a request that cannot be read or verified, but throws when the CA itself
// cannot be read or signing fails, so callers can tell bad input from an internal failure.
std::optional<std::string> TestClientCA::issue(const std::string& requestPEM, const std::string& commonName,
                                               double notBefore, double notAfter,
                                               const std::vector<std::string>& dnsNames) const {
    Bio requestBio = readBio(requestPEM);
    Request request(PEM_read_bio_X509_REQ(requestBio.get(), nullptr, nullptr, nullptr));
    if (!request) return std::nullopt;
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(request.get());
    // The request is signed with the key it contains, so this check shows that the requester holds
    // the matching private key.
    if (!requestKey || X509_REQ_verify(request.get(), requestKey) != 1) return std::nullopt;

    Bio caBio = readBio(caPEM);
    Cert ca(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
    Bio keyBio = readBio(keyPEM);
    Key caKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    check(ca && caKey, "CA reading");

    // Only the public key is taken from the request; its subject and any requested extensions are
    // ignored.
    Cert cert = newCertificate(requestKey, commonName);
    // Replaces the default validity with the caller's times, cut to whole seconds, so the
    // certificate follows the caller's clock and not the system's.
    ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(notBefore));
    ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(notAfter));
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
    addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), ca.get(), NID_ext_key_usage, "clientAuth");
    if (!dnsNames.empty()) {
        std::string alternatives;
        for (const auto& n : dnsNames) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + n;
        addExtension(cert.get(), ca.get(), NID_subject_alt_name, alternatives);
    }
    addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "certificate signature");
    return pem(cert.get());
}

}  // namespace orvinta::tools
