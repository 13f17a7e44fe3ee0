// Whole connect attempts against the local backend: the stages, states,
// requests and vault record of a success and of each class of failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ControllerFixture.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/L10n.hpp"

using namespace orvinta;
using namespace orvinta::testing;
using Stage = ConnectionTimingStage;
using State = ConnectionState;

namespace {

// The order matters: upTo() cuts this list by position, and the tests compare the result with the
// recorded stages element by element.
const std::vector<Stage> preparationStages = {Stage::attempt,          Stage::stopBegin,      Stage::stopReady,
                                              Stage::entitlementBegin, Stage::entitlementReady, Stage::selectionBegin,
                                              Stage::selectionReady,   Stage::authorizationBegin,
                                              Stage::authorizationReady};

// `stages` is taken by value, so extending it leaves the shared preparationStages as it was.
std::vector<Stage> withTail(std::vector<Stage> stages, const std::vector<Stage>& tail) {
    stages.insert(stages.end(), tail.begin(), tail.end());
    return stages;
}

// Gives the stages of an attempt that ended at `last`, with `last` included. For stopReady the
// match is at index 2, so the range ends at begin + 3 and holds attempt, stopBegin and stopReady.
std::vector<Stage> upTo(Stage last) {
    std::vector<Stage> all = withTail(preparationStages, {Stage::nodeACKReady, Stage::systemBegin, Stage::systemReady,
                                                          Stage::dataReady});
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == last) return std::vector<Stage>(all.begin(), all.begin() + static_cast<long>(i) + 1);
    }
    // Reached only for a stage that is not in the list; the caller then gets the whole sequence of
    // 13.
    return all;
}

std::exception_ptr problemError(const std::string& code) {
    return std::make_exception_ptr(APIProblem::local(code));
}

}  // namespace

TEST_F(ControllerTest, ConnectReturnsBeforeItsTaskTakesAStep) {
    start();
    driver->pushStatistics(provenStats());
    // The lists are copied while still on the executor, because the task goes on adding to them
    // once this call has returned.
    struct SeenOnReturn {
        std::vector<Stage> stages;
        std::vector<std::string> driverCalls;
        State state;
        bool working;
    };
    // Called where the application calls it: on the controller's executor.
    const SeenOnReturn onReturn = onMain([&] {
        // The call and the snapshot share one turn of the executor, so the attempt's task cannot
        // run in between. Reading the values in separate onMain calls would let it move on and
        // make the result depend on timing.
        controller->connect("jp-tyo", VPNProtocol::wireguard, std::nullopt, std::nullopt, RoutingMode::global,
                            std::nullopt);
        return SeenOnReturn{stages_, driver->calls(), controller->state(), controller->workRunning()};
    });
    EXPECT_TRUE(onReturn.stages.empty());
    EXPECT_TRUE(onReturn.driverCalls.empty());
    // State and the working flag change within connect itself, so a caller sees a busy controller
    // at once, although no stage or driver call has happened yet.
    EXPECT_EQ(onReturn.state, State::checking);
    EXPECT_TRUE(onReturn.working);

    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }));
    EXPECT_EQ(stages(), upTo(Stage::dataReady));
    const auto calls = driver->calls();
    ASSERT_FALSE(calls.empty());
    // Even a first connect begins by stopping the tunnel, before it uses the driver for anything
    // else.
    EXPECT_EQ(calls.front(), "stop");
}

TEST_F(ControllerTest, ConnectsProvesDataAndDisconnects) {
    start();
    // Two reads find the session not yet taken up and the third finds it ready, which gives the
    // three polls and two 0.5 s pauses checked below.
    backend.setAcknowledgementReads(2);
    // The first statistics carry no proof, so the monitor has to pause and poll once more before
    // dataReady can be reported.
    driver->pushStatistics(unprovenStats());
    driver->pushStatistics(provenStats());
    connect("jp-tyo", VPNProtocol::wireguard);

    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }));
    EXPECT_EQ(stages(), upTo(Stage::dataReady));
    EXPECT_EQ(states(), (std::vector<State>{State::checking, State::authorizing, State::provisioning,
                                            State::connecting, State::connected}));
    EXPECT_EQ(diagnostic(), L10n::text("节点确认、系统隧道、加密握手和解密数据回包均已验证。"));

    // Requests: entitlement, one candidate query, the creation, three polls.
    const auto candidates = sent("GET", "/v1/node-candidates");
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].query, "protocol=wireguard&region_code=jp-tyo&selection=quality&limit=8");
    ASSERT_EQ(count("GET", "/v1/entitlements/current"), 1u);
    const auto creations = sent("POST", "/v1/vpn-sessions");
    ASSERT_EQ(creations.size(), 1u);
    const auto session = sessionID();
    ASSERT_TRUE(session);
    EXPECT_EQ(count("GET", "/v1/vpn-sessions/" + *session), 3u);

    // The three candidates were measured and their round trips sent.
    ASSERT_EQ(onMain([&] { return probed_.size(); }), 1u);
    const auto body = nlohmann::json::parse(creations[0].body);
    EXPECT_EQ(body["device_id"], deviceID);
    EXPECT_EQ(body["region_code"], "jp-tyo");
    EXPECT_EQ(body["client_auth"]["protocol"], "wireguard");
    EXPECT_FALSE(body["client_auth"].contains("capability"));
    ASSERT_EQ(body["node_measurements"].size(), 3u);
    // The fixture's prober hands out 20, 21 and 22 ms in candidate order, so the first entry must
    // be 20.
    EXPECT_EQ(body["node_measurements"][0]["rtt_ms"], 20);

    // The record holds the key that went to the driver and the session.
    const auto record = pending();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->sessionID, session);
    // A key that is not valid base64 becomes an empty value here, so the check fails on the size
    // instead of throwing.
    EXPECT_EQ(base64::decode(record->privateKey).value_or(Bytes()).size(), 32u);
    // The public key sent to the backend and the private key given to the driver are both compared
    // with the one stored record; a mismatch would mean that the node and the tunnel use different
    // key pairs.
    EXPECT_EQ(body["client_auth"]["public_key"], record->request.publicKey);
    const auto bootstraps = driver->bootstraps();
    ASSERT_EQ(bootstraps.size(), 1u);
    EXPECT_EQ(bootstraps[0].sessionID, *session);
    EXPECT_EQ(bootstraps[0].privateKey, record->privateKey);
    EXPECT_EQ(bootstraps[0].apiURL, backend.origin());
    EXPECT_EQ(bootstraps[0].selectedProtocol, "wireguard");
    EXPECT_FALSE(bootstraps[0].routing);
    EXPECT_FALSE(bootstraps[0].startupSession);

    // Two acknowledgement pauses, then the monitor's 2 s polls.
    const auto pauses = sleeper->pauseSeconds();
    // Guards the range below, which would run past the end with fewer than three pauses.
    ASSERT_GE(pauses.size(), 3u);
    EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 3), (std::vector<double>{0.5, 0.5, 2}));

    disconnect();
    EXPECT_EQ(state(), State::disconnected);
    EXPECT_EQ(diagnostic(), L10n::text("本机已断开，节点名额在撤权确认或租约到期后释放。"));
    EXPECT_EQ(count("DELETE", "/v1/vpn-sessions/" + *session), 1u);
    EXPECT_FALSE(pendingText());
    EXPECT_FALSE(sessionID());
    EXPECT_FALSE(onMain([&] { return controller->statistics().has_value(); }));
    EXPECT_FALSE(driver->running());
    const auto tail = states();
    // Only the last two entries belong to the disconnect; the earlier ones were compared after the
    // connect.
    EXPECT_EQ(std::vector<State>(tail.end() - 2, tail.end()),
              (std::vector<State>{State::disconnecting, State::disconnected}));
}

namespace {

// The node never takes the session up; at the end of the first pause of the
// acknowledgement wait the session gets this status and desired state.
void changeDuringAcknowledgement(ControllerTest& t, std::string status, std::string desired) {
    t.backend.setAcknowledgementReads(-1);
    // The hook runs long after this function has returned, so the strings are captured by value.
    // The fixture is captured by reference and must outlive the sleeper's use of the hook.
    t.sleeper->onPause = [&t, status, desired](std::size_t pause) {
        // Pauses count from 1. Acting at later ones as well would change the session again.
        if (pause != 1) return;
        for (const auto& request : t.backend.requests()) {
            const std::string prefix = "/v1/vpn-sessions/";
            // The backend chose the session ID, so it is taken from the path of the controller's
            // first read: what follows the prefix is the ID. The closing slash keeps the bare
            // collection path from matching.
            if (request.method == "GET" && request.path.starts_with(prefix)) {
                // A failed ASSERT leaves only this lambda; the test itself runs on with the
                // failure recorded.
                ASSERT_TRUE(t.backend.setVPNSessionState(request.path.substr(prefix.size()), status, desired));
                return;
            }
        }
        ADD_FAILURE() << "no session was read before the first pause";
    };
}

}  // namespace

// Each failure class: what the user sees, how far the attempt came, and what
// stays behind for the next clean-up.
TEST(ConnectAttempt, FailuresEndInOneFailureRule) {
    struct Case {
        std::string name;
        std::function<void(ControllerTest&)> script;
        std::string region;
        std::string code;
        Stage lastStage;
        bool sessionCreated;
    };
    const std::vector<Case> cases = {
        {"entitlement missing", [](ControllerTest& t) { t.backend.script("GET", "/v1/entitlements/current",
              tools::Answer::json(200, R"({"server_time":"2027-01-15T08:00:00Z"})")); },
         "jp-tyo", "entitlement_required", Stage::entitlementBegin, false},
        {"entitlement ending at the server time", [](ControllerTest& t) {
             // The server time equals expires_at, and the status still says active. The end is
             // exclusive: an entitlement is over at that very second, whatever its status says.
             t.backend.script("GET", "/v1/entitlements/current", tools::Answer::json(200, R"({"server_time":"2027-01-15T08:00:00Z",
                 "entitlement":{"id":"e","status":"active","starts_at":"2027-01-01T00:00:00Z",
                 "expires_at":"2027-01-15T08:00:00Z","device_limit":5,"revision":"1"}})")); },
         "jp-tyo", "entitlement_required", Stage::entitlementBegin, false},
        {"no candidates", [](ControllerTest&) {}, "sg-sin", "no_candidates", Stage::selectionBegin, false},
        {"creation refused", [](ControllerTest& t) {
             // The record is written before the creation is sent, so a refusal leaves a record
             // without a session ID.
             t.backend.script("POST", "/v1/vpn-sessions", tools::Answer::error(409, "no_capacity")); },
         "jp-tyo", "no_capacity", Stage::authorizationBegin, false},
        {"no acknowledgement", [](ControllerTest& t) { t.backend.setAcknowledgementReads(-1); },
         "jp-tyo", "ack_timeout", Stage::authorizationReady, true},
        {"revoked while the node takes it up", [](ControllerTest& t) { changeDuringAcknowledgement(t, "provisioning", "revoked"); },
         "jp-tyo", "lease_expired", Stage::authorizationReady, true},
        {"failed at the node", [](ControllerTest& t) { changeDuringAcknowledgement(t, "failed", "authorized"); },
         "jp-tyo", "lease_expired", Stage::authorizationReady, true},
        {"tunnel start fails", [](ControllerTest& t) { t.driver->startFails(problemError("tunnel_response_timeout")); },
         "jp-tyo", "tunnel_response_timeout", Stage::systemBegin, true},
        {"no data within the proof window", [](ControllerTest& t) {
             // Twenty answers are more than the 14 polls that fit in the window, so the attempt
             // ends by its own time limit and not by waiting for statistics that never come.
             for (int i = 0; i < 20; ++i) t.driver->pushStatistics(unprovenStats());
         },
         "jp-tyo", "handshake_timeout", Stage::systemReady, true},
        {"statistics fail", [](ControllerTest& t) { t.driver->pushStatisticsError(problemError("tunnel_unavailable")); },
         "jp-tyo", "tunnel_unavailable", Stage::systemReady, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRun t;
        t.start();
        // Scripts are applied after start(), which creates the driver and sleeper that some of
        // them use, and whose own requests must not meet a scripted answer.
        c.script(t);
        t.connect(c.region, VPNProtocol::wireguard);
        ASSERT_TRUE(t.settled());
        EXPECT_EQ(t.state(), State::failed);
        EXPECT_EQ(t.failureCode(), c.code);
        EXPECT_EQ(t.stages(), upTo(c.lastStage));
        const auto seen = t.states();
        // One failure must be announced once, even though the failure's stop follows it or
        // precedes it.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), State::failed), 1);
        // Global routing: the attempt's own stop, then the failure's.
        EXPECT_EQ(t.driver->count("stop"), 2u);
        EXPECT_EQ(t.driver->stopsByUser(), std::vector<bool>(2, false)) << "a failure lifts no block";
        EXPECT_FALSE(t.driver->running());
        const auto record = t.pending();
        // This relies on the enum being declared in stage order. An attempt that ends at
        // selectionBegin leaves no record; from authorizationBegin on there is one to clean up.
        EXPECT_EQ(record.has_value(), c.lastStage >= Stage::authorizationBegin);
        if (record) {
            EXPECT_EQ(record->sessionID.has_value(), c.sessionCreated);
        }
        EXPECT_EQ(t.sessionID().has_value(), c.sessionCreated);
        if (c.code == "ack_timeout") {
            // Each of the 40 reads is followed by a 0.5 s pause, so the wait gives up after 20 s
            // on the manual clock.
            EXPECT_EQ(t.count("GET", "/v1/vpn-sessions/" + *t.sessionID()), 40u);
            EXPECT_EQ(t.sleeper->pauseSeconds(), std::vector<double>(40, 0.5));
        }
        if (c.code == "lease_expired") {
            // Seen at the read after the first pause.
            EXPECT_EQ(t.count("GET", "/v1/vpn-sessions/" + *t.sessionID()), 2u);
            EXPECT_EQ(t.sleeper->pauseSeconds(), std::vector<double>{0.5});
        }
        if (c.code == "handshake_timeout") {
            // Polls at 0, 2, ..., 26 s: the first one past 25 s fails.
            EXPECT_EQ(t.driver->count("statistics"), 14u);
        }
        if (c.code == "no_candidates") {
            // An empty answer is final for the attempt: the query is not repeated.
            EXPECT_EQ(t.count("GET", "/v1/node-candidates"), 1u);
        }
    }
}

// Smart routing is refused before anything is asked of the backend.
TEST(ConnectAttempt, SmartRoutingChecksComeFirst) {
    struct Case {
        std::string name;
        VPNProtocol protocol;
        std::optional<std::string> serviceID;
        std::optional<std::string> country;
        std::string code;
    };
    // Each case isolates one rule. IKEv2 comes with a usable country, so the protocol alone is at
    // fault. The return service comes with a bad country and still reports the mode, so that check
    // precedes the country check. Lower-case "de" is refused, not converted.
    const std::vector<Case> cases = {
        {"IKEv2", VPNProtocol::ikev2, std::nullopt, "CN", "routing_mode_unsupported"},
        {"return service, bad country", VPNProtocol::wireguard, "0b7e6a52-8f0c-4c1e-9d3a-5b2f7e1c4a90", "ZZ",
         "routing_mode_unsupported"},
        {"no country", VPNProtocol::wireguard, std::nullopt, std::nullopt, "routing_country_unavailable"},
        {"ZZ", VPNProtocol::wireguard, std::nullopt, "ZZ", "routing_country_unavailable"},
        {"lower case", VPNProtocol::wireguard, std::nullopt, "de", "routing_country_unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRun t;
        t.start();
        t.connect("jp-tyo", c.protocol, c.serviceID, std::nullopt, RoutingMode::smart, c.country);
        ASSERT_TRUE(t.settled());
        EXPECT_EQ(t.failureCode(), c.code);
        // The attempt ends before stopBegin, so a refused request does not get as far as stopping
        // the tunnel.
        EXPECT_EQ(t.stages(), std::vector<Stage>{Stage::attempt});
        EXPECT_EQ(t.requestLine(), std::vector<std::string>{});
        // The refused mode is still reported as the requested one; it does not fall back to
        // global.
        EXPECT_EQ(t.onMain([&] { return t.controller->requestedRoutingMode(); }), RoutingMode::smart);
    }
}
