#include <boost/asio/strand.hpp>

#include "ClientTesting.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

constexpr const char* serverDate = "Fri, 15 Jan 2027 08:00:00 GMT";
const Date serverTime = *rfc3339::parse("2027-01-15T08:00:00Z", rfc3339::Fraction::forbidden);

class SendTest : public ClientTest {
protected:
    HTTPExchange sendGET(APIClient& client, const std::string& path) {
        return run(APIClientTesting::send(client, path, "GET", std::nullopt, std::nullopt, std::nullopt));
    }
};

boost::asio::awaitable<bool> resumesOn(std::shared_ptr<APIClient> client,
                                       boost::asio::strand<boost::asio::io_context::executor_type> strand) {
    co_await APIClientTesting::send(*client, "/v1/me", "GET", std::nullopt, std::nullopt, std::nullopt);
    co_return strand.running_in_this_thread();
}

// A read (an operation with a value) followed by a write (one without).
boost::asio::awaitable<void> readThenWriteThroughTheClient(std::shared_ptr<APIClient> client) {
    const auto user = co_await client->get<std::optional<User>>("/v1/me");
    EXPECT_FALSE(user);
    co_await client->mutateEncoded("/v1/things", "{}", "POST", [](const std::string&) {});
}

// --- Construction --------------------------------------------------------------

TEST_F(SendTest, BaseURLRule) {
    const std::vector<std::string> accepted = {
        "https://api.example.test",
        "https://api.example.test:8443/base/path/",
        "https://10.0.0.1",
        "http://localhost",
        "http://localhost:8080/api",
        "http://127.0.0.1:1",
        "http://[::1]:9000",
    };
    for (const auto& url : accepted) {
        EXPECT_NO_THROW(makeClient(true, url)) << url;
    }
    const std::vector<std::string> refused = {
        "http://api.example.test",       // plain http off the machine
        "http://LOCALHOST",              // exact comparison
        "http://127.0.0.2",              //
        "http://[::ffff:127.0.0.1]",     //
        "http://localhost.example.test", //
        "HTTPS://api.example.test",      // scheme compared exactly
        "https://user@api.example.test", // user information
        "https://user:secret@api.example.test",
        "https://@api.example.test",
        "https://api.example.test?x=1",  // query
        "https://api.example.test?",     //
        "https://api.example.test#frag", // fragment
        "ftp://api.example.test",        // another scheme
        "https:///v1",                   // no host
        "https:",                        //
        "api.example.test",              // not an absolute URL
        "https://api example.test",      //
        "",
    };
    for (const auto& url : refused) {
        expectProblem([&] { makeClient(true, url); }, "unsafe_endpoint", 0);
    }
    EXPECT_EQ(transport->count(), 0u);
    EXPECT_TRUE(vault->keys().empty());
}

TEST_F(SendTest, ConstructionKeepsTheFields) {
    const auto client = makeClient(false, "https://api.example.test/api/", AppleClientRuntime::iosOnMac);
    EXPECT_EQ(client->baseURL(), "https://api.example.test/api/");
    EXPECT_EQ(client->originText(), "https://api.example.test/api");
    EXPECT_EQ(client->runtime(), AppleClientRuntime::iosOnMac);
    EXPECT_EQ(client->vault(), vault);
}

TEST_F(SendTest, CallersResumeOnTheirOwnExecutor) {
    const auto client = makeClient();
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "{}"));
    const auto strand = boost::asio::make_strand(loop.io);
    bool onCallersStrand = false;
    boost::asio::co_spawn(strand, resumesOn(client, strand), [&](std::exception_ptr error, bool result) {
        EXPECT_FALSE(error);
        onCallersStrand = result;
    });
    loop.settle();
    EXPECT_TRUE(onCallersStrand);
}

// The caller runs on an io_context of its own, so a body run on the
// caller's executor would run inside one of that context's handlers.
TEST_F(SendTest, OperationsRunOnTheClientsStrandNeverOnTheCallers) {
    const auto client = makeClient();
    putSession(makeSession("a", now(), 3600));
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "null"));
    transport->on("POST", "/v1/things", ScriptedAnswer::json(200, "{}"));
    boost::asio::io_context callerIO;
    std::vector<std::string> onTheCaller;
    transport->onRequest = [&](const HTTPRequest& request) {
        if (callerIO.get_executor().running_in_this_thread()) onTheCaller.push_back(request.method + " " + request.url);
    };
    vault->beforeUpdate = [&](const std::string& key) {
        if (callerIO.get_executor().running_in_this_thread()) onTheCaller.push_back("update " + key);
    };
    bool finished = false;
    boost::asio::co_spawn(callerIO, readThenWriteThroughTheClient(client), [&](std::exception_ptr error) {
        EXPECT_FALSE(error);
        finished = true;
    });
    for (int round = 0; round < 100 && !finished; ++round) {
        callerIO.restart();
        callerIO.poll();
        loop.settle();
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(transport->count(), 2u);
    EXPECT_EQ(onTheCaller, std::vector<std::string>{});
}

// --- Building the request ------------------------------------------------------------

TEST_F(SendTest, BaseURLsThatDifferOnlyInTrailingSlashesGiveTheSameRequestURL) {
    for (const std::string base : {"https://api.example.test", "https://api.example.test/", "https://api.example.test//"}) {
        transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "{}"));
        sendGET(*makeClient(true, base), "/v1/me");
    }
    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) EXPECT_EQ(request.url, "https://api.example.test/v1/me");
}

TEST_F(SendTest, BasePathStaysInFrontAndTheQueryIsKept) {
    transport->on("GET", "/api/v1/orders?limit=20&cursor=a%2Bb", ScriptedAnswer::json(200, "{}"));
    sendGET(*makeClient(true, "https://api.example.test/api/"), "/v1/orders?limit=20&cursor=a%2Bb");
    ASSERT_EQ(transport->count(), 1u);
    EXPECT_EQ(transport->requests()[0].url, "https://api.example.test/api/v1/orders?limit=20&cursor=a%2Bb");
}

TEST_F(SendTest, PathsThatCouldLeaveTheHostAreRefusedBeforeSending) {
    const auto client = makeClient();
    for (const std::string path : {"v1/me", "//v1/me", "//evil.example/v1", "", "/v1/me bad", "/v1/\n"}) {
        expectProblem([&] { sendGET(*client, path); }, "unsafe_endpoint", 0);
    }
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(SendTest, FixedHeaders) {
    const auto client = makeClient();
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "{}"));
    transport->on("POST", "/v1/things", ScriptedAnswer::json(200, "{}"));
    run(APIClientTesting::send(*client, "/v1/me", "GET", std::nullopt, std::nullopt, std::nullopt));
    run(APIClientTesting::send(*client, "/v1/things", "POST", std::string("{}"), std::string("token-1"),
                               std::string("KEY-1")));

    const auto requests = transport->requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& get = requests[0];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.body, std::nullopt);
    EXPECT_EQ(get.timeoutSeconds, 60);
    EXPECT_EQ(get.header("Accept"), "application/json");
    EXPECT_EQ(get.header("X-Orvinta-Rushline-Runtime"), "apple-rushline-v1");
    EXPECT_EQ(get.header("X-Orvinta-Client-Runtime"), std::nullopt);
    EXPECT_EQ(get.header("Content-Type"), std::nullopt);
    EXPECT_EQ(get.header("Authorization"), std::nullopt);
    EXPECT_EQ(get.header("Idempotency-Key"), std::nullopt);
    EXPECT_EQ(get.headers.size(), 2u);

    const auto& post = requests[1];
    EXPECT_EQ(post.body, "{}");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(post.header("Idempotency-Key"), "KEY-1");
    const std::vector<std::string> order = {"Accept", "X-Orvinta-Rushline-Runtime", "Content-Type", "Authorization",
                                            "Idempotency-Key"};
    ASSERT_EQ(post.headers.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(post.headers[i].first, order[i]);
}

TEST_F(SendTest, EmptyBodyStillCarriesContentTypeAndRuntimeHeaderFollowsTheRuntime) {
    const auto client = makeClient(true, origin, AppleClientRuntime::iosOnMac);
    transport->on("POST", "/v1/x", ScriptedAnswer::json(204, ""));
    run(APIClientTesting::send(*client, "/v1/x", "POST", std::string(), std::nullopt, std::nullopt));
    const auto request = transport->requests().at(0);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Orvinta-Client-Runtime"), "ios-on-mac");
}

// --- Taking the answer ------------------------------------------------------------

TEST_F(SendTest, AnswersOutside2xxBecomeProblems) {
    struct Case {
        int status;
        std::string body;
        std::string code;
        std::string requestID;
    };
    const std::vector<Case> cases = {
        {500, "<html>oops</html>", "http_500", ""},
        {502, "", "http_502", ""},
        {409, R"({"error":{"code":"conflict","request_id":"req-9"}})", "conflict", "req-9"},
        {409, R"({"error":{"code":"conflict","request_id":null}})", "conflict", ""},
        {422, R"({"error":{"code":"invalid","extra":1},"other":true})", "invalid", ""},
        {302, "", "http_302", ""},
        {302, R"({"error":{"code":"moved"}})", "moved", ""},
        {101, "", "http_101", ""},
        {400, R"({"error":{}})", "http_400", ""},
        {400, R"({"error":{"code":7}})", "http_400", ""},
        {400, R"({"error":{"code":"bad","request_id":5}})", "http_400", ""},
        {400, R"({"error":"bad"})", "http_400", ""},
        {400, R"(["error"])", "http_400", ""},
        {404, R"({"code":"not_found"})", "http_404", ""},
    };
    const auto client = makeClient();
    for (const auto& c : cases) {
        transport->on("GET", "/v1/x", ScriptedAnswer::json(c.status, c.body));
        const auto problem = problemOf([&] { sendGET(*client, "/v1/x"); });
        ASSERT_TRUE(problem) << c.status << " " << c.body;
        EXPECT_EQ(problem->status, c.status) << c.body;
        EXPECT_EQ(problem->code, c.code) << c.body;
        EXPECT_EQ(problem->requestID, c.requestID) << c.body;
    }
}

TEST_F(SendTest, SuccessReturnsTheRawBody) {
    const auto client = makeClient();
    transport->on("DELETE", "/v1/x", ScriptedAnswer::json(204, ""));
    transport->on("GET", "/v1/y", ScriptedAnswer::json(299, "not json"));
    const auto empty =
        run(APIClientTesting::send(*client, "/v1/x", "DELETE", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(empty.response.statusCode, 204);
    EXPECT_EQ(sendGET(*client, "/v1/y").body, "not json");
}

TEST_F(SendTest, TransportErrorsPassUnchangedAndLeaveTheClock) {
    const auto client = makeClient();
    transport->on("GET", "/v1/a", ScriptedAnswer::json(200, "{}").dated(serverDate));
    sendGET(*client, "/v1/a");
    const auto before = run(client->sample());
    transport->on("GET", "/v1/b", ScriptedAnswer::failure(URLError::Code::timedOut).taking(2));
    try {
        sendGET(*client, "/v1/b");
        ADD_FAILURE() << "no error";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::timedOut);
    }
    const auto after = run(client->sample());
    EXPECT_EQ(after.roundTripMS, before.roundTripMS);
    EXPECT_DOUBLE_EQ(after.serverTime.secondsSince(before.serverTime), 2);
}

TEST_F(SendTest, CountrySnapshotIsBoundedAndOnlyRead) {
    const auto client = makeClient();
    const std::string path = "/v1/routing-policy/country/snapshot?country=DE";
    transport->on("GET", path, ScriptedAnswer::json(200, std::string(3'145'728, 'x')));
    EXPECT_EQ(sendGET(*client, path).body.size(), 3'145'728u);

    transport->on("GET", path, ScriptedAnswer::json(200, std::string(3'145'729, 'x')).dated(serverDate));
    expectProblem([&] { sendGET(*client, path); }, "routing_policy_unavailable", 0);
    expectProblem([&] { run(client->sample()); }, "server_clock_unavailable", 0);  // clock untouched

    transport->on("POST", path, ScriptedAnswer::json(200, "{}"));
    expectProblem(
        [&] { run(APIClientTesting::send(*client, path, "POST", std::string("{}"), std::nullopt, std::nullopt)); },
        "routing_policy_unavailable", 0);
    // Even an error answer to a non-GET is refused by the guard first.
    transport->on("POST", path, ScriptedAnswer::problem(500, "boom"));
    expectProblem(
        [&] { run(APIClientTesting::send(*client, path, "POST", std::string("{}"), std::nullopt, std::nullopt)); },
        "routing_policy_unavailable", 0);

    // Other paths have no bound.
    transport->on("GET", "/v1/routing-policy/country?country=DE", ScriptedAnswer::json(200, std::string(3'145'729, 'x')));
    EXPECT_EQ(sendGET(*client, "/v1/routing-policy/country?country=DE").body.size(), 3'145'729u);
}

// --- Server clock --------------------------------------------------------------

TEST_F(SendTest, SampleServesAReadingForLessThanThirtySeconds) {
    const auto client = makeClient();
    expectProblem([&] { run(client->sample()); }, "server_clock_unavailable", 0);

    // Binary fractions keep the virtual uptime exact.
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "{}").dated(serverDate).taking(0.25));
    sendGET(*client, "/v1/me");
    const auto first = run(client->sample());
    EXPECT_EQ(first.serverTime, serverTime);
    EXPECT_EQ(first.roundTripMS, 250);

    clock->advance(29.875);
    const auto later = run(client->sample());
    EXPECT_EQ(later.serverTime, serverTime.addingSeconds(29.875));
    EXPECT_EQ(later.roundTripMS, 250);

    clock->advance(0.125);
    expectProblem([&] { run(client->sample()); }, "server_clock_unavailable", 0);

    // The wall clock plays no part; the next answer gives a new reading.
    clock->setWall(0);
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "{}").dated("Sat, 16 Jan 2027 08:00:00 GMT"));
    sendGET(*client, "/v1/me");
    EXPECT_EQ(run(client->sample()).serverTime, serverTime.addingSeconds(86400));
}

TEST_F(SendTest, RoundTripIsTruncatedToWholeMilliseconds) {
    const auto client = makeClient();
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "{}").dated(serverDate).taking(0.0129));
    sendGET(*client, "/v1/me");
    EXPECT_EQ(run(client->sample()).roundTripMS, 12);
}

TEST_F(SendTest, SleepDoesNotAgeTheReading) {
    const auto client = makeClient();
    transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "{}").dated(serverDate));
    sendGET(*client, "/v1/me");
    clock->sleep(3600);  // uptime stands still while asleep
    EXPECT_EQ(run(client->sample()).serverTime, serverTime);
}

TEST_F(SendTest, DateHeaderFormats) {
    struct Case {
        std::string header;
        std::optional<std::string> instant;
    };
    const std::vector<Case> cases = {
        {"Fri, 15 Jan 2027 08:00:00 GMT", "2027-01-15T08:00:00Z"},
        {"Mon, 29 Feb 2028 23:59:59 GMT", "2028-02-29T23:59:59Z"},
        {"Thu, 01 Jan 1970 00:00:00 UTC", "1970-01-01T00:00:00Z"},
        {"Friday, 15-Jan-27 08:00:00 GMT", std::nullopt},
        {"Fri Jan 15 08:00:00 2027", std::nullopt},
        {"2027-01-15T08:00:00Z", std::nullopt},
        {"Fri, 15 Jan 2027 08:00:00 +0000", std::nullopt},
        {"Fri, 15 jan 2027 08:00:00 GMT", std::nullopt},
        {"Fri, 5 Jan 2027 08:00:00 GMT", std::nullopt},
        {"Fri, 30 Feb 2027 08:00:00 GMT", std::nullopt},
        {"Fri, 15 Jan 2027 24:00:00 GMT", std::nullopt},
        {"Xyz, 15 Jan 2027 08:00:00 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto client = makeClient();
        transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "{}").dated(c.header));
        sendGET(*client, "/v1/me");
        if (c.instant) {
            EXPECT_EQ(run(client->sample()).serverTime,
                      *rfc3339::parse(*c.instant, rfc3339::Fraction::forbidden))
                << c.header;
        } else {
            expectProblem([&] { run(client->sample()); }, "server_clock_unavailable", 0);
        }
    }
}

TEST_F(SendTest, ErrorAnswersUpdateTheClockAndHeaderNamesIgnoreCase) {
    const auto client = makeClient();
    auto answer = ScriptedAnswer::problem(503, "maintenance");
    answer.headers.emplace_back("date", serverDate);
    transport->on("GET", "/v1/me", std::move(answer));
    expectProblem([&] { sendGET(*client, "/v1/me"); }, "maintenance", 503);
    EXPECT_EQ(run(client->sample()).serverTime, serverTime);
}

TEST_F(SendTest, OverlappingAnswersLeaveTheReadingOfTheOneProcessedLast) {
    const auto client = makeClient();
    transport->on("GET", "/v1/a", ScriptedAnswer::json(200, "{}").dated("Fri, 15 Jan 2027 08:00:00 GMT").held());
    transport->on("GET", "/v1/b", ScriptedAnswer::json(200, "{}").dated("Fri, 15 Jan 2027 09:00:00 GMT").held());
    auto a = loop.start(APIClientTesting::send(*client, "/v1/a", "GET", std::nullopt, std::nullopt, std::nullopt));
    auto b = loop.start(APIClientTesting::send(*client, "/v1/b", "GET", std::nullopt, std::nullopt, std::nullopt));
    loop.settle();
    ASSERT_EQ(transport->held(), 2u);  // both in flight at once
    transport->release(1);             // b answers first
    loop.settle();
    transport->release(0);
    loop.settle();
    ASSERT_TRUE(a->done && b->done);
    EXPECT_EQ(run(client->sample()).serverTime, serverTime);  // a's reading, processed last
}

}  // namespace
