#pragma once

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

}  // namespace orvinta::tools
