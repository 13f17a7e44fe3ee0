// The clean-up that a connect runs before its attempt when an earlier
// authorization is outstanding, and the one that ends every disconnect.
#include <gtest/gtest.h>

#include <algorithm>

#include "ControllerFixture.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Core/L10n.hpp"

using namespace orvinta;
using namespace orvinta::testing;
using State = ConnectionState;

namespace {

// A record whose creation answer was lost.
PendingConnection lostCreation(const std::string& deviceID) {
    // sessionID is left unset, which marks a creation that was sent without its answer arriving; a
    // record with a session ID names a session that can be revoked.
    PendingConnection record;
    record.privateKey = "cHJpdmF0ZQ==";
    record.request.deviceID = deviceID;
    record.request.region = "jp-tyo";
    record.request.selectedProtocol = "wireguard";
    record.request.publicKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    record.request.measurements = std::vector<NodeMeasurement>{};
    return record;
}

}  // namespace

// The clean-up sends the stored creation again to learn whether a session exists. A 409 settles
// that none does, so the record may go; a 503 settles nothing, and dropping the record then could
// lose track of a session.
TEST(Cleanup, ALostCreationIsSentAgainBeforeTheNextAttempt) {
    struct Case {
        int status;
        std::string code;
        bool recordDropped;
    };
    for (const Case& c : {Case{409, "conflict", true}, Case{503, "unavailable", false}}) {
        SCOPED_TRACE(c.status);
        // Each case needs its own backend, vault and recorded states. The record is built after
        // start(), because deviceID is empty until the device is registered.
        ControllerRun t;
        t.start();
        const PendingConnection record = lostCreation(t.deviceID);
        t.storePending(record.encoded());
        // The scripted error meets the re-sent creation. After the 409 the attempt sends a
        // creation of its own, and that one must be accepted for the case to reach connected.
        t.backend.script("POST", "/v1/vpn-sessions", tools::Answer::error(c.status, c.code));
        t.driver->pushStatistics(provenStats());
        t.connect("jp-tyo", VPNProtocol::wireguard);

        if (c.recordDropped) {
            // No session exists: the record goes and the attempt runs.
            ASSERT_TRUE(t.eventually([&] { return t.controller->state() == State::connected; }));
            const auto seen = t.states();
            // connect sets checking, and the clean-up adds the next two states. The attempt's own
            // states follow, so only the first three are compared.
            EXPECT_EQ(std::vector<State>(seen.begin(), seen.begin() + 3),
                      (std::vector<State>{State::checking, State::disconnecting, State::disconnected}));
            EXPECT_EQ(t.count("GET", "/v1/node-candidates"), 1u);
        } else {
            // The outcome stays open: the record stays and no attempt runs.
            ASSERT_TRUE(t.settled());
            EXPECT_EQ(t.state(), State::failed);
            EXPECT_EQ(t.diagnostic(), L10n::text("本机已停止；上次授权结果待确认，请恢复主控后再次清理。"));
            EXPECT_EQ(problemCode(t.onMain([&] { return t.controller->cleanupError(); })), c.code);
            EXPECT_EQ(t.pending(), record);
            EXPECT_EQ(t.count("GET", "/v1/node-candidates"), 0u);
        }
        // The re-sent request is the stored one, byte for byte.
        const auto creations = t.sent("POST", "/v1/vpn-sessions");
        // Requests are kept in order, so index 0 is the clean-up's request; in the 409 case the
        // attempt's own creation comes after it.
        ASSERT_FALSE(creations.empty());
        EXPECT_EQ(creations[0].body, JSON::encoder().encode(record.request.sessionCreate()));
    }
}

TEST_F(ControllerTest, AnUndecodableRecordIsRemovedAndLogged) {
    start();
    // The JSON breaks off after a key, so decoding fails. Nothing can be re-sent from such a
    // record, and it must not block the attempt.
    storePending("{\"privateKey\":");
    driver->pushStatistics(provenStats());
    connect("jp-tyo", VPNProtocol::wireguard);
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected; }));
    const auto lines = onMain([&] { return logLines_; });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("undecodable pending connection record"), std::string::npos);
    // Only the attempt's own creation was sent.
    EXPECT_EQ(count("POST", "/v1/vpn-sessions"), 1u);
    // The vault holds a readable record again, the one of the new session.
    EXPECT_EQ(pending()->sessionID, sessionID());
}

TEST_F(ControllerTest, ATunnelStillStoppingHoldsTheControllerInDisconnecting) {
    start();
    storePending(lostCreation(deviceID).encoded());
    // A false answer means that the tunnel has not finished stopping. It meets the clean-up's
    // stop; the disconnect further down gets through.
    driver->stopAnswers(false);
    connect("jp-tyo", VPNProtocol::wireguard);
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), State::disconnecting);
    EXPECT_EQ(diagnostic(), L10n::text("系统仍在停止隧道，请稍后再次断开。"));
    EXPECT_EQ(problemCode(onMain([&] { return controller->cleanupError(); })), "tunnel_stop_pending");
    // The local stop comes before any backend work, so while the tunnel is still up not even the
    // stored creation is re-sent.
    EXPECT_EQ(requestLine(), std::vector<std::string>{});

    // Busy: only a disconnect can try again.
    const auto generation = onMain([&] { return controller->generation(); });
    connect("jp-tyo", VPNProtocol::wireguard);
    // An unchanged generation shows that the second connect was ignored and started no attempt.
    EXPECT_EQ(onMain([&] { return controller->generation(); }), generation);
    disconnect();
    EXPECT_EQ(state(), State::disconnected);
    EXPECT_FALSE(pendingText());
}

TEST_F(ControllerTest, ARevocationAnsweredNotFoundIsBelievedOnlyWhenTheSessionIsGone) {
    start();
    driver->pushStatistics(provenStats());
    connect("jp-tyo", VPNProtocol::wireguard);
    // Waiting for the pending statistics read as well means that the pushed proof is used up and
    // the monitor is idle, so the disconnect starts from a known point.
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }));
    const std::string session = *sessionID();
    const std::string path = "/v1/vpn-sessions/" + session;

    // The session still reads: the revocation is unconfirmed.
    backend.script("DELETE", path, tools::Answer::error(404, "not_found", "req_404"));
    // Only the DELETE is scripted. The read that checks the 404 still finds the live session, so
    // the revocation counts as failed.
    disconnect();
    EXPECT_EQ(state(), State::failed);
    const auto error = onMain([&] { return controller->cleanupError(); });
    EXPECT_EQ(problemCode(error), "not_found");
    EXPECT_EQ(diagnostic(), L10n::format(ConnectionDiagnostic::cleanupFailureFormat, {localizedDescription(error)}));
    // The session ID and the record outlive the failed clean-up, so the next disconnect can revoke
    // the same session.
    EXPECT_EQ(sessionID(), session);
    EXPECT_TRUE(pendingText());

    // Gone on both counts: the clean-up completes.
    backend.script("DELETE", path, tools::Answer::error(404, "not_found"));
    backend.script("GET", path, tools::Answer::error(404, "not_found"));
    disconnect();
    EXPECT_EQ(state(), State::disconnected);
    EXPECT_EQ(diagnostic(), L10n::text("已取消连接。本机隧道已停止。"));
    EXPECT_FALSE(sessionID());
    EXPECT_FALSE(pendingText());
}

// A tunnel that ended by itself may leave the machine's traffic blocked; only
// the user's disconnect asks the driver to lift that, never the stops of the
// failure itself.
TEST_F(ControllerTest, OnlyTheUsersDisconnectIsAStopForTheUser) {
    start();
    driver->pushStatistics(provenStats());
    connect("jp-tyo", VPNProtocol::wireguard);
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }));
    // The error ends the monitor's waiting read, which fails the connection without the user
    // having asked for a stop.
    driver->pushStatisticsError(std::make_exception_ptr(APIProblem::local("tunnel_unavailable")));
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), State::failed);
    const auto ended = driver->stopsByUser();
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(std::count(ended.begin(), ended.end(), true), 0) << "the failure's stops are not the user's";
    EXPECT_TRUE(sessionID().has_value());

    disconnect();
    EXPECT_EQ(state(), State::disconnected);
    const auto all = driver->stopsByUser();
    ASSERT_GT(all.size(), ended.size());
    // stopsByUser() grows by one entry per stop, so the old size is the index of the first new
    // one: after two stops by the failure, the disconnect's first is all[2].
    EXPECT_TRUE(all[ended.size()]) << "the disconnect's first stop is the user's";
    EXPECT_EQ(std::count(all.begin(), all.end(), true), 1);
}

TEST_F(ControllerTest, ConnectAfterASmartFailureCleansUpFirst) {
    start();
    // A tunnel that reports smart routing fails; the tunnel stays up.
    driver->pushStatistics(provenStats(std::nullopt, "smart"));
    // The attempt itself asks for global routing; the mode in the driver's statistics is what
    // makes the later failure keep the tunnel.
    connect("jp-tyo", VPNProtocol::wireguard);
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }));
    const std::string session = *sessionID();
    driver->pushStatisticsError(std::make_exception_ptr(APIProblem::local("tunnel_unavailable")));
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), State::failed);
    EXPECT_TRUE(onMain([&] { return controller->protectingAfterFailure(); }));
    EXPECT_TRUE(driver->running());  // smart routing keeps the tunnel up

    // The first proof was consumed by the first connection, so the second attempt needs its own.
    // This one reports no smart routing.
    driver->pushStatistics(provenStats());
    connect("jp-tyo", VPNProtocol::wireguard);
    ASSERT_TRUE(eventually([&] { return controller->state() == State::connected && driver->statisticsWaiting(); }));
    // Exactly one revocation of the old session, and the different ID below shows that the new
    // attempt did not take it over.
    EXPECT_EQ(count("DELETE", "/v1/vpn-sessions/" + session), 1u);
    EXPECT_NE(*sessionID(), session);
}
