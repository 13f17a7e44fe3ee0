// Rushline sessions: the grant in the connection and the signed credentials,
// checked with the client's own grant verification.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "LocalBackend/LocalBackend.hpp"
#include "LocalBackend/TestCertificates.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/ConnectionValidation.hpp"
#include "OrvintaCore/Tunnel/RushlineCredentials.hpp"
#include "support/Client.hpp"

using orvinta::tools::LocalBackend;
using orvinta::tools::testing::Client;

namespace {

// Walks one user through a whole proxy session over HTTP: the node is registered, the user gets an
// entitlement, signs in, adds a device and opens a session. The loop then validates the session's
// connection, fetches credentials for it, builds the bootstrap message and renews. The renewed
// session replaces the old one, so the second pass repeats the checks on the next revision.
TEST(BackendRushline, SessionsCarryAGrantForEachRevisionThatTheCredentialsSign) {
    LocalBackend::Options options;
    // The node is registered through a /__control path, so the option is set before the backend is
    // built from it.
    options.controlInterface = true;
    LocalBackend backend(options);
    Client client(backend);
    const std::string ca = orvinta::tools::TestCertificates::make({"localhost"}).caPEM;
    const auto configured = client.post("/__control/rushline-node", {{"endpoint_host", "10.9.0.2"},
                                                                     {"endpoint_port", 4433},
                                                                     {"ca_pem", ca},
                                                                     {"dns_server", "10.9.0.53"}});
    ASSERT_EQ(configured.status, 200);
    EXPECT_EQ(configured.json()["issuer_public_key"], backend.rushlineIssuerPublicKey());

    // Kept because the bootstrap call below takes the user's ID as well as the session.
    const std::string userID = backend.addUser("ry@example.com", "pw");
    backend.grantEntitlement(userID);
    const std::string token = client.login("ry@example.com", "pw")["access_token"];
    const auto device = client.post("/v1/devices", {{"name", "d"}, {"platform", "macos"}}, token).json();
    const auto created = client.post("/v1/vpn-sessions",
                                     {{"device_id", device["id"]},
                                      {"region_code", "us-sjc"},
                                      {"client_auth", {{"protocol", "orvinta_rushline"}}}},
                                     token);
    ASSERT_EQ(created.status, 201) << created.body;

    // Not const: the renewal at the end of the loop overwrites it. The path is built once, so both
    // passes use the ID from the creation answer.
    auto session = orvinta::JSON::decoder().decode<orvinta::VPNSession>(created.body);
    const std::string path = "/v1/vpn-sessions/" + session.id;
    // Creation must give "1"; renewing with expected_revision "1" must give the "2" that the
    // second pass asserts. The second pass renews too, and there the status and the decoding are
    // what is tested.
    for (const std::string revision : {"1", "2"}) {
        SCOPED_TRACE("revision " + revision);
        ASSERT_EQ(session.revision, revision);
        // Time comes from the backend's clock, the same source for both passes' checks, and not
        // from the machine running the test.
        const auto now = orvinta::Date::fromEpochSeconds(backend.now());
        // The connection passes the client's checks, grant included.
        EXPECT_NO_THROW((void)orvinta::ConnectionValidation::validate(session, now, orvinta::AppleClientRuntime::native));
        // Fatal on purpose, since the next lines dereference both levels.
        ASSERT_TRUE(session.connection && session.connection->rushline);
        EXPECT_EQ(session.connection->rushline->revision, revision);
        EXPECT_EQ(session.connection->endpoint_host + ":4433", session.connection->rushline->endpoint);

        const auto answer = client.post(path + "/rushline-credentials", nlohmann::json::object(), token);
        ASSERT_EQ(answer.status, 200);
        const auto credentials = orvinta::JSON::decoder().decode<orvinta::RushlineCredentials>(answer.body);
        EXPECT_EQ(credentials.issuer_public_key, backend.rushlineIssuerPublicKey());
        EXPECT_EQ(credentials.dns_target, "10.9.0.53:53");
        // Declared outside the macro so that the text is still in scope for the grant comparison.
        std::string start;
        EXPECT_NO_THROW(start = credentials.bootstrap(session, userID, "dev", now));
        EXPECT_EQ(nlohmann::json::parse(start)["grant"], credentials.grant);
        // Another environment is refused.
        EXPECT_THROW((void)credentials.bootstrap(session, userID, "prod", now), orvinta::APIProblem);

        const auto renewed = client.post(path + "/renew", {{"expected_revision", revision}}, token);
        ASSERT_EQ(renewed.status, 200);
        session = orvinta::JSON::decoder().decode<orvinta::VPNSession>(renewed.body);
    }
}

}  // namespace
