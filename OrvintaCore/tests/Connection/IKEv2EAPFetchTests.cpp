// Fetching a session's EAP credentials from the local backend.
#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "OrvintaCore/Connection/IKEv2EAP.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Account.hpp"
#include "SignedInBackend.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using orvinta::testing::problemCode;
using orvinta::testing::SignedInBackend;
using orvinta::tools::Answer;
using orvinta::tools::LocalBackend;

namespace {

const std::string sessionID = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Built from the same identifier as the session, so scripted answers and request counts refer to
// exactly this session.
const std::string credentialsPath = "/v1/vpn-sessions/" + sessionID + "/ikev2-credentials";
// Expiry times are set relative to the backend's fixed clock, so the tests do not depend on the
// machine's date.
const Date serverNow = Date::fromEpochSeconds(SignedInBackend::serverEpoch);
const std::string password = std::string(42, 'x') + "A";

// An acknowledged IKEv2 EAP session whose user name was built for `environment`.
VPNSession eapSession(std::string_view environment = "dev") {
    Connection c;
    c.protocol = "ikev2";
    c.endpoint_host = "203.0.113.9";
    c.endpoint_port = 4500;
    c.tunnel_addresses = {"10.8.0.2/32"};
    c.allowed_ips = {"0.0.0.0/0"};
    c.dns_servers = {"10.8.0.1"};
    c.mtu = 1400;
    c.transport = "udp";
    c.server_name = "node-1.vpn.example";
    c.server_trust = "system";
    c.authentication_method = "eap-mschapv2";
    // The user name is derived from the environment and the session id, so a session built for
    // "prod" differs from a "dev" one in its name alone. The name is dereferenced unchecked, which
    // requires an environment that username() accepts.
    c.eap = IKEv2EAPMetadata{*IKEv2EAP::username(environment, sessionID), serverNow.addingSeconds(1800)};
    c.local_id = c.eap->username;
    VPNSession s;
    s.id = sessionID;
    s.device_id = "d1";
    s.entitlement_id = "e1";
    s.node_id = "n1";
    s.protocol = "ikev2";
    s.status = "ready";
    s.desired_state = "authorized";
    // Both revisions are set to the same value: the one wanted has also been applied.
    s.revision = s.applied_revision = "1";
    // The lease is the shortest limit at 600 s, before the credentials at 1800 s and the
    // entitlement at 86400 s.
    s.lease_expires_at = serverNow.addingSeconds(600);
    s.entitlement_expires_at = serverNow.addingSeconds(86400);
    s.connection = c;
    return s;
}

// With an offset of 0 the answer agrees with the session's own metadata; any other value moves the
// expiry by that many seconds and makes the two disagree.
std::string credentialsJSON(const VPNSession& session, double expiryOffset = 0) {
    return R"({"username":")" + session.connection->eap->username + R"(","password":")" + password +
           R"(","expires_at":")" +
           LocalBackend::rfc3339(session.connection->eap->expires_at.epochSeconds() + expiryOffset) + R"("})";
}

class EAPCredentialsFetch : public ::testing::Test {
protected:
    // A client that has read the server's clock once.
    std::shared_ptr<APIClient> clientWithClock(AppleClientRuntime runtime) {
        auto client = fixture.client(runtime);
        (void)fixture.io.run(client->get<User>("/v1/me"));
        fixture.backend.clearRequests();
        return client;
    }
    std::string fetchProblem(APIClient& client, const VPNSession& session) {
        return problemCode([&] { (void)fixture.io.run(IKEv2EAP::credentials(client, session, AppEnvironment::dev)); });
    }
    // Counts the POSTs to this session's credentials path, which tells a refusal made before
    // sending from one made after the answer.
    std::size_t sent() { return fixture.backend.requests("POST", credentialsPath).size(); }

    SignedInBackend fixture;
};

}  // namespace

TEST_F(EAPCredentialsFetch, ReturnsCheckedCredentials) {
    const VPNSession session = eapSession();
    // The handler refers to the local session, which must therefore outlive the requests made
    // below.
    fixture.backend.route("POST", "/v1/vpn-sessions/{id}/ikev2-credentials",
                          [&](const tools::RecordedRequest&) { return Answer::json(200, credentialsJSON(session)); });
    auto client = clientWithClock(AppleClientRuntime::iosOnMac);

    const IKEv2EAPCredentials credentials =
        fixture.io.run(IKEv2EAP::credentials(*client, session, AppEnvironment::dev));
    EXPECT_EQ(credentials.username, session.connection->eap->username);
    EXPECT_EQ(credentials.password, password);
    EXPECT_EQ(credentials.expires_at, session.connection->eap->expires_at);

    const auto requests = fixture.backend.requests("POST", credentialsPath);
    ASSERT_EQ(requests.size(), 1u);
    // The request carries an empty JSON object as its body; the session is named by the path
    // alone.
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_TRUE(requests[0].header("Idempotency-Key").has_value());
    EXPECT_EQ(requests[0].header("X-Orvinta-Client-Runtime"), "ios-on-mac");
}

TEST_F(EAPCredentialsFetch, RefusesBeforeSendingWhenTheSessionDoesNotFit) {
    auto ios = clientWithClock(AppleClientRuntime::iosOnMac);
    auto native = clientWithClock(AppleClientRuntime::native);
    // The same session is accepted from the iosOnMac client in the test above, so the native
    // runtime alone causes this refusal.
    EXPECT_EQ(fetchProblem(*native, eapSession()), "config_unsupported");
    EXPECT_EQ(fetchProblem(*ios, eapSession("prod")), "config_unsupported");  // another environment's name
    VPNSession expired = eapSession();
    // One second in the past by the server's clock is enough; the user name and the runtime are
    // still right.
    expired.lease_expires_at = serverNow.addingSeconds(-1);
    EXPECT_EQ(fetchProblem(*ios, expired), "lease_expired");
    EXPECT_EQ(sent(), 0u);

    // No reading of the server clock yet.
    auto fresh = fixture.client(AppleClientRuntime::iosOnMac);
    // Without a reading of the server clock the client cannot judge the lease, so it refuses even
    // a good session instead of falling back on local time.
    EXPECT_EQ(fetchProblem(*fresh, eapSession()), "server_clock_unavailable");
    EXPECT_EQ(sent(), 0u);
}

TEST_F(EAPCredentialsFetch, AnswerIsCheckedAndFailuresPassUnchanged) {
    const VPNSession session = eapSession();
    auto client = clientWithClock(AppleClientRuntime::iosOnMac);

    // The answer's expiry lies 60 s after the one in the session's metadata, so the credentials
    // are refused although the backend answered 200.
    fixture.backend.script("POST", credentialsPath, Answer::json(200, credentialsJSON(session, 60)));
    EXPECT_EQ(fetchProblem(*client, session), "config_unsupported");

    fixture.backend.script("POST", credentialsPath, Answer::error(409, "conflict"));
    // The backend's own code reaches the caller and is not turned into "config_unsupported".
    EXPECT_EQ(fetchProblem(*client, session), "conflict");
    // One request for each call: unlike the refusals in the test above these came after sending,
    // and neither failure was retried.
    EXPECT_EQ(sent(), 2u);
}
