/*
 * Checks the rules behind an IKEv2 tunnel: the protocol settings built from a connection, who owns
 * a saved profile, when a lease ends or must be renewed, and the statistics reported in each
 * state. Most tests call functions with fixed times and values, so the expected numbers can be
 * worked out by hand. The last one runs the whole configuration against a service peer that
 * records requests, with a key and certificate made by openssl. It works on the shared VPN
 * manager, so it clears the saved protocol before and after.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <stdexcept>
#include <string>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "Orvinta_For_Mac/IKEv2Configuration.hpp"
#include "Orvinta_For_Mac/IKEv2Identity.hpp"
#include "TempFolder.hpp"
#include "ServicePeerFixture.hpp"
#include "lab/NetworkLab.hpp"
#include "platform/netext/NEVPNSharedManager.hpp"
#include "platform/netext/TunnelServiceClient.hpp"

namespace orvinta {
namespace {

using nlohmann::json;
using platform::NEVPNProtocolIKEv2;

// Turns the outcome of a call into text that can be compared: the problem's code, or "none" if it
// returned normally. Other exceptions pass through and fail the test.
std::string problemCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const APIProblem& problem) {
        return problem.code;
    }
    return "none";
}

// A connection without server_trust and without a client certificate. Tests that need either one
// add it.
Connection ikev2Connection() {
    Connection connection;
    connection.protocol = "ikev2";
    connection.endpoint_host = "vpn.example.net";
    connection.server_name = "vpn.example.net";
    connection.local_id = "device-7";
    connection.mtu = 1360;
    return connection;
}

// Built once and kept for the life of the process, so the returned reference stays valid.
const AppDeployment& devDeployment() {
    static const AppDeployment deployment(AppEnvironment::dev, "https://" + std::string(BuildSettings::developmentAPIHost) + "/");
    return deployment;
}

TEST(IKEv2Configuration, TheExpectedProtocolCarriesTheFixedParameters) {
    const auto p = IKEv2Configuration::expectedProtocol(ikev2Connection(), "session-42", devDeployment(), {7, 7});
    EXPECT_EQ(p.serverAddress, "vpn.example.net");
    EXPECT_EQ(p.remoteIdentifier, "vpn.example.net");
    EXPECT_EQ(p.localIdentifier, "device-7");
    EXPECT_EQ(p.authenticationMethod, 1);
    EXPECT_FALSE(p.useExtendedAuthentication);
    EXPECT_EQ(p.username, devDeployment().ikev2OwnershipPrefix() + "session-42");
    // The ownership prefix ends in a colon, so the session's ID can be read back as whatever
    // follows the last one.
    EXPECT_EQ(p.username->substr(p.username->rfind(':') + 1), "session-42");
    EXPECT_EQ(p.serverCertificateCommonName, "vpn.example.net") << "no server_trust checks the name";
    EXPECT_EQ(p.deadPeerDetectionRate, 3);
    EXPECT_TRUE(p.enablePFS && p.enableRevocationCheck && !p.disableMOBIKE);
    EXPECT_EQ(p.certificateType, 2);
    // The IKE and the child association share the same fixed parameters.
    const platform::NEVPNIKEv2SecurityAssociationParameters fixed{6, 3, 19, std::nullopt};
    EXPECT_EQ(p.ikeSecurityAssociationParameters, fixed);
    EXPECT_EQ(p.childSecurityAssociationParameters, fixed);
    EXPECT_EQ(p.mtu, 1360);
    EXPECT_TRUE(p.includeAllNetworks && p.excludeLocalNetworks && p.enforceRoutes);
    EXPECT_FALSE(p.disconnectOnSleep || p.disableRedirect);
    EXPECT_FALSE(p.identityData || p.passwordReference);
    // The dictionary the service reads gives the same protocol back.
    EXPECT_EQ(NEVPNProtocolIKEv2::fromDictionary(p.dictionary()), p);

    // "system" leaves the common name out, while "pinned" behaves like a missing server_trust and
    // sets it to the server's name.
    auto system = ikev2Connection();
    system.server_trust = "system";
    EXPECT_FALSE(IKEv2Configuration::expectedProtocol(system, "s", devDeployment(), {}).serverCertificateCommonName);
    system.server_trust = "pinned";
    EXPECT_EQ(IKEv2Configuration::expectedProtocol(system, "s", devDeployment(), {}).serverCertificateCommonName,
              "vpn.example.net");
}

TEST(IKEv2Configuration, OnlyASavedIKEv2ProfileOfAnotherOwnerIsRefused) {
    NEVPNProtocolIKEv2 own;
    own.username = devDeployment().ikev2OwnershipPrefix() + "s1";
    // A profile without a user name cannot show whose it is, so it counts as foreign.
    NEVPNProtocolIKEv2 anonymous;
    NEVPNProtocolIKEv2 prod;
    // Same session ID as `own`, but the production prefix: the environment alone makes the
    // difference.
    prod.username = AppDeployment(AppEnvironment::prod, "https://" + std::string(BuildSettings::productionAPIHost) + "/").ikev2OwnershipPrefix() + "s1";
    // Nothing saved, or a dictionary that is not an IKEv2 protocol, is no obstacle. An IKEv2
    // profile must carry this deployment's prefix to be replaced.
    const struct {
        const char* what;
        std::optional<platform::PropertyValue::Dictionary> saved;
        const char* code;
    } cases[] = {
        {"nothing saved", std::nullopt, "none"},
        {"another protocol type", platform::PropertyValue::Dictionary{{"remoteIdentifier", "x"}}, "none"},
        {"this build's", own.dictionary(), "none"},
        {"no user name", anonymous.dictionary(), "vpn_environment_mismatch"},
        {"another environment's", prod.dictionary(), "vpn_environment_mismatch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(problemCode([&] { IKEv2Configuration::refuseForeignProfile(c.saved, devDeployment()); }), c.code) << c.what;
    }
}

TEST(IKEv2Lease, TheDeadlineLiesTheRoundTripAndASecondBeforeTheEarliestEnd) {
    VPNSession session;
    session.lease_expires_at = Date::fromEpochSeconds(1060);
    session.entitlement_expires_at = Date::fromEpochSeconds(1100);
    // The server's time and the round trip in milliseconds. The lease has 60 s left at that time;
    // less 2 s for the round trip and 1 s of margin, it ends at 500 + 57 = 557 on the local clock.
    const ServerSample sample{Date::fromEpochSeconds(1000), 2000};
    EXPECT_DOUBLE_EQ(IKEv2Lease::deadline(session, sample, 500.0), 557.0);
    // The earliest end wins. The entitlement leaves 30 s, so 500 + 30 - 3 = 527; the certificate
    // below leaves 10 s, which gives 507.
    session.entitlement_expires_at = Date::fromEpochSeconds(1030);
    EXPECT_DOUBLE_EQ(IKEv2Lease::deadline(session, sample, 500.0), 527.0) << "the entitlement ends first";
    session.connection = Connection{};
    session.connection->certificate_expires_at = Date::fromEpochSeconds(1010);
    EXPECT_DOUBLE_EQ(IKEv2Lease::deadline(session, sample, 500.0), 507.0) << "the certificate ends first";
    // The result is not allowed to lie before the present instant: 100 s past gives 500, not 397.
    session.lease_expires_at = Date::fromEpochSeconds(900);
    EXPECT_DOUBLE_EQ(IKEv2Lease::deadline(session, sample, 500.0), 500.0) << "a lease already past ends now";
    // 10.0004 s less the second of margin gives exactly 9.0, so the extra 0.4 ms is dropped.
    EXPECT_DOUBLE_EQ(IKEv2Lease::localInstant(Date::fromEpochSeconds(1010.0004), {Date::fromEpochSeconds(1000), 0}, 0.0), 9.0);
}

TEST(IKEv2Lease, RenewalThresholdsAndLeaseEndingErrors) {
    const ServerSample sample{Date::fromEpochSeconds(1000), 0};
    // Renewal is due below 75 s without a return path and below 30 s with one. The limits
    // themselves are not yet due: 75 and 30 give false, 74 and 29.5 true. A lease already past is
    // due as well.
    const struct {
        double left;
        bool returnPath;
        bool due;
    } cases[] = {{80, false, false}, {75, false, false}, {74, false, true}, {31, true, false},
                 {30, true, false},  {29.5, true, true}, {-5, false, true}};
    for (const auto& c : cases) {
        VPNSession session;
        session.lease_expires_at = sample.serverTime.addingSeconds(c.left);
        if (c.returnPath) session.return_path = ReturnSessionPath{};
        EXPECT_EQ(IKEv2Lease::renewalDue(session, sample), c.due) << c.left << " s left, return path " << c.returnPath;
    }
    // A refusal by the server or an expired lease ends it. A revision conflict or a plain network
    // error does not, so a passing disturbance leaves the tunnel its lease.
    EXPECT_TRUE(IKEv2Lease::endsLease(std::make_exception_ptr(APIProblem("unauthorized", 401, "r"))));
    EXPECT_TRUE(IKEv2Lease::endsLease(std::make_exception_ptr(APIProblem("forbidden", 403, "r"))));
    EXPECT_TRUE(IKEv2Lease::endsLease(std::make_exception_ptr(APIProblem::local("lease_expired"))));
    EXPECT_FALSE(IKEv2Lease::endsLease(std::make_exception_ptr(APIProblem("revision_conflict", 409, "r"))));
    EXPECT_FALSE(IKEv2Lease::endsLease(std::make_exception_ptr(std::runtime_error("network"))));

    VPNSession fresh;
    fresh.desired_state = "authorized";
    fresh.status = "ready";
    EXPECT_FALSE(IKEv2Lease::withdrawn(fresh));
    for (const char* status : {"closed", "failed"}) {
        fresh.status = status;
        EXPECT_TRUE(IKEv2Lease::withdrawn(fresh)) << status;
    }
    // Back to "ready", so that the desired state alone decides here.
    fresh.status = "ready";
    fresh.desired_state = "revoked";
    EXPECT_TRUE(IKEv2Lease::withdrawn(fresh));
}

TEST(IKEv2Statistics, RecordsForEachState) {
    // Cut down to whole seconds before the change to milliseconds: 2.9 s left gives 2000, and 0.4
    // s gives 0. A deadline already past gives 0, not a negative number.
    EXPECT_EQ(IKEv2Statistics::remainingMS(102.9, 100.0), 2000);
    EXPECT_EQ(IKEv2Statistics::remainingMS(100.4, 100.0), 0);
    EXPECT_EQ(IKEv2Statistics::remainingMS(90.0, 100.0), 0);
    // The time of the proof, then the bytes received and sent. At an age of 10 s it still holds,
    // at 10.5 s it is stale.
    const IKEv2Statistics::Proof proof{Date::fromEpochSeconds(1000), 45, 29};
    EXPECT_FALSE(IKEv2Statistics::stale(proof, Date::fromEpochSeconds(1010.0)));
    EXPECT_TRUE(IKEv2Statistics::stale(proof, Date::fromEpochSeconds(1010.5)));

    const auto connected = Date::fromEpochSeconds(900);
    const auto proven = IKEv2Statistics::running(proof, connected, 5000);
    EXPECT_EQ(proven.state, "running");
    EXPECT_EQ(proven.rx_bytes, "45");
    EXPECT_EQ(proven.tx_bytes, "29");
    EXPECT_EQ(proven.data_verified, true);
    EXPECT_EQ(proven.last_handshake_at, connected);
    EXPECT_EQ(proven.lease_remaining_ms, 5000);
    // Without a proof the record still says how long the lease runs, but claims no bytes, no
    // verified data and no handshake, even though a connection time is known.
    const auto unproven = IKEv2Statistics::running(std::nullopt, connected, 5000);
    EXPECT_EQ(unproven.rx_bytes, "0");
    EXPECT_EQ(unproven.data_verified, false);
    EXPECT_FALSE(unproven.last_handshake_at);
    for (const auto& record : {IKEv2Statistics::reconnecting(700), IKEv2Statistics::expired(), IKEv2Statistics::stopped()}) {
        EXPECT_EQ(record.rx_bytes, "0");
        EXPECT_EQ(record.data_verified, false);
        EXPECT_FALSE(record.routing_mode || record.eap_credential_remaining_ms);
    }
    EXPECT_EQ(IKEv2Statistics::reconnecting(700).lease_remaining_ms, 700);
    EXPECT_EQ(IKEv2Statistics::expired().state, "expired");
    EXPECT_EQ(IKEv2Statistics::expired().lease_remaining_ms, 0);
    EXPECT_EQ(IKEv2Statistics::stopped().state, "stopped");
}

// Adds a real key and a matching certificate to the service peer, because the identity is built
// from the PEM text of both.
class IKEv2ConfigureProtocol : public testing::ServicePeerFixture {
protected:
    void SetUp() override {
        // The base class goes first, as the files below are written to the folder it provides.
        ServicePeerFixture::SetUp();
        lab::runCommand({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", (folder / "k.pem").string()});
        // Self-signed with the key made above, so the two belong together, and valid for one day,
        // enough for a test.
        lab::runCommand({"openssl", "req", "-x509", "-new", "-key", (folder / "k.pem").string(), "-subj", "/CN=d", "-days", "1",
                         "-out", (folder / "c.pem").string()});
        bootstrap.privateKey = read(folder / "k.pem");
        certificate = read(folder / "c.pem");
        session.id = "session-9";
    }
    // Gives the file's text unchanged. A file that cannot be opened gives an empty string, not an
    // error.
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TunnelBootstrap bootstrap;
    VPNSession session;
    std::string certificate;
};

TEST_F(IKEv2ConfigureProtocol, FillsTheManagerAndRetainsTheKeyLabelOnce) {
    const auto preferences = platform::PreferenceStore::atPath(folder / "prefs.json");
    const auto manager = platform::NEVPNManager::shared();
    // The manager is shared by the whole process, so a profile left by another test could be taken
    // for a foreign one and refused.
    manager->setProtocolConfiguration(std::nullopt);
    auto connection = ikev2Connection();
    std::vector<std::string> phases;
    const auto logPhase = [&](const char* phase) { phases.emplace_back(phase); };
    EXPECT_EQ(problemCode([&] {
                  IKEv2Configuration::configureProtocol(*manager, bootstrap, session, connection, devDeployment(), preferences,
                                                        logPhase);
              }),
              "config_unsupported")
        << "no client certificate";
    // Failing for want of a certificate must leave no trace: no phase reported, no key label kept,
    // no import asked of the service and no protocol set.
    EXPECT_TRUE(phases.empty()) << "no identity, no identity-ready";
    EXPECT_FALSE(preferences.object(IKEv2Identity::retainedKeyLabelsKey));
    EXPECT_TRUE(peer->requestsOf("importIKEv2Identity").empty());
    EXPECT_FALSE(manager->protocolConfiguration());

    // The reply repeats the request's ID, and its reference comes back in the protocol below as
    // the bytes 9, 9.
    peer->override("importIKEv2Identity", [](const json& request) -> std::optional<json> {
        return json{{"id", request["id"]}, {"ok", true}, {"reference", "CQk="}};
    });
    connection.client_certificate_pem = certificate;
    // Configured twice with the same key: the identity is imported and its phase reported both
    // times, but the key's label is retained once.
    for (int round = 0; round < 2; ++round) {
        const auto p = IKEv2Configuration::configureProtocol(*manager, bootstrap, session, connection, devDeployment(),
                                                             preferences, logPhase);
        EXPECT_EQ(p.identityReference, (std::vector<std::uint8_t>{9, 9}));
        EXPECT_EQ(manager->protocolConfiguration(), p.dictionary());
    }
    EXPECT_EQ(manager->localizedDescription(), "Orvinta IKEv2");
    EXPECT_TRUE(manager->isEnabled());
    EXPECT_FALSE(manager->isOnDemandEnabled());
    EXPECT_EQ(preferences.stringArray(IKEv2Identity::retainedKeyLabelsKey),
              (std::vector<std::string>{IKEv2Identity::deviceKeyLabel(bootstrap.privateKey)}));
    EXPECT_EQ(phases, (std::vector<std::string>{"identity-ready", "identity-ready"}));
    const auto imports = peer->requestsOf("importIKEv2Identity");
    ASSERT_EQ(imports.size(), 2u);
    // The identity's label follows the session, unlike the retained label, which is derived from
    // the private key.
    EXPECT_EQ(imports[0]["identityLabel"], devDeployment().macVaultServicePrefix() + ".ikev2.session-9");

    // A profile of another environment now stands in the way, and stays.
    NEVPNProtocolIKEv2 foreign;
    foreign.username = "orvinta:prod:other";
    manager->setProtocolConfiguration(foreign.dictionary());
    EXPECT_EQ(problemCode([&] {
                  // The certificate is present and the import would succeed, so the refusal comes
                  // from the saved profile alone. It has to come before anything is set, or the
                  // other environment's profile would be lost.
                  IKEv2Configuration::configureProtocol(*manager, bootstrap, session, connection, devDeployment(), preferences);
              }),
              "vpn_environment_mismatch");
    EXPECT_EQ(manager->protocolConfiguration(), foreign.dictionary());
    // Takes the foreign profile out of the shared manager again, so that it cannot block a later
    // test.
    manager->setProtocolConfiguration(std::nullopt);
}

}  // namespace
}  // namespace orvinta
