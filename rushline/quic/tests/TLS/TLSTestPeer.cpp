/*
 * Makes throwaway certificates with GnuTLS and runs a TLS 1.3 server session whose handshake bytes
 * travel through memory instead of a socket. pump takes the client's bytes level by level and
 * gives them to TestTLSServer::handle, which cuts them into whole messages for GnuTLS. GnuTLS
 * answers through static callbacks that find the server by the session pointer and store output,
 * secrets and alerts in it; take hands the output back to pump for the client. Setup errors
 * surface as runtime_error, handshake failures as TransportError.
 */
#include "TLS/TLSTestPeer.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <stdexcept>

namespace orvinta::rushline::quic::testing {

namespace {

// Only negative codes are errors. Some GnuTLS calls return a positive count on success, such as
// the number of CA certificates loaded, and those must pass.
void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Takes over the buffer that a GnuTLS export allocated: the text is copied out and the buffer
// freed, so the caller must not use the datum afterwards.
std::string exportText(gnutls_datum_t data) {
    std::string text(reinterpret_cast<const char*>(data.data), data.size);
    gnutls_free(data.data);
    return text;
}

// Borrows the string's bytes without copying, so the string must outlive the datum's use. The
// const_cast is there because the datum's pointer is not const.
gnutls_datum_t datumOf(const std::string& text) {
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                          static_cast<unsigned>(text.size())};
}

gnutls_x509_privkey_t newKey() {
    gnutls_x509_privkey_t key = nullptr;
    check(gnutls_x509_privkey_init(&key), "privkey init");
    // GNUTLS_CURVE_TO_BITS packs the curve into the bits argument, so that exact curve is used
    // rather than one chosen by key strength.
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "privkey generate");
    return key;
}

// Fills in what the authority and the issued certificates share. notBefore and notAfter are
// seconds added to the current time: -3600 and 86400 give a certificate valid from an hour ago
// until a day from now.
void setCommon(gnutls_x509_crt_t certificate, gnutls_x509_privkey_t key, const std::string& commonName, long notBefore,
               long notAfter) {
    std::random_device device;
    std::array<unsigned char, 8> serial{};
    for (auto& byte : serial) byte = static_cast<unsigned char>(device());
    // Clearing the top bit keeps the serial a positive DER integer, and setting the lowest bit
    // keeps the first byte from being zero. A random 0x80 becomes 0x00 and then 0x01; 0xfe becomes
    // 0x7e and then 0x7f.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    const std::time_t now = std::time(nullptr);
    // X.509 extensions, such as the key ids and alternative names set here and in issue, need
    // version 3.
    check(gnutls_x509_crt_set_version(certificate, 3), "version");
    check(gnutls_x509_crt_set_serial(certificate, serial.data(), serial.size()), "serial");
    check(gnutls_x509_crt_set_activation_time(certificate, now + notBefore), "activation");
    check(gnutls_x509_crt_set_expiration_time(certificate, now + notAfter), "expiration");
    // The name is parsed as a DN string, so a comma in commonName would act as a separator.
    const std::string dn = "CN=" + commonName;
    const char* error = nullptr;
    check(gnutls_x509_crt_set_dn(certificate, dn.c_str(), &error), "dn");
    check(gnutls_x509_crt_set_key(certificate, key), "key");
    std::array<unsigned char, 64> id{};
    // Goes in as the buffer's capacity and comes back as the length of the id.
    size_t idSize = id.size();
    check(gnutls_x509_crt_get_key_id(certificate, 0, id.data(), &idSize), "key id");
    check(gnutls_x509_crt_set_subject_key_id(certificate, id.data(), idSize), "subject key id");
}

}  // namespace

TestAuthority::TestAuthority(const std::string& commonName) {
    key_ = newKey();
    check(gnutls_x509_crt_init(&certificate_), "crt init");
    // Two days of validity, so the authority outlasts a certificate issued with the default of one
    // day.
    setCommon(certificate_, key_, commonName, -3600, 86400 * 2);
    // Marks a CA; -1 puts no limit on the length of the chain below it.
    check(gnutls_x509_crt_set_basic_constraints(certificate_, 1, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(certificate_, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "usage");
    // The certificate is its own issuer, hence self-signed. Signing comes after the setters
    // because the signature covers the fields they fill.
    check(gnutls_x509_crt_sign2(certificate_, certificate_, key_, GNUTLS_DIG_SHA256, 0), "sign");
    gnutls_datum_t pem{};
    check(gnutls_x509_crt_export2(certificate_, GNUTLS_X509_FMT_PEM, &pem), "export");
    pem_ = exportText(pem);
    gnutls_datum_t der{};
    check(gnutls_x509_crt_export2(certificate_, GNUTLS_X509_FMT_DER, &der), "export der");
    der_.assign(der.data, der.data + der.size);
    gnutls_free(der.data);
}

TestAuthority::~TestAuthority() {
    gnutls_x509_crt_deinit(certificate_);
    gnutls_x509_privkey_deinit(key_);
}

// Makes a new key and a certificate signed by this authority, and returns both as PEM and DER. The
// GnuTLS handles are released before returning, so the result stands on its own.
TestCertificate TestAuthority::issue(const CertificateSpec& spec) const {
    gnutls_x509_privkey_t key = newKey();
    gnutls_x509_crt_t certificate = nullptr;
    check(gnutls_x509_crt_init(&certificate), "crt init");
    setCommon(certificate, key, spec.commonName, spec.notBefore, spec.notAfter);
    check(gnutls_x509_crt_set_basic_constraints(certificate, 0, -1), "constraints");
    check(gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
    // Exactly one purpose is set, so a certificate is meant for either the client's or the
    // server's side of a handshake.
    check(gnutls_x509_crt_set_key_purpose_oid(certificate, spec.clientAuth ? GNUTLS_KP_TLS_WWW_CLIENT
                                                                           : GNUTLS_KP_TLS_WWW_SERVER, 0),
          "purpose");
    // GNUTLS_FSAN_APPEND adds to the names already there; without it each call would replace the
    // one before.
    for (const auto& name : spec.dnsNames)
        check(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_DNSNAME, name.data(),
                                                   static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
              "dns san");
    for (const auto& address : spec.ipAddresses) {
        std::array<unsigned char, 16> raw{};
        unsigned size = 4;
        if (inet_pton(AF_INET, address.c_str(), raw.data()) != 1) {
            if (inet_pton(AF_INET6, address.c_str(), raw.data()) != 1) throw std::runtime_error("bad IP " + address);
            size = 16;
        }
        check(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, raw.data(), size,
                                                   GNUTLS_FSAN_APPEND),
              "ip san");
    }
    std::array<unsigned char, 64> id{};
    size_t idSize = id.size();
    // Reads back the subject key id that setCommon stored in the authority, so that the new
    // certificate's authority key id matches it and verifiers can link the two.
    check(gnutls_x509_crt_get_subject_key_id(certificate_, id.data(), &idSize, nullptr), "ca key id");
    check(gnutls_x509_crt_set_authority_key_id(certificate, id.data(), idSize), "authority key id");
    check(gnutls_x509_crt_sign2(certificate, certificate_, key_, GNUTLS_DIG_SHA256, 0), "sign");

    TestCertificate result;
    // Reused for four exports. Each allocates its own buffer, which has to be freed before the
    // next one overwrites the pointer.
    gnutls_datum_t out{};
    check(gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &out), "export");
    result.certificatePEM = exportText(out);
    check(gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &out), "export der");
    result.der.assign(out.data, out.data + out.size);
    gnutls_free(out.data);
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "export key");
    result.keyPEM = exportText(out);
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_DER, &out), "export key der");
    result.keyDER.assign(out.data, out.data + out.size);
    // Wipes the private key before its buffer goes back to the heap; gnutls_memset is made so that
    // the compiler does not drop the write.
    gnutls_memset(out.data, 0, out.size);
    gnutls_free(out.data);
    gnutls_x509_crt_deinit(certificate);
    gnutls_x509_privkey_deinit(key);
    return result;
}

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> digest(32);
    check(gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), digest.data()), "sha256");
    return digest;
}

namespace {

EncryptionLevel levelOf(gnutls_record_encryption_level_t level) {
    switch (level) {
        case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return EncryptionLevel::Initial;
        case GNUTLS_ENCRYPTION_LEVEL_EARLY: return EncryptionLevel::EarlyData;
        case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return EncryptionLevel::Handshake;
        case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return EncryptionLevel::Application;
    }
    // Reached only by a value outside the four named levels.
    return EncryptionLevel::Initial;
}

// The inverse of levelOf, used when client bytes go into GnuTLS.
gnutls_record_encryption_level_t gnutlsLevel(EncryptionLevel level) {
    switch (level) {
        case EncryptionLevel::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
        case EncryptionLevel::EarlyData: return GNUTLS_ENCRYPTION_LEVEL_EARLY;
        case EncryptionLevel::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
        case EncryptionLevel::Application: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
    }
    return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
}

// Relies on the constructor having stored this as the session pointer; the callbacks have no other
// way to their server.
TestTLSServer& serverOf(gnutls_session_t session) {
    return *static_cast<TestTLSServer*>(gnutls_session_get_ptr(session));
}

}  // namespace

// Sets the session up fully before any bytes arrive. The options are moved into the member first,
// since the datums below point into its strings.
TestTLSServer::TestTLSServer(ServerOptions options) : options_(std::move(options)) {
    check(gnutls_certificate_allocate_credentials(&credentials_), "server credentials");
    const gnutls_datum_t certificate = datumOf(options_.certificate.certificatePEM);
    const gnutls_datum_t key = datumOf(options_.certificate.keyPEM);
    check(gnutls_certificate_set_x509_key_mem(credentials_, &certificate, &key, GNUTLS_X509_FMT_PEM), "server key");
    if (!options_.clientCA.empty()) {
        const gnutls_datum_t ca = datumOf(options_.clientCA);
        check(gnutls_certificate_set_x509_trust_mem(credentials_, &ca, GNUTLS_X509_FMT_PEM), "client CA");
    }
    // QUIC does without TLS's EndOfEarlyData message, so the session must not expect one.
    check(gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA), "server init");
    // Two separate pointers: the handshake callbacks read the session pointer, while pull and push
    // are given the transport pointer.
    gnutls_session_set_ptr(session_, this);
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_pull_function(session_, &TestTLSServer::pull);
    gnutls_transport_set_push_function(session_, &TestTLSServer::push);
    const char* position = nullptr;
    check(gnutls_priority_set_direct(session_, options_.priority.c_str(), &position), "server priority");
    check(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_), "server credentials set");
    check(gnutls_session_ticket_key_generate(&ticketKey_), "ticket key");
    check(gnutls_session_ticket_enable_server(session_, &ticketKey_), "tickets");
    // With REQUIRE, a client that presents no certificate fails the handshake instead of going on
    // anonymously.
    if (!options_.clientCA.empty()) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
    if (!options_.alpn.empty()) {
        // The datums borrow the names held in options_. GNUTLS_ALPN_MANDATORY makes the handshake
        // fail when client and server share no protocol.
        std::vector<gnutls_datum_t> protocols;
        for (const auto& name : options_.alpn) protocols.push_back(datumOf(name));
        check(gnutls_alpn_set_protocols(session_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                        GNUTLS_ALPN_MANDATORY),
              "server alpn");
    }
    // 0x39 is the extension number of QUIC transport parameters. The flags tie it to the
    // ClientHello, where receiveParameters reads the client's, and to EncryptedExtensions, where
    // sendParameters writes the server's.
    check(gnutls_session_ext_register(session_, "quic_transport_parameters", 0x39, GNUTLS_EXT_TLS,
                                      &TestTLSServer::receiveParameters, &TestTLSServer::sendParameters, nullptr,
                                      nullptr, nullptr,
                                      GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE),
          "server ext");
    gnutls_handshake_set_secret_function(session_, &TestTLSServer::onSecret);
    gnutls_handshake_set_read_function(session_, &TestTLSServer::onData);
    gnutls_alert_set_read_function(session_, &TestTLSServer::onAlert);
}

// The session goes first because it still refers to the credentials. The ticket key is wiped
// before it is freed.
TestTLSServer::~TestTLSServer() {
    gnutls_deinit(session_);
    gnutls_memset(ticketKey_.data, 0, ticketKey_.size);
    gnutls_free(ticketKey_.data);
    gnutls_certificate_free_credentials(credentials_);
}

// Stores traffic secrets as the server sees them, so its Read secret matches the client's Write
// secret of the same level. GnuTLS may pass null for a direction that has no secret yet, and that
// direction is then left alone. A cipher outside the three known suites returns -1, which makes
// the handshake fail.
int TestTLSServer::onSecret(gnutls_session_t session, gnutls_record_encryption_level_t level, const void* read,
                            const void* write, size_t size) {
    TestTLSServer& server = serverOf(session);
    switch (gnutls_cipher_get(session)) {
        case GNUTLS_CIPHER_AES_128_GCM: server.suite_ = CipherSuite::AES128GCMSHA256; break;
        case GNUTLS_CIPHER_AES_256_GCM: server.suite_ = CipherSuite::AES256GCMSHA384; break;
        case GNUTLS_CIPHER_CHACHA20_POLY1305: server.suite_ = CipherSuite::ChaCha20Poly1305SHA256; break;
        default: return -1;
    }
    const auto* r = static_cast<const std::uint8_t*>(read);
    const auto* w = static_cast<const std::uint8_t*>(write);
    if (r != nullptr) server.secrets_[{levelOf(level), Direction::Read}].assign(r, r + size);
    if (w != nullptr) server.secrets_[{levelOf(level), Direction::Write}].assign(w, w + size);
    return 0;
}

// Receives the server's handshake messages in place of a socket write and queues them by level
// until take collects them.
int TestTLSServer::onData(gnutls_session_t session, gnutls_record_encryption_level_t level,
                          gnutls_handshake_description_t, const void* data, size_t size) {
    auto& out = serverOf(session).outgoing_[static_cast<std::size_t>(levelOf(level))];
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
    return 0;
}

int TestTLSServer::onAlert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                           gnutls_alert_description_t description) {
    TestTLSServer& server = serverOf(session);
    // Keeps the first alert, the one fail reports.
    if (!server.alert_) server.alert_ = static_cast<int>(description);
    return 0;
}

int TestTLSServer::sendParameters(gnutls_session_t session, gnutls_buffer_t extension) {
    TestTLSServer& server = serverOf(session);
    // Returning 0 leaves the extension out, so the client meets a server without transport
    // parameters.
    if (!server.options_.sendTransportParameters) return 0;
    const auto& parameters = server.options_.transportParameters;
    const int rc = gnutls_buffer_append_data(extension, parameters.data(), parameters.size());
    return rc < 0 ? rc : static_cast<int>(parameters.size());
}

int TestTLSServer::receiveParameters(gnutls_session_t session, const unsigned char* data, size_t size) {
    serverOf(session).clientParameters_.assign(data, data + size);
    return 0;
}

// No bytes come from a transport, as input enters through gnutls_handshake_write. EAGAIN makes
// gnutls_handshake return GNUTLS_E_AGAIN when it wants more, which handle takes as a pause;
// another errno would look like a broken connection.
ssize_t TestTLSServer::pull(gnutls_transport_ptr_t pointer, void*, size_t) {
    gnutls_transport_set_errno(static_cast<TestTLSServer*>(pointer)->session_, EAGAIN);
    return -1;
}

// Output is expected through onData, so an attempt to write records to the transport is made to
// fail.
ssize_t TestTLSServer::push(gnutls_transport_ptr_t pointer, const void*, size_t) {
    gnutls_transport_set_errno(static_cast<TestTLSServer*>(pointer)->session_, EIO);
    return -1;
}

// Picks the alert in order: the one GnuTLS raised through onAlert, else the one it maps the error
// code to, else 80, TLS internal_error. A chosen alert is also stored, so sentAlert agrees with
// the exception. QUIC carries alerts as 0x100 plus the number: 40 becomes 0x128, and 80 becomes
// 0x150.
void TestTLSServer::fail(int rc) {
    int alert = 80;
    if (alert_) {
        alert = *alert_;
    } else {
        int level = 0;
        const int mapped = gnutls_error_to_alert(rc, &level);
        if (mapped >= 0) alert = mapped;
        alert_ = alert;
    }
    throw TransportError(0x100 + static_cast<std::uint64_t>(alert), gnutls_strerror(rc), true);
}

// Input may be cut anywhere, so bytes gather per level until a whole message is there, and one
// call may complete several messages or none.
void TestTLSServer::handle(EncryptionLevel level, std::span<const std::uint8_t> data) {
    auto& buffer = incoming_[static_cast<std::size_t>(level)];
    buffer.insert(buffer.end(), data.begin(), data.end());
    while (buffer.size() >= 4) {
        // A handshake message starts with a type byte and a 3-byte big-endian length of its body.
        // The header 01 00 01 02 gives 258, so the message is complete at 262 bytes.
        const std::size_t length = (std::size_t{buffer[1]} << 16) | (std::size_t{buffer[2]} << 8) | buffer[3];
        // The unfinished message stays in the buffer for the next call at this level.
        if (buffer.size() < 4 + length) break;
        // Copied out because the erase that follows would invalidate a view into the buffer.
        const std::vector<std::uint8_t> message(buffer.begin(), buffer.begin() + static_cast<long>(4 + length));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(4 + length));
        const int written = gnutls_handshake_write(session_, gnutlsLevel(level), message.data(), message.size());
        if (written < 0) fail(written);
        // Messages after the handshake need nothing beyond gnutls_handshake_write; calling
        // gnutls_handshake again would start on a finished session.
        if (complete_) continue;
        for (;;) {
            const int rc = gnutls_handshake(session_);
            if (rc == 0) {
                complete_ = true;
                // A session ticket, as servers send after the handshake.
                check(gnutls_session_ticket_send(session_, 1, 0), "ticket");
                break;
            }
            // GnuTLS needs another message, so control goes back to the outer loop, which feeds
            // the next buffered one if there is any.
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) break;
            // A non-fatal code with no alert recorded lets the loop call gnutls_handshake again.
            if (gnutls_error_is_fatal(rc) != 0 || alert_) fail(rc);
        }
    }
}

std::vector<std::uint8_t> TestTLSServer::take(EncryptionLevel level) {
    // Leaves the queue empty, so each byte is handed out once.
    return std::exchange(outgoing_[static_cast<std::size_t>(level)], {});
}

std::string TestTLSServer::serverNameSeen() const {
    std::array<char, 256> name{};
    size_t size = name.size();
    unsigned type = 0;
    // Asks for the first name only. No name, or one too long for the buffer, gives an empty
    // string.
    if (gnutls_server_name_get(session_, name.data(), &size, &type, 0) < 0) return {};
    return std::string(name.data(), size);
}

std::string TestTLSServer::alpnSelected() const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0) return {};
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

unsigned TestTLSServer::clientCertificateCount() const {
    unsigned count = 0;
    // The returned list is not needed. count stays 0 when the client sent no certificate, and
    // otherwise covers the whole chain it sent.
    gnutls_certificate_get_peers(session_, &count);
    return count;
}

std::vector<std::uint8_t> toVector(const SecretBytes& secret) { return {secret.view().begin(), secret.view().end()}; }

ClientRun pump(TLSHandshake& client, TestTLSServer& server, std::size_t chunk) {
    static constexpr std::array levels{EncryptionLevel::Initial, EncryptionLevel::EarlyData,
                                       EncryptionLevel::Handshake, EncryptionLevel::Application};
    ClientRun run;
    // A later secret for the same level and direction replaces the earlier one in the map, while
    // suites gains one entry for each secret taken.
    const auto collect = [&] {
        for (auto& secret : client.takeSecrets()) {
            run.secrets[{secret.level, secret.direction}] = toVector(secret.secret);
            run.suites.push_back(secret.suite);
        }
    };
    client.start();
    collect();
    // The usual end is a round in which nothing moved; the limit of 16 stops two sides that would
    // keep answering each other.
    for (int round = 0; round < 16; ++round) {
        bool moved = false;
        // Levels go in ascending order because a peer needs the Initial messages before it can use
        // those of the Handshake level.
        for (const auto level : levels) {
            const auto data = client.takeCryptoData(level);
            if (data.empty()) continue;
            moved = true;
            server.handle(level, data);
        }
        for (const auto level : levels) {
            const auto data = server.take(level);
            if (data.empty()) continue;
            moved = true;
            run.received[static_cast<std::size_t>(level)] += data.size();
            // Empty data was skipped above, so the step is never zero and the loop advances. With
            // 250 bytes and a chunk of 100, the client gets 100, 100 and 50.
            const std::size_t step = chunk == 0 ? data.size() : chunk;
            for (std::size_t offset = 0; offset < data.size(); offset += step) {
                const std::size_t size = std::min(step, data.size() - offset);
                client.handleCryptoData(level, std::span(data).subspan(offset, size));
                collect();
            }
        }
        if (!moved) break;
    }
    return run;
}

}  // namespace orvinta::rushline::quic::testing
