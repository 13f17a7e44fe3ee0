/*
 * Tests how APIClient::refresh renews a session exactly once although callers, processes and
 * sign-outs compete for it. The vault item is the shared state: before sending, the client adds a
 * refreshStarted mark to the stored session, then replaces the item on success, removes the mark
 * if the request never left, or deletes the item if the outcome is unclear. Other processes are
 * played by vault and sleeper hooks that rewrite the item at a chosen moment. Held answers, with
 * loop.start and loop.settle, let a test act while a request is out; release must come before the
 * result is read, unless a sign-out ends the call.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <future>

#include "ClientTesting.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

constexpr const char* refreshPath = "/v1/auth/refresh";

class RefreshTest : public ClientTest {
protected:
    // No session is stored here, so each test decides what the vault holds before it refreshes.
    void SetUp() override { client = makeClient(); }

    // An expired stored session "a" and a scripted renewal to session "b".
    NativeSession expiredStored() {
        auto session = makeSession("a", now(), -5);
        putSession(session);
        return session;
    }
    // A held answer stays back until transport->release(), which keeps the refresh in flight while
    // the test acts. The transport must be the one the current client uses.
    NativeSession scriptRenewal(const std::string& label = "b", bool held = false) {
        auto renewed = makeSession(label, now(), 3600);
        auto answer = ScriptedAnswer::json(200, sessionJSON(renewed));
        transport->on("POST", refreshPath, held ? std::move(answer).held() : std::move(answer));
        return renewed;
    }
    std::size_t refreshRequests() const { return transport->count("POST", refreshPath); }

    std::shared_ptr<APIClient> client;
};

// --- Within one process ------------------------------------------------------------

TEST_F(RefreshTest, ConcurrentCallersShareOneRefresh) {
    // The second caller asks for a forced refresh, yet still joins: a running refresh already
    // delivers a new token, and a second request would spend refresh-a twice.
    const auto old = expiredStored();
    const auto renewed = scriptRenewal("b", true);
    auto first = loop.start(client->refresh(false));
    auto second = loop.start(client->refresh(true));  // joins whatever runs
    loop.settle();
    ASSERT_EQ(transport->held(), 1u);
    // While the request is out, the stored session carries this process's mark.
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->refreshStarted, now());
    // The mark is added beside the old session, which stays intact so that it can be restored if
    // the request never leaves.
    EXPECT_EQ(stored()->session, old);

    transport->release();
    loop.settle();
    EXPECT_EQ(first->get(), renewed);
    EXPECT_EQ(second->get(), renewed);
    EXPECT_EQ(refreshRequests(), 1u);
    EXPECT_EQ(stored(), (StoredSession{renewed, std::nullopt}));

    const auto request = transport->requests().at(0);
    EXPECT_EQ(request.url, std::string(origin) + refreshPath);
    // The refresh token in the body is the only credential here; the expired access token is not
    // sent along.
    EXPECT_EQ(request.body, R"({"refresh_token":"refresh-a"})");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("Idempotency-Key"), std::nullopt);

    // Finished and cleared: the next call looks at the vault again.
    EXPECT_EQ(run(client->refresh(false)), renewed);
    EXPECT_EQ(refreshRequests(), 1u);
}

TEST_F(RefreshTest, ReuseMarginAndForce) {
    struct Case {
        // Seconds from now until expiry; negative means already expired.
        double validFor;
        bool force;
        bool sends;
    };
    // A session is reused only with more than 30 seconds left: 31 is served from the vault,
    // exactly 30 is renewed. Force overrides even 3600.
    for (const Case c : {Case{31, false, false}, Case{30, false, true}, Case{-1, false, true}, Case{3600, true, true}}) {
        transport = std::make_shared<ScriptedTransport>(clock);
        client = makeClient();
        const auto session = makeSession("a", now(), c.validFor);
        putSession(session);
        // Queued even for the case that must not send, so a needless refresh would succeed and
        // show up in the count and the result.
        const auto renewed = scriptRenewal();
        const auto result = run(client->refresh(c.force));
        EXPECT_EQ(refreshRequests(), c.sends ? 1u : 0u) << c.validFor;
        EXPECT_EQ(result, c.sends ? renewed : session) << c.validFor;
    }
}

TEST_F(RefreshTest, NoStoredSessionIsUnauthenticated) {
    expectProblem([&] { run(client->refresh(false)); }, "unauthenticated", 401);
    expectProblem([&] { run(client->refresh(true)); }, "unauthenticated", 401);
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(RefreshTest, UndecodableItemPassesTheDecoderErrorAndStays) {
    // The item has a mark but no session. The decoder's error reaches the caller unchanged and the
    // item is not deleted.
    putText("session", R"({"refreshStarted":"2027-01-01T00:00:00Z"})");
    EXPECT_THROW(run(client->refresh(false)), DecodingError);
    EXPECT_TRUE(text("session"));
}

// --- Failures after the mark ---------------------------------------------------------

TEST_F(RefreshTest, UncertainOutcomesDropTheSession) {
    // Once the request may have reached the server, the old refresh token may be used up. A
    // refusal, an unreadable success, a lost connection and an unknown exception therefore end
    // alike: the session is dropped and refresh_uncertain is reported.
    const std::vector<ScriptedAnswer> answers = {
        ScriptedAnswer::problem(401, "invalid_refresh"),
        ScriptedAnswer::problem(500, "internal"),
        ScriptedAnswer::json(200, ""),          // reads as {} and fails to decode
        ScriptedAnswer::json(200, R"({"access_token":"x"})"),
        ScriptedAnswer::failure(URLError::Code::timedOut),
        ScriptedAnswer::failure(URLError::Code::networkConnectionLost),
        ScriptedAnswer::failure(URLError::Code::cannotConnectToHost),
        ScriptedAnswer::throwing(std::make_exception_ptr(std::runtime_error("anything"))),
    };
    for (const auto& answer : answers) {
        // The previous round deleted the item, so each answer needs a freshly stored session.
        expiredStored();
        transport->on("POST", refreshPath, answer);
        expectProblem([&] { run(client->refresh(false)); }, "refresh_uncertain", 401);
        EXPECT_EQ(stored(), std::nullopt);
    }
}

TEST_F(RefreshTest, RequestsThatNeverLeftTheMachineKeepTheOldSession) {
    using Code = URLError::Code;
    // With these codes the server cannot have seen the token. The mark is taken off, the old
    // session stays usable, and the original URLError is passed on rather than refresh_uncertain.
    for (const Code code : {Code::notConnectedToInternet, Code::cannotFindHost, Code::dnsLookupFailed,
                            Code::dataNotAllowed, Code::internationalRoamingOff}) {
        const auto old = expiredStored();
        transport->on("POST", refreshPath, ScriptedAnswer::failure(code));
        try {
            run(client->refresh(false));
            ADD_FAILURE() << "no error";
        } catch (const URLError& error) {
            EXPECT_EQ(error.code(), code);
        }
        EXPECT_EQ(stored(), (StoredSession{old, std::nullopt})) << URLError::name(code);
    }
}

TEST_F(RefreshTest, FailureToClearTheMarkIsThrownInstead) {
    expiredStored();
    transport->on("POST", refreshPath, ScriptedAnswer::failure(URLError::Code::cannotFindHost));
    // The hook runs when the request goes out, after the mark was written, so the write that fails
    // is the one meant to clear it. Its error then hides cannotFindHost.
    transport->onRequest = [&](const HTTPRequest&) { vault->failingPrefix = "session"; };
    expectProblem([&] { run(client->refresh(false)); }, "keychain_-36", 0);
}

TEST_F(RefreshTest, FailureToStoreTheNewSessionIsUncertain) {
    expiredStored();
    scriptRenewal();
    // The mark is stored before this takes effect. The server has renewed, but the new tokens
    // cannot be kept, so the caller must not be told of a success.
    transport->onRequest = [&](const HTTPRequest&) { vault->failingPrefix = "session"; };
    expectProblem([&] { run(client->refresh(false)); }, "refresh_uncertain", 401);
}

TEST_F(RefreshTest, SessionReplacedDuringTheRequestIsLeftAlone) {
    expiredStored();
    scriptRenewal("b", true);
    auto call = loop.start(client->refresh(false));
    loop.settle();
    const auto other = makeSession("other", now(), 3600);
    // The item no longer equals the one this refresh marked, so the renewed session "b" is not
    // written, and the caller gets an error although the server answered 200.
    putSession(other);  // a sign-in elsewhere
    transport->release();
    loop.settle();
    expectProblem([&] { call->get(); }, "refresh_uncertain", 401);
    EXPECT_EQ(stored(), (StoredSession{other, std::nullopt}));
}

TEST_F(RefreshTest, ItemVanishingBeforeTheMarkIsUnauthenticated) {
    expiredStored();
    // Deletes the item between the client's read and its marking write. Status 0 tells this case
    // apart from the 401 given when no session was there to begin with.
    vault->beforeUpdate = [&](const std::string&) { vault->write(std::nullopt, "session"); };
    expectProblem([&] { run(client->refresh(false)); }, "unauthenticated", 0);
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(RefreshTest, LostRaceForTheMarkLooksAgainWithoutPausing) {
    expiredStored();
    const auto theirs = makeSession("theirs", now(), 3600);
    vault->beforeUpdate = [&](const std::string&) {
        vault->beforeUpdate = nullptr;
        putSession(theirs);  // another process renewed between our read and our mark
    };
    // Losing the marking write means the item changed, so the client reads it again at once. It
    // finds a valid unmarked session and needs neither a pause nor a request.
    EXPECT_EQ(run(client->refresh(false)), theirs);
    EXPECT_EQ(sleeper->count(), 0u);
    EXPECT_EQ(transport->count(), 0u);
}

// --- The mark of another process ---------------------------------------------------------

TEST_F(RefreshTest, FreshMarkIsWaitedForThenTheirSessionIsUsed) {
    // Valid for an hour, yet not served: an unforced caller also waits while a fresh mark shows
    // that another process is renewing.
    const auto ours = makeSession("a", now(), 3600);  // valid, but marked
    putStored(StoredSession{ours, now()});
    const auto theirs = makeSession("theirs", now(), 3600);
    sleeper->onPause = [&](std::size_t n) {
        // The item changes during the third pause, hence exactly three pauses of 200 ms before the
        // client sees it.
        if (n == 3) putSession(theirs);
    };
    EXPECT_EQ(run(client->refresh(false)), theirs);
    EXPECT_EQ(transport->count(), 0u);
    const auto pauses = sleeper->pauses();
    ASSERT_EQ(pauses.size(), 3u);
    for (const auto pause : pauses) EXPECT_EQ(pause, std::chrono::milliseconds(200));
}

TEST_F(RefreshTest, ForcedCallerRefreshesAgainWithTheirNewToken) {
    putStored(StoredSession{makeSession("a", now(), 3600), now()});
    const auto theirs = makeSession("theirs", now(), 3600);
    // The new session is valid, but force still asks for a renewal. It has to use the token read
    // after the wait, refresh-theirs, because refresh-a is outdated by then.
    sleeper->onPause = [&](std::size_t) { putSession(theirs); };
    const auto renewed = scriptRenewal();
    EXPECT_EQ(run(client->refresh(true)), renewed);
    EXPECT_EQ(transport->requests().at(0).body, R"({"refresh_token":"refresh-theirs"})");
}

TEST_F(RefreshTest, MarkAgeDecidesBetweenWaitingAndGivingUp) {
    struct Case {
        // Seconds since the mark was set; negative puts it in the future, as a differing clock
        // might.
        double age;
        bool abandoned;
    };
    // A mark is abandoned only when older than 60 seconds: 60 still waits, 61 gives up. One from
    // an hour ahead counts as fresh. Force makes no difference to this choice.
    for (const Case c : {Case{59, false}, Case{60, false}, Case{-3600, false}, Case{61, true}}) {
        for (const bool force : {false, true}) {
            // At the exact limit of 60, a fraction of a second lost in storing could tip the age
            // to the wrong side.
            clock->setWall(std::ceil(clock->wall()));  // stored dates keep whole seconds
            sleeper = std::make_shared<SteppingSleeper>(clock);
            transport = std::make_shared<ScriptedTransport>(clock);
            client = makeClient();
            const auto session = makeSession("a", now(), 3600);
            putStored(StoredSession{session, now().addingSeconds(-c.age)});
            // Storing the same session without a mark is what a process leaves behind when its
            // request never went out. After this one pause the unforced caller gets that session,
            // and the forced one renews it.
            sleeper->onPause = [&](std::size_t) { putSession(session); };  // the other process gave up
            const auto renewed = scriptRenewal();
            if (c.abandoned) {
                // The process that set the mark may have spent the token before it stopped, so the
                // session is dropped without waiting or sending.
                expectProblem([&] { run(client->refresh(force)); }, "refresh_uncertain", 401);
                EXPECT_EQ(stored(), std::nullopt);
                EXPECT_EQ(sleeper->count(), 0u);
            } else {
                EXPECT_EQ(run(client->refresh(force)), force ? renewed : session) << c.age;
                EXPECT_EQ(sleeper->count(), 1u) << c.age;
            }
        }
    }
}

TEST_F(RefreshTest, AbandonedMarkDeletionSparesAnItemThatChanged) {
    putStored(StoredSession{makeSession("a", now(), 3600), now().addingSeconds(-61)});
    const auto theirs = makeSession("theirs", now(), 3600);
    // Replaces the item after its mark was judged too old but before the deletion. The deletion
    // applies only to the item that was read, so the new session survives, though this caller
    // still gets refresh_uncertain.
    vault->beforeUpdate = [&](const std::string&) {
        vault->beforeUpdate = nullptr;
        putSession(theirs);
    };
    expectProblem([&] { run(client->refresh(false)); }, "refresh_uncertain", 401);
    EXPECT_EQ(stored(), (StoredSession{theirs, std::nullopt}));
}

TEST_F(RefreshTest, FiftyPausesThenRefreshInProgress) {
    const StoredSession marked{makeSession("a", now(), 3600), now()};
    putStored(marked);
    const double wallBefore = clock->wall();
    expectProblem([&] { run(client->refresh(false)); }, "refresh_in_progress", 0);
    // Fifty pauses of 200 ms make the 10 seconds checked below. The mark is then only 10 seconds
    // old, well under the 60 that would make it abandoned, so it is left for its owner.
    EXPECT_EQ(sleeper->count(), 50u);
    EXPECT_NEAR(clock->wall() - wallBefore, 10, 1e-4);
    EXPECT_EQ(stored(), marked);
    EXPECT_EQ(transport->count(), 0u);
}

// --- Sign-out and cancellation -------------------------------------------------------------

TEST_F(RefreshTest, SignOutDuringTheRequestNeverWritesTheSessionBack) {
    expiredStored();
    scriptRenewal("b", true);
    auto first = loop.start(client->refresh(false));
    auto second = loop.start(client->refresh(false));
    loop.settle();
    ASSERT_EQ(transport->held(), 1u);
    // The answer is still held, so it is the sign-out that ends the shared refresh. Both waiting
    // callers get refresh_uncertain, and no late write brings the session back.
    run(client->clearSession());
    loop.settle();
    expectProblem([&] { first->get(); }, "refresh_uncertain", 401);
    expectProblem([&] { second->get(); }, "refresh_uncertain", 401);
    EXPECT_EQ(stored(), std::nullopt);
    // A refresh after the sign-out starts afresh and finds nothing.
    expectProblem([&] { run(client->refresh(false)); }, "unauthenticated", 401);
}

TEST_F(RefreshTest, OldRefreshDoesNotClearANewerTask) {
    expiredStored();
    scriptRenewal("b", true);
    auto old = loop.start(client->refresh(false));
    loop.settle();
    run(client->clearSession());  // sign-out: the old task is cancelled ...

    const auto next = makeSession("c", now(), -5);  // ... and a new sign-in follows
    // Stored already expired, so the next unforced call has to start a refresh of its own.
    putSession(next);
    const auto renewed = scriptRenewal("d", true);
    auto newer = loop.start(client->refresh(false));
    loop.settle();
    expectProblem([&] { old->get(); }, "refresh_uncertain", 401);
    EXPECT_EQ(stored()->session, next);  // the old refresh left the new sign-in alone

    // Had the old refresh, on ending, cleared the newer task, this caller would find none running
    // and send a third request.
    auto joiner = loop.start(client->refresh(true));
    loop.settle();
    EXPECT_EQ(refreshRequests(), 2u);  // the joiner shares the newer task
    transport->release();
    loop.settle();
    EXPECT_EQ(newer->get(), renewed);
    EXPECT_EQ(joiner->get(), renewed);
    EXPECT_EQ(transport->requests().at(1).body, R"({"refresh_token":"refresh-c"})");
}

TEST_F(RefreshTest, SignOutDuringAPauseEndsWithTheCancellationError) {
    putStored(StoredSession{makeSession("a", now(), 3600), now()});
    // Keeps the first pause open, so the sign-out arrives while the client waits for the other
    // process.
    sleeper->hold();
    auto call = loop.start(client->refresh(false));
    loop.settle();
    ASSERT_EQ(sleeper->held(), 1u);
    run(client->clearSession());
    loop.settle();
    ASSERT_TRUE(call->done);
    // This client has sent nothing yet, so no token is in doubt: the plain cancellation error
    // comes through instead of refresh_uncertain.
    EXPECT_TRUE(isOperationAborted(call->error));
    EXPECT_EQ(transport->count(), 0u);
}

TEST_F(RefreshTest, CancelledCallerLeavesTheTaskRunning) {
    expiredStored();
    const auto renewed = scriptRenewal("b", true);
    // Its slot is bound to this one caller's completion handler, so emitting cancels the caller's
    // wait and not the shared refresh.
    boost::asio::cancellation_signal cancel;
    auto outcome = std::make_shared<Outcome<NativeSession>>();
    boost::asio::co_spawn(loop.io, client->refresh(false),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [outcome](std::exception_ptr e, NativeSession s) {
                              outcome->done = true;
                              outcome->error = e;
                              // On an error Asio passes a placeholder session, so the value is
                              // kept only when there is no exception.
                              if (!e) outcome->value = s;
                          }));
    loop.settle();
    ASSERT_EQ(transport->held(), 1u);
    cancel.emit(boost::asio::cancellation_type::terminal);
    loop.settle();
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(isOperationAborted(outcome->error));
    ASSERT_EQ(transport->held(), 1u);  // the refresh itself goes on

    transport->release();
    loop.settle();
    EXPECT_EQ(stored(), (StoredSession{renewed, std::nullopt}));
    // The finished task was cleared although its starter had gone.
    clock->advance(3600);
    // Session "b" had 3600 seconds and the clock has just moved on by as many, so a new request is
    // due. A finished task left in place would hand out "b" again.
    const auto again = scriptRenewal("c");
    EXPECT_EQ(run(client->refresh(false)), again);
    EXPECT_EQ(refreshRequests(), 2u);
}

// --- The packet-tunnel side -------------------------------------------------------------

TEST_F(RefreshTest, ClientWithoutRefreshServesOnlyWhatItWasGiven) {
    client = makeClient(false);
    expectProblem([&] { run(client->refresh(false)); }, "credential_refresh_required", 401);

    // One second left would be inside the 30-second margin of a renewing client; here it is served
    // until it expires.
    const auto session = makeSession("a", now(), 1);
    putSession(session);
    EXPECT_EQ(run(client->refresh(false)), session);  // no margin on this side
    expectProblem([&] { run(client->refresh(true)); }, "credential_refresh_required", 401);

    // Now exactly at expiry, which already counts as expired.
    clock->advance(1);
    expectProblem([&] { run(client->refresh(false)); }, "credential_refresh_required", 401);

    putStored(StoredSession{makeSession("b", now(), 3600), now()});  // a mark means nothing here
    EXPECT_EQ(run(client->refresh(false)).access_token, "access-b");
    // Reading does not touch the mark, so the process that set it can finish its work.
    EXPECT_EQ(stored()->refreshStarted, now());
    EXPECT_EQ(transport->count(), 0u);
    EXPECT_EQ(sleeper->count(), 0u);
}

// --- Many threads ------------------------------------------------------------------------

TEST(RefreshOnAThreadPool, ManyCallersOneRefresh) {
    // Built by hand rather than through the fixture, because the client has to run on the pool's
    // executor. The expired session is in the vault before any thread starts, so the first caller
    // must renew.
    auto clock = std::make_shared<platform::ManualClock>(1000, 1000, startWall);
    auto transport = std::make_shared<ScriptedTransport>(clock);
    auto vault = std::make_shared<ListingVault>();
    const Date now = Date::fromEpochSeconds(clock->wall());
    const auto old = makeSession("a", now, -5);
    const std::string storedJSON = JSON::encoder().encode(StoredSession{old, std::nullopt});
    vault->write(Bytes(storedJSON.begin(), storedJSON.end()), "session");
    const auto renewed = makeSession("b", now, 3600);
    transport->on("POST", refreshPath, ScriptedAnswer::json(200, sessionJSON(renewed)));
    constexpr int callers = 40;
    // One answer per caller. The body null decodes to an empty optional, so no user needs to be
    // built.
    for (int i = 0; i < callers; ++i) transport->on("GET", "/v1/me", ScriptedAnswer::json(200, "null"));

    boost::asio::thread_pool pool(4);
    auto client =
        std::make_shared<APIClient>(pool.get_executor(), origin, vault, transport, true, AppleClientRuntime::native,
                                    APIClientTiming{clock, std::make_shared<SteppingSleeper>(clock)});
    std::vector<std::future<std::optional<User>>> results;
    for (int i = 0; i < callers; ++i) {
        // Each caller is its own coroutine on four threads, so several may find the expired
        // session at once. Those who come during the refresh join it, and later ones read the
        // renewed session from the vault.
        results.push_back(boost::asio::co_spawn(pool, client->get<std::optional<User>>("/v1/me"), boost::asio::use_future));
    }
    // get() blocks until that caller is done and rethrows its exception, so a failed call fails
    // the test.
    for (auto& result : results) EXPECT_EQ(result.get(), std::nullopt);
    // Waits for the remaining work on the pool before the recorded requests are examined.
    pool.join();

    EXPECT_EQ(transport->count("POST", refreshPath), 1u);
    const auto reads = transport->requests("GET", "/v1/me");
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(callers));
    // No read may have gone out with the expired access-a, whichever thread it ran on.
    for (const auto& read : reads) EXPECT_EQ(read.header("Authorization"), "Bearer access-b");
}

}  // namespace
