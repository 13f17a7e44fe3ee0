/*
 * Tests how APIClient sends authorised requests and walks cursor-paged lists. SetUp stores session
 * "a" with 3600 seconds left, so the first request goes out with access-a, and a renewal happens
 * only when a test provokes it with a 401. A test queues its answers by method and target, runs
 * the client's coroutine to its end, then checks the result or problem together with the requests
 * the transport recorded. Answers must be queued before the call that consumes them.
 */
#include "ClientTesting.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Core/Device.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

// The id is pasted in without escaping, so it must not contain quotes or backslashes.
std::string readDeviceJSON(const std::string& id) {
    return R"({"id":")" + id + R"(","name":"Mac","platform":"macos","status":"active"})";
}

class ReadsTest : public ClientTest {
protected:
    void SetUp() override {
        client = makeClient();
        session = makeSession("a", now(), 3600);
        putSession(session);
    }
    // Only queues the answer; nothing is sent until the client meets a 401. The returned session
    // is what the renewed token can be compared with.
    NativeSession scriptRenewal(const std::string& label) {
        auto renewed = makeSession(label, now(), 3600);
        transport->on("POST", "/v1/auth/refresh", ScriptedAnswer::json(200, sessionJSON(renewed)));
        return renewed;
    }
    // Gives entries such as "GET /v1/x" in the order they were recorded, so one comparison of the
    // whole list catches extra, lacking and misplaced requests alike.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& request : transport->requests()) out.push_back(request.method + " " + ScriptedTransport::target(request.url));
        return out;
    }

    // Tied to the transport it was made with: a test that replaces the transport has to call
    // makeClient() again.
    std::shared_ptr<APIClient> client;
    NativeSession session;
};

using Targets = std::vector<std::string>;

// --- Authorised send -----------------------------------------------------------------

TEST_F(ReadsTest, GetSendsTheBearerTokenAndDecodes) {
    transport->on("GET", "/v1/devices/dev-1", ScriptedAnswer::json(200, readDeviceJSON("dev-1")));
    const auto device = run(client->get<Device>("/v1/devices/dev-1"));
    EXPECT_EQ(device.id, "dev-1");
    const auto request = transport->requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer access-a");
    EXPECT_EQ(request.body, std::nullopt);
    EXPECT_EQ(request.header("Idempotency-Key"), std::nullopt);
}

TEST_F(ReadsTest, EmptyBodyReadsAsAnEmptyObject) {
    // An empty 200 body is read as {}. EmptyBody needs no fields and accepts that, while Device
    // lacks its fields and fails to decode.
    transport->on("GET", "/v1/x", ScriptedAnswer::json(200, ""));
    transport->on("GET", "/v1/y", ScriptedAnswer::json(200, ""));
    EXPECT_NO_THROW(run(client->get<EmptyBody>("/v1/x")));
    EXPECT_THROW(run(client->get<Device>("/v1/y")), DecodingError);
}

TEST_F(ReadsTest, OptionalResultsReadNullAsNone) {
    // Answers queued for one target are used up in order, one per call. The third shows that an
    // empty body is not taken for null: it counts as {}, which is no valid User.
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "null"));
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, JSON::encoder().encode(activeUser())));
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, ""));
    EXPECT_EQ(run(client->get<std::optional<User>>("/v1/me")), std::nullopt);
    EXPECT_EQ(run(client->get<std::optional<User>>("/v1/me")), activeUser());
    EXPECT_THROW(run(client->get<std::optional<User>>("/v1/me")), DecodingError);
}

TEST_F(ReadsTest, Unauthorised401LeadsToOneForcedRefreshAndOneRepetition) {
    transport->on("POST", "/v1/x", ScriptedAnswer::problem(401, "token_expired"));
    transport->on("POST", "/v1/x", ScriptedAnswer::json(200, readDeviceJSON("second")));
    scriptRenewal("b");
    // Calling authorizedSend directly yields the raw body and lets the test choose its own
    // idempotency key.
    const auto body =
        run(APIClientTesting::authorizedSend(*client, "/v1/x", "POST", std::string("{}"), std::string("KEY")));
    EXPECT_EQ(body, readDeviceJSON("second"));
    EXPECT_EQ(targets(), (Targets{"POST /v1/x", "POST /v1/auth/refresh", "POST /v1/x"}));
    const auto requests = transport->requests();
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer access-a");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer access-b");
    // The repetition swaps the token but keeps key and body, so a server can recognise both
    // attempts as the same operation.
    EXPECT_EQ(requests[2].header("Idempotency-Key"), "KEY");
    EXPECT_EQ(requests[2].body, "{}");
}

TEST_F(ReadsTest, RepetitionAfterForcedRefreshIsDecoded) {
    transport->on("GET", "/v1/x", ScriptedAnswer::problem(401, "token_expired"));
    transport->on("GET", "/v1/x", ScriptedAnswer::json(200, readDeviceJSON("second")));
    scriptRenewal("b");
    EXPECT_EQ(run(client->get<Device>("/v1/x")).id, "second");
}

TEST_F(ReadsTest, Second401ReachesTheCaller) {
    transport->on("GET", "/v1/x", ScriptedAnswer::problem(401, "token_expired"));
    transport->on("GET", "/v1/x", ScriptedAnswer::problem(401, "still_no", "req-2"));
    scriptRenewal("b");
    const auto problem = problemOf([&] { run(client->get<EmptyBody>("/v1/x")); });
    ASSERT_TRUE(problem);
    // "req-2" belongs to the second answer, which proves that the first 401 is not the one
    // reported. The three requests are the GET, the refresh and the repeated GET.
    EXPECT_EQ(*problem, APIProblem("still_no", 401, "req-2"));
    EXPECT_EQ(transport->count(), 3u);
}

TEST_F(ReadsTest, FailedForcedRefreshReplacesThe401) {
    transport->on("GET", "/v1/x", ScriptedAnswer::problem(401, "token_expired"));
    transport->on("POST", "/v1/auth/refresh", ScriptedAnswer::problem(500, "down"));
    // The caller sees the outcome of the refresh instead of "token_expired", and without a new
    // token the GET is not repeated.
    expectProblem([&] { run(client->get<EmptyBody>("/v1/x")); }, "refresh_uncertain", 401);
    EXPECT_EQ(transport->count("GET", "/v1/x"), 1u);
}

TEST_F(ReadsTest, OtherFailuresAreNotRepeated) {
    for (const int status : {403, 404, 500}) {
        transport->on("GET", "/v1/x", ScriptedAnswer::problem(status, "nope"));
        const auto problem = problemOf([&] { run(client->get<EmptyBody>("/v1/x")); });
        ASSERT_TRUE(problem);
        EXPECT_EQ(*problem, APIProblem("nope", status, ""));
    }
    // One GET per status and no refresh between them: of the failures tried here, only a 401
    // starts a renewal.
    EXPECT_EQ(targets(), (Targets{"GET /v1/x", "GET /v1/x", "GET /v1/x"}));
}

TEST_F(ReadsTest, NoUsableSessionSendsNothing) {
    // The client already exists when the item is deleted, so the session has to be looked up at
    // request time.
    vault->write(std::nullopt, "session");
    expectProblem([&] { run(client->get<EmptyBody>("/v1/x")); }, "unauthenticated", 401);
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(ReadsTest, PacketTunnelClientEndsA401WithoutASecondRequest) {
    // A client made with false never renews. The stored token is still valid, so the GET goes out
    // once, and its 401 becomes the final error.
    client = makeClient(false);
    transport->on("GET", "/v1/x", ScriptedAnswer::problem(401, "token_expired"));
    expectProblem([&] { run(client->get<EmptyBody>("/v1/x")); }, "credential_refresh_required", 401);
    EXPECT_EQ(transport->count(), 1u);
}

// --- Paging ----------------------------------------------------------------------

TEST_F(ReadsTest, SinglePage) {
    transport->on("GET", "/v1/devices?limit=100", ScriptedAnswer::json(200, pageJSON({readDeviceJSON("d1")}, std::nullopt)));
    const auto devices = run(client->allPages<Device>("/v1/devices"));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "d1");
    EXPECT_EQ(targets(), (Targets{"GET /v1/devices?limit=100"}));
}

TEST_F(ReadsTest, CursorsAreFollowedInOrder) {
    transport->on("GET", "/v1/devices?limit=100", ScriptedAnswer::json(200, pageJSON({readDeviceJSON("d1"), readDeviceJSON("d2")}, "A")));
    // An empty page does not end the walk; only a page without a cursor does.
    transport->on("GET", "/v1/devices?limit=100&cursor=A", ScriptedAnswer::json(200, pageJSON({}, "B")));
    transport->on("GET", "/v1/devices?limit=100&cursor=B", ScriptedAnswer::json(200, pageJSON({readDeviceJSON("d3")}, std::nullopt)));
    const auto devices = run(client->allPages<Device>("/v1/devices"));
    std::vector<std::string> ids;
    for (const auto& device : devices) ids.push_back(device.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"d1", "d2", "d3"}));
    EXPECT_EQ(transport->count(), 3u);
}

TEST_F(ReadsTest, RepeatedCursorFailsTheWholeList) {
    // Cursors returned by successive pages, and the number of requests after which the walk must
    // stop.
    struct Case {
        std::vector<std::string> cursors;
        std::size_t requests;
    };
    // With A, A the page fetched by cursor A names A again, so two requests suffice. With A, B, A
    // the repeat is not adjacent: comparing with the previous cursor alone would miss it and loop.
    for (const auto& c : {Case{{"A", "A"}, 2}, Case{{"A", "B", "A"}, 3}}) {
        transport = std::make_shared<ScriptedTransport>(clock);
        client = makeClient();
        std::string target = "/v1/regions?limit=100";
        for (const auto& cursor : c.cursors) {
            transport->on("GET", target, ScriptedAnswer::json(200, pageJSON({}, cursor)));
            // The next answer waits where this cursor leads. The target built from the last cursor
            // gets no answer, since it must not be requested.
            target = "/v1/regions?limit=100&cursor=" + cursor;
        }
        expectProblem([&] { run(client->allPages<Device>("/v1/regions")); }, "invalid_cursor", 0);
        EXPECT_EQ(transport->count(), c.requests);
    }
}

TEST_F(ReadsTest, OwnQueryComesFirstAndCursorsAreOneQueryValue) {
    // Left unencoded, this cursor would add a second limit parameter and cut the URL at "#".
    // Encoded it stays one value, with é as its UTF-8 bytes %C3%A9, while the caller's own a%20b
    // is not encoded twice.
    transport->on("GET", "/v1/passes?status=active&x=a%20b&limit=100", ScriptedAnswer::json(200, pageJSON({}, "a&limit=1#z/+ é")));
    transport->on("GET", "/v1/passes?status=active&x=a%20b&limit=100&cursor=a%26limit%3D1%23z%2F%2B%20%C3%A9",
                  ScriptedAnswer::json(200, pageJSON({}, "")));
    // An empty cursor is still a cursor and is sent as "cursor="; only its absence ends the list.
    transport->on("GET", "/v1/passes?status=active&x=a%20b&limit=100&cursor=", ScriptedAnswer::json(200, pageJSON({}, std::nullopt)));
    EXPECT_TRUE(run(client->allPages<Device>("/v1/passes?status=active&x=a%20b")).empty());
    EXPECT_EQ(transport->count(), 3u);
}

TEST_F(ReadsTest, PageFailureFailsTheList) {
    transport->on("GET", "/v1/devices?limit=100", ScriptedAnswer::json(200, pageJSON({readDeviceJSON("d1")}, "A")));
    transport->on("GET", "/v1/devices?limit=100&cursor=A", ScriptedAnswer::problem(503, "busy"));
    // Device d1 from the first page is discarded; a partial list is never returned as if it were
    // complete.
    expectProblem([&] { run(client->allPages<Device>("/v1/devices")); }, "busy", 503);
}

TEST(PagePath, MalformedPathsAreRefused) {
    // A bare trailing "?" takes the parameter directly, without a stray "&". A lacking leading
    // slash or a raw space is refused with status 0, before any request exists.
    EXPECT_EQ(apipath::page("/v1/devices?", std::nullopt), "/v1/devices?limit=100");
    expectProblem([] { apipath::page("v1/devices", std::nullopt); }, "unsafe_endpoint", 0);
    expectProblem([] { apipath::page("/v1/dev ices", std::nullopt); }, "unsafe_endpoint", 0);
}

}  // namespace
