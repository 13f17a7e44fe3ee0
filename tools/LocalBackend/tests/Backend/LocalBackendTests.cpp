/*
 * Exercises the local backend from outside, mostly through an HTTP client, and compares the
 * answers with what the test set up. The fixture tests steer a backend object in the same process;
 * the later ones start it with TLS, drive it through its control routes, or run the real program
 * as a child process. Time comes from a clock that the test sets, so expiry can be checked to the
 * second without waiting. Many steps depend on earlier ones, because tokens, idempotency keys,
 * revisions and the request log carry over within a test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LocalBackend/LocalBackend.hpp"
#include "support/Client.hpp"

using namespace orvinta::tools;
using nlohmann::json;
using orvinta::tools::testing::Client;

namespace {

// Gives each test a new backend with one user, so no state passes between tests. The backend is
// declared first because the client and the user are made from it.
class BackendTest : public ::testing::Test {
protected:
    LocalBackend backend;
    Client client{backend};
    std::string userID = backend.addUser("ada@example.com", "correct horse");

    json signIn() { return client.login("ada@example.com", "correct horse"); }
};

TEST_F(BackendTest, SignInGivesANativeSessionAndWrongCredentialsTheErrorBody) {
    backend.setTime(1'800'000'000);
    const json session = signIn();
    EXPECT_EQ(session["client_kind"], "native");
    EXPECT_EQ(session["user"]["id"], userID);
    EXPECT_EQ(session["user"]["email"], "ada@example.com");
    // An access token lives for 900 seconds on the backend's clock.
    EXPECT_EQ(session["access_expires_at"], LocalBackend::rfc3339(1'800'000'000 + 900));
    EXPECT_NE(session["access_token"], session["refresh_token"]);

    const auto wrong = client.post("/v1/auth/login", {{"email", "ada@example.com"}, {"password", "nope"}, {"client_kind", "native"}});
    // The refusal has a stable code and a request ID that is a string with content, so both are
    // checked apart from the status.
    EXPECT_EQ(wrong.status, 401);
    const json error = wrong.json()["error"];
    EXPECT_EQ(error["code"], "invalid_credentials");
    EXPECT_TRUE(error["request_id"].is_string());
    EXPECT_FALSE(error["request_id"].get<std::string>().empty());
}

TEST_F(BackendTest, DateHeaderFollowsTheClockTheTestSets) {
    backend.setTime(1'767'323'045);  // 2026-01-02T03:04:05Z, a Friday
    const auto reply = client.get("/v1/me");
    EXPECT_EQ(reply.response.header("Date"), "Fri, 02 Jan 2026 03:04:05 GMT");
    // One day of 86400 seconds: the time of day stays and both the date and the weekday move on.
    backend.advance(86400);
    EXPECT_EQ(client.get("/v1/me").response.header("Date"), "Sat, 03 Jan 2026 03:04:05 GMT");
}

TEST_F(BackendTest, AccessTokensExpireOnTheBackendClock) {
    backend.setTime(1'800'000'000);
    const auto token = signIn()["access_token"].get<std::string>();
    EXPECT_EQ(client.get("/v1/me", token).status, 200);
    // The token still works at 899 seconds and is refused at exactly 900, so the moment of expiry
    // is already outside its life.
    backend.advance(899);
    EXPECT_EQ(client.get("/v1/me", token).json()["id"], userID);
    backend.advance(1);
    const auto expired = client.get("/v1/me", token);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.errorCode(), "unauthenticated");
}

TEST_F(BackendTest, RefreshTokensRotateAndAReusedOneEndsTheSession) {
    const json first = signIn();
    const auto refreshed = client.post("/v1/auth/refresh", {{"refresh_token", first["refresh_token"]}});
    // Stops the test here on failure, since everything after it reads tokens from this body.
    ASSERT_EQ(refreshed.status, 200);
    const json second = refreshed.json();
    EXPECT_EQ(second["session_id"], first["session_id"]);
    EXPECT_NE(second["refresh_token"], first["refresh_token"]);
    EXPECT_NE(second["access_token"], first["access_token"]);
    // A refresh also ends the access token issued before it, although its 900 seconds are not
    // over.
    EXPECT_EQ(client.get("/v1/me", first["access_token"].get<std::string>()).status, 401);
    EXPECT_EQ(client.get("/v1/me", second["access_token"].get<std::string>()).status, 200);

    // The consumed token again: refused, and the whole session is over.
    const auto replayed = client.post("/v1/auth/refresh", {{"refresh_token", first["refresh_token"]}});
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(replayed.errorCode(), "unauthenticated");
    // The replay takes the newer pair down as well: neither its access token nor its refresh token
    // works any more.
    EXPECT_EQ(client.get("/v1/me", second["access_token"].get<std::string>()).status, 401);
    EXPECT_EQ(client.post("/v1/auth/refresh", {{"refresh_token", second["refresh_token"]}}).status, 401);
}

TEST_F(BackendTest, ListsPageWithOpaqueCursors) {
    const auto token = signIn()["access_token"].get<std::string>();
    const auto ids = backend.addOrders(userID, 45);
    std::vector<std::string> seen;
    std::string target = "/v1/orders?limit=20";
    std::vector<std::size_t> sizes;
    // Follows the cursors until a page has none. 45 orders at 20 a page give 20, 20 and 5, and the
    // last page ends the loop.
    for (;;) {
        const json page = client.get(target, token).json();
        sizes.push_back(page["items"].size());
        for (const auto& order : page["items"]) seen.push_back(order["id"]);
        EXPECT_TRUE(page["server_time"].is_string());
        if (!page.contains("next_cursor")) break;
        // The cursor carries "+", "/" and "=": it must travel encoded.
        std::string encoded;
        for (char c : page["next_cursor"].get<std::string>()) {
            // Only the three characters that base64 adds to letters and digits need escaping here;
            // a bare "+" in a query may be read as a space.
            if (c == '+') encoded += "%2B";
            else if (c == '/') encoded += "%2F";
            else if (c == '=') encoded += "%3D";
            else encoded += c;
        }
        target = "/v1/orders?limit=20&cursor=" + encoded;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
    ASSERT_EQ(seen.size(), 45u);
    // addOrders returns the IDs oldest first, the reverse of the listing, so its last one heads
    // the first page.
    EXPECT_EQ(seen.front(), ids.back());  // newest first

    // The same kind of cursor put into the query without encoding must be refused, so a client
    // that forgets to encode finds out.
    const std::string raw = "/v1/orders?limit=20&cursor=" + LocalBackend::cursorFor(20);
    EXPECT_EQ(client.get(raw, token).errorCode(), "invalid_cursor");
    EXPECT_EQ(client.get("/v1/orders?cursor=bogus", token).status, 400);
    // A limit over the maximum is an error and is not quietly lowered.
    EXPECT_EQ(client.get("/v1/orders?limit=101", token).status, 400);
}

TEST_F(BackendTest, IdempotencyKeysReplayTheFirstAnswer) {
    const auto token = signIn()["access_token"].get<std::string>();
    const json device = {{"name", "Ada's laptop"}, {"platform", "macos"}, {"app_version", "0.6.0"}};
    const auto first = client.post("/v1/devices", device, token, "KEY-1");
    ASSERT_EQ(first.status, 201);
    const auto again = client.post("/v1/devices", device, token, "KEY-1");
    EXPECT_EQ(again.status, 201);
    // The second answer is the stored one: same status and body, marked by a header, and the count
    // below shows that no second device was made.
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.response.header("Idempotent-Replayed"), "true");
    EXPECT_EQ(backend.deviceIDs(userID).size(), 1u);

    // A key belongs to the body it was first used with, so another body under it is refused
    // instead of replayed.
    json other = device;
    other["name"] = "Another name";
    const auto clash = client.post("/v1/devices", other, token, "KEY-1");
    EXPECT_EQ(clash.status, 422);
    EXPECT_EQ(clash.errorCode(), "idempotency_key_reused");

    // The same body under a new key is a new write, hence two devices.
    EXPECT_EQ(client.post("/v1/devices", device, token, "KEY-2").status, 201);
    EXPECT_EQ(backend.deviceIDs(userID).size(), 2u);
}

TEST_F(BackendTest, AnAuthenticationFailureIsNotKeptUnderItsKey) {
    // The client's way: 401 with an expired token, refresh, the same write again with the same key.
    backend.setTime(1'800'000'000);
    const json session = signIn();
    const json device = {{"name", "Laptop"}, {"platform", "macos"}, {"app_version", "0.6.0"}};
    // One second past the 900 that the token lives, so the write below fails on authentication.
    backend.advance(901);
    EXPECT_EQ(client.post("/v1/devices", device, session["access_token"].get<std::string>(), "KEY-9").status, 401);
    const json renewed = client.post("/v1/auth/refresh", {{"refresh_token", session["refresh_token"]}}).json();
    const auto retried = client.post("/v1/devices", device, renewed["access_token"].get<std::string>(), "KEY-9");
    EXPECT_EQ(retried.status, 201);
    // No replay mark: the write really ran the second time. Had the 401 been kept under KEY-9, the
    // client could never finish this write with that key.
    EXPECT_FALSE(retried.response.header("Idempotent-Replayed"));
}

TEST_F(BackendTest, DevicesBindToTheSessionAndARevokedOneIsRefused) {
    const auto token = signIn()["access_token"].get<std::string>();
    const auto device = client.post("/v1/devices", {{"name", "Laptop"}, {"platform", "macos"}, {"app_version", "1"}}, token).json();
    EXPECT_EQ(device["status"], "active");
    // Binds the signed-in session to the device. The revocation below then reaches this token,
    // even on a route that has nothing to do with devices.
    EXPECT_EQ(client.post("/v1/auth/device", {{"device_id", device["id"]}}, token).status, 200);
    backend.revokeDevice(device["id"]);
    const auto refused = client.get("/v1/me", token);
    // It is 403 and not 401: the token itself is still good, so a refresh would not help.
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.errorCode(), "device_revoked");
}

TEST_F(BackendTest, AVPNSessionNeedsADeviceAndAnEntitlement) {
    const auto token = signIn()["access_token"].get<std::string>();
    const std::string deviceID = client.post("/v1/devices", {{"name", "L"}, {"platform", "macos"}, {"app_version", "1"}}, token).json()["id"];
    const json create = {{"device_id", deviceID}, {"region_code", "jp-tyo"}, {"client_auth", {{"protocol", "wireguard"}}}};
    // Each attempt in this test has its own key; a repeated one could bring back an earlier answer
    // instead of a new decision.
    EXPECT_EQ(client.post("/v1/vpn-sessions", create, token, "K1").errorCode(), "entitlement_required");

    backend.grantEntitlement(userID);
    const auto opened = client.post("/v1/vpn-sessions", create, token, "K2");
    ASSERT_EQ(opened.status, 201);
    const json session = opened.json();
    EXPECT_EQ(session["status"], "ready");
    EXPECT_EQ(session["connection"]["protocol"], "wireguard");
    const std::string path = "/v1/vpn-sessions/" + session["id"].get<std::string>();
    EXPECT_EQ(client.get(path, token).json()["id"], session["id"]);

    const auto renewed = client.post(path + "/renew", {{"expected_revision", "1"}}, token, "K3").json();
    EXPECT_EQ(renewed["revision"], "2");
    // The renewal above moved the revision to 2, so a caller that still expects 1 is working from
    // old state and gets a conflict.
    EXPECT_EQ(client.post(path + "/renew", {{"expected_revision", "1"}}, token, "K4").errorCode(), "conflict");
    EXPECT_EQ(client.send("DELETE", path, std::nullopt, token, "K5").json()["status"], "closed");

    // Certificate protocols need the device's request; Hushveil the node's engine.
    const json openvpn = {{"device_id", deviceID}, {"region_code", "jp-tyo"}, {"client_auth", {{"protocol", "openvpn"}}}};
    // There is no certificate request in this body at all; the next attempt has one that is only a
    // PEM frame around bytes that do not parse.
    EXPECT_EQ(client.post("/v1/vpn-sessions", openvpn, token, "K6").errorCode(), "invalid_request");
    json garbled = openvpn;
    garbled["client_auth"]["csr_pem"] = "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n";
    EXPECT_EQ(client.post("/v1/vpn-sessions", garbled, token, "K7").errorCode(), "invalid_request");
    json hush = {{"device_id", deviceID}, {"region_code", "jp-tyo"}, {"client_auth", {{"protocol", "orvinta_hush"}}}};
    EXPECT_EQ(client.post("/v1/vpn-sessions", hush, token, "K8").errorCode(), "protocol_incompatible");
    // Naming an engine is not enough: with a version that does not match, the answer is the same
    // as with no capability.
    hush["client_auth"]["capability"] = {{"engine", "amneziawg"}, {"engine_version", "other-engine"},
                                         {"supported_config_versions", {"orvinta-awg-v1"}}};
    EXPECT_EQ(client.post("/v1/vpn-sessions", hush, token, "K9").errorCode(), "protocol_incompatible");
}

TEST_F(BackendTest, ScriptsHoldsRoutesAndTheLog) {
    // The scripted answer serves two requests and is then used up. Its missing request ID appears
    // in the body as an explicit null.
    backend.script("GET", "/v1/me", Answer::error(503, "maintenance", std::nullopt), 2);
    EXPECT_EQ(client.get("/v1/me").status, 503);
    const auto second = client.get("/v1/me").json();
    EXPECT_TRUE(second["error"]["request_id"].is_null());
    EXPECT_EQ(client.get("/v1/me").errorCode(), "unauthenticated");  // the built-in handling again

    // The placeholder matches one encoded segment, and the handler sees the path still encoded:
    // "%20" stays as it is.
    backend.route("GET", "/v1/things/{id}", [](const RecordedRequest& r) { return Answer::json(200, r.path); });
    EXPECT_EQ(client.get("/v1/things/a%20b").body, "/v1/things/a%20b");
    EXPECT_EQ(client.get("/v1/unknown").errorCode(), "not_found");
    // A known path with the wrong method is told apart from an unknown path.
    EXPECT_EQ(client.send("PUT", "/v1/me").errorCode(), "method_not_allowed");

    const auto log = backend.requests("GET", "/v1/me");
    // Three GETs: two answered by the script and one by the built-in handling. The PUT to the same
    // path is left out by the method filter.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].header("host"), "127.0.0.1:" + std::to_string(backend.port()));
    backend.clearRequests();
    EXPECT_TRUE(backend.requests().empty());

    backend.hold("GET", "/v1/me");
    // The held request blocks its caller until the release, so it needs a thread of its own.
    std::thread waiting([&] { EXPECT_EQ(client.get("/v1/me").status, 401); });
    // Waits until the request has arrived; otherwise the log might still be empty when it is
    // counted below.
    EXPECT_TRUE(backend.waitForHeld("GET", "/v1/me", 1));
    EXPECT_EQ(backend.requests().size(), 1u);  // logged while held
    // Has to come before the join, which would otherwise wait for a thread that is itself waiting
    // for the answer.
    backend.release("GET", "/v1/me");
    waiting.join();
    EXPECT_EQ(backend.heldCount("GET", "/v1/me"), 0u);
}

TEST(BackendTLS, ServesHTTPSWithTheTestCA) {
    LocalBackend::Options options;
    options.tls = true;
    LocalBackend backend(options);
    // With TLS the origin uses the name localhost, not the numeric address of the plain HTTP
    // tests.
    EXPECT_EQ(backend.origin(), "https://localhost:" + std::to_string(backend.port()));
    EXPECT_NE(backend.caCertificatePEM().find("BEGIN CERTIFICATE"), std::string::npos);
    Client client(backend);
    EXPECT_EQ(client.get("/v1/auth/verification").json()["required"], false);
}

TEST(BackendControl, TheControlInterfaceDrivesTheSameState) {
    LocalBackend::Options options;
    // The routes under /__control are asked for by this option; the tests below use them in place
    // of calls on the backend object.
    options.controlInterface = true;
    LocalBackend backend(options);
    Client client(backend);
    const auto user = client.post("/__control/users", {{"email", "bo@example.com"}, {"password", "pw"}}).json();
    EXPECT_EQ(client.login("bo@example.com", "pw")["user"]["id"], user["id"]);
    client.post("/__control/time", {{"now", 1'767'323'045}});
    EXPECT_EQ(client.get("/v1/auth/verification").response.header("Date"), "Fri, 02 Jan 2026 03:04:05 GMT");
    client.post("/__control/script", {{"method", "GET"}, {"path", "/v1/me"}, {"answer", {{"status", 418}, {"body", "{}"}}}});
    EXPECT_EQ(client.get("/v1/me").status, 418);
    const auto log = client.get("/__control/requests").json()["requests"];
    // The three are the login, the verification request and the scripted /v1/me. The control calls
    // made in between do not appear.
    ASSERT_EQ(log.size(), 3u);  // control requests are not logged
    EXPECT_EQ(log[0]["target"], "/v1/auth/login");

    // A second login, made after the log was counted so that it does not upset the three above.
    const std::string token = client.login("bo@example.com", "pw")["access_token"];
    const nlohmann::json selection = {{"environment", "local"}, {"direct_country_code", "DE"}, {"version", 7}};
    const nlohmann::json envelope = {{"key_id", "k"}, {"payload", "cA=="}};
    client.post("/__control/country-policy", {{"country", "DE"}, {"selection", selection}, {"envelope", envelope}});
    // Selection and envelope come back exactly as they were given, each on its own route, and the
    // list of countries holds the selection.
    EXPECT_EQ(client.get("/v1/routing-policy/country?country=DE", token).json(), selection);
    EXPECT_EQ(client.get("/v1/routing-policy/country/snapshot?country=DE", token).json(), envelope);
    EXPECT_EQ(client.get("/v1/routing-policy/countries", token).json()["items"], nlohmann::json::array({selection}));
    EXPECT_EQ(client.get("/v1/routing-policy/country?country=FR", token).status, 404);
}

// What an end-to-end run asks of the control interface for an account that
// it registers through the window: the activation link followed, a pass for
// it, the node probes of a region and renewals that stop.
TEST(BackendControl, ActivationPassesProbesAndRefusedRenewals) {
    LocalBackend::Options options;
    options.controlInterface = true;
    LocalBackend backend(options);
    Client client(backend);
    client.post("/__control/time", {{"now", 1'800'000'000}});
    const auto registered = client.post("/v1/auth/register", {{"email", "lin@example.com"}, {"password", "long enough"}, {"locale", "en"}});
    ASSERT_EQ(registered.status, 201) << registered.body;
    // Called once before and once after activation with the same credentials, so only the
    // activation can explain the different result.
    const auto login = [&] {
        return client.post("/v1/auth/login", {{"email", "lin@example.com"}, {"password", "long enough"}, {"client_kind", "native"}});
    };
    EXPECT_EQ(login().json()["error"]["code"], "email_activation_required");
    EXPECT_EQ(client.post("/__control/activate", {{"email", "nobody@example.com"}}).status, 404);
    const auto activated = client.post("/__control/activate", {{"email", "lin@example.com"}});
    ASSERT_EQ(activated.status, 200);
    const auto session = login();
    ASSERT_EQ(session.status, 200) << session.body;
    const std::string token = session.json()["access_token"];
    // The control route returns the account's ID, which ties the activation to the user who then
    // signs in.
    EXPECT_EQ(session.json()["user"]["id"], activated.json()["id"]);
    EXPECT_EQ(client.get("/v1/me", token).json()["email_verified"], true);

    // A pass of an hour, started by its owner.
    EXPECT_EQ(client.post("/__control/passes", {{"email", "nobody@example.com"}}).status, 404);
    const std::string pass = client.post("/__control/passes", {{"email", "lin@example.com"}, {"duration_seconds", 3600}}).json()["id"];
    const json listed = client.get("/v1/passes", token).json()["items"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], pass);
    EXPECT_EQ(listed[0]["status"], "available");
    EXPECT_TRUE(listed[0]["duration_seconds"].is_number_integer());
    // Bought: its paid order is in the history, so its owner may start it.
    const json orders = client.get("/v1/orders", token).json()["items"];
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["id"], listed[0]["order_id"]);
    EXPECT_EQ(orders[0]["status"], "paid");
    const auto started = client.post("/v1/passes/" + pass + "/activate", json::object(), token, "a1");
    ASSERT_EQ(started.status, 200) << started.body;
    // The hour counts from the activation: 1'800'000'000 + 3600.
    EXPECT_EQ(started.json()["expires_at"], LocalBackend::rfc3339(1'800'003'600));

    // One region's candidates probe the given endpoint; the others keep theirs.
    client.post("/__control/region-probe", {{"region_code", "us-sjc"}, {"probe_endpoint", "10.89.0.2:0"}});
    const auto probes = [&](const char* region) {
        // A set keeps each endpoint once and in a fixed order, so neither the number nor the order
        // of the candidates matters to the comparison.
        std::set<std::string> endpoints;
        const std::string target = std::string("/v1/node-candidates?protocol=wireguard&region_code=") + region;
        const json candidates = client.get(target, token).json()["items"];
        for (const auto& candidate : candidates) endpoints.insert(candidate["probe_endpoint"]);
        return endpoints;
    };
    EXPECT_EQ(probes("us-sjc"), std::set<std::string>{"10.89.0.2:0"});
    EXPECT_EQ(probes("jp-tyo"), (std::set<std::string>{"127.0.0.1:40001", "127.0.0.1:40002", "127.0.0.1:40003"}));
    // Takes the override back: the region has its three usual endpoints again.
    client.post("/__control/region-probe", {{"region_code", "us-sjc"}, {"probe_endpoint", ""}});
    EXPECT_EQ(probes("us-sjc"), (std::set<std::string>{"127.0.0.1:40001", "127.0.0.1:40002", "127.0.0.1:40003"}));

    // Renewals refused until the refusal is lifted.
    const std::string device =
        client.post("/v1/devices", {{"name", "L"}, {"platform", "macos"}, {"app_version", "1"}}, token).json()["id"];
    const auto created = client.post("/v1/vpn-sessions",
                                     {{"device_id", device}, {"region_code", "jp-tyo"}, {"client_auth", {{"protocol", "wireguard"}}}},
                                     token, "s1");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string renew = "/v1/vpn-sessions/" + created.json()["id"].get<std::string>() + "/renew";
    // The setting holds for renewals from now on. Its status 503 reaches the client with the error
    // code "maintenance".
    client.post("/__control/settings", {{"renewal_refusal", {{"status", 503}}}});
    const auto refused = client.post(renew, {{"expected_revision", "1"}}, token, "r1");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json()["error"]["code"], "maintenance");
    client.post("/__control/settings", {{"renewal_refusal", nullptr}});
    // Expecting revision 1 still succeeds, which shows that the refused renewal changed nothing.
    // The new key keeps the stored refusal from being replayed.
    EXPECT_EQ(client.post(renew, {{"expected_revision", "1"}}, token, "r2").json()["revision"], "2");
}

TEST(BackendProgram, StartsPrintsItsOriginAndStopsOnSIGTERM) {
    std::string users = ::testing::TempDir() + "orvinta-users-XXXXXX";
    // mkstemp writes the final name over the X characters, so afterwards the string holds the real
    // path that is passed to the child and unlinked at the end.
    const int usersFd = mkstemp(users.data());  // readable by its owner only
    ASSERT_GE(usersFd, 0);
    const std::string userLine = "cy@example.com:pw\n";
    ASSERT_EQ(write(usersFd, userLine.data(), userLine.size()), static_cast<ssize_t>(userLine.size()));
    close(usersFd);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's standard output goes into the pipe, where the parent reads the line with the
        // origin.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        execl(ORVINTA_LOCAL_BACKEND_PROGRAM, "orvinta-local-backend", "--port", "0", "--users", users.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves without running the exit handlers copied from
        // the test process.
        _exit(127);
    }
    // Without this the parent would itself keep the pipe open, and the read below would never see
    // its end if the child died before printing.
    close(out[1]);
    std::string line;
    // Reads byte by byte to stop right at the newline; the program keeps running, so waiting for
    // the end of its output would hang.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "listening on http://127.0.0.1:";
    // A search that may only match at position 0 is a "starts with" test. An empty line, as after
    // a failed start, fails here.
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));

    Client client("http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(client.login("cy@example.com", "pw")["client_kind"], "native");
    // Only the login is counted, since control requests are not logged. The answer also shows that
    // the program serves the control routes.
    EXPECT_EQ(client.get("/__control/requests").json()["requests"].size(), 1u);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    // A process killed by the signal has no exit status, so this passes only if the program caught
    // SIGTERM and ended by itself with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    unlink(users.c_str());
}

}  // namespace
