/*
 * Checks how large an answer APIClient lets each request receive and what the caller sees when an
 * answer exceeds that. The fixture tests use the scripted transport: one reads the limit off the
 * recorded requests, the other injects transport errors directly. The last test sends real HTTP
 * through URLTransport to a local backend, so the limit meets answers of chosen sizes.
 */
#include "ClientTesting.hpp"
#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "support/IOThread.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

constexpr const char* limitSnapshotPath = "/v1/routing-policy/country/snapshot?country=DE";

class AnswerLimitTest : public ClientTest {
protected:
    HTTPExchange limitGET(APIClient& client, const std::string& path) {
        return run(APIClientTesting::send(client, path, "GET", std::nullopt, std::nullopt, std::nullopt));
    }
};

TEST_F(AnswerLimitTest, TheSnapshotAsksForItsOwnLimitAndEveryOtherRequestForTheGeneralOne) {
    const auto client = makeClient();
    transport->on("GET", limitSnapshotPath, ScriptedAnswer::json(200, "{}"));
    transport->on("GET", "/v1/routing-policy/country?country=DE", ScriptedAnswer::json(200, "{}"));
    transport->on("POST", "/v1/auth/login", ScriptedAnswer::json(200, "{}"));
    limitGET(*client, limitSnapshotPath);
    limitGET(*client, "/v1/routing-policy/country?country=DE");
    run(APIClientTesting::send(*client, "/v1/auth/login", "POST", std::string("{}"), std::nullopt, std::nullopt));

    // Each call ran to its end before the next began, so the indexes follow the call order:
    // snapshot, plain policy, login.
    const auto sent = transport->requests();
    ASSERT_EQ(sent.size(), 3u);
    // 3 * 1024 * 1024 bytes, which is 3 MiB. The literal makes a changed limit in the client fail
    // here.
    EXPECT_EQ(sent[0].responseBodyLimit, 3'145'728u);
    EXPECT_EQ(sent[1].responseBodyLimit, HTTPRequest::defaultResponseBodyLimit);
    EXPECT_EQ(sent[2].responseBodyLimit, HTTPRequest::defaultResponseBodyLimit);
}

TEST_F(AnswerLimitTest, ASnapshotRefusedForItsSizeIsAnUnavailablePolicy) {
    const auto client = makeClient();
    transport->on("GET", limitSnapshotPath, ScriptedAnswer::failure(URLError::Code::dataLengthExceedsMaximum));
    expectProblem([&] { limitGET(*client, limitSnapshotPath); }, "routing_policy_unavailable", 0);
    expectProblem([&] { run(client->sample()); }, "server_clock_unavailable", 0);  // clock untouched

    // Elsewhere the transport's error passes unchanged.
    transport->on("GET", "/v1/me", ScriptedAnswer::failure(URLError::Code::dataLengthExceedsMaximum));
    // Without the ADD_FAILURE a call that returned normally would skip the catch block and the
    // test would pass without checking anything.
    try {
        limitGET(*client, "/v1/me");
        ADD_FAILURE() << "no error";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::dataLengthExceedsMaximum);
    }
    // So do the snapshot's other transport errors.
    transport->on("GET", limitSnapshotPath, ScriptedAnswer::failure(URLError::Code::timedOut));
    try {
        limitGET(*client, limitSnapshotPath);
        ADD_FAILURE() << "no error";
    } catch (const URLError& error) {
        EXPECT_EQ(error.code(), URLError::Code::timedOut);
    }
}

TEST(AnswerLimitOverTheWire, SnapshotAnswersUpToTheirLimitOnlyAndNeverThePromiseOfMore) {
    IOThread io;
    tools::LocalBackend backend;
    auto client = std::make_shared<APIClient>(io.executor(), backend.origin(), std::make_shared<MemoryVault>(),
                                              std::make_shared<URLTransport>(io.executor(), false), true,
                                              AppleClientRuntime::native);
    const auto snapshotGET = [&] {
        return io.run(
            APIClientTesting::send(*client, limitSnapshotPath, "GET", std::nullopt, std::nullopt, std::nullopt));
    };
    const std::string path = "/v1/routing-policy/country/snapshot";

    // The limit is inclusive: a body of exactly 3,145,728 bytes arrives whole, and one byte more
    // is refused below.
    backend.script("GET", path, tools::Answer::json(200, std::string(3'145'728, 's')));
    EXPECT_EQ(snapshotGET().body.size(), 3'145'728u);

    backend.script("GET", path, tools::Answer::json(200, std::string(3'145'729, 's')));
    expectProblem(snapshotGET, "routing_policy_unavailable", 0);

    // The header announces 68,719,476,736 bytes (64 GiB) but a single byte follows. The received
    // body never comes near the limit, so the refusal has to rest on the announced length.
    backend.script("GET", path, tools::Answer::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 68719476736\r\n\r\n{"));
    expectProblem(snapshotGET, "routing_policy_unavailable", 0);
}

}  // namespace
