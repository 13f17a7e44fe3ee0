#pragma once

// Test-time PKI and a GnuTLS server session in QUIC mode, joined to our
// client handshake through a memory transport that moves CRYPTO bytes by level.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rushline/quic/Errors.hpp"
#include "rushline/quic/TLSHandshake.hpp"

namespace orvinta::rushline::quic::testing {

struct TestCertificate {
    std::string certificatePEM;
    std::string keyPEM;
    std::vector<std::uint8_t> der;
    std::vector<std::uint8_t> keyDER;
};

struct CertificateSpec {
    std::string commonName = "node";
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    bool clientAuth = false;
    // Validity relative to now, in seconds.
    long notBefore = -3600;
    long notAfter = 86400;

    static CertificateSpec names(std::vector<std::string> dns, std::vector<std::string> ips = {}) {
        CertificateSpec spec;
        spec.dnsNames = std::move(dns);
        spec.ipAddresses = std::move(ips);
        return spec;
    }
};

// A fresh ECDSA P-256 certificate authority, made at test time.
class TestAuthority {
public:
    explicit TestAuthority(const std::string& commonName);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    const std::string& certificatePEM() const { return pem_; }
    const std::vector<std::uint8_t>& certificateDER() const { return der_; }
    TestCertificate issue(const CertificateSpec& spec) const;

private:
    gnutls_x509_privkey_t key_ = nullptr;
    gnutls_x509_crt_t certificate_ = nullptr;
    std::string pem_;
    std::vector<std::uint8_t> der_;
};

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data);

struct ServerOptions {
    TestCertificate certificate;
    // Empty: the server negotiates no ALPN at all.
    std::vector<std::string> alpn{"h3"};
    std::string priority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
    std::vector<std::uint8_t> transportParameters{0x01, 0x04, 0x80, 0x00, 0x75, 0x30};
    bool sendTransportParameters = true;
    // PEM of the CA that client certificates must chain to; empty = no request.
    std::string clientCA;
};

using SecretKey = std::pair<EncryptionLevel, Direction>;

// The server side: a real GnuTLS session with the QUIC interface, its own
// certificate and transport parameters. handle throws a TransportError the
// way the server's CONNECTION_CLOSE would reach the client (remote = true).
class TestTLSServer {
public:
    explicit TestTLSServer(ServerOptions options);
    ~TestTLSServer();
    TestTLSServer(const TestTLSServer&) = delete;
    TestTLSServer& operator=(const TestTLSServer&) = delete;

    void handle(EncryptionLevel level, std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> take(EncryptionLevel level);

    bool complete() const { return complete_; }
    std::optional<int> sentAlert() const { return alert_; }
    const std::map<SecretKey, std::vector<std::uint8_t>>& secrets() const { return secrets_; }
    std::optional<CipherSuite> suite() const { return suite_; }
    const std::vector<std::uint8_t>& clientParameters() const { return clientParameters_; }
    std::string serverNameSeen() const;
    std::string alpnSelected() const;
    unsigned clientCertificateCount() const;

private:
    static int onSecret(gnutls_session_t, gnutls_record_encryption_level_t, const void*, const void*, size_t);
    static int onData(gnutls_session_t, gnutls_record_encryption_level_t, gnutls_handshake_description_t,
                      const void*, size_t);
    static int onAlert(gnutls_session_t, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                       gnutls_alert_description_t);
    static int sendParameters(gnutls_session_t, gnutls_buffer_t);
    static int receiveParameters(gnutls_session_t, const unsigned char*, size_t);
    static ssize_t pull(gnutls_transport_ptr_t, void*, size_t);
    static ssize_t push(gnutls_transport_ptr_t, const void*, size_t);
    [[noreturn]] void fail(int rc);

    ServerOptions options_;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_datum_t ticketKey_{};
    std::array<std::vector<std::uint8_t>, 4> outgoing_;
    std::array<std::vector<std::uint8_t>, 4> incoming_;
    std::map<SecretKey, std::vector<std::uint8_t>> secrets_;
    std::optional<CipherSuite> suite_;
    std::vector<std::uint8_t> clientParameters_;
    std::optional<int> alert_;
    bool complete_ = false;
};

// Client secrets by level and direction, collected from takeSecrets.
struct ClientRun {
    std::map<SecretKey, std::vector<std::uint8_t>> secrets;
    std::vector<CipherSuite> suites;
    // Bytes the server sent at each level.
    std::array<std::size_t, 4> received{};
};

// Moves CRYPTO bytes both ways until neither side has anything to send.
// At most `chunk` bytes go into one handleCryptoData call (0 = all at once).
// Failures propagate as the exceptions the two sides throw.
ClientRun pump(TLSHandshake& client, TestTLSServer& server, std::size_t chunk = 0);

std::vector<std::uint8_t> toVector(const SecretBytes& secret);

}  // namespace orvinta::rushline::quic::testing
