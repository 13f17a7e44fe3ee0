#pragma once

#include <span>
#include <string>
#include <string_view>

#include "OrvintaCore/Core/Base64.hpp"

namespace orvinta {

// The device's certificate identity. Here: the PEM writer and the certificate
// reader that every receiver of certificates uses.
struct CertificateIdentity {
    std::string privateKeyPEM;
    std::string csrPEM;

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
