/*
 * Issues throwaway certificates and runs a TLS handshake against them without sockets. newCA and
 * issue turn a CertificateSpec into an Identity, which Server loads as its own credentials or,
 * through ServerOptions, as the anchor for client certificates. pump then carries the records by
 * hand: what the box pulls goes into receive, and what pending returns goes into the box. Failed
 * key generation, extensions and signing throw, while handshake failures come back as values in
 * Outcome or through failed().
 */
#pragma once

// A PKI made at test time and an OpenSSL TLS server over memory buffers, the
// peer of the TLS box in its tests.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"

namespace tlspeer {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

inline KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) throw std::runtime_error("key generation failed");
    return key;
}

inline void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) throw std::runtime_error("extension " + value);
    // The certificate stores its own copy, appended last because of -1, so the local extension
    // still has to be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

struct CertificateSpec {
    // Each entry becomes its own CN in this order, so a subject can carry several names or none.
    std::vector<std::string> commonNames{"server"};
    std::string extendedKeyUsage = "serverAuth";  // empty: none
    std::string subjectAltNames;                  // e.g. "DNS:vpn.example.com"; empty: none
    // Both limits are day offsets from the moment of issue: a negative notAfterDays gives an
    // expired certificate, a positive notBeforeDays one that is not valid yet.
    long notBeforeDays = -1;
    long notAfterDays = 30;
    bool isCA = false;
};

struct Identity {
    // A unique_ptr with a function pointer as deleter cannot be default-constructed, hence the
    // explicit null and deleter.
    KeyPtr key{nullptr, EVP_PKEY_free};
    CertPtr certificate{nullptr, X509_free};

    std::string certificatePEM() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(bio.get(), certificate.get());
        char* data = nullptr;
        // data points into the buffer owned by the BIO, so the bytes are copied into the string
        // before the BIO is freed on return.
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }
    // With the default null cipher the key is written unencrypted and the passphrase has no
    // effect.
    std::string keyPEM(const EVP_CIPHER* cipher = nullptr, const std::string& passphrase = {}) const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), key.get(), cipher,
                                 reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase.data())),
                                 static_cast<int>(passphrase.size()), nullptr, nullptr);
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }
};

// A certificate for a new key, signed by `issuer` (self-signed without one).
inline Identity issue(const CertificateSpec& spec, const Identity* issuer) {
    // One counter serves all calls in the process, so certificates of one issuer get different
    // serial numbers. It is a plain long, so certificates have to be issued from one thread at a
    // time.
    static long serial = 1;
    Identity out;
    out.key = newKey();
    out.certificate = CertPtr(X509_new(), X509_free);
    X509* certificate = out.certificate.get();
    // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), spec.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(certificate), spec.notAfterDays * 86400L);
    X509_set_pubkey(certificate, out.key.get());
    // This is the certificate's own name object, so adding entries changes the subject in place.
    X509_NAME* name = X509_get_subject_name(certificate);
    for (const auto& commonName : spec.commonNames) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    }
    // Without an issuer the certificate names itself. The subject must be filled in by now, or a
    // self-signed certificate would get an empty issuer name.
    X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
    if (spec.isCA) {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "CA:FALSE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
    }
    if (!spec.extendedKeyUsage.empty()) {
        addExtension(certificate, issuerCertificate, NID_ext_key_usage, spec.extendedKeyUsage);
    }
    if (!spec.subjectAltNames.empty()) {
        addExtension(certificate, issuerCertificate, NID_subject_alt_name, spec.subjectAltNames);
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // later change would invalidate it. X509_sign returns the signature size, so 0 means failure.
    if (X509_sign(certificate, signer, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
    return out;
}

inline Identity newCA(const std::string& name) {
    CertificateSpec spec;
    spec.commonNames = {name};
    // The default serverAuth is dropped so that the CA carries no usage restriction of its own.
    spec.extendedKeyUsage.clear();
    spec.isCA = true;
    spec.notAfterDays = 3650;
    return issue(spec, nullptr);
}

struct ServerOptions {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = 0;  // 0: the highest
    // The CA that client certificates must chain to; none: no client certificate asked for.
    const Identity* clientCA = nullptr;
};

// An OpenSSL TLS server over two memory buffers.
class Server {
public:
    Server(const Identity& identity, const ServerOptions& options) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        // Level 0 lifts OpenSSL's own minimum strengths, so that old protocol versions chosen in
        // the options are not refused by the library's policy.
        SSL_CTX_set_security_level(ctx_, 0);
        SSL_CTX_set_min_proto_version(ctx_, options.minVersion);
        SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
        SSL_CTX_use_certificate(ctx_, identity.certificate.get());
        SSL_CTX_use_PrivateKey(ctx_, identity.key.get());
        if (options.clientCA) {
            // The store takes its own reference, as do the two calls that load the identity, so
            // neither Identity has to outlive this constructor.
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), options.clientCA->certificate.get());
            // Without the second flag a client that sends no certificate would still complete the
            // handshake.
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        ssl_ = SSL_new(ctx_);
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        // The SSL object takes ownership of both BIOs here; in_ and out_ remain only as borrowed
        // pointers, and SSL_free in the destructor releases them.
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_accept_state(ssl_);
    }
    ~Server() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    SSL* ssl() const { return ssl_; }
    bool isFinished() const { return SSL_is_init_finished(ssl_) == 1; }
    bool failed() const { return failed_; }

    // Takes records from the client and advances the handshake.
    void receive(const corvane::Data& records) {
        // The bytes are queued in in_. Once the handshake is done they stay there until readAll
        // decrypts them.
        BIO_write(in_, records.data(), static_cast<int>(records.size()));
        if (!isFinished()) {
            const int result = SSL_do_handshake(ssl_);
            if (result <= 0) {
                const int reason = SSL_get_error(ssl_, result);
                // WANT_READ is the normal result while the next client flight is outstanding.
                // Other errors set failed_, which is never cleared again.
                if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) failed_ = true;
            }
        }
        // OpenSSL's error queue belongs to the thread, and a leftover entry could make
        // SSL_get_error misjudge a later call on another connection.
        ERR_clear_error();
    }
    // Records waiting for the client.
    corvane::Data pending() {
        corvane::Data out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
        // Reading drains out_, so the same bytes are never handed out twice.
        if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
        return out;
    }
    // All application data received so far.
    std::string readAll() {
        std::string text;
        char chunk[4096];
        for (;;) {
            const int read = SSL_read(ssl_, chunk, sizeof chunk);
            // No complete record, a closed connection and an error all end the loop alike; the
            // caller gets whatever was decrypted before, possibly an empty string.
            if (read <= 0) break;
            text.append(chunk, static_cast<std::size_t>(read));
        }
        ERR_clear_error();
        return text;
    }
    // The encrypted records land in out_ and leave with the next pending().
    void write(const std::string& text) { SSL_write(ssl_, text.data(), static_cast<int>(text.size())); }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    bool failed_ = false;
};

// What one handshake between a started box and the server came to.
struct Outcome {
    bool connected = false;
    std::optional<std::int64_t> errorCode;
    std::size_t largestPull = 0;
};

// Moves records both ways the way the session does (pull after every put)
// until the box is connected, fails, or nothing moves any more.
inline Outcome pump(corvane::TLSBox& box, Server& server, int rounds = 20) {
    Outcome outcome;
    // Each round goes from box to server and then back. Reaching the limit is not reported as an
    // error; connected simply shows the box's state at that point.
    for (int round = 0; round < rounds; ++round) {
        std::optional<orvinta::platform::PlatformError> error;
        bool moved = false;
        for (;;) {
            const auto records = box.pullCipherTextWithError(&error);
            if (error) {
                outcome.errorCode = error->code();
                outcome.connected = box.isConnected();
                return outcome;
            }
            // No records and no error means the box has nothing more to send for now.
            if (!records) break;
            moved = true;
            outcome.largestPull = std::max(outcome.largestPull, records->size());
            server.receive(*records);
        }
        // The session drains the plain text after each pull.
        std::vector<std::uint8_t> scratch(corvane::TLSBoxMaxBufferLength);
        std::int64_t length = 0;
        // In round 0 this call has not put anything into the box yet. Later rounds discard the
        // plain text, so application data arriving during pump is lost to the caller.
        if (round > 0) {
            while (box.pullRawPlainText(scratch.data(), &length, nullptr)) {
            }
        }
        const auto answer = server.pending();
        if (!answer.empty()) {
            moved = true;
            if (!box.putCipherText(answer, &error)) {
                // A put can fail without filling in an error; then errorCode stays empty and
                // connected stays false.
                outcome.errorCode = error ? std::optional<std::int64_t>(error->code()) : std::nullopt;
                return outcome;
            }
        }
        // If neither side produced anything, another round would find the same state.
        if (!moved) break;
    }
    outcome.connected = box.isConnected();
    return outcome;
}

}  // namespace tlspeer
