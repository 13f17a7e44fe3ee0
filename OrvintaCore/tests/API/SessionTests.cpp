#include <cmath>
#include <limits>

#include "ClientTesting.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

// --- Stored sign-in -----------------------------------------------------------------

class StoredSessionTest : public ClientTest {};

TEST_F(StoredSessionTest, ReadStoreAndClear) {
    const auto client = makeClient();
    EXPECT_EQ(run(client->storedSession()), std::nullopt);

    const auto session = makeSession("a", now(), 3600);
    putStored(StoredSession{session, now()});
    EXPECT_EQ(run(client->storedSession()), session);  // the mark is not looked at

    const auto next = makeSession("b", now(), 3600);
    APIClientTesting::storeSession(*client, next);
    EXPECT_EQ(stored(), (StoredSession{next, std::nullopt}));

    run(client->clearSession());
    EXPECT_EQ(text("session"), std::nullopt);
    EXPECT_NO_THROW(run(client->clearSession()));  // nothing to delete is no error
}

TEST_F(StoredSessionTest, ItemThatDoesNotDecodeStays) {
    const auto client = makeClient();
    putText("session", R"({"session":{"user":{}}})");
    EXPECT_THROW(run(client->storedSession()), DecodingError);
    EXPECT_TRUE(text("session"));
}

TEST_F(StoredSessionTest, VaultErrorsPassUnchanged) {
    const auto client = makeClient();
    vault->failingPrefix = "session";
    expectProblem([&] { APIClientTesting::storeSession(*client, makeSession("a", now(), 1)); }, "keychain_-36", 0);
    expectProblem([&] { run(client->clearSession()); }, "keychain_-36", 0);
}

// --- Handed-over access credentials -----------------------------------------------------------

class InstallTest : public ClientTest {
protected:
    AccessCredentials credentials(double accessSeconds = 600, const std::string& sessionID = "session-1",
                                  const std::string& userID = "user-1") {
        auto session = makeSession("x", now(), accessSeconds, userID);
        session.session_id = sessionID;
        return AccessCredentials(session);
    }
};

TEST_F(InstallTest, ApplicationClientNeverTakesCredentials) {
    const auto client = makeClient(true);
    expectProblem([&] { run(client->installAccessCredentials(credentials())); }, "credential_scope_invalid", 0);
    EXPECT_EQ(text("session"), std::nullopt);
}

TEST_F(InstallTest, FirstInstallStoresASessionWithoutRefreshToken) {
    const auto client = makeClient(false);
    const auto given = credentials();
    run(client->installAccessCredentials(given));
    const auto session = stored()->session;
    EXPECT_EQ(session.client_kind, "native");
    EXPECT_EQ(session.refresh_token, "");
    EXPECT_EQ(AccessCredentials(session), given);
    EXPECT_EQ(stored()->refreshStarted, std::nullopt);
}

TEST_F(InstallTest, LaterInstallsOnlyMoveTheSameSessionForward) {
    const auto client = makeClient(false);
    const auto first = credentials(600);
    run(client->installAccessCredentials(first));

    struct Case {
        AccessCredentials value;
        bool accepted;
    };
    auto earlier = first;
    earlier.access_expires_at = first.access_expires_at.addingSeconds(-1);
    auto later = first;
    later.access_expires_at = first.access_expires_at.addingSeconds(300);
    later.access_token = "rotated";
    const std::vector<Case> cases = {
        {first, true},
        {earlier, false},
        {credentials(600, "session-2"), false},
        {credentials(600, "session-1", "user-2"), false},
        {later, true},
    };
    for (const auto& c : cases) {
        const auto before = stored();
        if (c.accepted) {
            EXPECT_NO_THROW(run(client->installAccessCredentials(c.value)));
            EXPECT_EQ(AccessCredentials(stored()->session), c.value);
        } else {
            expectProblem([&] { run(client->installAccessCredentials(c.value)); }, "credential_scope_invalid", 0);
            EXPECT_EQ(stored(), before);
        }
    }
}

TEST_F(InstallTest, UnusableCredentialsAreRefused) {
    const auto client = makeClient(false);
    std::vector<AccessCredentials> refused;
    for (const std::string status : {"pending", "suspended", "Active", "active ", ""}) {
        auto c = credentials();
        c.user.status = status;
        refused.push_back(c);
    }
    auto noToken = credentials();
    noToken.access_token.clear();
    refused.push_back(noToken);
    auto outlives = credentials();
    outlives.access_expires_at = outlives.expires_at.addingSeconds(1);
    refused.push_back(outlives);
    for (const auto& c : refused) {
        expectProblem([&] { run(client->installAccessCredentials(c)); }, "credential_scope_invalid", 0);
    }
    EXPECT_EQ(text("session"), std::nullopt);

    auto edge = credentials();
    edge.access_expires_at = edge.expires_at;
    EXPECT_NO_THROW(run(client->installAccessCredentials(edge)));
}

// --- Start-up session hand-over ------------------------------------------------------------

VPNSession vpnSession() {
    VPNSession session;
    session.id = "vs-1";
    session.device_id = "dev-1";
    session.entitlement_id = "ent-1";
    session.node_id = "node-1";
    session.protocol = "wireguard";
    session.status = "ready";
    session.desired_state = "authorized";
    session.revision = "r1";
    session.applied_revision = "r1";
    return session;
}

class AdoptTest : public ClientTest {
protected:
    void SetUp() override { client = makeClient(false); }

    StartupHandOver handOver() {
        StartupHandOver startup;
        startup.apiURL = origin;
        startup.session = vpnSession();
        startup.serverEpochSeconds = 1.9e9;
        startup.roundTripMS = 120;
        startup.capturedUptime = clock->uptime();
        startup.capturedWallEpochSeconds = clock->wall();
        return startup;
    }
    std::optional<VPNSession> adopt(const StartupHandOver& startup, const std::string& sessionID = "vs-1",
                                    std::optional<std::string> selected = std::nullopt) {
        return run(client->adoptStartupSession(startup, sessionID, std::move(selected), validation()));
    }
    StartupSessionValidation validation() {
        return [this](const VPNSession& session, Date serverTime, AppleClientRuntime runtime) {
            validated.push_back({session.id, serverTime, runtime});
            if (refuse) throw APIProblem::local("protocol_incompatible");
        };
    }

    struct Call {
        std::string sessionID;
        Date serverTime;
        AppleClientRuntime runtime;
    };
    std::vector<Call> validated;
    bool refuse = false;
    std::shared_ptr<APIClient> client;
};

TEST_F(AdoptTest, FreshnessByBothClocks) {
    struct Case {
        const char* name;
        std::function<void(platform::ManualClock&, StartupHandOver&)> change;
        bool adopted;
    };
    const std::vector<Case> cases = {
        {"at once", [](auto&, auto&) {}, true},
        {"10 s later", [](auto& c, auto&) { c.advance(10); }, true},
        {"10.5 s later", [](auto& c, auto&) { c.advance(10.5); }, false},
        {"wall moved by 2 s", [](auto& c, auto&) { c.setWall(c.wall() + 2); }, false},
        {"wall moved by 1 s", [](auto& c, auto&) { c.setWall(c.wall() + 1); }, true},
        {"slept in between", [](auto& c, auto&) { c.sleep(5); }, false},
        {"captured in the future", [](auto&, auto& s) { s.capturedUptime += 1; s.capturedWallEpochSeconds += 1; }, false},
        {"round trip 30000 ms", [](auto&, auto& s) { s.roundTripMS = 30'000; }, true},
        {"round trip 30001 ms", [](auto&, auto& s) { s.roundTripMS = 30'001; }, false},
        {"uptime not a number", [](auto&, auto& s) { s.capturedUptime = std::nan(""); }, false},
        {"wall infinite", [](auto&, auto& s) { s.capturedWallEpochSeconds = -std::numeric_limits<double>::infinity(); }, false},
    };
    for (const auto& c : cases) {
        client = makeClient(false);
        validated.clear();
        auto startup = handOver();
        c.change(*clock, startup);
        const auto result = adopt(startup);
        EXPECT_EQ(result.has_value(), c.adopted) << c.name;
        EXPECT_EQ(validated.size(), c.adopted ? 1u : 0u) << c.name;
        if (!c.adopted) {
            expectProblem([&] { run(client->sample()); }, "server_clock_unavailable", 0);
        }
    }
}

TEST_F(AdoptTest, MismatchesAreConfigUnsupported) {
    auto otherOrigin = handOver();
    otherOrigin.apiURL = std::string(origin) + "/";  // URL equality is exact
    expectProblem([&] { adopt(otherOrigin); }, "config_unsupported", 0);
    expectProblem([&] { adopt(handOver(), "vs-2"); }, "config_unsupported", 0);
    expectProblem([&] { adopt(handOver(), "vs-1", "openvpn"); }, "config_unsupported", 0);
    // Mismatches are refused even when the hand-over is stale.
    auto stale = handOver();
    clock->advance(60);
    expectProblem([&] { adopt(stale, "vs-2"); }, "config_unsupported", 0);
    EXPECT_TRUE(validated.empty());

    EXPECT_TRUE(adopt(handOver(), "vs-1", "wireguard"));
}

TEST_F(AdoptTest, ServerTimeThatIsNotFiniteIsRefused) {
    auto startup = handOver();
    startup.serverEpochSeconds = std::numeric_limits<double>::infinity();
    expectProblem([&] { adopt(startup); }, "config_unsupported", 0);
    EXPECT_TRUE(validated.empty());
}

TEST_F(AdoptTest, AdoptionValidatesAsNativeAndSetsTheClock) {
    client = makeClient(false, origin, AppleClientRuntime::iosOnMac);
    const auto startup = handOver();
    clock->advance(4);
    const auto result = adopt(startup);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, vpnSession());
    ASSERT_EQ(validated.size(), 1u);
    EXPECT_EQ(validated[0].sessionID, "vs-1");
    EXPECT_EQ(validated[0].serverTime, Date::fromEpochSeconds(1.9e9 + 4));
    EXPECT_EQ(validated[0].runtime, AppleClientRuntime::native);

    clock->advance(29);
    const auto sample = run(client->sample());
    EXPECT_EQ(sample.serverTime, Date::fromEpochSeconds(1.9e9 + 4 + 29));
    EXPECT_EQ(sample.roundTripMS, 120);
    clock->advance(1);
    expectProblem([&] { run(client->sample()); }, "server_clock_unavailable", 0);
}

TEST_F(AdoptTest, ValidationFailurePassesAndLeavesTheClock) {
    refuse = true;
    expectProblem([&] { adopt(handOver()); }, "protocol_incompatible", 0);
    expectProblem([&] { run(client->sample()); }, "server_clock_unavailable", 0);
}

// --- Restoring the signed-in user ------------------------------------------------------------

class RestoreTest : public ClientTest {
protected:
    void SetUp() override {
        client = makeClient();
        putSession(makeSession("a", now(), 3600));
    }
    std::shared_ptr<APIClient> client;
};

TEST_F(RestoreTest, WithoutSessionNothingIsSent) {
    vault->write(std::nullopt, "session");
    EXPECT_EQ(run(client->restoreUser()), std::nullopt);
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(RestoreTest, EndedSessionIsForgottenWithoutARequest) {
    auto session = makeSession("a", now(), -60);
    session.expires_at = now();
    putSession(session);
    EXPECT_EQ(run(client->restoreUser()), std::nullopt);
    EXPECT_EQ(text("session"), std::nullopt);
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(RestoreTest, AnswersOfTheBackend) {
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, JSON::encoder().encode(activeUser())));
    EXPECT_EQ(run(client->restoreUser()), activeUser());
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "null"));
    EXPECT_EQ(run(client->restoreUser()), std::nullopt);
    EXPECT_TRUE(text("session"));
    EXPECT_EQ(transport->requests().at(0).header("Authorization"), "Bearer access-a");
}

TEST_F(RestoreTest, SessionsTheBackendNoLongerAcceptsAreForgotten) {
    struct Case {
        int status;
        std::string code;
        bool forgotten;
    };
    for (const auto& c : std::vector<Case>{{403, "device_revoked", true},
                                           {403, "forbidden", true},
                                           {403, "email_unverified", false},
                                           {500, "internal", false},
                                           {404, "forbidden", false}}) {
        putSession(makeSession("a", now(), 3600));
        transport->on("GET", "/v1/me", ScriptedAnswer::problem(c.status, c.code));
        if (c.forgotten) {
            EXPECT_EQ(run(client->restoreUser()), std::nullopt) << c.code;
            EXPECT_EQ(text("session"), std::nullopt) << c.code;
        } else {
            const auto problem = problemOf([&] { run(client->restoreUser()); });
            ASSERT_TRUE(problem);
            EXPECT_EQ(*problem, APIProblem(c.code, c.status, ""));
            EXPECT_TRUE(text("session")) << c.code;
        }
    }
}

TEST_F(RestoreTest, Repeated401EndsTheSignIn) {
    transport->on("GET", "/v1/me", ScriptedAnswer::problem(401, "token_expired"));
    transport->on("POST", "/v1/auth/refresh", ScriptedAnswer::json(200, sessionJSON(makeSession("b", now(), 3600))));
    transport->on("GET", "/v1/me", ScriptedAnswer::problem(401, "token_expired"));
    EXPECT_EQ(run(client->restoreUser()), std::nullopt);
    EXPECT_EQ(text("session"), std::nullopt);
    EXPECT_EQ(transport->count(), 3u);
}

TEST_F(RestoreTest, RefreshProblemsOtherThan401PassAndKeepTheSession) {
    putStored(StoredSession{makeSession("a", now(), 10), now()});  // another process holds the mark
    expectProblem([&] { run(client->restoreUser()); }, "refresh_in_progress", 0);
    EXPECT_TRUE(text("session"));
    transport->on("GET", "/v1/me", ScriptedAnswer::failure(URLError::Code::notConnectedToInternet));
    putSession(makeSession("a", now(), 3600));
    EXPECT_THROW(run(client->restoreUser()), URLError);
    EXPECT_TRUE(text("session"));
}

}  // namespace
