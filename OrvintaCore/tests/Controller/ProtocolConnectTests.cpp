// Connects over the certificate protocols and Hushveil against the local
// backend: what goes into the creation request, the vault and the bootstrap.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "ControllerFixture.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"

using namespace orvinta;
using namespace orvinta::testing;
using State = ConnectionState;

namespace {

// Whether the certificate was issued for the private key.
bool certifiesKey(const std::string& certificatePEM, const std::string& keyPEM) {
    BIO* certificateBio = BIO_new_mem_buf(certificatePEM.data(), static_cast<int>(certificatePEM.size()));
    X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO* keyBio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool matches = certificate && key && X509_check_private_key(certificate, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(keyBio);
    X509_free(certificate);
    BIO_free(certificateBio);
    return matches;
}

bool connected(ControllerTest& t) {
    return t.eventually([&] { return t.controller->state() == State::connected && t.driver->statisticsWaiting(); });
}

}  // namespace

// OpenVPN and IKEv2 without EAP send the device's certificate request and run
// with the device key, which stays in the vault for the next session.
TEST(ProtocolConnect, CertificateProtocolsSendTheRequestAndKeepTheDeviceKey) {
    struct Case {
        std::string region;
        VPNProtocol protocol;
        std::string text;
    };
    for (const Case& c : {Case{"jp-tyo", VPNProtocol::openvpn, "openvpn"}, Case{"us-sjc", VPNProtocol::ikev2, "ikev2"}}) {
        SCOPED_TRACE(c.text);
        ControllerRun t;
        t.start();
        EXPECT_TRUE(std::regex_match(t.deviceID, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
        t.driver->pushStatistics(provenStats());
        t.connect(c.region, c.protocol);
        ASSERT_TRUE(connected(t)) << t.diagnostic();

        const auto creations = t.sent("POST", "/v1/vpn-sessions");
        ASSERT_EQ(creations.size(), 1u);
        const auto auth = nlohmann::json::parse(creations[0].body)["client_auth"];
        EXPECT_EQ(auth["protocol"], c.text);
        ASSERT_TRUE(auth.contains("csr_pem"));
        EXPECT_EQ(auth["csr_pem"].get<std::string>().rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
        for (const char* absent : {"public_key", "capability", "authentication_method", "runtime"})
            EXPECT_FALSE(auth.contains(absent)) << absent;

        // The record: the device key's PEM and the request that went out.
        const auto record = t.pending();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->sessionID, t.sessionID());
        EXPECT_EQ(record->privateKey.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
        EXPECT_EQ(record->request.csrPEM, auth["csr_pem"].get<std::string>());
        EXPECT_EQ(record->request.publicKey, "");
        EXPECT_EQ(record->request.selectedProtocol, c.text);

        const auto bootstraps = t.driver->bootstraps();
        ASSERT_EQ(bootstraps.size(), 1u);
        EXPECT_EQ(bootstraps[0].sessionID, *t.sessionID());
        EXPECT_EQ(bootstraps[0].privateKey, record->privateKey);
        EXPECT_EQ(bootstraps[0].selectedProtocol, c.text);
        EXPECT_FALSE(bootstraps[0].routing);
        EXPECT_TRUE(bootstraps[0].preparedCountryRules.empty());

        // The backend certified the key the tunnel was given.
        const auto session = t.io.run(t.api->get<VPNSession>("/v1/vpn-sessions/" + *t.sessionID()));
        ASSERT_TRUE(session.connection && session.connection->client_certificate_pem);
        EXPECT_TRUE(certifiesKey(*session.connection->client_certificate_pem, record->privateKey));

        // The key outlives the session; the next connect runs with it again.
        const std::string identityKey = "certificate-key-" + t.deviceID;
        const auto stored = t.vault->read(identityKey);
        ASSERT_TRUE(stored);
        t.disconnect();
        EXPECT_EQ(t.vault->read(identityKey), stored);
        t.driver->pushStatistics(provenStats());
        t.connect(c.region, c.protocol);
        ASSERT_TRUE(connected(t)) << t.diagnostic();
        const auto again = t.driver->bootstraps();
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[1].privateKey, record->privateKey);
        EXPECT_NE(t.pending()->request.csrPEM, record->request.csrPEM);
        EXPECT_EQ(t.vault->read(identityKey), stored);
    }
}

// Hushveil requested directly, or chosen first by "auto", connects without a
// fall-back when the backend serves a valid engine configuration.
TEST(ProtocolConnect, HushveilConnectsWithItsEngineConfiguration) {
    for (const VPNProtocol requested : {VPNProtocol::orvinta_hush, VPNProtocol::auto_}) {
        SCOPED_TRACE(requested == VPNProtocol::auto_ ? "auto" : "orvinta_hush");
        ControllerRun t;
        t.start();
        t.driver->pushStatistics(provenStats());
        t.connect("jp-tyo", requested);
        ASSERT_TRUE(connected(t)) << t.diagnostic();

        EXPECT_EQ(t.onMain([&] { return t.controller->selectedProtocol(); }), "orvinta_hush");
        std::vector<std::string> queried;
        for (const auto& request : t.sent("GET", "/v1/node-candidates")) queried.push_back(*request.queryValue("protocol"));
        EXPECT_EQ(queried, std::vector<std::string>{"orvinta_hush"});
        const auto creations = t.sent("POST", "/v1/vpn-sessions");
        ASSERT_EQ(creations.size(), 1u);
        const auto auth = nlohmann::json::parse(creations[0].body)["client_auth"];
        EXPECT_EQ(auth["protocol"], "orvinta_hush");
        EXPECT_EQ(auth["capability"]["engine"], "amneziawg");
        EXPECT_EQ(auth["capability"]["engine_version"], std::string(BuildInfo::hushEngine));
        EXPECT_EQ(auth["capability"]["supported_config_versions"], nlohmann::json::array({"orvinta-awg-v1"}));
        EXPECT_FALSE(auth.contains("csr_pem"));

        const auto record = t.pending();
        ASSERT_TRUE(record);
        EXPECT_EQ(auth["public_key"], record->request.publicKey);
        EXPECT_EQ(base64::decode(record->privateKey).value_or(Bytes()).size(), 32u);
        const auto bootstraps = t.driver->bootstraps();
        ASSERT_EQ(bootstraps.size(), 1u);
        EXPECT_EQ(bootstraps[0].selectedProtocol, "orvinta_hush");
        EXPECT_EQ(bootstraps[0].privateKey, record->privateKey);
        const auto reported = t.stages();
        EXPECT_EQ(std::count(reported.begin(), reported.end(), ConnectionTimingStage::attempt), 1);
    }
}
