#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvinta::tools {

// A throw-away CA and a server certificate it issued, made with OpenSSL at run
// time (EC P-256, valid from an hour ago for two days). Nothing is written to disk.
struct TestCertificates {
    std::string caPEM;
    std::string certificatePEM;
    std::string keyPEM;

    // `names` become the certificate's subject alternative names: IP
    // addresses as IP entries, everything else as DNS names.
    static TestCertificates make(const std::vector<std::string>& names);
};

// A throw-away CA (EC P-256) that issues client certificates for the keys of
// PKCS#10 requests.
struct TestClientCA {
    std::string caPEM;
    std::string keyPEM;

    static TestClientCA make(const std::string& commonName);

    // A certificate for the request's public key, valid from `notBefore` to
    // `notAfter` (seconds since 1970). None when the request does not parse or
    // its signature does not verify. `dnsNames` go to the subject's
    // alternative names (none: no such extension).
    std::optional<std::string> issue(const std::string& requestPEM, const std::string& commonName, double notBefore,
                                     double notAfter, const std::vector<std::string>& dnsNames = {}) const;
};

}  // namespace orvinta::tools
