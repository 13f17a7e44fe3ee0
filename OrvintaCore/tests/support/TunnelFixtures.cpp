/*
 * Builds the sessions, keys, certificates and signed grants that tunnel tests start from. Most
 * session builders take baseConnection, fill in what their protocol needs and pass it through
 * baseSession, which adds the shared ids, revisions and expiry times. For Rushline, the grant
 * stored in the session is encoded as JSON, signed by mintToken and placed in the credentials next
 * to the issuer's public key. Failed OpenSSL steps that are checked surface as a runtime_error
 * naming the step.
 */
#include "support/TunnelFixtures.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"

namespace orvinta::fixture {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

const std::string sessionID = "5e55a0b1-0000-4000-8000-0000000000aa";

VPNSession baseSession(std::string protocol, Connection connection) {
    VPNSession session;
    session.id = sessionID;
    session.device_id = "d0000000-0000-4000-8000-000000000002";
    session.entitlement_id = "e1";
    session.node_id = "c0000000-0000-4000-8000-000000000004";
    session.protocol = protocol;
    session.status = "ready";
    session.desired_state = "authorized";
    session.revision = "7";
    session.applied_revision = "7";
    // Expiry times are offsets from the fixture's `now`: the lease ends after ten minutes, well
    // before the entitlement, which lasts a day.
    session.lease_expires_at = now.addingSeconds(600);
    session.entitlement_expires_at = now.addingSeconds(86400);
    // Set on the by-value copy, so session and connection name the same protocol whatever the
    // caller left there.
    connection.protocol = protocol;
    session.connection = connection;
    return session;
}

Connection baseConnection() {
    Connection c;
    c.endpoint_host = "203.0.113.9";
    c.endpoint_port = 51820;
    c.tunnel_addresses = {"10.8.0.2/32"};
    c.allowed_ips = {"0.0.0.0/0", "::/0"};
    c.dns_servers = {"10.8.0.1"};
    c.mtu = 1420;
    return c;
}

// Gives 32 equal bytes, the length of a WireGuard public key, as base64. Different fill values
// give distinct keys.
std::string keyText(unsigned char fill) { return base64::encode(Bytes(32, fill)); }

}  // namespace

struct Ed25519Key::Key {
    EVP_PKEY* pkey = nullptr;
};

Ed25519Key::Ed25519Key() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    check(key_->pkey != nullptr, "ed25519 keygen");
}

Ed25519Key::Ed25519Key(std::string_view seedLabel) : key_(std::make_unique<Key>()) {
    unsigned char seed[32];
    unsigned int size = 0;
    // SHA-256 yields exactly the 32 bytes an Ed25519 private key takes, so the same label gives
    // the same key in each run.
    check(EVP_Digest(seedLabel.data(), seedLabel.size(), seed, &size, EVP_sha256(), nullptr) == 1 && size == 32,
          "seed digest");
    key_->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof(seed));
    check(key_->pkey != nullptr, "ed25519 key from seed");
}

Ed25519Key::~Ed25519Key() { EVP_PKEY_free(key_->pkey); }

Bytes Ed25519Key::publicKey() const {
    Bytes out(32);
    std::size_t size = out.size();
    check(EVP_PKEY_get_raw_public_key(key_->pkey, out.data(), &size) == 1 && size == 32, "raw public key");
    return out;
}

std::string Ed25519Key::publicKeyText() const {
    std::string text = base64::encode(publicKey());
    // 32 bytes encode to 44 characters ending in one '=', so the result has 43.
    std::erase(text, '=');
    return text;
}

Bytes Ed25519Key::sign(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Bytes signature(64);
    std::size_t size = signature.size();
    // Ed25519 does its own hashing, so no digest is named, and OpenSSL signs with it only through
    // the one-shot call.
    const bool ok = context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                    EVP_DigestSign(context, signature.data(), &size,
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Freed before the check, which may throw; freeing a null context is allowed.
    EVP_MD_CTX_free(context);
    check(ok && size == 64, "ed25519 sign");
    return signature;
}

// Makes a self-signed P-256 certificate with a new key on each call, so two certificates with the
// same name still differ. The private key is dropped at the end.
Bytes certificateDERBytes(std::string_view commonName) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    check(key && certificate, "certificate objects");
    // Version numbers count from zero in the encoding, so 2 means X.509 v3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Validity starts at the system's current time and lasts one day; it does not follow the
    // fixture's `now`.
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    // The length of -1 below makes OpenSSL look for a terminating null, which a string_view need
    // not have.
    const std::string cn(commonName);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // The issuer equals the subject, as a self-signed certificate requires. Names, dates and key
    // must all be in place before X509_sign, since the signature covers them.
    X509_set_issuer_name(certificate, name);
    // X509_sign returns the signature's size, not 1, on success.
    check(X509_sign(certificate, key, EVP_sha256()) > 0, "certificate sign");
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    check(size > 0, "certificate DER");
    Bytes out(der, der + size);
    OPENSSL_free(der);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return out;
}

std::string certificatePEM(std::string_view commonName) {
    const Bytes der = certificateDERBytes(commonName);
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    check(certificate && bio && PEM_write_bio_X509(bio, certificate) == 1, "certificate PEM");
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, which is not null-terminated. The text is
    // copied by size before BIO_free releases it.
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    X509_free(certificate);
    return out;
}

VPNSession wireguardSession() {
    Connection c = baseConnection();
    c.server_public_key = keyText(7);
    return baseSession("wireguard", c);
}

std::string hushParameterText() {
    return "jc=4\njmin=40\njmax=70\ns1=10\ns2=20\ns3=0\ns4=0\nh1=1234567\nh2=2234567\nh3=3234567\nh4=4234567\n";
}

VPNSession hushSession() {
    Connection c = baseConnection();
    c.server_public_key = keyText(9);
    c.transport = "udp";
    c.selection = Selection{"amneziawg", std::string(BuildInfo::hushEngine), std::string(BuildInfo::hushEngine),
                            std::string(BuildInfo::hushConfig), "42"};
    // One string supplies both the digest and the config text, so the two agree even when the
    // parameters are edited.
    const std::string text = hushParameterText();
    // The config name and the "42" repeat those in the selection above; change them together to
    // keep the fixture consistent.
    c.engine_config = EngineConfig{"c0f1a000-0000-4000-8000-000000000001", std::string(BuildInfo::hushConfig), "42",
                                   sha256Hex(text), text};
    return baseSession("orvinta_hush", c);
}

VPNSession openvpnSession() {
    Connection c = baseConnection();
    c.endpoint_port = 1194;
    c.transport = "udp";
    c.ca_certificate_pem = certificatePEM("CA");
    c.client_certificate_pem = certificatePEM("client");
    c.server_name = "node-1.vpn.example";
    c.local_id = "ov-" + sessionID + ".vpn.invalid";
    c.certificate_expires_at = now.addingSeconds(3600);
    return baseSession("openvpn", c);
}

VPNSession ikev2CertificateSession() {
    VPNSession session = openvpnSession();
    // baseSession has already written "openvpn" in both places, so both have to be replaced. The
    // certificates, names and expiry carry over from the OpenVPN session.
    session.protocol = "ikev2";
    session.connection->protocol = "ikev2";
    session.connection->endpoint_port = 500;
    session.connection->server_trust = "system";
    return session;
}

VPNSession ikev2EAPSession() {
    Connection c = baseConnection();
    c.endpoint_port = 4500;
    c.transport = "udp";
    c.ca_certificate_pem = certificatePEM("CA");
    c.server_name = "node-1.vpn.example";
    c.server_trust = "system";
    c.authentication_method = "eap-mschapv2";
    c.eap = IKEv2EAPMetadata{"ov-eap-dev-" + sessionID + ".vpn.invalid", now.addingSeconds(1800)};
    // The local id is the EAP user name, so c.eap has to be filled first.
    c.local_id = c.eap->username;
    return baseSession("ikev2", c);
}

VPNSession rushlineSession() { return rushlineSessionWithCA(certificatePEM("Rushline CA")); }

// Takes the CA as text, so a test can supply a certificate of its own; rushlineSession passes a
// fresh one.
VPNSession rushlineSessionWithCA(std::string caPEM) {
    Connection c = baseConnection();
    c.endpoint_port = 443;
    c.mtu = 1280;
    c.transport = "udp";
    c.allowed_ips = {"0.0.0.0/0"};
    c.dns_servers = {"10.8.0.1"};
    c.server_name = "node-1.rush.example";
    c.ca_certificate_pem = std::move(caPEM);
    VPNSession session = baseSession("orvinta_rushline", c);
    RushlineGrant grant;
    grant.format = std::string(BuildInfo::rushConfig);
    grant.protocol = "orvinta_rushline";
    grant.environment = "prod";
    grant.client_engine = std::string(BuildInfo::rushEngine);
    grant.node_engine = std::string(BuildInfo::rushNodeEngine);
    grant.account_id = std::string(rushlineUser);
    // The ids are copied from the session so that the grant describes the same device, session and
    // node.
    grant.device_id = session.device_id;
    grant.session_id = session.id;
    grant.node_id = session.node_id;
    grant.node_epoch = "e0000000-0000-4000-8000-000000000003";
    grant.region_code = "jp-tyo";
    // Repeats the connection's host and port, as server_name repeats its name; a change to one
    // side needs the same change on the other.
    grant.endpoint = "203.0.113.9:443";
    grant.server_name = "node-1.rush.example";
    grant.revision = "7";
    // Issued a minute before `now` and valid for 300 seconds: with `now` at 1000 the grant runs
    // from 940 to 1240, leaving 240 seconds.
    grant.issued_at = static_cast<std::int64_t>(now.epochSeconds()) - 60;
    grant.expires_at = grant.issued_at + 300;
    grant.max_connections = 1;
    session.connection->rushline = grant;
    return session;
}

std::string mintToken(std::string_view grantJSON, const Ed25519Key& key, int signaturePadding) {
    const Bytes signature = key.sign(grantJSON);
    // The signature is made over the JSON text itself, not over its base64url form.
    // signaturePadding adds that many '=' at the end and must not be negative, as it is cast to an
    // unsigned size.
    return base64url(grantJSON) + "." +
           base64url(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size())) +
           std::string(static_cast<std::size_t>(signaturePadding), '=');
}

RushlineCredentials rushlineCredentials(const VPNSession& session, const Ed25519Key& key) {
    // Needs a session that holds a rushline grant, since the optional is dereferenced unchecked.
    // Signing with the same key that supplies issuer_public_key makes the pair match.
    return rushlineCredentials(session, key, mintToken(JSON::encoder().encode(*session.connection->rushline), key));
}

RushlineCredentials rushlineCredentials(const VPNSession& session, const Ed25519Key& key, std::string grant) {
    RushlineCredentials credentials;
    // The grant is taken as given, so a test can pass a token that is malformed or signed by
    // another key.
    credentials.grant = std::move(grant);
    credentials.issuer_public_key = key.publicKeyText();
    credentials.server_ca = *session.connection->ca_certificate_pem;
    credentials.dns_target = session.connection->dns_servers.front() + ":53";
    return credentials;
}

}  // namespace orvinta::fixture
