#include <gtest/gtest.h>

#include <any>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "CCorvaneOpenVPNProtocol/Errors.hpp"
#include "CCorvaneOpenVPNProtocol/TLSBox.hpp"
#include "TLSBox/TLSPeer.hpp"
#include "TempFolder.hpp"
#include "platform/netext/NotificationCenter.hpp"

using namespace corvane;
using namespace tlspeer;

namespace {

using orvinta::platform::NotificationCenter;
using orvinta::platform::PlatformError;

// Records the codes of the peer-verification notifications while it lives.
class VerificationObserver {
public:
    VerificationObserver() {
        token_ = NotificationCenter::defaultCenter().addObserver(
            TLSBoxPeerVerificationErrorNotification, std::monostate{}, std::nullopt,
            [this](const orvinta::platform::Notification& notification) {
                const auto found = notification.userInfo.find(std::string(OpenVPNErrorKey));
                if (found == notification.userInfo.end()) {
                    codes.push_back(-1);
                    return;
                }
                const auto& error = std::any_cast<const PlatformError&>(found->second);
                EXPECT_EQ(error.domain(), OpenVPNErrorDomain);
                codes.push_back(error.code());
            });
    }
    ~VerificationObserver() { NotificationCenter::defaultCenter().removeObserver(token_); }
    std::vector<std::int64_t> codes;

private:
    NotificationCenter::Token token_;
};

std::string writeFile(const orvinta::testing::TempFolder& folder, const std::string& name, const std::string& text) {
    const auto path = folder / name;
    std::ofstream(path) << text;
    return path.string();
}

class TLSBoxTest : public ::testing::Test {
protected:
    orvinta::testing::TempFolder folder;
    Identity ca = newCA("Test CA");
    std::string caPath = writeFile(folder, "ca.pem", ca.certificatePEM());

    Identity server(CertificateSpec spec) { return issue(spec, &ca); }
    Identity client() {
        CertificateSpec spec;
        spec.commonNames = {"client"};
        spec.extendedKeyUsage = "clientAuth";
        return issue(spec, &ca);
    }
};

TEST_F(TLSBoxTest, HandshakeWithClientCertificateThenPlainTextBothWays) {
    CertificateSpec spec;
    spec.subjectAltNames = "DNS:vpn.example.com";
    const Identity serverIdentity = server(spec);
    const Identity clientIdentity = client();
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version);
        ServerOptions options;
        options.minVersion = options.maxVersion = version;
        options.clientCA = &ca;
        Server peer(serverIdentity, options);
        TLSBox box(caPath, clientIdentity.certificatePEM(), clientIdentity.keyPEM(), true, true,
                   std::string("vpn.example.com"));
        box.setPeerCommonName(std::string("server"));
        std::optional<PlatformError> error;
        ASSERT_TRUE(box.startWithError(&error));
        EXPECT_FALSE(box.isConnected());
        const Outcome outcome = pump(box, peer);
        ASSERT_FALSE(outcome.errorCode) << *outcome.errorCode;
        ASSERT_TRUE(outcome.connected);
        ASSERT_TRUE(peer.isFinished());
        EXPECT_EQ(SSL_version(peer.ssl()), version);
        // The server asked for a client certificate and verified it against the CA.
        X509* presented = SSL_get0_peer_certificate(peer.ssl());
        ASSERT_NE(presented, nullptr);
        EXPECT_EQ(X509_cmp(presented, clientIdentity.certificate.get()), 0);

        ASSERT_TRUE(box.putPlainText("PUSH_REQUEST", &error));
        const auto records = box.pullCipherTextWithError(&error);
        ASSERT_TRUE(records);
        peer.receive(*records);
        EXPECT_EQ(peer.readAll(), "PUSH_REQUEST");

        peer.write(std::string("PUSH_REPLY,ping 10") + '\0');
        ASSERT_TRUE(box.putCipherText(peer.pending(), &error));
        std::vector<std::uint8_t> text(TLSBoxMaxBufferLength);
        std::int64_t length = 0;
        ASSERT_TRUE(box.pullRawPlainText(text.data(), &length, &error));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length)),
                  std::string("PUSH_REPLY,ping 10") + '\0');
        EXPECT_FALSE(box.pullRawPlainText(text.data(), &length, &error));
        EXPECT_FALSE(error);
        // Nothing pending: nothing and no error.
        EXPECT_FALSE(box.pullCipherTextWithError(&error));
        EXPECT_FALSE(error);
    }
}

TEST_F(TLSBoxTest, ProtocolVersionFloorIsTLS12) {
    const Identity serverIdentity = server({});
    struct Case {
        int minVersion;
        int maxVersion;
        bool connects;
    };
    for (const Case& c : {Case{TLS1_VERSION, TLS1_VERSION, false}, Case{TLS1_1_VERSION, TLS1_1_VERSION, false},
                          Case{TLS1_VERSION, TLS1_2_VERSION, true}, Case{TLS1_VERSION, 0, true}}) {
        SCOPED_TRACE(c.maxVersion);
        ServerOptions options;
        options.minVersion = c.minVersion;
        options.maxVersion = c.maxVersion;
        Server peer(serverIdentity, options);
        TLSBox box(caPath, std::nullopt, std::nullopt, false, false, std::nullopt);
        ASSERT_TRUE(box.startWithError(nullptr));
        const Outcome outcome = pump(box, peer);
        EXPECT_EQ(outcome.connected, c.connects);
        EXPECT_EQ(peer.isFinished(), c.connects);
        if (!c.connects) {
            EXPECT_TRUE(peer.failed());
        } else {
            EXPECT_GE(SSL_version(peer.ssl()), TLS1_2_VERSION);
        }
    }
}

TEST_F(TLSBoxTest, CertificateChecks) {
    const Identity otherCA = newCA("Other CA");
    struct Case {
        const char* name;
        CertificateSpec spec;
        bool checksEKU;
        std::optional<std::string> commonName;
        bool checksSANHost;
        std::optional<std::string> hostname;
        std::optional<std::int64_t> code;  // none: connects
        bool signedByOther = false;
    };
    CertificateSpec clientOnly;
    clientOnly.extendedKeyUsage = "clientAuth";
    CertificateSpec noUsage;
    noUsage.extendedKeyUsage.clear();
    CertificateSpec both;
    both.extendedKeyUsage = "clientAuth,serverAuth";
    CertificateSpec twoNames;
    twoNames.commonNames = {"server", "other"};
    CertificateSpec wildcard;
    wildcard.subjectAltNames = "DNS:*.example.com";
    CertificateSpec exactAmong;
    exactAmong.subjectAltNames = "DNS:*.example.com,IP:10.0.0.1,DNS:other.example.com,DNS:vpn.example.com";
    CertificateSpec upperSAN;
    upperSAN.subjectAltNames = "DNS:VPN.example.com";
    CertificateSpec expired;
    expired.notBeforeDays = -30;
    expired.notAfterDays = -1;
    const std::vector<Case> cases = {
        {"serverAuth with the check", {}, true, std::nullopt, false, std::nullopt, std::nullopt},
        // OpenSSL's chain check already refuses a server certificate whose
        // extended usage excludes servers, with or without the box's check.
        {"clientAuth only with the check", clientOnly, true, std::nullopt, false, std::nullopt, 203},
        {"clientAuth only without the check", clientOnly, false, std::nullopt, false, std::nullopt, 203},
        {"no extended usage with the check", noUsage, true, std::nullopt, false, std::nullopt, 212},
        {"no extended usage without the check", noUsage, false, std::nullopt, false, std::nullopt, std::nullopt},
        {"clientAuth and serverAuth", both, true, std::nullopt, false, std::nullopt, std::nullopt},
        {"exact common name", {}, false, "server", false, std::nullopt, std::nullopt},
        {"common name in other case", {}, false, "Server", false, std::nullopt, 213},
        {"common name prefix", {}, false, "serv", false, std::nullopt, 213},
        {"two common names", twoNames, false, "server", false, std::nullopt, 213},
        {"wildcard only", wildcard, false, std::nullopt, true, "vpn.example.com", 213},
        {"exact among others", exactAmong, false, std::nullopt, true, "vpn.example.com", std::nullopt},
        {"alternative name in other case", upperSAN, false, std::nullopt, true, "vpn.example.com", 213},
        {"no alternative names", {}, false, std::nullopt, true, "vpn.example.com", 213},
        {"host check without host name", exactAmong, false, std::nullopt, true, std::nullopt, 213},
        {"host name without the check", wildcard, false, std::nullopt, false, "vpn.example.com", std::nullopt},
        {"usage failure comes first", noUsage, true, "Server", true, "vpn.example.com", 212},
        {"name failure after usage", {}, true, "Server", false, std::nullopt, 213},
        {"expired", expired, false, std::nullopt, false, std::nullopt, 203},
        {"wrong CA", {}, false, std::nullopt, false, std::nullopt, 203, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Identity identity = issue(c.spec, c.signedByOther ? &otherCA : &ca);
        Server peer(identity, {});
        TLSBox box(caPath, std::nullopt, std::nullopt, c.checksEKU, c.checksSANHost, c.hostname);
        box.setPeerCommonName(c.commonName);
        ASSERT_TRUE(box.startWithError(nullptr));
        VerificationObserver observer;
        const Outcome outcome = pump(box, peer);
        if (!c.code) {
            EXPECT_TRUE(outcome.connected);
            EXPECT_FALSE(outcome.errorCode);
            EXPECT_TRUE(observer.codes.empty());
        } else if (*c.code == 203) {
            // The chain check fails inside OpenSSL: the notification carries 203.
            EXPECT_FALSE(outcome.connected);
            ASSERT_FALSE(observer.codes.empty());
            EXPECT_EQ(observer.codes.front(), 203);
            EXPECT_FALSE(peer.isFinished());
        } else {
            // The pull that completes the handshake reports the failed check;
            // the box then carries nothing more.
            EXPECT_EQ(outcome.errorCode, c.code);
            EXPECT_TRUE(box.isConnected());
            EXPECT_TRUE(observer.codes.empty());
            std::optional<PlatformError> error;
            EXPECT_FALSE(box.putPlainText("secret", &error));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), *c.code);
            error.reset();
            EXPECT_FALSE(box.pullCipherTextWithError(&error));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), *c.code);
            std::vector<std::uint8_t> text(TLSBoxMaxBufferLength);
            std::int64_t length = 0;
            EXPECT_FALSE(box.pullRawPlainText(text.data(), &length, nullptr));
        }
    }
}

TEST_F(TLSBoxTest, SecurityLevelReachesTheContext) {
    // P-256 gives 128-bit security: enough up to level 3, too little for level 4.
    const Identity identity = server({});
    for (const auto& [level, connects] : {std::pair{3, true}, std::pair{4, false}}) {
        SCOPED_TRACE(level);
        Server peer(identity, {});
        TLSBox box(caPath, std::nullopt, std::nullopt, false, false, std::nullopt);
        box.setSecurityLevel(level);
        ASSERT_TRUE(box.startWithError(nullptr));
        EXPECT_EQ(pump(box, peer).connected, connects);
    }
}

TEST_F(TLSBoxTest, WithoutCAPathTheChainCheckFails) {
    Server peer(server({}), {});
    TLSBox box(std::nullopt, std::nullopt, std::nullopt, false, false, std::nullopt);
    std::optional<PlatformError> error;
    ASSERT_TRUE(box.startWithError(&error));
    VerificationObserver observer;
    // The first pull gives the client hello.
    const auto hello = box.pullCipherTextWithError(&error);
    ASSERT_TRUE(hello);
    ASSERT_GT(hello->size(), 5u);
    EXPECT_EQ((*hello)[0], 0x16);  // handshake record
    peer.receive(*hello);
    ASSERT_TRUE(box.putCipherText(peer.pending(), &error));
    const Outcome outcome = pump(box, peer);
    EXPECT_FALSE(outcome.connected);
    ASSERT_EQ(observer.codes.size(), 1u);
    EXPECT_EQ(observer.codes[0], 203);
}

TEST_F(TLSBoxTest, StartFailures) {
    const Identity clientIdentity = client();
    const Identity stranger = client();
    const std::string encryptedKey = clientIdentity.keyPEM(EVP_aes_256_cbc(), "passphrase");
    struct Case {
        const char* name;
        std::optional<std::string> caPath;
        std::optional<std::string> certificate;
        std::optional<std::string> key;
        std::optional<std::int64_t> code;
    };
    const std::vector<Case> cases = {
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"missing CA file", (folder / "missing.pem").string(), std::nullopt, std::nullopt, 202},
        {"CA file without certificates", writeFile(folder, "empty.pem", "nothing\n"), std::nullopt, std::nullopt, 202},
        {"certificate that is no PEM", caPath, std::string("garbage"), std::nullopt, 204},
        {"key without certificate is ignored", caPath, std::nullopt, std::string("garbage"), std::nullopt},
        {"certificate and its key", caPath, clientIdentity.certificatePEM(), clientIdentity.keyPEM(), std::nullopt},
        {"key that is no PEM", caPath, clientIdentity.certificatePEM(), std::string("garbage"), 206},
        {"encrypted key", caPath, clientIdentity.certificatePEM(), encryptedKey, 206},
        {"key of another certificate", caPath, clientIdentity.certificatePEM(), stranger.keyPEM(), 207},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLSBox box(c.caPath, c.certificate, c.key, false, false, std::nullopt);
        std::optional<PlatformError> error;
        const bool started = box.startWithError(&error);
        EXPECT_EQ(started, !c.code);
        if (c.code) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), OpenVPNErrorDomain);
            EXPECT_EQ(error->code(), *c.code);
            EXPECT_TRUE(error->userInfo().empty());
        } else {
            EXPECT_FALSE(error);
            const auto hello = box.pullCipherTextWithError(&error);
            EXPECT_TRUE(hello);
            EXPECT_FALSE(box.pullCipherTextWithError(&error));
            EXPECT_FALSE(error);
        }
    }
}

TEST_F(TLSBoxTest, DecryptedKeyServesAsClientKey) {
    const Identity clientIdentity = client();
    const auto decrypted =
        TLSBox::decryptedPrivateKeyFromPEM(clientIdentity.keyPEM(EVP_aes_256_cbc(), "pass phrase"), "pass phrase");
    ASSERT_TRUE(decrypted);
    ServerOptions options;
    options.clientCA = &ca;
    Server peer(server({}), options);
    TLSBox box(caPath, clientIdentity.certificatePEM(), *decrypted, true, false, std::nullopt);
    ASSERT_TRUE(box.startWithError(nullptr));
    const Outcome outcome = pump(box, peer);
    EXPECT_TRUE(outcome.connected);
    EXPECT_TRUE(peer.isFinished());
}

TEST_F(TLSBoxTest, LargePlainTextIsTakenWholeAndLeavesInBoundedPulls) {
    Server peer(server({}), {});
    TLSBox box(caPath, std::nullopt, std::nullopt, false, false, std::nullopt);
    ASSERT_TRUE(box.startWithError(nullptr));
    ASSERT_TRUE(pump(box, peer).connected);
    std::string text(40000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::optional<PlatformError> error;
    ASSERT_TRUE(box.putPlainText(text, &error));
    int pulls = 0;
    while (const auto records = box.pullCipherTextWithError(&error)) {
        ++pulls;
        EXPECT_LE(records->size(), static_cast<std::size_t>(TLSBoxMaxBufferLength));
        peer.receive(*records);
    }
    EXPECT_FALSE(error);
    EXPECT_GE(pulls, 3);
    EXPECT_EQ(peer.readAll(), text);
}

TEST_F(TLSBoxTest, PutBeforeTheHandshakeFails) {
    TLSBox box(caPath, std::nullopt, std::nullopt, false, false, std::nullopt);
    ASSERT_TRUE(box.startWithError(nullptr));
    std::optional<PlatformError> error;
    EXPECT_FALSE(box.putPlainText("too early", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 210);
}

// The fingerprint as the openssl tool prints it, lower-cased without colons.
std::optional<std::string> toolFingerprint(const std::string& path) {
    const std::string command = "openssl x509 -noout -fingerprint -md5 -in '" + path + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return std::nullopt;
    std::array<char, 256> line{};
    if (!fgets(line.data(), line.size(), pipe.get())) return std::nullopt;
    std::string text(line.data());
    const auto equals = text.find('=');
    if (equals == std::string::npos) return std::nullopt;
    std::string hex;
    for (char c : text.substr(equals + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
    }
    return hex;
}

TEST_F(TLSBoxTest, MD5OfCertificateFile) {
    // A CA file with two certificates: the first one counts.
    const Identity second = newCA("Second");
    const auto both = writeFile(folder, "both.pem", ca.certificatePEM() + second.certificatePEM());
    const auto expected = toolFingerprint(caPath);
    ASSERT_TRUE(expected);
    ASSERT_EQ(expected->size(), 32u);
    EXPECT_EQ(TLSBox::md5ForCertificatePath(caPath, nullptr), expected);
    EXPECT_EQ(TLSBox::md5ForCertificatePath(both, nullptr), expected);
    std::optional<PlatformError> error;
    EXPECT_FALSE(TLSBox::md5ForCertificatePath(writeFile(folder, "key.pem", ca.keyPEM()), &error));
    EXPECT_FALSE(TLSBox::md5ForCertificatePath(folder / "missing.pem", &error));
    EXPECT_FALSE(error);
}

}  // namespace
