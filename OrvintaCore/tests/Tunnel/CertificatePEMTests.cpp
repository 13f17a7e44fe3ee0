/*
 * Turns DER bytes into PEM text with pem, reads them back with certificateDER, and checks that
 * text which is not exactly one certificate ends in config_unsupported. Many rows start from the
 * PEM of a fixture certificate and edit it through replaced, so the edit is what decides the
 * result. Others wrap altered DER in a proper PEM frame to test the content behind it.
 */
#include <gtest/gtest.h>

#include "OrvintaCore/Connection/CertificateIdentity.hpp"
#include "support/TunnelFixtures.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using orvinta::testing::problemCode;

namespace {

// The search resumes behind the inserted text, so turning "\n" into "\n\n" doubles each break once
// and does not match its own output. from must not be empty, or the loop would not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

TEST(CertificateIdentity, PEMLinesOf64Characters) {
    // Base64 makes 4 characters from 3 bytes, so 48 bytes fill one line of 64; the 49th byte opens
    // a second, padded line.
    EXPECT_EQ(CertificateIdentity::pem(Bytes(48, 0xFF), "TEST"),
              "-----BEGIN TEST-----\n" + std::string(64, '/') + "\n-----END TEST-----\n");
    EXPECT_EQ(CertificateIdentity::pem(Bytes(49, 0xFF), "TEST"),
              "-----BEGIN TEST-----\n" + std::string(64, '/') + "\n/w==\n-----END TEST-----\n");
    EXPECT_EQ(CertificateIdentity::pem(Bytes{}, "TEST"), "-----BEGIN TEST-----\n-----END TEST-----\n");
}

TEST(CertificateIdentity, ReadsOneCertificate) {
    const Bytes der = certificateDERBytes();
    const std::string pem = CertificateIdentity::pem(der, "CERTIFICATE");
    EXPECT_EQ(CertificateIdentity::certificateDER(pem), der);

    // Without its last line feed, the END line closes the text.
    const std::string body = pem.substr(0, pem.size() - 1);
    const std::string accepted[] = {
        replaced(pem, "\n", "\r\n"),
        replaced(pem, "\n", "\n\n"),
        body,
        replaced(pem, "\n", "\xE2\x80\xA8"),
        replaced(pem, "\n", "\xC2\x85"),
    };
    for (const auto& text : accepted) EXPECT_EQ(CertificateIdentity::certificateDER(text), der);

    // A PEM written by OpenSSL itself reads too.
    EXPECT_FALSE(CertificateIdentity::certificateDER(certificatePEM()).empty());
}

TEST(CertificateIdentity, RefusesEverythingButOneCertificate) {
    const Bytes der = certificateDERBytes();
    const std::string pem = CertificateIdentity::pem(der, "CERTIFICATE");
    const std::string firstLine = pem.substr(0, pem.find('\n') + 1);
    // The added byte is encoded with the certificate, so the PEM frame and Base64 stay valid and
    // the fault lies in the DER alone.
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes large = der;
    const std::string refused[] = {
        replaced(pem, "-----\n", "----- \n"),
        replaced(pem, "CERTIFICATE", "X509 CRL"),
        "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\n",
        "",
        pem + pem,
        replaced(pem, firstLine, firstLine + " "),
        CertificateIdentity::pem(trailing, "CERTIFICATE"),
        CertificateIdentity::pem(Bytes(16385, 0x30), "CERTIFICATE"),
        CertificateIdentity::pem(Bytes(der.begin(), der.end() - 1), "CERTIFICATE"),
        CertificateIdentity::pem(Bytes{0x30, 0x00}, "CERTIFICATE"),
    };
    for (const auto& text : refused) {
        EXPECT_EQ(problemCode([&] { (void)CertificateIdentity::certificateDER(text); }), "config_unsupported") << text;
    }
}
