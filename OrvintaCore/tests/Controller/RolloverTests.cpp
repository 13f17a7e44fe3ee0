// IKEv2 EAP sessions rolled over before their credential runs out, and the
// retries that only follow a rollover; the protocol fall-back and the return
// service path.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ControllerFixture.hpp"

using namespace orvinta;
using namespace orvinta::testing;
using State = ConnectionState;

namespace {

// Connects an IKEv2 EAP session in us-sjc and waits until it is proven.
void connectEAP(ControllerTest& t) {
    t.start(AppleClientRuntime::iosOnMac);
    t.driver->pushStatistics(provenStats());
    t.connect("us-sjc", VPNProtocol::ikev2);
    ASSERT_TRUE(t.eventually(
        [&] { return t.controller->state() == State::connected && t.driver->statisticsWaiting(); }));
}

}  // namespace

TEST_F(ControllerTest, AnExpiringEAPCredentialRollsTheSessionOver) {
    connectEAP(*this);
    const std::string first = *sessionID();
    const auto record = pending();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->privateKey, "");
    EXPECT_EQ(record->request.publicKey, "");
    EXPECT_EQ(record->request.authenticationMethod, "eap-mschapv2");
    const auto body = nlohmann::json::parse(sent("POST", "/v1/vpn-sessions")[0].body);
    EXPECT_EQ(body["client_auth"]["runtime"], "ios-on-mac");
    EXPECT_EQ(body["client_auth"]["authentication_method"], "eap-mschapv2");

    // Two minutes of credential left: the old session is revoked, a new one made.
    driver->pushStatistics(provenStats(120000));
    driver->pushStatistics(provenStats());
    ASSERT_TRUE(eventually([&] {
        return controller->state() == State::connected && driver->statisticsWaiting() &&
               controller->sessionID() && *controller->sessionID() != first;
    }));
    const std::string second = *sessionID();
    EXPECT_EQ(count("DELETE", "/v1/vpn-sessions/" + first), 1u);
    EXPECT_EQ(count("POST", "/v1/vpn-sessions"), 2u);
    EXPECT_EQ(pending()->sessionID, second);
    const auto seen = states();
    EXPECT_NE(std::find(seen.begin(), seen.end(), State::reconnecting), seen.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), State::failed), 0);

    // The new credential ends no later than the rolled-over one plus 5 s (the
    // backend's clock stood still): this session is not rolled over again.
    driver->pushStatistics(provenStats(60000));
    ASSERT_TRUE(eventually([&] { return driver->statisticsWaiting(); }));
    EXPECT_EQ(count("POST", "/v1/vpn-sessions"), 2u);
    EXPECT_EQ(state(), State::connected);
}

TEST_F(ControllerTest, RetriesAfterARolloverBackOffWithinTwoMinutes) {
    connectEAP(*this);
    // Pauses taken when the rollover has forgotten the old session.
    auto marked = std::make_shared<std::optional<std::size_t>>();
    onMain([&] {
        extraObserver_ = [this, marked](ConnectionController::Field field) {
            if (field == ConnectionController::Field::sessionID && !controller->sessionID() && !*marked)
                *marked = sleeper->count();
        };
    });
    backend.script("POST", "/v1/vpn-sessions", tools::Answer::error(503, "unavailable"), -1);
    driver->pushStatistics(provenStats(90000));
    ASSERT_TRUE(eventually([&] { return marked->has_value() && !controller->workRunning(); }));
    const std::size_t pausesAtRollover = **marked;

    const auto pauses = sleeper->pauseSeconds();
    const std::vector<double> backOff(pauses.begin() + static_cast<long>(pausesAtRollover), pauses.end());
    std::vector<double> expected{2, 4, 6, 8};
    expected.resize(14, 10);
    EXPECT_EQ(backOff, expected);  // 120 s in all; the attempt at 120 s is not retried
    const auto retried = sent("POST", "/v1/vpn-sessions");
    ASSERT_EQ(retried.size(), 1u + 15u);
    // The same stored request each time, hence the same idempotency key.
    for (std::size_t i = 2; i < retried.size(); ++i) {
        EXPECT_EQ(retried[i].body, retried[1].body);
        EXPECT_EQ(retried[i].header("Idempotency-Key"), retried[1].header("Idempotency-Key"));
    }
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(failureCode(), "unavailable");
}

TEST_F(ControllerTest, AutoFallsBackToWireGuardWhenHushveilIsRefused) {
    start();
    backend.script("POST", "/v1/vpn-sessions", tools::Answer::error(409, "config_unsupported"));
    driver->pushStatistics(provenStats());
    connect("jp-tyo", VPNProtocol::auto_);
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }));

    std::vector<std::string> queried;
    for (const auto& request : sent("GET", "/v1/node-candidates")) queried.push_back(*request.queryValue("protocol"));
    EXPECT_EQ(queried, (std::vector<std::string>{"orvinta_hush", "wireguard"}));
    const auto creations = sent("POST", "/v1/vpn-sessions");
    ASSERT_EQ(creations.size(), 2u);
    const auto hush = nlohmann::json::parse(creations[0].body);
    EXPECT_EQ(hush["client_auth"]["protocol"], "orvinta_hush");
    EXPECT_EQ(hush["client_auth"]["capability"]["engine"], "amneziawg");
    EXPECT_EQ(nlohmann::json::parse(creations[1].body)["client_auth"]["protocol"], "wireguard");
    EXPECT_EQ(onMain([&] { return controller->selectedProtocol(); }), "wireguard");
    const auto reported = stages();
    EXPECT_EQ(std::count(reported.begin(), reported.end(), ConnectionTimingStage::attempt), 2);
    const auto seen = states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), State::failed), 0);
}

TEST_F(ControllerTest, ConnectsThroughAReturnService) {
    start();
    const std::string service = "0b7e6a52-8f0c-4c1e-9d3a-5b2f7e1c4a90";
    driver->pushStatistics(provenStats());
    connect("us-sjc", VPNProtocol::wireguard, service, "cn-sha");
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }));

    EXPECT_EQ(count("GET", "/v1/node-candidates"), 0u);
    ASSERT_EQ(count("GET", "/v1/return-services"), 1u);
    const auto body = nlohmann::json::parse(sent("POST", "/v1/vpn-sessions")[0].body);
    EXPECT_EQ(body["service_id"], service);
    EXPECT_EQ(body["service_exit_region_code"], "cn-sha");
    EXPECT_EQ(body["service_capability"], "orvinta-return-path-v1");
    EXPECT_EQ(body["service_client_engine_version"], ReturnService::engine(VPNProtocol::wireguard,
                                                                          AppleClientRuntime::native));
    EXPECT_EQ(body["node_measurements"], nlohmann::json::array());
    EXPECT_EQ(pending()->request.serviceID, service);
}

TEST_F(ControllerTest, AReturnServiceWithoutTheChosenExitIsNoCandidate) {
    start();
    connect("us-sjc", VPNProtocol::auto_, "0b7e6a52-8f0c-4c1e-9d3a-5b2f7e1c4a90", "jp-tyo");
    ASSERT_TRUE(settled());
    EXPECT_EQ(failureCode(), "no_candidates");
    EXPECT_EQ(count("GET", "/v1/return-services"), 2u);  // Hushveil, then WireGuard
    EXPECT_FALSE(pendingText());
}

TEST_F(ControllerTest, ARolloverWhoseTunnelWillNotStopFails) {
    connectEAP(*this);
    const std::string first = *sessionID();
    driver->stopAnswers(false);
    driver->pushStatistics(provenStats(30000));
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(failureCode(), "tunnel_stop_pending");
    EXPECT_EQ(count("DELETE", "/v1/vpn-sessions/"), 0u);
    EXPECT_EQ(count("GET", "/v1/vpn-sessions/" + first), 1u);  // the acknowledgement poll only
    EXPECT_EQ(sessionID(), first);
    EXPECT_EQ(pending()->sessionID, first);
}
