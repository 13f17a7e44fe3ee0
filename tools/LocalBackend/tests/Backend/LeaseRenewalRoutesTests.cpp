/*
 * Checks over HTTP how a VPN session's lease and revisions move when it is renewed, and that a
 * state forced by the test shows in later reads. Each test opens a WireGuard session through the
 * fixture and then steers the backend directly, while the client sees only what the routes return.
 */
#include <gtest/gtest.h>

#include "LocalBackend/LocalBackend.hpp"
#include "support/Client.hpp"

using namespace orvinta::tools;
using nlohmann::json;
using orvinta::tools::testing::Client;

namespace {

class LeaseRenewalRoutes : public ::testing::Test {
protected:
    // Must stay the first member: the client and the user below are both made from it.
    LocalBackend backend;
    Client client{backend};
    std::string userID = backend.addUser("ada@example.com", "correct horse");

    // A signed-in user's WireGuard session: its path and the token.
    std::pair<std::string, std::string> openSession() {
        const std::string token = client.login("ada@example.com", "correct horse")["access_token"];
        const std::string deviceID =
            client.post("/v1/devices", {{"name", "L"}, {"platform", "macos"}, {"app_version", "1"}}, token).json()["id"];
        // The session is refused without an entitlement, so this has to come before the create
        // request.
        backend.grantEntitlement(userID);
        const json create = {{"device_id", deviceID}, {"region_code", "jp-tyo"}, {"client_auth", {{"protocol", "wireguard"}}}};
        const json session = client.post("/v1/vpn-sessions", create, token, "open").json();
        return {"/v1/vpn-sessions/" + session["id"].get<std::string>(), token};
    }
};

TEST_F(LeaseRenewalRoutes, LeasesFollowTheLifetimeAndRenewalsCanWaitForTheNode) {
    backend.setTime(1'800'000'000);
    // Clock and lifetime are set before the session opens, so its first lease ends at
    // 1'800'000'000 + 90.
    backend.setLeaseLifetime(90);
    const auto [path, token] = openSession();
    EXPECT_EQ(client.get(path, token).json()["lease_expires_at"], LocalBackend::rfc3339(1'800'000'090));

    backend.setRenewalAcknowledgementReads(2);
    // The renewed lease counts from the time of renewal, not from the old end: 30 + 90 gives 120.
    backend.advance(30);
    const json renewed = client.post(path + "/renew", {{"expected_revision", "1"}}, token, "r1").json();
    EXPECT_EQ(renewed["revision"], "2");
    EXPECT_EQ(renewed["applied_revision"], "1");
    EXPECT_EQ(renewed["lease_expires_at"], LocalBackend::rfc3339(1'800'000'120));
    // The revision is 2 at once, but the two delayed reads still show 1 as applied; the third read
    // shows 2.
    for (int read = 0; read < 2; ++read) EXPECT_EQ(client.get(path, token).json()["applied_revision"], "1") << read;
    const json taken = client.get(path, token).json();
    EXPECT_EQ(taken["applied_revision"], "2");
    EXPECT_EQ(taken["status"], "ready");

    backend.setRenewalAcknowledgementReads(0);
    // With no delayed reads the renewal's own answer already shows revision 3 as applied.
    EXPECT_EQ(client.post(path + "/renew", {{"expected_revision", "2"}}, token, "r2").json()["applied_revision"], "3");
}

TEST_F(LeaseRenewalRoutes, ASessionStateSetByTheTestIsWhatReadsShow) {
    const auto [path, token] = openSession();
    // The ID is the part of the path after its last slash.
    const std::string id = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(backend.setVPNSessionState(id, "failed", "authorized"));
    const json read = client.get(path, token).json();
    EXPECT_EQ(read["status"], "failed");
    EXPECT_EQ(read["desired_state"], "authorized");
    EXPECT_FALSE(backend.setVPNSessionState("vs_unknown", "failed", "revoked"));
}

}  // namespace
