// Disconnect during each phase of an attempt, and work made stale by a newer
// operation.
#include <gtest/gtest.h>

#include <algorithm>

#include "ControllerFixture.hpp"
#include "OrvintaCore/Core/L10n.hpp"

using namespace orvinta;
using namespace orvinta::testing;
using State = ConnectionState;

TEST(Disconnect, DuringEachPhaseEndsTheAttemptSilentlyAndReleasesTheSession) {
    struct Case {
        std::string name;
        // Scripts the phase and waits until the attempt is in it.
        std::function<void(ControllerTest&)> hold;
        // Lets a held request go once the disconnect has begun.
        std::function<void(ControllerTest&)> release;
        bool sessionCreated;
    };
    const auto holdRequest = [](std::string method, std::string path) {
        return [method, path](ControllerTest& t) {
            t.backend.hold(method, path);
            t.connect("jp-tyo", VPNProtocol::wireguard);
            ASSERT_TRUE(t.backend.waitForHeld(method, path, 1));
        };
    };
    const auto releaseRequest = [](std::string method, std::string path) {
        return [method, path](ControllerTest& t) { t.backend.release(method, path); };
    };
    const auto nothing = [](ControllerTest&) {};
    const std::vector<Case> cases = {
        {"entitlement request", holdRequest("GET", "/v1/entitlements/current"),
         releaseRequest("GET", "/v1/entitlements/current"), false},
        {"session creation", holdRequest("POST", "/v1/vpn-sessions"), releaseRequest("POST", "/v1/vpn-sessions"),
         true},
        {"acknowledgement pause",
         [](ControllerTest& t) {
             t.backend.setAcknowledgementReads(-1);
             t.sleeper->hold();
             t.connect("jp-tyo", VPNProtocol::wireguard);
             ASSERT_TRUE(t.eventually([&] { return t.sleeper->held() == 1; }));
         },
         nothing, true},
        {"tunnel start",
         [](ControllerTest& t) {
             t.driver->startSuspends();
             t.connect("jp-tyo", VPNProtocol::wireguard);
             ASSERT_TRUE(t.eventually([&] { return t.driver->startWaiting(); }));
         },
         nothing, true},
        {"data proof",
         [](ControllerTest& t) {
             t.connect("jp-tyo", VPNProtocol::wireguard);
             ASSERT_TRUE(t.eventually([&] { return t.driver->statisticsWaiting(); }));
         },
         nothing, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRun t;
        t.start();
        c.hold(t);
        const std::size_t before = t.states().size();

        auto done = t.io.start(t.controller->disconnect());
        ASSERT_TRUE(t.eventually([&] {
            return std::find(t.states_.begin() + static_cast<long>(before), t.states_.end(), State::disconnecting) !=
                   t.states_.end();
        }));
        c.release(t);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        done.get();

        const auto seen = t.states();
        EXPECT_EQ(std::vector<State>(seen.begin() + static_cast<long>(before), seen.end()),
                  (std::vector<State>{State::disconnecting, State::disconnected}));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), State::failed), 0);
        EXPECT_FALSE(t.onMain([&] { return t.controller->workRunning() || t.controller->hasWork(); }));
        EXPECT_FALSE(t.pendingText());
        EXPECT_FALSE(t.sessionID());
        EXPECT_EQ(t.count("DELETE", "/v1/vpn-sessions/"), c.sessionCreated ? 1u : 0u);
        EXPECT_EQ(t.diagnostic(), L10n::text(c.sessionCreated ? "本机已断开，节点名额在撤权确认或租约到期后释放。"
                                                              : "已取消连接。本机隧道已停止。"));
        EXPECT_FALSE(t.driver->running());
        // The cancelled attempt sent nothing after the phase it was in.
        if (!c.sessionCreated) {
            EXPECT_EQ(t.count("GET", "/v1/node-candidates"), 0u);
        }
        if (c.name == "session creation") {
            // The lost answer is recovered with the same request, which names
            // the same session: one session created, and that one revoked.
            const auto creations = t.sent("POST", "/v1/vpn-sessions");
            ASSERT_FALSE(creations.empty());
            for (const auto& creation : creations) {
                EXPECT_EQ(creation.body, creations[0].body);
                EXPECT_EQ(creation.header("Idempotency-Key"), creations[0].header("Idempotency-Key"));
            }
        }
    }
}

TEST_F(ControllerTest, AStartThatReturnsAfterANewerOperationStopsItsTunnel) {
    start();
    driver->startSuspends();
    connect("jp-tyo", VPNProtocol::wireguard);
    ASSERT_TRUE(eventually([&] { return driver->startWaiting(); }));
    const auto generation = onMain([&] { return controller->generation(); });

    // Busy: a second connect changes nothing.
    connect("de-fra", VPNProtocol::wireguard);
    EXPECT_EQ(onMain([&] { return controller->generation(); }), generation);

    // A restore takes over (without cancelling the attempt).
    driver->setRunning(true);
    io.run(controller->restore());
    EXPECT_EQ(onMain([&] { return controller->generation(); }), generation + 1);
    ASSERT_TRUE(eventually([&] { return driver->statisticsWaiting(); }));

    driver->releaseStart();
    ASSERT_TRUE(eventually([&] { return driver->count("stop") == 2; }));
    const auto calls = driver->calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start", "detect", "statistics", "stop"}));
    EXPECT_EQ(state(), State::connecting);

    // The restored monitor, not the stale attempt, proves the tunnel.
    driver->pushStatistics(provenStats());
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }));
    const auto seen = states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), State::failed), 0);
    const auto reported = stages();
    EXPECT_EQ(reported.back(), ConnectionTimingStage::dataReady);
    EXPECT_EQ(std::count(reported.begin(), reported.end(), ConnectionTimingStage::systemReady), 1);
}

TEST_F(ControllerTest, RestoreAdoptsOnlyARunningTunnel) {
    start();
    storePending(R"({"privateKey":"","request":{"deviceID":"d","region":"jp-tyo","selectedProtocol":"wireguard",)"
                 R"("publicKey":"k"}})");
    io.run(controller->restore());
    EXPECT_EQ(state(), State::disconnected);
    EXPECT_EQ(onMain([&] { return controller->generation(); }), 0);
    EXPECT_TRUE(onMain([&] { return controller->hasPendingAuthorization(); }));

    driver->setRunning(true);
    io.run(controller->restore());
    EXPECT_EQ(state(), State::connecting);
    EXPECT_FALSE(sessionID());
    EXPECT_EQ(onMain([&] { return controller->generation(); }), 1);
}

TEST_F(ControllerTest, ACleanUpStartedByConnectRunsToItsEndDespiteADisconnect) {
    start();
    PendingConnection record;
    record.request.deviceID = deviceID;
    record.request.region = "jp-tyo";
    record.request.selectedProtocol = "wireguard";
    record.request.publicKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    record.request.measurements = std::vector<NodeMeasurement>{};
    storePending(record.encoded());
    backend.hold("POST", "/v1/vpn-sessions");
    connect("jp-tyo", VPNProtocol::wireguard);
    ASSERT_TRUE(backend.waitForHeld("POST", "/v1/vpn-sessions", 1));

    auto done = io.start(controller->disconnect());
    ASSERT_TRUE(eventually([&] { return driver->count("stop") == 2; }));  // the connect's and the disconnect's
    backend.release("POST", "/v1/vpn-sessions");
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // The connect's clean-up learnt the session and revoked it; no attempt ran.
    ASSERT_EQ(count("DELETE", "/v1/vpn-sessions/"), 1u);
    EXPECT_EQ(count("GET", "/v1/node-candidates"), 0u);
    EXPECT_EQ(state(), State::disconnected);
    EXPECT_EQ(diagnostic(), L10n::text("已取消连接。本机隧道已停止。"));  // the disconnect's own clean-up found nothing left
    EXPECT_FALSE(pendingText());
    const auto seen = states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), State::failed), 0);
}
