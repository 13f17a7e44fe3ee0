/*
 * Checks the replies a tunnel runtime gives the app: the statistics JSON for each kind of run, and
 * the outcome of installing credentials. A test puts fields of the runtime, the scripted engine
 * and the provider into a chosen state, runs the request to completion through the fixture's io,
 * and inspects the parsed reply. Time moves only when a test advances the fixture's clock, so
 * lease and age limits can be tested to the exact value. Several tests walk one runtime through
 * successive stages, and there the order of the steps is part of the check.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "OrvintaCore/Tunnel/ProviderCredentials.hpp"
#include "UpkeepFixture.hpp"

namespace orvinta::tunnel {
namespace {

using nlohmann::json;
using testing::ScriptedEngine;

// The runtime's clock readings and deadlines are in nanoseconds, while replies give the lease in
// milliseconds: 3 * kSecond is reported as 3000.
constexpr std::int64_t kSecond = 1'000'000'000;

// Shared helpers for the tests below, on top of the fixture that supplies runtime, provider,
// clock, io and transport.
class AppMessages : public testing::UpkeepFixture {
protected:
    void SetUp() override {
        UpkeepFixture::SetUp();
        // Ties the fixture's provider to the runtime, so that the dataCount and reassertingValue a
        // test sets on it show up in the replies.
        runtime->provider = provider;
    }

    // Runs the asynchronous request to its end and parses the bytes. A failure in the request
    // comes out as an exception, as does a reply that is not JSON, so a test calling this needs a
    // well-formed answer.
    json stats() {
        const TunnelRuntime::Bytes reply = io.run(runtime->statsData());
        return json::parse(reply.begin(), reply.end());
    }

    // Same time scale as sessionDeadline().armAt(), so a deadline is written as now() plus an
    // offset.
    std::int64_t now() { return runtime->continuousNow(); }

    // Serves two tests: the DNS servers must reappear in the Rushline reply, and the id "vs_1" is
    // what a credentials message has to name.
    VPNSession sessionWithDNS() {
        VPNSession session;
        session.id = "vs_1";
        Connection connection;
        connection.dns_servers = {"10.64.0.1", "10.64.0.9"};
        session.connection = connection;
        return session;
    }
};

TEST_F(AppMessages, WithNothingRunningTheReplyIsTheStoppedRecordAndTheRequestIsRecorded) {
    runtime->lastAppMessage = 0;
    clock->advance(3);
    const json reply = stats();
    // Compares the whole object, so an extra key fails too. Byte counts are strings while the
    // lease is a number.
    EXPECT_EQ(reply, (json{{"state", "stopped"},
                           {"rx_bytes", "0"},
                           {"tx_bytes", "0"},
                           {"lease_remaining_ms", 0},
                           {"data_verified", false},
                           {"routing_mode", "global"}}));
    // Exact equality works because the clock stands still during the request; the advance by 3
    // beforehand tells a fresh stamp from the 0 set above.
    EXPECT_EQ(runtime->lastAppMessage, now());
}

TEST_F(AppMessages, AnEngineTunnelReportsTheEnginesFiguresWithTheRuntimesOwnProof) {
    // The third case separates the two facts: losing the path changes the state to reconnecting,
    // yet data that already came back still counts as verified. A Rushline tunnel behaves
    // differently, as its own test shows.
    const struct {
        bool pathAvailable;
        bool receivedData;
        const char* state;
    } cases[] = {{true, true, "running"}, {true, false, "running"}, {false, true, "reconnecting"}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::Message() << entry.pathAvailable << entry.receivedData);
        runtime->handle = 7;
        runtime->stopped = false;
        runtime->pathWatch().markAvailable(entry.pathAvailable);
        runtime->receivedData = entry.receivedData;
        const json reply = stats();
        EXPECT_EQ(reply["ok"], true) << "the engine's keys stay";
        EXPECT_EQ(reply["rx_bytes"], "10");
        EXPECT_EQ(reply["tx_bytes"], "20");
        EXPECT_EQ(reply["state"], entry.state);
        EXPECT_EQ(reply["data_verified"], entry.receivedData);
        EXPECT_EQ(reply["routing_mode"], "global");
    }
    // Statistics the engine cannot give mean no reply.
    ScriptedEngine::statsReply = R"({"ok":false,"error":{"code":"invalid_handle","message":"x"}})";
    // Caught by hand because the code inside the problem matters as well as its type: the engine's
    // "invalid_handle" has to reach the caller unchanged.
    try {
        (void)io.run(runtime->statsData());
        ADD_FAILURE() << "no failure";
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.code, "invalid_handle");
    }
}

// A node that stops answering leaves the engine's last handshake standing:
// once it has stood for more than 180 s (WireGuard's limit on a session's
// keys), the tunnel reports itself reconnecting, however quiet it is.
TEST_F(AppMessages, AServiceTunnelWhoseHandshakeHasStoodTooLongIsReconnecting) {
    // Builds an engine reply. A null handshake is written as an explicit JSON null, so the key is
    // present in each step.
    const auto figures = [](const char* state, const char* handshake) {
        json reply{{"ok", true}, {"state", state}, {"rx_bytes", "10"}, {"tx_bytes", "20"}};
        reply["last_handshake_at"] = handshake ? json(handshake) : json(nullptr);
        return reply.dump();
    };
    // Advances add up over the steps. The first handshake stands 180 s and still passes, then
    // 180.5 s and fails. The second stamp first appears at 211.5 s, so 391.5 s is again exactly at
    // the limit. One second later it would be too old, but the engine's "expired" is reported
    // instead of "reconnecting". Without a handshake nothing ages, and a personal tunnel may stay
    // quiet for 400 s.
    const struct Step {
        const char* what;
        double advance;  // seconds before the reply
        const char* engineState;
        const char* handshake;
        bool personal;
        const char* expected;
    } steps[] = {
        {"first handshake", 0, "running", "2026-01-01T00:00:00Z", false, "running"},
        {"at the limit", 180, "running", "2026-01-01T00:00:00Z", false, "running"},
        {"past the limit", 0.5, "running", "2026-01-01T00:00:00Z", false, "reconnecting"},
        {"still standing", 30, "running", "2026-01-01T00:00:00Z", false, "reconnecting"},
        {"a new handshake", 1, "running", "2026-01-01T00:03:31Z", false, "running"},
        {"counted from the new one", 180, "running", "2026-01-01T00:03:31Z", false, "running"},
        {"the engine's own state wins", 1, "expired", "2026-01-01T00:03:31Z", false, "expired"},
        {"no handshake yet", 1, "running", nullptr, false, "running"},
        {"never one", 400, "running", nullptr, false, "running"},
        {"a personal tunnel", 0, "running", "2026-01-01T00:10:00Z", true, "running"},
        {"quiet without keepalives", 400, "running", "2026-01-01T00:10:00Z", true, "running"},
    };
    runtime->handle = 7;
    runtime->stopped = false;
    // Stays true throughout, so data_verified must hold even in the steps that report reconnecting
    // or expired.
    runtime->receivedData = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Set anew for each step, since the table changes from service to personal runs on the
        // same runtime.
        runtime->mode = step.personal ? RunMode::personalRun() : RunMode();
        clock->advance(step.advance);
        ScriptedEngine::statsReply = figures(step.engineState, step.handshake);
        const json reply = stats();
        EXPECT_EQ(reply["state"], step.expected);
        EXPECT_EQ(reply["data_verified"], true);
    }
}

// Takes one run through connecting, running, reconnecting and expired, then starts another. Each
// stage builds on what the previous one left in the runtime, so the blocks cannot be reordered.
TEST_F(AppMessages, ARushlineTunnelCountsAsVerifiedOnlyOnceDataCameBackThroughAUsablePath) {
    runtime->handle = 0x5000;
    runtime->mode = RunMode::rushlineRun();
    runtime->rushline().countReceived(1500);
    runtime->rushline().countSent(900);
    // Proof needs the counter to rise above this value: 40 is not enough, 41 is.
    runtime->rushline().takeProofBaseline(40);
    runtime->current = sessionWithDNS();
    // The extra 400'000 ns is 0.4 ms, which must not round the lease up: the reply says 90'000,
    // not 90'001.
    runtime->sessionDeadline().armAt(now() + 90 * kSecond + 400'000);

    // Before any proof: connecting.
    ScriptedEngine::counterValue = 40;
    // Set before the counter has moved, to show that a received packet alone does not verify the
    // tunnel.
    runtime->receivedData = true;
    json reply = stats();
    EXPECT_EQ(reply["state"], "connecting");
    EXPECT_EQ(reply["data_verified"], false);
    EXPECT_FALSE(reply.contains("last_handshake_at"));
    EXPECT_EQ(reply["lease_remaining_ms"], 90'000);
    EXPECT_EQ(reply["rx_bytes"], "1500");
    EXPECT_EQ(reply["tx_bytes"], "900");
    EXPECT_EQ(reply["_rush_dns_servers"], (json{"10.64.0.1", "10.64.0.9"}));
    EXPECT_FALSE(reply.contains("routing_country"));
    EXPECT_EQ(ScriptedEngine::read(ScriptedEngine::counterReads), std::vector<std::int32_t>{4});

    // The counter grew past the baseline and a packet came back.
    ScriptedEngine::counterValue = 41;
    reply = stats();
    EXPECT_EQ(reply["state"], "running");
    EXPECT_EQ(reply["data_verified"], true);
    EXPECT_TRUE(reply.contains("last_handshake_at"));
    // This memory is what makes the next stage reconnecting; an unusable path before any proof
    // would be a different case.
    EXPECT_TRUE(runtime->rushline().verifiedOnce());

    // Path gone after a verification: reconnecting.
    runtime->pathWatch().markAvailable(false);
    reply = stats();
    EXPECT_EQ(reply["state"], "reconnecting");
    EXPECT_EQ(reply["data_verified"], false);

    // Past the deadline: expired, nothing left; without a session no DNS key.
    runtime->pathWatch().markAvailable(true);
    // Dropping the session removes the DNS key, while the deadline armed earlier stays in force.
    runtime->current.reset();
    // 91 s is past the lease of just over 90 s, and the time left stops at 0 instead of going
    // negative.
    clock->advance(91);
    reply = stats();
    EXPECT_EQ(reply["state"], "expired");
    EXPECT_EQ(reply["lease_remaining_ms"], 0);
    EXPECT_FALSE(reply.contains("_rush_dns_servers"));

    // Between the engine's start and the first deadline the tunnel is coming up.
    runtime->sessionDeadline().clear();
    // The path is usable, the counter is still 41 and receivedData is still true, yet the reply
    // falls back to connecting and unverified: the earlier run's proof does not carry over.
    runtime->rushline().beginRun();
    reply = stats();
    EXPECT_EQ(reply["state"], "connecting");
    EXPECT_EQ(reply["data_verified"], false);
    EXPECT_EQ(ScriptedEngine::read(ScriptedEngine::statsCalls), 0) << "the tunnel engine never sees a Rushline handle";
}

TEST_F(AppMessages, OpenVPNTunnelsReportThePublishedCountsAndTheirDeadline) {
    const Date handshake = Date::fromEpochSeconds(1'800'000'000);
    const struct {
        bool personal;
        // Received bytes first, sent bytes second. Without a value both are reported as "0" and
        // the tunnel is not verified.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;
        bool reasserting;
        // Seconds until the deadline; a negative value arms it in the past, so -2 gives expired
        // with 0 remaining. Without a value no deadline is armed, and the 0 in the reply then goes
        // with a running tunnel.
        std::optional<std::int64_t> leftSeconds;
        const char* state;
        std::int64_t remaining;
        // Reasserting does not by itself undo verification: {7, 8} stays verified while
        // reconnecting, whereas {5, 0} is not verified.
        bool verified;
    } cases[] = {
        {true, std::pair<std::uint64_t, std::uint64_t>{5, 6}, false, std::nullopt, "running", 0, true},
        {true, std::pair<std::uint64_t, std::uint64_t>{5, 0}, true, std::nullopt, "reconnecting", 0, false},
        {true, std::nullopt, false, std::nullopt, "running", 0, false},
        {false, std::pair<std::uint64_t, std::uint64_t>{7, 8}, false, 3, "running", 3000, true},
        {false, std::pair<std::uint64_t, std::uint64_t>{7, 8}, true, 3, "reconnecting", 3000, true},
        {false, std::pair<std::uint64_t, std::uint64_t>{7, 8}, false, -2, "expired", 0, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::Message() << entry.personal << " " << entry.state);
        runtime->mode = RunMode::certificateRun(entry.personal);
        runtime->certificateHandshake = handshake;
        // Clears the deadline of the previous case, which would otherwise carry over into one that
        // has none.
        runtime->sessionDeadline().clear();
        if (entry.leftSeconds) runtime->sessionDeadline().armAt(now() + *entry.leftSeconds * kSecond);
        provider->dataCount = entry.counts;
        provider->reassertingValue = entry.reasserting;
        const json reply = stats();
        EXPECT_EQ(reply["state"], entry.state);
        EXPECT_EQ(reply["lease_remaining_ms"], entry.remaining);
        EXPECT_EQ(reply["data_verified"], entry.verified);
        EXPECT_EQ(reply["rx_bytes"], std::to_string(entry.counts ? entry.counts->first : 0));
        EXPECT_EQ(reply["tx_bytes"], std::to_string(entry.counts ? entry.counts->second : 0));
        EXPECT_EQ(reply["last_handshake_at"], rfc3339::format(handshake));
    }
}

TEST_F(AppMessages, TheRoutingFactsAreMergedAndSmartRoutingWithoutItsPipeReportsExpired) {
    // The version is the largest unsigned 64-bit value. The reply carries it as a string, because
    // many JSON readers hold numbers as doubles and would lose its last digits.
    runtime->countryPolicy().install(TunnelRuntime::ActiveCountryPolicy{"local", "DE", 18446744073709551615ull, {}}, std::nullopt, std::nullopt);
    runtime->smartGuardActive = true;
    const json reply = stats();
    EXPECT_EQ(reply["routing_mode"], "smart");
    EXPECT_EQ(reply["routing_country"], "DE");
    EXPECT_EQ(reply["routing_version"], "18446744073709551615");
    // No tunnel was started here, yet the active guard turns what would be "stopped" into
    // "expired".
    EXPECT_EQ(reply["state"], "expired");
    EXPECT_EQ(reply["data_verified"], false);

    // What is no JSON object goes back as it came.
    for (const std::string input : {"not json", "[1]", ""}) {
        const TunnelRuntime::Bytes bytes(input.begin(), input.end());
        EXPECT_EQ(runtime->mergeCountryStats(bytes), bytes) << input;
    }
}

TEST_F(AppMessages, CredentialsAreInstalledOnlyForTheRunningSession) {
    // Backed by an in-memory vault of its own, so whatever storedSession() returns later can only
    // come from this test's messages.
    auto client = std::make_shared<APIClient>(io.executor(), "https://api.example.net", std::make_shared<MemoryVault>(),
                                              transport, false, AppleClientRuntime::native, APIClientTiming{clock, nullptr});
    ProviderCredentials message;
    // Two different ids: "vs_1" names the tunnel session the message is meant for, "ses_1" belongs
    // to the credentials and is what ends up stored.
    message.sessionID = "vs_1";
    message.credentials.user.id = "usr_1";
    message.credentials.user.status = "active";
    message.credentials.session_id = "ses_1";
    message.credentials.access_token = "token-1";
    message.credentials.access_expires_at = Date::fromEpochSeconds(1'800'000'900);
    message.credentials.expires_at = Date::fromEpochSeconds(1'900'000'000);
    const auto bytesOf = [](const ProviderCredentials& credentials) {
        const std::string text = JSON::encoder().encode(credentials);
        return TunnelRuntime::Bytes(text.begin(), text.end());
    };
    // Turns each outcome into a string to compare: a problem's code, "decoding" for a malformed
    // message, or an empty string when the update was accepted.
    const auto refusal = [&](TunnelRuntime::Bytes bytes) -> std::string {
        try {
            io.run(runtime->updateCredentials(std::move(bytes)));
            return "";
        } catch (const APIProblem& problem) {
            return problem.code;
        } catch (const DecodingError&) {
            return "decoding";
        }
    };

    // The message itself is valid, so only the runtime's state can cause this refusal. The same
    // bytes are accepted at the end.
    EXPECT_EQ(refusal(bytesOf(message)), "tunnel_unavailable") << "nothing runs";
    runtime->stopped = false;
    runtime->api = client;
    runtime->current = sessionWithDNS();
    ProviderCredentials other = message;
    other.sessionID = "vs_2";
    EXPECT_EQ(refusal(bytesOf(other)), "credential_scope_invalid");
    // Well-formed JSON without the required fields, which fails in decoding and not with a problem
    // code.
    EXPECT_EQ(refusal({'{', '}'}), "decoding");
    EXPECT_FALSE(io.run(client->storedSession())) << "a refused message changes nothing";

    EXPECT_EQ(refusal(bytesOf(message)), "");
    const std::optional<NativeSession> stored = io.run(client->storedSession());
    // Ends the test here if nothing was stored, as the lines below dereference the optional.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, "token-1");
    EXPECT_EQ(stored->session_id, "ses_1");
}

}  // namespace
}  // namespace orvinta::tunnel
