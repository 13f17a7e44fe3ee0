// The TLS module (rushline-tls.so): the client handshake on GnuTLS's QUIC
// interface, behind the Session of TLSModule.hpp.

#include "TLSModule.hpp"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "rushline/quic/Errors.hpp"

namespace orvinta::rushline::quic {

namespace {

constexpr std::uint64_t protocolViolation = 0x0a;
constexpr std::uint64_t cryptoBufferExceeded = 0x0d;
constexpr std::uint64_t cryptoErrorBase = 0x100;

// TLS alert descriptions (RFC 8446, section 6).
constexpr int alertUnexpectedMessage = 10;
constexpr int alertInternalError = 80;
constexpr int alertMissingExtension = 109;
constexpr int alertNoApplicationProtocol = 120;

constexpr unsigned transportParametersExtension = 0x39;
constexpr std::uint8_t newSessionTicket = 4;
// The largest handshake message we buffer; certificate chains stay far below.
constexpr std::size_t maxHandshakeMessage = 64 * 1024;
constexpr std::size_t maxClientCertificates = 8;

// Suites, groups and signature schemes in the order a current Chrome offers
// them in its QUIC ClientHello, one X25519 key share, no TLS 1.2-only
// extensions. GnuTLS 3.7 does not let us: put GREASE values inside the suite,
// group, key-share, version or signature lists; choose the extension order
// (our own extensions come first); drop record_size_limit, ec_point_formats
// or the psk_ke mode; offer certificate compression, ALPS or ECH.
constexpr const char* browserPriority =
    "%DISABLE_TLS13_COMPAT_MODE:%NO_ETM:%NO_SESSION_HASH:%DISABLE_SAFE_RENEGOTIATION:%NO_TICKETS_TLS12:"
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-SHA256:"
    "+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-SHA384:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-SHA512";
// The library's own order, limited to what QUIC packet protection runs with.
constexpr const char* plainPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";

gnutls_record_encryption_level_t toGnuTLS(EncryptionLevel level) {
    switch (level) {
        case EncryptionLevel::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
        case EncryptionLevel::EarlyData: return GNUTLS_ENCRYPTION_LEVEL_EARLY;
        case EncryptionLevel::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
        case EncryptionLevel::Application: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
    }
    return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
}

EncryptionLevel fromGnuTLS(gnutls_record_encryption_level_t level) {
    switch (level) {
        case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return EncryptionLevel::Initial;
        case GNUTLS_ENCRYPTION_LEVEL_EARLY: return EncryptionLevel::EarlyData;
        case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return EncryptionLevel::Handshake;
        case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return EncryptionLevel::Application;
    }
    return EncryptionLevel::Initial;
}

std::size_t index(EncryptionLevel level) { return static_cast<std::size_t>(level); }

std::optional<CipherSuite> suiteOf(gnutls_cipher_algorithm_t cipher) {
    switch (cipher) {
        case GNUTLS_CIPHER_AES_128_GCM: return CipherSuite::AES128GCMSHA256;
        case GNUTLS_CIPHER_AES_256_GCM: return CipherSuite::AES256GCMSHA384;
        case GNUTLS_CIPHER_CHACHA20_POLY1305: return CipherSuite::ChaCha20Poly1305SHA256;
        default: return std::nullopt;
    }
}

bool isIPAddress(const std::string& name) {
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, name.c_str(), buffer.data()) == 1 || inet_pton(AF_INET6, name.c_str(), buffer.data()) == 1;
}

gnutls_datum_t datum(const void* data, std::size_t size) {
    return gnutls_datum_t{static_cast<unsigned char*>(const_cast<void*>(data)), static_cast<unsigned>(size)};
}

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0f]);
    }
    return text;
}

// Two different GREASE values of RFC 8701 (0x?a?a, both nibbles equal).
std::pair<std::uint16_t, std::uint16_t> randomGrease() {
    const auto grease = [](unsigned nibble) {
        return static_cast<std::uint16_t>((nibble << 12) | 0x0a00 | (nibble << 4) | 0x0a);
    };
    std::random_device device;
    const unsigned bits = device();
    const unsigned first = bits & 0x0f;
    unsigned second = (bits >> 4) & 0x0f;
    if (second == first) second ^= 0x01;
    return {grease(first), grease(second)};
}

struct State {
    TLSHandshakeConfig config;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;

    std::array<std::vector<std::uint8_t>, 4> outgoing;
    std::array<std::vector<std::uint8_t>, 4> incoming;
    std::vector<TrafficSecret> secrets;
    EncryptionLevel readLevel = EncryptionLevel::Initial;
    std::optional<CipherSuite> suite;
    SecretBytes applicationRead;
    SecretBytes applicationWrite;

    std::vector<std::uint8_t> peerParameters;
    bool peerParametersSeen = false;
    bool started = false;
    bool complete = false;
    std::optional<int> sentAlert;
    std::string verifyFailure;
    std::optional<TransportError> failure;

    std::array<gnutls_pcert_st, maxClientCertificates> clientCertificates{};
    unsigned clientCertificateCount = 0;
    gnutls_privkey_t clientKey = nullptr;

    ~State() {
        releaseClientCertificate();
        if (session != nullptr) gnutls_deinit(session);
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    }

    static State& of(gnutls_session_t session) { return *static_cast<State*>(gnutls_session_get_ptr(session)); }

    void releaseClientCertificate() {
        for (unsigned i = 0; i < clientCertificateCount; ++i) gnutls_pcert_deinit(&clientCertificates[i]);
        clientCertificateCount = 0;
        if (clientKey != nullptr) gnutls_privkey_deinit(clientKey);
        clientKey = nullptr;
    }

    [[noreturn]] void fail(std::uint64_t code, std::string reason) {
        failure.emplace(code, std::move(reason), false);
        throw *failure;
    }

    [[noreturn]] void failFromGnuTLS(int rc) {
        int alert = alertInternalError;
        if (sentAlert) {
            alert = *sentAlert;
        } else {
            int level = 0;
            const int mapped = gnutls_error_to_alert(rc, &level);
            if (mapped >= 0) alert = mapped;
        }
        fail(cryptoErrorBase + static_cast<std::uint64_t>(alert),
             verifyFailure.empty() ? std::string("tls: ") + gnutls_strerror(rc) : verifyFailure);
    }

    void drive() {
        // Each round either consumes buffered input or asks for more; the
        // bound only guards against a library that keeps returning warnings.
        if (complete) return;
        for (int round = 0; round < 64; ++round) {
            const int rc = gnutls_handshake(session);
            if (rc == 0) {
                finish();
                return;
            }
            if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return;
            if (gnutls_error_is_fatal(rc) != 0 || sentAlert) failFromGnuTLS(rc);
        }
        fail(cryptoErrorBase + alertInternalError, "tls: the handshake makes no progress");
    }

    void finish() {
        gnutls_datum_t selected{};
        bool alpnOK = false;
        if (gnutls_alpn_get_selected_protocol(session, &selected) == 0) {
            const std::string_view name(reinterpret_cast<const char*>(selected.data), selected.size);
            for (const auto& offered : config.alpn) alpnOK = alpnOK || offered == name;
        }
        if (!alpnOK) fail(cryptoErrorBase + alertNoApplicationProtocol, "tls: no application protocol");
        if (!peerParametersSeen)
            fail(cryptoErrorBase + alertMissingExtension, "tls: the server sent no quic_transport_parameters");
        if (!suite || applicationRead.empty() || applicationWrite.empty())
            fail(cryptoErrorBase + alertInternalError, "tls: handshake completed without application secrets");
        complete = true;
    }

    void handleMessage(EncryptionLevel level, std::span<const std::uint8_t> message) {
        if (level == EncryptionLevel::Application) {
            // Session tickets are not used (no resumption, no 0-RTT); TLS
            // KeyUpdate is forbidden in QUIC and nothing else may come here.
            if (message[0] != newSessionTicket)
                fail(cryptoErrorBase + alertUnexpectedMessage, "tls: unexpected post-handshake message");
            return;
        }
        const int rc = gnutls_handshake_write(session, toGnuTLS(level), message.data(), message.size());
        if (rc < 0) failFromGnuTLS(rc);
        drive();
    }

    // GnuTLS callbacks. They run inside gnutls_handshake and must not throw.

    static int onSecret(gnutls_session_t session, gnutls_record_encryption_level_t gnutlsLevel, const void* readSecret,
                        const void* writeSecret, size_t size) {
        State& state = of(session);
        const auto suite = suiteOf(gnutls_cipher_get(session));
        if (!suite) return -1;
        state.suite = suite;
        const EncryptionLevel level = fromGnuTLS(gnutlsLevel);
        const auto add = [&](const void* secret, Direction direction) {
            std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(secret), size);
            if (level == EncryptionLevel::Application)
                (direction == Direction::Read ? state.applicationRead : state.applicationWrite) = SecretBytes(bytes);
            state.secrets.push_back(TrafficSecret{level, direction, *suite, SecretBytes(bytes)});
        };
        if (readSecret != nullptr) {
            add(readSecret, Direction::Read);
            state.readLevel = level;
        }
        if (writeSecret != nullptr) add(writeSecret, Direction::Write);
        return 0;
    }

    static int onHandshakeData(gnutls_session_t session, gnutls_record_encryption_level_t level,
                               gnutls_handshake_description_t type, const void* data, size_t size) {
        if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
        auto& out = of(session).outgoing[index(fromGnuTLS(level))];
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), bytes, bytes + size);
        return 0;
    }

    static int onAlert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                       gnutls_alert_description_t description) {
        State& state = of(session);
        if (!state.sentAlert) state.sentAlert = static_cast<int>(description);
        return 0;
    }

    static int sendParameters(gnutls_session_t session, gnutls_buffer_t extension) {
        const auto& parameters = of(session).config.transportParameters;
        if (parameters.empty()) return GNUTLS_E_INT_RET_0;
        const int rc = gnutls_buffer_append_data(extension, parameters.data(), parameters.size());
        return rc < 0 ? rc : static_cast<int>(parameters.size());
    }

    static int receiveParameters(gnutls_session_t session, const unsigned char* data, size_t size) {
        State& state = of(session);
        state.peerParameters.assign(data, data + size);
        state.peerParametersSeen = true;
        return 0;
    }

    static int sendEmptyGrease(gnutls_session_t, gnutls_buffer_t) { return GNUTLS_E_INT_RET_0; }

    static int sendOneByteGrease(gnutls_session_t, gnutls_buffer_t extension) {
        const std::uint8_t zero = 0;
        const int rc = gnutls_buffer_append_data(extension, &zero, 1);
        return rc < 0 ? rc : 1;
    }

    // A server must never echo a GREASE extension (RFC 8701, section 3).
    static int receiveGrease(gnutls_session_t, const unsigned char*, size_t) {
        return GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION;
    }

    static int verifyPeer(gnutls_session_t session) {
        State& state = of(session);
        try {
            unsigned count = 0;
            const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
            if (certificates == nullptr || count == 0) {
                state.verifyFailure = "tls: the server sent no certificate";
                return GNUTLS_E_CERTIFICATE_ERROR;
            }
            const TLSConfig& tls = state.config.tls;
            if (!tls.InsecureSkipVerify) {
                // Chain, validity, host name (a DNS name or an IP address) and
                // the serverAuth purpose.
                std::array<gnutls_typed_vdata_st, 2> checks{};
                checks[0].type = GNUTLS_DT_DNS_HOSTNAME;
                checks[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(tls.ServerName.c_str()));
                checks[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
                checks[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
                unsigned status = 0;
                const int rc = gnutls_certificate_verify_peers(session, checks.data(), checks.size(), &status);
                if (rc < 0) {
                    state.verifyFailure = std::string("tls: certificate verification failed: ") + gnutls_strerror(rc);
                    return GNUTLS_E_CERTIFICATE_ERROR;
                }
                if (status != 0) {
                    gnutls_datum_t text{};
                    std::string reason = "tls: certificate verification failed";
                    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
                        reason += ": ";
                        reason.append(reinterpret_cast<const char*>(text.data), text.size);
                        gnutls_free(text.data);
                    }
                    state.verifyFailure = std::move(reason);
                    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
                }
            }
            if (tls.VerifyPeerCertificate) {
                std::vector<DERCertificate> raw;
                raw.reserve(count);
                for (unsigned i = 0; i < count; ++i)
                    raw.emplace_back(certificates[i].data, certificates[i].data + certificates[i].size);
                try {
                    tls.VerifyPeerCertificate(raw);
                } catch (const std::exception& refusal) {
                    state.verifyFailure = std::string("tls: ") + refusal.what();
                    return GNUTLS_E_CERTIFICATE_ERROR;
                }
            }
            return 0;
        } catch (const std::exception& error) {
            state.verifyFailure = std::string("tls: certificate check failed: ") + error.what();
        } catch (...) {
            state.verifyFailure = "tls: certificate check failed";
        }
        return GNUTLS_E_CERTIFICATE_ERROR;
    }

    static int retrieveClientCertificate(gnutls_session_t session, const gnutls_datum_t*, int,
                                         const gnutls_pk_algorithm_t*, int, gnutls_pcert_st** certificates,
                                         unsigned* count, gnutls_privkey_t* key) {
        State& state = of(session);
        *certificates = nullptr;
        *count = 0;
        *key = nullptr;
        state.releaseClientCertificate();
        ClientCertificate chosen;
        try {
            chosen = state.config.tls.GetClientCertificate();
        } catch (...) {
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        if (chosen.Chain.empty()) return 0;
        if (chosen.Chain.size() > maxClientCertificates) return GNUTLS_E_CERTIFICATE_ERROR;
        for (const auto& certificate : chosen.Chain) {
            const gnutls_datum_t der = datum(certificate.data(), certificate.size());
            const int rc = gnutls_pcert_import_x509_raw(&state.clientCertificates[state.clientCertificateCount], &der,
                                                        GNUTLS_X509_FMT_DER, 0);
            if (rc < 0) return rc;
            ++state.clientCertificateCount;
        }
        int rc = gnutls_privkey_init(&state.clientKey);
        if (rc < 0) return rc;
        const gnutls_datum_t keyDER = datum(chosen.PrivateKey.data(), chosen.PrivateKey.size());
        rc = gnutls_privkey_import_x509_raw(state.clientKey, &keyDER, GNUTLS_X509_FMT_DER, nullptr, 0);
        if (rc < 0) return rc;
        *certificates = state.clientCertificates.data();
        *count = state.clientCertificateCount;
        *key = state.clientKey;
        return 0;
    }

    static int onKeyLog(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
        State& state = of(session);
        gnutls_datum_t clientRandom{};
        gnutls_datum_t serverRandom{};
        gnutls_session_get_random(session, &clientRandom, &serverRandom);
        std::string line = std::string(label) + " " + hex(clientRandom.data, clientRandom.size) + " " +
                           hex(secret->data, secret->size);
        try {
            state.config.keyLog(line);
        } catch (...) {
        }
        OPENSSL_cleanse(line.data(), line.size());
        return 0;
    }

    // There is no record layer under QUIC: reads always wait for
    // gnutls_handshake_write, writes never happen.
    static ssize_t pull(gnutls_transport_ptr_t pointer, void*, size_t) {
        gnutls_transport_set_errno(static_cast<State*>(pointer)->session, EAGAIN);
        return -1;
    }

    static ssize_t push(gnutls_transport_ptr_t pointer, const void*, size_t) {
        gnutls_transport_set_errno(static_cast<State*>(pointer)->session, EIO);
        return -1;
    }
};

class GnuTLSSession final : public tlsmodule::Session {
public:
    explicit GnuTLSSession(TLSHandshakeConfig config);
    void start() override;
    void handleCryptoData(EncryptionLevel level, std::span<const std::uint8_t> data) override;
    std::vector<std::uint8_t> takeCryptoData(EncryptionLevel level) override;
    std::vector<TrafficSecret> takeSecrets() override;
    bool handshakeComplete() const override;
    std::optional<CipherSuite> cipherSuite() const override;
    std::span<const std::uint8_t> peerTransportParameters() const override;
    std::string negotiatedALPN() const override;
    const SecretBytes& applicationSecret(Direction direction) const override;

private:
    std::unique_ptr<State> state_;
};

GnuTLSSession::GnuTLSSession(TLSHandshakeConfig config) : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.config = std::move(config);
    const TLSConfig& tls = state.config.tls;
    if (tls.ServerName.empty() && !tls.InsecureSkipVerify)
        throw Error("tls: either ServerName or InsecureSkipVerify must be specified");
    if (!tls.ECHConfigList.empty()) throw Error("tls: Encrypted Client Hello is not supported");
    if (state.config.alpn.empty()) throw Error("tls: no application protocol configured");

    const auto check = [](int rc, const char* what) {
        if (rc < 0) throw Error(std::string("tls: ") + what + ": " + gnutls_strerror(rc));
    };
    check(gnutls_certificate_allocate_credentials(&state.credentials), "credentials");
    if (!tls.RootCAs.empty()) {
        for (const auto& certificate : tls.RootCAs) {
            const gnutls_datum_t der = datum(certificate.data(), certificate.size());
            if (gnutls_certificate_set_x509_trust_mem(state.credentials, &der, GNUTLS_X509_FMT_DER) != 1)
                throw Error("tls: invalid certificate in RootCAs");
        }
    } else if (!tls.InsecureSkipVerify) {
        // Without a usable system store every server fails verification.
        (void)gnutls_certificate_set_x509_system_trust(state.credentials);
    }
    gnutls_certificate_set_verify_function(state.credentials, &State::verifyPeer);
    if (tls.GetClientCertificate)
        gnutls_certificate_set_retrieve_function2(state.credentials, &State::retrieveClientCertificate);

    unsigned flags = GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
    if (state.config.browserShape) flags |= GNUTLS_KEY_SHARE_TOP | GNUTLS_NO_TICKETS_TLS12;
    check(gnutls_init(&state.session, flags), "session");
    gnutls_session_set_ptr(state.session, &state);
    gnutls_transport_set_ptr(state.session, &state);
    gnutls_transport_set_pull_function(state.session, &State::pull);
    gnutls_transport_set_push_function(state.session, &State::push);

    const char* errorPosition = nullptr;
    check(gnutls_priority_set_direct(state.session, state.config.browserShape ? browserPriority : plainPriority,
                                     &errorPosition),
          "priority");
    check(gnutls_credentials_set(state.session, GNUTLS_CRD_CERTIFICATE, state.credentials), "credentials");
    if (!tls.ServerName.empty() && !isIPAddress(tls.ServerName))
        check(gnutls_server_name_set(state.session, GNUTLS_NAME_DNS, tls.ServerName.data(), tls.ServerName.size()),
              "server name");

    std::vector<gnutls_datum_t> protocols;
    for (const auto& name : state.config.alpn) {
        if (name.empty() || name.size() > 255) throw Error("tls: invalid application protocol name");
        protocols.push_back(datum(name.data(), name.size()));
    }
    check(gnutls_alpn_set_protocols(state.session, protocols.data(), static_cast<unsigned>(protocols.size()), 0),
          "ALPN");

    const unsigned extensionFlags = GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE;
    check(gnutls_session_ext_register(state.session, "quic_transport_parameters", transportParametersExtension,
                                      GNUTLS_EXT_TLS, &State::receiveParameters, &State::sendParameters, nullptr,
                                      nullptr, nullptr, extensionFlags),
          "transport parameters extension");
    if (state.config.browserShape) {
        // Chrome sends an empty GREASE extension first and a one-byte one
        // last; GnuTLS places both among its own extensions.
        const auto [first, last] = randomGrease();
        check(gnutls_session_ext_register(state.session, "grease", first, GNUTLS_EXT_TLS, &State::receiveGrease,
                                          &State::sendEmptyGrease, nullptr, nullptr, nullptr,
                                          GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO),
              "GREASE extension");
        check(gnutls_session_ext_register(state.session, "grease2", last, GNUTLS_EXT_TLS, &State::receiveGrease,
                                          &State::sendOneByteGrease, nullptr, nullptr, nullptr,
                                          GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO),
              "GREASE extension");
    }

    gnutls_handshake_set_secret_function(state.session, &State::onSecret);
    gnutls_handshake_set_read_function(state.session, &State::onHandshakeData);
    gnutls_alert_set_read_function(state.session, &State::onAlert);
    if (state.config.keyLog) gnutls_session_set_keylog_function(state.session, &State::onKeyLog);
}

void GnuTLSSession::start() {
    State& state = *state_;
    if (state.failure) throw *state.failure;
    if (state.started) return;
    state.started = true;
    state.drive();
}

void GnuTLSSession::handleCryptoData(EncryptionLevel level, std::span<const std::uint8_t> data) {
    State& state = *state_;
    if (state.failure) throw *state.failure;
    if (!state.started) throw Error("tls: handshake not started");
    if (data.empty()) return;
    if (level != state.readLevel) {
        // New data at a level we have left, or at one without keys yet.
        state.fail(protocolViolation, "CRYPTO data at an unexpected encryption level");
    }
    auto& buffer = state.incoming[index(level)];
    buffer.insert(buffer.end(), data.begin(), data.end());
    while (buffer.size() >= 4) {
        const std::size_t length = (std::size_t{buffer[1]} << 16) | (std::size_t{buffer[2]} << 8) | buffer[3];
        if (length > maxHandshakeMessage) state.fail(cryptoBufferExceeded, "handshake message too large");
        if (buffer.size() < 4 + length) break;
        std::vector<std::uint8_t> message(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(4 + length));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(4 + length));
        state.handleMessage(level, message);
        if (state.readLevel != level && !buffer.empty())
            state.fail(cryptoErrorBase + alertUnexpectedMessage, "tls: handshake message spans a key change");
    }
}

std::vector<std::uint8_t> GnuTLSSession::takeCryptoData(EncryptionLevel level) {
    return std::exchange(state_->outgoing[index(level)], {});
}

std::vector<TrafficSecret> GnuTLSSession::takeSecrets() { return std::exchange(state_->secrets, {}); }

bool GnuTLSSession::handshakeComplete() const { return state_->complete; }

std::optional<CipherSuite> GnuTLSSession::cipherSuite() const { return state_->suite; }

std::span<const std::uint8_t> GnuTLSSession::peerTransportParameters() const { return state_->peerParameters; }

std::string GnuTLSSession::negotiatedALPN() const {
    if (!state_->complete) return {};
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(state_->session, &selected) != 0) return {};
    return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

const SecretBytes& GnuTLSSession::applicationSecret(Direction direction) const {
    return direction == Direction::Read ? state_->applicationRead : state_->applicationWrite;
}

tlsmodule::Session* create(TLSHandshakeConfig config) { return new GnuTLSSession(std::move(config)); }

}  // namespace

}  // namespace orvinta::rushline::quic

extern "C" __attribute__((visibility("default"))) const orvinta::rushline::quic::tlsmodule::Entry*
orvinta_rushline_tls_entry() {
    static const auto entry = [] {
        orvinta::rushline::quic::tlsmodule::Entry made;
        made.create = &orvinta::rushline::quic::create;
        return made;
    }();
    return &entry;
}
