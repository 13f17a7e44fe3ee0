/*
 * Drives the runtime's two lease loops, the engine one and the one outside the engine, against a
 * local backend, and checks requests, pauses, lease hand-overs and the cancellation code. An
 * engine cycle checks policy, application silence and engine state before it reads the session,
 * renews a short lease, waits for the node, hands the lease over and pauses 5 s. Each case sets up
 * the backend, calls running() to open the session, arranges a stop or hold, calls startLoop() and
 * waits in finished() before it asserts. Table tests rebuild the fixture for each case, so nothing
 * recorded carries over.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "UpkeepFixture.hpp"

namespace orvinta::tunnel {
namespace {

using testing::ScriptedEngine;
using tools::Answer;

using LeaseUpkeep = testing::UpkeepFixture;

// The cases bracket each threshold from both sides. With 75 s left nothing is renewed and with 74
// s it is, in both loops; a session with a return path renews only below 30 s, so 30 stays and 29
// renews.
TEST_F(LeaseUpkeep, RenewsOnlyWhenLessLeaseThanTheThresholdRemainsByTheServersClock) {
    const struct {
        bool engine;
        bool returnPath;
        double lifetime;
        bool renews;
    } cases[] = {
        {true, false, 75, false}, {true, false, 74, true},  {true, true, 30, false},
        {true, true, 29, true},   {false, false, 75, false}, {false, false, 74, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::Message() << "engine " << entry.engine << ", return path " << entry.returnPath << ", lease "
                                          << entry.lifetime);
        // The framework has already called SetUp once, so the first TearDown finds no loop to
        // stop. Later rounds stop the previous loop before its backend and runtime are replaced.
        TearDown();
        SetUp();
        // The lifetime has to be set before running(), because the session opened there gets its
        // lease from it.
        backend->setLeaseLifetime(entry.lifetime);
        running(entry.returnPath);
        // A stop at the end of the first pause limits the case to one full cycle, which is why at
        // most one renewal can be counted.
        stopAtPause(1);
        startLoop(entry.engine);
        ASSERT_TRUE(finished());
        EXPECT_EQ(requestCount("POST", sessionPath + "/renew"), entry.renews ? 1u : 0u);
        EXPECT_EQ(sleeper->pauseSeconds(), std::vector<double>{5});
        // A stop by the provider is not a cancellation, so a code here would mean that the loop
        // itself had ended the tunnel.
        EXPECT_EQ(cancelledWith(), "");
        ASSERT_TRUE(runtime->current);
        EXPECT_EQ(runtime->current->revision, entry.renews ? "2" : "1");
        const auto updates = ScriptedEngine::read(ScriptedEngine::leaseUpdates);
        // Only the engine loop passes a renewed lease to the engine. The other loop takes it into
        // the runtime alone, so the list stays empty there even after a renewal.
        if (entry.renews && entry.engine) {
            ASSERT_EQ(updates.size(), 1u);
            const auto lease = nlohmann::json::parse(updates[0]);
            EXPECT_EQ(lease["session_id"], sessionID);
            EXPECT_EQ(lease["revision"], "2");
            // The renewal happens in the first cycle, before any pause, so both times count from
            // T0: a 74 s lease ends at T0 + 74 and the server time is T0 itself.
            EXPECT_EQ(lease["lease_expires_at"], tools::LocalBackend::rfc3339(T0 + entry.lifetime));
            EXPECT_EQ(lease["server_time"], tools::LocalBackend::rfc3339(T0));
        } else {
            EXPECT_TRUE(updates.empty());
        }
        if (!entry.engine) {
            // Outside the engine the hand-over moves the session deadline to
            // the renewed lease (less the 1 s margin).
            EXPECT_EQ(deadlineAtStop.has_value(), entry.renews);
            if (entry.renews && deadlineAtStop) {
                // On the runtime's own (test) clock.
                EXPECT_GT(*deadlineAtStop, runtime->continuousNow() + 60'000'000'000);
                // The upper bound is the 74 s lease less the margin: 74 - 1 = 73 s. The lower
                // bound leaves room for the time the pause has moved the clock since the renewal.
                EXPECT_LE(*deadlineAtStop, runtime->continuousNow() + 73'000'000'000);
            }
        }
        if (entry.renews) {
            const auto renewals = backend->requests("POST", sessionPath + "/renew");
            // The renewal names the revision it was based on, here the first one, and carries no
            // other field.
            EXPECT_EQ(nlohmann::json::parse(renewals[0].body), (nlohmann::json{{"expected_revision", "1"}}));
        }
    }
}

// A lag of 2 has the node acknowledge after two pauses, while -1 means it never does, so the wait
// runs its full length of 40 × 0.5 = 20 s and the loop then goes on without the acknowledgement.
TEST_F(LeaseUpkeep, TheHandOverWaitsForTheNodeAtMostFortyReadsHalfASecondApart) {
    const struct {
        int lag;
        std::size_t pollPauses;
    } cases[] = {{2, 2}, {-1, 40}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.lag);
        TearDown();
        SetUp();
        backend->setLeaseLifetime(60);
        backend->setRenewalAcknowledgementReads(entry.lag);
        running();
        // The polls use up the first pauses, so the stop belongs to the one after them, the 5 s
        // pause that closes the cycle.
        stopAtPause(entry.pollPauses + 1);
        startLoop();
        ASSERT_TRUE(finished());
        std::vector<double> expected(entry.pollPauses, 0.5);
        expected.push_back(5);
        // With a lag of 2 the pauses are 0.5, 0.5, 5 and the session is read 1 + 2 + 1 = 4 times.
        // Without an acknowledgement there are 41 pauses and 1 + 40 = 41 reads.
        EXPECT_EQ(sleeper->pauseSeconds(), expected);
        // The cycle's read, then one read per poll and the one that found the node done.
        EXPECT_EQ(requestCount("GET", sessionPath), 1 + entry.pollPauses + (entry.lag < 0 ? 0 : 1));
        const auto updates = ScriptedEngine::read(ScriptedEngine::leaseUpdates);
        ASSERT_EQ(updates.size(), 1u) << "the lease goes to the engine even without the node's acknowledgement";
        EXPECT_EQ(nlohmann::json::parse(updates[0])["revision"], "2");
        EXPECT_EQ(cancelledWith(), "");
    }
}

// No stop is arranged, so the loop has to end by itself. Cycles at 0, 5, 10 and 15 s read the
// session; the one at 20 s finds the application silent too long and ends before its read.
TEST_F(LeaseUpkeep, TheApplicationsSilenceAndAnExpiredCountryPolicyEndTheTunnel) {
    running();
    startLoop();
    ASSERT_TRUE(finished());
    EXPECT_EQ(cancelledWith(), "control_app_unavailable");
    EXPECT_EQ(sleeper->pauseSeconds(), (std::vector<double>{5, 5, 5, 5})) << "the first cycle 20 s after the last stats";
    EXPECT_EQ(requestCount("GET", sessionPath), 4u);
    EXPECT_TRUE(runtime->stopped);

    // The policy deadline is checked first ("routing_policy_unavailable"
    // reaches the system as the general "tunnel_unavailable").
    TearDown();
    SetUp();
    running();
    // Both reasons hold at once here, 21 s of silence and a policy that ends now, so the reported
    // code shows which check comes first.
    runtime->lastAppMessage = runtime->continuousNow() - 21'000'000'000;
    runtime->countryPolicy().endAt(runtime->continuousNow());
    startLoop();
    ASSERT_TRUE(finished());
    EXPECT_EQ(cancelledWith(), "tunnel_unavailable");
    EXPECT_EQ(requestCount("GET", sessionPath), 0u);
}

// An accepted reply must carry the state as the text "running"; another state, a missing one or a
// number counts as an expired lease. A refused or null reply says nothing about the lease, so the
// loop pauses and asks again.
TEST_F(LeaseUpkeep, TheEnginesStateDecidesBeforeAnyBackendRequest) {
    const struct {
        std::string reply;
        std::string failure;
    } cases[] = {
        {R"({"ok":true,"state":"expired"})", "lease_expired"},
        {R"({"ok":true,"state":"stopped"})", "lease_expired"},
        {R"({"ok":true})", "lease_expired"},
        {R"({"ok":true,"state":1})", "lease_expired"},
        {R"({"ok":false,"error":{"code":"invalid_handle","message":"Unknown engine handle"}})", ""},
        {"", ""},  // a null text: "engine_unavailable"
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.reply);
        TearDown();
        SetUp();
        running();
        // This has to follow SetUp, which puts the default replies back.
        ScriptedEngine::statsReply = entry.reply;
        stopAtPause(2);
        startLoop();
        ASSERT_TRUE(finished());
        EXPECT_EQ(cancelledWith(), entry.failure);
        EXPECT_EQ(requestCount("GET", sessionPath), 0u);
        if (entry.failure.empty()) {
            EXPECT_EQ(sleeper->pauseSeconds(), (std::vector<double>{5, 5}));
        }
    }
}

// Answers 503 and 500 are taken as passing trouble and the read is repeated each cycle. The 401,
// 403 and 409 answers end the tunnel at the first read; 401 is reported under a code of its own,
// the others under the backend's code.
TEST_F(LeaseUpkeep, BackendAnswersThatEndTheTunnelAndOnesThatWaitForTheNextCycle) {
    const struct {
        bool engine;
        int status;
        std::string code;
        std::string failure;
    } cases[] = {
        {true, 503, "maintenance", ""},        {true, 401, "unauthenticated", "credential_refresh_required"},
        {true, 403, "device_revoked", "device_revoked"}, {true, 409, "lease_expired", "lease_expired"},
        {false, 500, "internal", ""},          {false, 403, "device_revoked", "device_revoked"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::Message() << entry.engine << " " << entry.status);
        TearDown();
        SetUp();
        running();
        backend->script("GET", sessionPath, Answer::error(entry.status, entry.code), -1);
        // Places the last application message 60 s ahead, so that silence cannot be what ends a
        // case.
        onStrand([&] { runtime->lastAppMessage = runtime->continuousNow() + 60'000'000'000; });
        stopAtPause(3);
        startLoop(entry.engine);
        ASSERT_TRUE(finished());
        EXPECT_EQ(cancelledWith(), entry.failure);
        EXPECT_EQ(requestCount("GET", sessionPath), entry.failure.empty() ? 3u : 1u);
    }
}

// Both parts of the session count: a failed or closed status ends the tunnel although it is still
// authorized, and so does a ready session whose desired state is no longer "authorized". The loop
// ends on the read itself, before it asks for a renewal.
TEST_F(LeaseUpkeep, ASessionThatIsNoLongerAuthorizedOrHasEndedFailsWithLeaseExpired) {
    const struct {
        bool engine;
        const char* status;
        const char* desired;
    } cases[] = {{true, "failed", "authorized"}, {true, "closed", "authorized"}, {true, "ready", "revoked"},
                 {false, "failed", "authorized"}, {false, "ready", "suspended"}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::Message() << entry.engine << " " << entry.status << " " << entry.desired);
        TearDown();
        SetUp();
        running();
        ASSERT_TRUE(backend->setVPNSessionState(sessionID, entry.status, entry.desired));
        startLoop(entry.engine);
        ASSERT_TRUE(finished());
        EXPECT_EQ(cancelledWith(), "lease_expired");
        EXPECT_EQ(requestCount("POST", sessionPath + "/renew"), 0u);
    }
}

// The first read finds the session in order and the renewal goes out. The state turns during the
// first 0.5 s pause, so the next poll ends the tunnel and the renewed lease never reaches the
// engine.
TEST_F(LeaseUpkeep, ADesiredStateThatTurnsWhileWaitingForTheNodeFailsWithLeaseExpired) {
    for (const bool engine : {true, false}) {
        SCOPED_TRACE(engine);
        TearDown();
        SetUp();
        backend->setLeaseLifetime(60);
        backend->setRenewalAcknowledgementReads(-1);
        running();
        sleeper->onPause = [this](std::size_t count) {
            if (count == 1) backend->setVPNSessionState(sessionID, "ready", "revoked");
        };
        startLoop(engine);
        ASSERT_TRUE(finished());
        EXPECT_EQ(cancelledWith(), "lease_expired");
        EXPECT_EQ(sleeper->pauseSeconds(), std::vector<double>{0.5});
        EXPECT_TRUE(ScriptedEngine::read(ScriptedEngine::leaseUpdates).empty());
    }
}

// The backend has already renewed when the engine refuses. The runtime therefore takes the new
// session over only after the engine accepts it, and of these codes only "lease_expired" ends the
// tunnel.
TEST_F(LeaseUpkeep, ARefusedLeaseUpdateWaitsOrEndsTheTunnelByItsCode) {
    const struct {
        std::string reply;
        std::string failure;
    } cases[] = {
        {R"({"ok":false,"error":{"code":"stale_revision","message":"x"}})", ""},
        {R"({"ok":false,"error":{"code":"session_conflict","message":"x"}})", ""},
        {R"({"ok":false,"error":{"code":"lease_expired","message":"x"}})", "lease_expired"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.reply);
        TearDown();
        SetUp();
        backend->setLeaseLifetime(60);
        running();
        ScriptedEngine::leaseReply = entry.reply;
        stopAtPause(1);
        startLoop();
        ASSERT_TRUE(finished());
        EXPECT_EQ(cancelledWith(), entry.failure);
        ASSERT_TRUE(runtime->current);
        EXPECT_EQ(runtime->current->revision, "1") << "the session in force stays when the engine refuses";
    }
}

// The scripted answer is used once and is valid JSON but an array, not a session. The second
// cycle's renewal reaches the backend's normal handling, so the engine sees one update and the
// revision ends at 2.
TEST_F(LeaseUpkeep, ARenewalAnswerThatDoesNotDecodeIsRetriedFromAFreshReadNextCycle) {
    backend->setLeaseLifetime(60);
    running();
    backend->script("POST", sessionPath + "/renew", Answer::json(200, "[1,2]"));
    stopAtPause(2);
    startLoop();
    ASSERT_TRUE(finished());
    EXPECT_EQ(cancelledWith(), "");
    EXPECT_EQ(requestCount("POST", sessionPath + "/renew"), 2u);
    EXPECT_EQ(ScriptedEngine::read(ScriptedEngine::leaseUpdates).size(), 1u);
    EXPECT_EQ(runtime->current->revision, "2");
}

// The held 401 would normally cancel the tunnel, so an empty code shows that the loop compares its
// generation again after the await.
TEST_F(LeaseUpkeep, AnAnswerThatArrivesAfterItsRunEndedIsDropped) {
    // Whatever the backend says once a stop or a new start has come in between,
    // the loop ends without touching the tunnel; the new run keeps its state.
    const struct {
        bool engine;
        bool stop;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(::testing::Message() << "engine " << entry.engine << ", stop " << entry.stop);
        TearDown();
        SetUp();
        running();
        backend->script("GET", sessionPath, Answer::error(401, "unauthenticated"), -1);
        backend->hold("GET", sessionPath);
        startLoop(entry.engine);
        // The read must be under way before the run ends; otherwise the loop could end without
        // ever having an answer to drop.
        ASSERT_TRUE(backend->waitForHeld("GET", sessionPath, 1));
        if (entry.stop) {
            io.run(runtime->stop());
        } else {
            onStrand([&] { runtime->generation = 2; });  // a new start took over
        }
        backend->release("GET", sessionPath);
        ASSERT_TRUE(finished());
        EXPECT_EQ(cancelledWith(), "");
        // The stop also moves the generation from 1 to 2, so both ways of ending the run leave the
        // same number and differ only in the stopped flag.
        EXPECT_EQ(runtime->generation, 2);
        EXPECT_EQ(runtime->stopped, entry.stop);
        EXPECT_TRUE(provider->appliedSettings.empty());
    }
}

TEST_F(LeaseUpkeep, TheSessionIdentifierGoesIntoThePathAsOneEncodedSegment) {
    running();
    // Only the runtime's copy of the identifier changes. Unencoded, its slashes, question mark and
    // hash would point the request at another path or cut it short; encoded, they become %2F, %3F
    // and %23, while the dots stay as they are.
    onStrand([&] { runtime->current->id = "vs 1/../../me?x=#"; });
    stopAtPause(1);
    startLoop();
    ASSERT_TRUE(finished());
    const auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/vpn-sessions/vs%201%2F..%2F..%2Fme%3Fx%3D%23");
    EXPECT_EQ(cancelledWith(), "") << "the backend's 404 waits for the next cycle";
}

// The silence of 60 s and the ended policy would each stop the engine loop in its first cycle.
// This loop ignores both and needs no engine handle, so it reads the session in all six cycles.
TEST_F(LeaseUpkeep, OutsideTheEngineTheLoopNeitherWatchesTheApplicationNorCallsTheEngine) {
    running();
    onStrand([&] {
        runtime->handle.reset();
        runtime->mode = RunMode::certificateRun();
        runtime->lastAppMessage = runtime->continuousNow() - 60'000'000'000;
        runtime->countryPolicy().endAt(runtime->continuousNow());
    });
    stopAtPause(6);
    startLoop(false);
    ASSERT_TRUE(finished());
    EXPECT_EQ(cancelledWith(), "");
    EXPECT_EQ(requestCount("GET", sessionPath), 6u);
    EXPECT_EQ(ScriptedEngine::read(ScriptedEngine::statsCalls), 0);
}

TEST_F(LeaseUpkeep, ALoopThatIsReplacedIsCancelledRatherThanLeftRunning) {
    running();
    sleeper->hold();
    startLoop();
    // Waits until the loop rests in its first pause, so that the cancellation meets it there,
    // after exactly one read.
    ASSERT_TRUE(eventually([&] { return sleeper->held() == 1; }));
    // Another loop takes the renewal over: the first one ends at once.
    onStrand([&] {
        runtime->leaseRenewal().adopt(RuntimeTask(runtime->strand(), std::make_shared<boost::asio::cancellation_signal>()));
    });
    ASSERT_TRUE(finished());
    EXPECT_EQ(cancelledWith(), "");
    EXPECT_EQ(requestCount("GET", sessionPath), 1u);
    bool running = false;
    onStrand([&] { running = runtime->leaseRenewal().running(); });
    EXPECT_TRUE(running) << "the new loop is the one in force";
    // No coroutine runs behind the adopted task, so it is ended by hand.
    onStrand([&] { runtime->leaseRenewal().end(); });
}

TEST_F(LeaseUpkeep, TheLoopEndsWhenItsTaskIsCancelledOrTheRuntimeIsGone) {
    running();
    sleeper->hold();
    startLoop();
    ASSERT_TRUE(eventually([&] { return sleeper->held() == 1; }));
    onStrand([&] { runtime->leaseRenewal().end(); });  // wakes the held pause
    ASSERT_TRUE(finished());
    EXPECT_EQ(cancelledWith(), "");
    EXPECT_EQ(requestCount("GET", sessionPath), 1u);

    // A task made for a runtime that is gone before it runs does nothing.
    std::weak_ptr<TunnelRuntime> weak = runtime;
    // An awaitable starts suspended, so the call runs none of the loop yet. It does not keep the
    // runtime alive either, as the expired weak pointer shows.
    boost::asio::awaitable<void> orphan = runtime->maintainEngineLease(1);
    runtime.reset();
    EXPECT_TRUE(weak.expired());
    backend->clearRequests();
    io.run(std::move(orphan));
    EXPECT_TRUE(backend->requests().empty());
    // Gives the fixture a runtime again and empties the future, so TearDown finds no loop to stop
    // or wait for.
    runtime = TunnelRuntime::create(io.executor(), ScriptedEngine::functions());
    done = {};
}

}  // namespace
}  // namespace orvinta::tunnel
