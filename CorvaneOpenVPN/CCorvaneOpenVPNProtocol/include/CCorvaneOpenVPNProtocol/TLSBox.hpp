#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneUtils/Data.hpp"
#include "platform/PlatformError.hpp"

namespace corvane {

// Posted to the default notification centre, without sender, when the
// server's certificate chain fails verification; its user information holds
// the error (domain "CorvaneOpenVPN", code 203) under OpenVPNErrorKey as an
// orvinta::platform::PlatformError.
inline constexpr const char* TLSBoxPeerVerificationErrorNotification = "TLSBoxPeerVerificationErrorNotification";

// The most bytes one pull returns, cipher text or plain text.
inline constexpr std::int64_t TLSBoxMaxBufferLength = 16384;

// The verification callback installed in the box's context: posts the
// notification when OpenSSL's check of a chain certificate failed and
// answers that check's result unchanged.
int TLSBoxVerifyPeer(int preverified, X509_STORE_CTX* context);

// The TLS client of the OpenVPN control channel, over memory buffers only:
// records from the server go in with putCipherText, records for the server
// come out of pullCipherText, and the plain text of the tunnel passes
// through pullRawPlainText / putPlainText. Beyond OpenSSL's chain check it
// checks, when configured, the server's extended key usage, its exact
// common name and an exact DNS name among its subject alternative names.
// One box serves one negotiation; it locks nothing.
class TLSBox {
public:
    // Where a failing call puts its error (domain "CorvaneOpenVPN", a code
    // and no user information); may be null.
    using ErrorOut = std::optional<orvinta::platform::PlatformError>*;

    TLSBox(std::optional<std::string> caPath, std::optional<std::string> clientCertificatePEM,
           std::optional<std::string> clientKeyPEM, bool checksEKU, bool checksSANHost,
           std::optional<std::string> hostname);
    TLSBox() = delete;
    ~TLSBox();
    TLSBox(const TLSBox&) = delete;
    TLSBox& operator=(const TLSBox&) = delete;

    bool checksEKU() const { return checksEKU_; }
    bool checksSANHost() const { return checksSANHost_; }
    const std::optional<std::string>& caPath() const { return caPath_; }
    const std::optional<std::string>& hostname() const { return hostname_; }
    // Set between construction and start.
    const std::optional<std::string>& peerCommonName() const { return peerCommonName_; }
    void setPeerCommonName(std::optional<std::string> name) { peerCommonName_ = std::move(name); }
    std::int64_t securityLevel() const { return securityLevel_; }
    void setSecurityLevel(std::int64_t level) { securityLevel_ = level; }

    // Whether the handshake has been seen complete (and the checks ran).
    bool isConnected() const { return isConnected_; }

    // Builds the context and the connection and starts the handshake; the
    // client hello then waits for pullCipherTextWithError.
    bool startWithError(ErrorOut error);
    // The next records for the server; nothing when none wait (no error) or
    // on failure (with error). The pull that sees the handshake complete runs
    // the certificate checks.
    std::optional<Data> pullCipherTextWithError(ErrorOut error);
    // Records received from the server.
    bool putCipherText(ByteView data, ErrorOut error);
    bool putRawCipherText(const std::uint8_t* text, std::int64_t length, ErrorOut error);
    // Reads plain text into `text` (room for TLSBoxMaxBufferLength bytes);
    // true with `length` set when some was read.
    bool pullRawPlainText(std::uint8_t* text, std::int64_t* length, ErrorOut error);
    // Plain text for the server.
    bool putPlainText(std::string_view text, ErrorOut error);
    bool putRawPlainText(const std::uint8_t* text, std::int64_t length, ErrorOut error);

    // The certificate checks, on the connection's server certificate.
    bool verifyEKUWithSSL(SSL* ssl) const;
    bool verifyCommonNameWithSSL(SSL* ssl) const;
    bool verifySANHostWithSSL(SSL* ssl) const;

    // The MD5 fingerprint of the first certificate in a PEM file as 32
    // lower-case hexadecimal digits; nothing when there is none (the error
    // is not filled).
    static std::optional<std::string> md5ForCertificatePath(const std::filesystem::path& path, ErrorOut error);

    // The key of the PEM text decrypted with the passphrase, written back as
    // unencrypted PEM; nothing when it cannot be read or written.
    static std::optional<std::string> decryptedPrivateKeyFromPEM(std::string_view pem, std::string_view passphrase);
    // The same for a key file.
    static std::optional<std::string> decryptedPrivateKeyFromPath(const std::filesystem::path& path,
                                                                  std::string_view passphrase);

private:
    bool fail(ErrorOut error, std::int64_t code);

    bool checksEKU_;
    bool checksSANHost_;
    bool isConnected_ = false;
    std::optional<std::string> peerCommonName_;
    std::int64_t securityLevel_ = 0;
    std::optional<std::string> caPath_;
    std::optional<std::string> clientCertificatePEM_;
    std::optional<std::string> clientKeyPEM_;
    std::optional<std::string> hostname_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* bioPlainText_ = nullptr;
    BIO* bioCipherTextIn_ = nullptr;
    BIO* bioCipherTextOut_ = nullptr;
    std::uint8_t* bufferCipherText_;
    // The code of a failed certificate check: the box then carries nothing more.
    std::optional<std::int64_t> verificationFailure_;
};

}  // namespace corvane
