// The statistics monitor of a restored tunnel: the 25 s proof window, expiry
// by routing mode and the once-per-run data stage.
#include <gtest/gtest.h>

#include <algorithm>

#include "ControllerFixture.hpp"
#include "OrvintaCore/Core/L10n.hpp"

using namespace orvinta;
using namespace orvinta::testing;
using State = ConnectionState;

namespace {

void restoreRunningTunnel(ControllerTest& t) {
    t.start();
    t.storePending(R"({"privateKey":"","request":{"deviceID":"d","region":"jp-tyo","selectedProtocol":"wireguard",)"
                   R"("publicKey":"k"},"sessionID":"vs_restored"})");
    t.driver->setRunning(true);
    t.io.run(t.controller->restore());
}

}  // namespace

TEST_F(ControllerTest, ALostProofGetsAFreshWindowAndDataReadyIsReportedOnce) {
    restoreRunningTunnel(*this);
    EXPECT_EQ(sessionID(), "vs_restored");
    driver->pushStatistics(provenStats());
    driver->pushStatistics(unprovenStats());
    driver->pushStatistics(provenStats());
    // Lost again at 6 s: polls up to 30 s stay within the window.
    for (int i = 0; i < 13; ++i) driver->pushStatistics(unprovenStats());
    ASSERT_TRUE(eventually([&] { return driver->statisticsWaiting(); }));
    EXPECT_EQ(state(), State::connecting);
    EXPECT_EQ(diagnostic(), L10n::text("隧道：等待新的真实握手和解密数据回包。"));
    EXPECT_EQ(stages(), std::vector<ConnectionTimingStage>{ConnectionTimingStage::dataReady});

    driver->pushStatistics(unprovenStats("reconnecting"));  // at 32 s
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), State::failed);
    EXPECT_EQ(failureCode(), "handshake_timeout");
    EXPECT_EQ(driver->count("stop"), 1u);
    const auto seen = states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), State::connected), 2);
    EXPECT_NE(std::find(seen.begin(), seen.end(), State::reconnecting), seen.end());
}

TEST(Monitor, AnExpiredLeaseStopsTheTunnelOnlyInGlobalRouting) {
    for (const std::string mode : {"smart", "global"}) {
        SCOPED_TRACE(mode);
        ControllerRun t;
        restoreRunningTunnel(t);
        TunnelStats expired = provenStats(std::nullopt, mode);
        expired.lease_remaining_ms = 0;
        t.driver->pushStatistics(expired);
        ASSERT_TRUE(t.settled());
        EXPECT_EQ(t.state(), State::expired);
        EXPECT_EQ(t.diagnostic(), L10n::text("授权：租约到期，系统隧道停止。"));
        EXPECT_EQ(t.onMain([&] { return t.controller->activeRoutingMode(); }),
                  mode == "smart" ? RoutingMode::smart : RoutingMode::global);
        EXPECT_EQ(t.driver->count("stop"), mode == "smart" ? 0u : 1u);
        EXPECT_EQ(t.onMain([&] { return t.controller->protectingAfterFailure(); }), mode == "smart");
        EXPECT_EQ(t.onMain([&] { return t.controller->statistics(); }), expired);
    }
}

TEST_F(ControllerTest, ALateStatisticsAnswerChangesNothing) {
    restoreRunningTunnel(*this);
    ASSERT_TRUE(eventually([&] { return driver->statisticsWaiting(); }));
    // A newer operation: the monitor of the restore is stale from here on.
    io.run(controller->restore());
    ASSERT_TRUE(eventually([&] { return driver->count("statistics") == 2; }));

    // The first waiting read answers the stale monitor, which drops it.
    TunnelStats late = provenStats();
    late.rx_bytes = "1";
    driver->pushStatistics(late);
    ASSERT_TRUE(eventually([&] { return driver->statisticsWaiting(); }));
    EXPECT_EQ(state(), State::connecting);
    EXPECT_FALSE(onMain([&] { return controller->statistics().has_value(); }));

    driver->pushStatistics(provenStats());
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected; }));
    EXPECT_EQ(onMain([&] { return controller->statistics(); }), provenStats());
    EXPECT_EQ(stages(), std::vector<ConnectionTimingStage>{ConnectionTimingStage::dataReady});
}
