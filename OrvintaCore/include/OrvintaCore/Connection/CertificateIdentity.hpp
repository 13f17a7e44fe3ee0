#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/Core/Vault.hpp"

namespace orvinta {

// A device key that cannot be read, made or used for signing.
class CertificateKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The device's long-lived P-256 key and a fresh PKCS#10 request for it, plus
// the PEM writer and the certificate reader that every receiver of
// certificates uses.
struct CertificateIdentity {
    // The vault item of a device: this prefix and the device identifier.
    static constexpr std::string_view vaultKeyPrefix = "certificate-key-";
    // The request's subject common name.
    static constexpr std::string_view commonName = "Orvinta device";

    // Reads the device's key from the vault, creating it once (PKCS#8 DER under
    // "certificate-key-" + deviceID, in one update step), and signs a new
    // request with it. Fails with APIProblem "device_revoked" (status 0) when
    // the identifier is no UUID text (the vault is not touched), with the
    // vault's error, with CertificateKeyError when the stored data is no P-256
    // private key (the item is left as it is) or signing fails, and with
    // APIProblem "keychain_unavailable" when the item is empty after the update.
    CertificateIdentity(Vault& vault, std::string_view deviceID);

    // The key as PKCS#8 PEM ("PRIVATE KEY").
    std::string privateKeyPEM;
    // The request as PEM ("CERTIFICATE REQUEST"); new at every construction.
    std::string csrPEM;
    // The same request as DER.
    Bytes csrDER;

    // DER bytes in PEM: standard base64 in lines of 64 characters between
    // "-----BEGIN <label>-----" and "-----END <label>-----", each line ending in
    // a line feed.
    static std::string pem(std::span<const std::uint8_t> der, std::string_view label);

    // The DER bytes of a PEM text holding exactly one X.509 certificate. Fails
    // with APIProblem "config_unsupported" (status 0) for another label, text
    // outside the base64 alphabet, an empty or over-long (16,384 bytes) body, or
    // bytes that are not exactly one certificate.
    static Bytes certificateDER(std::string_view pem);
};

}  // namespace orvinta
