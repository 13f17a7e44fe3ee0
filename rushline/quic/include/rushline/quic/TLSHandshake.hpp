#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rushline/quic/SecretBytes.hpp"
#include "rushline/quic/Types.hpp"

namespace orvinta::rushline::quic {

using DERCertificate = std::vector<std::uint8_t>;

// A client certificate: the chain (leaf first) and its private key, all DER.
// An empty chain sends no certificate.
struct ClientCertificate {
    std::vector<DERCertificate> Chain;
    SecretBytes PrivateKey;
};

// The TLS settings of one connection.
struct TLSConfig {
    // Sent as SNI (unless it is an IP address) and checked against the
    // server's certificate.
    std::string ServerName;
    // Skips the chain and host-name checks for this connection only;
    // VerifyPeerCertificate still runs.
    bool InsecureSkipVerify = false;
    // Runs after the built-in checks over the server's certificates, leaf
    // first; throws to refuse the server (the exception's text is the reason).
    std::function<void(const std::vector<DERCertificate>& rawCertificates)> VerifyPeerCertificate;
    // Trust anchors in place of the system's trust store; empty = the system's.
    std::vector<DERCertificate> RootCAs;
    // Asked when the server requests a client certificate.
    std::function<ClientCertificate()> GetClientCertificate;
    // Encrypted Client Hello is not available in this TLS library: a
    // non-empty list is refused rather than silently sending the name in clear.
    std::vector<std::uint8_t> ECHConfigList;
};

struct TLSHandshakeConfig {
    TLSConfig tls;
    std::vector<std::string> alpn{"h3"};
    // Our encoded transport parameters, sent as they are in the ClientHello.
    std::vector<std::uint8_t> transportParameters;
    // Shape the ClientHello like a common browser's QUIC first flight.
    bool browserShape = true;
    // Tests only: receives one SSLKEYLOGFILE line per secret. Never set by
    // default; whoever sets it gets every secret of the connection.
    std::function<void(std::string_view line)> keyLog;
};

enum class Direction { Read, Write };

struct TrafficSecret {
    EncryptionLevel level = EncryptionLevel::Initial;
    Direction direction = Direction::Read;
    CipherSuite suite = CipherSuite::AES128GCMSHA256;
    SecretBytes secret;
};

// The client side of the TLS 1.3 handshake that QUIC carries in CRYPTO
// frames. The connection hands in received CRYPTO bytes per encryption level
// (in order, without gaps), sends what takeCryptoData returns at that level,
// and installs the secrets that takeSecrets returns. A failure throws a
// TransportError with the code to close the connection with (0x100 + alert
// for TLS alerts); after one, every call throws it again.
class TLSHandshake {
public:
    explicit TLSHandshake(TLSHandshakeConfig config);
    ~TLSHandshake();
    TLSHandshake(const TLSHandshake&) = delete;
    TLSHandshake& operator=(const TLSHandshake&) = delete;

    // Writes the ClientHello (Initial level).
    void start();
    void handleCryptoData(EncryptionLevel level, std::span<const std::uint8_t> data);

    // Bytes to send in CRYPTO frames at the level, since the last call.
    std::vector<std::uint8_t> takeCryptoData(EncryptionLevel level);
    // Secrets installed since the last call, in the order TLS produced them.
    std::vector<TrafficSecret> takeSecrets();

    // The client sent its Finished; application secrets are available.
    bool handshakeComplete() const;
    std::optional<CipherSuite> cipherSuite() const;
    // The server's quic_transport_parameters, as received.
    std::span<const std::uint8_t> peerTransportParameters() const;
    std::string negotiatedALPN() const;
    // The current application traffic secrets, for key updates ("quic ku").
    const SecretBytes& applicationSecret(Direction direction) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvinta::rushline::quic
