/*
 * Drives a manager through starts, renewals, rebinds, stops and expiry without real time, sockets
 * or timers. Tests move a virtual clock, set failures and counters on a shared script that the
 * engine pieces consult, and run scheduled checks by hand. They then compare handles, remaining
 * milliseconds, packet codes and error texts. Much of the arithmetic rests on one rule: a
 * session's deadline is fixed by its first start and later moves only with a newer lease revision.
 */
#include <gtest/gtest.h>

#include <functional>

#include "backend/Error.hpp"
#include "backend/Manager.hpp"
#include "support/EngineFixtures.hpp"

namespace orvinta::backend {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::startConfig;
using testing::startDocument;

// Declaration order matters: the manager is built from the clock, script and scheduler, so it has
// to come after them. The script and scheduler are shared pointers, which lets a test change or
// inspect them while the manager holds them too.
class ManagerTest : public ::testing::Test {
protected:
    testing::VirtualClock clock;
    std::shared_ptr<testing::EngineScript> script = std::make_shared<testing::EngineScript>();
    std::shared_ptr<testing::ManualScheduler> scheduler = std::make_shared<testing::ManualScheduler>();
    Manager manager{clock.function(), std::make_shared<testing::ScriptedAssembly>(script), scheduler};

    // Turns a refusal into "code: message", so one comparison covers both parts. Only Error is
    // caught; another exception type escapes and fails the test.
    std::string outcome(const std::function<void()>& body) {
        try {
            body();
            return "ok";
        } catch (const Error& error) {
            return error.code() + ": " + error.message();
        }
    }
    std::uint64_t start(const json& document) { return manager.start(nullptr, startConfig(document)); }
    std::string startOutcome(const json& document) {
        return outcome([&] { (void)start(document); });
    }
    std::int64_t remainingMs(std::uint64_t handle) { return manager.GetStats(handle).lease_remaining_ms; }
};

// The deadline belongs to the session, not to the handle: stopping and starting again yields a new
// handle but the old end.
TEST_F(ManagerTest, HandlesCountFromOneAndARestartCannotGainTime) {
    const json document = startDocument();  // 61 s lease: 60 s for the engine
    const auto first = start(document);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(script->lastConfigText, "endpoint=192.0.2.1:51820\n");
    EXPECT_EQ(startOutcome(document), "session_active: Session already has an engine");
    clock.advance(20s);
    manager.Stop(first);
    const auto second = start(document);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(remainingMs(second), 40'000);  // the deadline of the first start
    manager.Stop(second);

    // The session is stopped by now, yet its record still judges each start: first the connection,
    // then the revision, the content of an equal revision, and the server time.
    json changed = document;
    changed["connection"]["dns_servers"] = {"10.7.0.9"};
    EXPECT_EQ(startOutcome(changed), "session_conflict: Session connection differs from its original configuration");
    EXPECT_EQ(startOutcome(startDocument("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "4")),
              "stale_revision: Older lease revision rejected");
    EXPECT_EQ(startOutcome(startDocument("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "5", 90)),
              "lease_conflict: Conflicting lease revision");
    // This refusal must leave no trace of revision 6, or the differing revision 6 started next
    // would be a conflict.
    EXPECT_EQ(startOutcome(startDocument("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "6", 61, -10)),
              "stale_clock: Older server clock sample rejected");

    // Revision 6 moves the end by 30 s: the recorded deadline moves by that much,
    // though a fresh reading would allow 90 s.
    const auto third = start(startDocument("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "6", 91, 0));
    // 60 s from the first start, plus 30 s, minus the 20 s already gone.
    EXPECT_EQ(remainingMs(third), 70'000);
    manager.Stop(third);
    clock.advance(71s);
    // The same document was accepted before, but the clock is now 1 s past its recorded deadline.
    EXPECT_EQ(startOutcome(startDocument("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "6", 91, 0)),
              "lease_expired: Lease cannot be replayed after expiration");
}

// The deadline is recorded even though no engine came up: 60 s minus the 15 s spent before the
// retry leaves 45 s. Otherwise repeated failures could stretch a lease.
TEST_F(ManagerTest, AFailedResolutionKeepsTheSessionAndItsDeadline) {
    script->failResolve = true;
    EXPECT_EQ(startOutcome(startDocument()), "endpoint_unavailable: Endpoint host could not be resolved");
    clock.advance(15s);
    script->failResolve = false;
    const auto handle = start(startDocument());
    EXPECT_EQ(remainingMs(handle), 45'000);
}

// A start that fails midway has to close what it opened and free the session; if it did not, the
// next attempt would report an active engine. The close count is cumulative, one for each failed
// start.
TEST_F(ManagerTest, EngineFailuresReleaseThePieces) {
    script->failIpcSet = true;
    EXPECT_EQ(startOutcome(startDocument()),
              "engine_config_failed: The protocol engine rejected its validated configuration");
    EXPECT_EQ(script->closes, 1);
    script->failIpcSet = false;
    script->failUp = true;
    EXPECT_EQ(startOutcome(startDocument()),
              "engine_start_failed: The protocol engine could not open its protected transport");
    EXPECT_EQ(script->closes, 2);
    script->failUp = false;
    EXPECT_EQ(start(startDocument()), 1u);  // failed starts issue no handle
}

TEST_F(ManagerTest, TheExpiryCheckRunsEverySecondAndFinishesAtTheDeadline) {
    const auto handle = start(startDocument("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", "1", 11));  // 10 s
    EXPECT_EQ(scheduler->lastDelay(), 1s);
    script->rxBytes = 1234;
    script->txBytes = 99;
    for (int second = 1; second < 10; ++second) {
        clock.advance(1s);
        // Exactly one check is pending each time: a run schedules its successor, without piling up
        // extra ones.
        EXPECT_EQ(scheduler->runPending(), 1u);
        EXPECT_EQ(manager.GetStats(handle).state, "running");
    }
    // The scheduler has no clock and runs the check early, at 9.5 s. With half a second left, the
    // next delay shrinks from 1 s to 500 ms, so the check lands on the deadline rather than after
    // it.
    clock.advance(500ms);
    scheduler->runPending();
    EXPECT_EQ(scheduler->lastDelay(), 500ms);
    clock.advance(500ms);
    scheduler->runPending();
    const auto stats = manager.GetStats(handle);
    EXPECT_EQ(stats.state, "expired");
    EXPECT_EQ(stats.lease_remaining_ms, 0);
    // The final counters stay readable after expiry, as decimal text.
    EXPECT_EQ(stats.rx_bytes, "1234");
    EXPECT_EQ(stats.tx_bytes, "99");
    EXPECT_EQ(scheduler->pending(), 0u);
    EXPECT_EQ(manager.PushPacket(handle, testing::ipv4Packet({10, 7, 0, 2}, {1, 1, 1, 1})), -2);
}

// No scheduled check is run here, so the refusal at exactly 60 s comes from the push itself. A
// known but expired handle gives -2, an unknown one -1.
TEST_F(ManagerTest, PacketsStopAtTheDeadlineBeforeAnyCheckRuns) {
    const auto handle = start(startDocument());
    const auto packet = testing::ipv4Packet({10, 7, 0, 2}, {1, 1, 1, 1});
    EXPECT_EQ(manager.PushPacket(handle, packet), 0);
    clock.advance(60s);
    EXPECT_EQ(manager.PushPacket(handle, packet), -2);
    EXPECT_EQ(manager.PushPacket(99, packet), -1);
    std::vector<std::uint8_t> buffer(1500);
    EXPECT_EQ(manager.ReadPacket(99, buffer, 0ns), -1);
}

TEST_F(ManagerTest, RenewalsMoveTheDeadlineByTheChangeOfTheEnd) {
    const json document = startDocument();
    const auto handle = start(document);
    clock.advance(10s);
    // Sending the identical revision again is accepted but changes nothing: 60 s minus 10 s
    // remain.
    EXPECT_EQ(outcome([&] { manager.UpdateLease(handle, ParseLease(testing::leaseDocument(document).dump())); }), "ok");
    EXPECT_EQ(remainingMs(handle), 50'000);

    // Revision 6 ends 100 s later: +100 s (its own reading would allow 160 s).
    json renewal = testing::leaseDocument(startDocument("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "6", 161, 0));
    manager.UpdateLease(handle, ParseLease(renewal.dump()));
    EXPECT_EQ(remainingMs(handle), 150'000);
    // Revision 7 moves the end by 539 s; its own reading allows only 399 s from now.
    json bounded = testing::leaseDocument(startDocument("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "7", 400, 300));
    manager.UpdateLease(handle, ParseLease(bounded.dump()));
    // Moving the end would give 150 + 539 = 689 s, so the smaller value, the lease's own reading,
    // wins.
    EXPECT_EQ(remainingMs(handle), 399'000);

    // The offset shifts the server time and the length counts from there: 400 s at offset 300 ends
    // at 700.
    const auto lease = [](const char* revision, int seconds, int offset) {
        return ParseLease(
            testing::leaseDocument(startDocument("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", revision, seconds, offset))
                .dump());
    };
    EXPECT_EQ(outcome([&] { manager.UpdateLease(handle, lease("6", 161, 0)); }),
              "stale_revision: Older lease revision rejected");
    EXPECT_EQ(outcome([&] { manager.UpdateLease(handle, lease("7", 500, 300)); }),
              "lease_conflict: Conflicting lease revision");
    // Revision 8 is newer and ends at 700 like revision 7, but its server time of 200 lies behind
    // the accepted 300.
    EXPECT_EQ(outcome([&] { manager.UpdateLease(handle, lease("8", 500, 200)); }),
              "stale_clock: Older server clock sample rejected");
    // Revision and server time are both newer here, so only the session id can cause the refusal.
    EXPECT_EQ(outcome([&] {
                  manager.UpdateLease(handle, ParseLease(testing::leaseDocument(startDocument(
                                                             "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d", "9", 61, 400))
                                                             .dump()));
              }),
              "session_conflict: Lease belongs to another session");
}

// A stopped handle stays known: stopping it twice is harmless and its packets get -2, whereas
// handle 42, never issued, is an error even for Stop.
TEST_F(ManagerTest, StoppedEnginesAnswerWithTheirFinalState) {
    const auto handle = start(startDocument());
    manager.Stop(handle);
    manager.Stop(handle);
    EXPECT_EQ(manager.GetStats(handle).state, "stopped");
    EXPECT_EQ(outcome([&] { manager.Rebind(handle); }), "lease_expired: Engine is not active");
    EXPECT_EQ(outcome([&] { manager.UpdateLease(handle, ParseLease(testing::leaseDocument(startDocument()).dump())); }),
              "lease_expired: Stopped or expired engines cannot be renewed");
    EXPECT_EQ(outcome([&] { manager.Stop(42); }), "invalid_handle: Unknown engine handle");
    EXPECT_EQ(outcome([&] { (void)manager.GetStats(42); }), "invalid_handle: Unknown engine handle");
    EXPECT_EQ(manager.PushPacket(handle, testing::ipv4Packet({10, 7, 0, 2}, {1, 1, 1, 1})), -2);
}

// An engine whose transport cannot reopen must not go on as running. The script counts both
// rebinds, the failed one included.
TEST_F(ManagerTest, AFailedRebindStopsTheEngine) {
    const auto handle = start(startDocument());
    manager.Rebind(handle);
    script->failBindUpdate = true;
    EXPECT_EQ(outcome([&] { manager.Rebind(handle); }), "rebind_failed: Protected transport could not reopen");
    EXPECT_EQ(manager.GetStats(handle).state, "stopped");
    EXPECT_EQ(script->rebinds, 2);
}

TEST_F(ManagerTest, SessionRecordsAreBounded) {
    // 24 fixed characters, 12 digits and the terminating null make 37.
    char id[37];
    for (int i = 0; i < 2048; ++i) {
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        // Stopping frees the engine but not the session's record, so 2048 stopped sessions still
        // fill the table and a new id is refused.
        manager.Stop(start(startDocument(id)));
    }
    EXPECT_EQ(startOutcome(startDocument("00000000-0000-4000-8000-999999999999")),
              "capacity_exceeded: Session replay-protection capacity reached");
}

TEST_F(ManagerTest, TheClockMustBeReadable) {
    // The fixture's clock always reads, so this test needs a manager of its own.
    Manager blind([] { return clockUnavailable; }, std::make_shared<testing::ScriptedAssembly>(script), scheduler);
    EXPECT_EQ(outcome([&] { (void)blind.start(nullptr, startConfig(startDocument())); }),
              "clock_unavailable: A suspend-aware clock is unavailable");
}

}  // namespace
}  // namespace orvinta::backend
