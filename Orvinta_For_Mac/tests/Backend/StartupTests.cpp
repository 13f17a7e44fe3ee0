// Launch restore, account refresh and the operation runner against the local
// backend.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/PlatformError.hpp"
#include "support/BackendModelFixture.hpp"

namespace orvinta {
namespace {

using Property = AppModel::Property;
using testing::BackendModelTest;
using tools::Answer;

class StartupTest : public BackendModelTest {
protected:
    // Returns when the restore has finished, so the assertions after it need no waiting of their
    // own.
    void restore() { run(model->restoreSession()); }
    std::optional<std::string> error() {
        return onMain([this] { return model->error(); });
    }
};

TEST_F(StartupTest, WithoutAStoredSignInTheRestoreEndsSignedOut) {
    makeModel();
    restore();
    // restoring is told twice, once when it is set and once when it is cleared. restored comes
    // before the second, so observers do not see a finished restore that is still unrestored.
    EXPECT_EQ(told(), (std::vector<Property>{Property::attemptedOfficialRestoration, Property::restoring,
                                             Property::user, Property::restored, Property::restoring}));
    onMain([this] {
        EXPECT_FALSE(model->user());
        EXPECT_TRUE(model->restored());
        EXPECT_FALSE(model->restoring());
        EXPECT_FALSE(model->error());
    });
    // No sign-in to ask about, no account to load; the driver was asked once.
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(currentDriver()->calls(), std::vector<std::string>{"detect"});
}

TEST_F(StartupTest, AStoredSignInIsRestoredAndTheAccountLoaded) {
    signIn();
    // 25 orders: the first page of 20 has a cursor. The available pass refers
    // to an order beyond it, which the summary adds.
    const std::vector<std::string> orders = backend.addOrders(userID, 25);
    const std::string pass = backend.addPass(userID, "available", orders.front());
    makeModel();
    // Making the model may already have sent requests; the counts below are meant for the restore
    // alone.
    backend.clearRequests();
    restore();

    EXPECT_EQ(count("GET", "/v1/me"), 1u);
    EXPECT_EQ(count("GET", "/v1/orders/" + orders.front()), 1u);
    onMain([&] {
        AppModel& m = *model;
        ASSERT_TRUE(m.user());
        EXPECT_EQ(m.user()->id, userID);
        EXPECT_TRUE(m.restored());
        EXPECT_FALSE(m.restoring());
        EXPECT_FALSE(m.error());
        // The 20 orders of the first page plus the one the pass refers to, which is appended at
        // the end.
        EXPECT_EQ(m.orders().size(), 21u);
        EXPECT_EQ(m.orders().back().id, orders.front());
        ASSERT_EQ(m.passes().size(), 1u);
        EXPECT_EQ(m.passes().front().id, pass);
        EXPECT_FALSE(m.regions().empty());
        ASSERT_EQ(m.devices().size(), 1u);
        EXPECT_EQ(m.devices().front().id, deviceID);
        // 21 of 25 orders are held, so the summary must not claim to be complete.
        EXPECT_FALSE(m.hasCompleteOrderSummary());
        EXPECT_TRUE(m.orderHistory().hasLoaded());
        // The additional order goes into the summary only; the history keeps to the page it
        // loaded.
        EXPECT_EQ(m.orderHistory().items().size(), 20u);
        EXPECT_EQ(m.serverDate(), Date::fromEpochSeconds(serverEpoch));
        // The anchor is the uptime at which the server's date was taken over. The remaining time
        // is counted from it, here 30 days or 2592000 seconds at an elapsed time of 0.
        EXPECT_EQ(m.serverAnchor(), clock->uptime());
        EXPECT_DOUBLE_EQ(m.remainingSeconds(), 30 * 86400.0);
    });
    // The refresh is assigned in one run, in the order of the account's fields;
    // values that stay as they were tell nothing.
    EXPECT_EQ(told(), (std::vector<Property>{Property::attemptedOfficialRestoration, Property::restoring,
                                             Property::user, Property::restored, Property::orders, Property::passes,
                                             Property::regions, Property::devices, Property::entitlement,
                                             Property::serverAnchor, Property::restoring}));

    // The count goes down on the uptime clock only.
    clock->advance(600);
    // 2592000 - 600 = 2591400 seconds.
    EXPECT_DOUBLE_EQ(onMain([this] { return model->remainingSeconds(); }), 30 * 86400.0 - 600);
    clock->sleep(3600);
    EXPECT_DOUBLE_EQ(onMain([this] { return model->remainingSeconds(); }), 30 * 86400.0 - 600);
    // More than the 30 days that were left, so the result stops at 0 and does not turn negative.
    clock->advance(31 * 86400.0);
    EXPECT_EQ(onMain([this] { return model->remainingSeconds(); }), 0);
}

TEST_F(StartupTest, AFirstOrderPageWithoutCursorHoldsEveryOrder) {
    // Signs in without an entitlement, which the last checks of this test depend on.
    signIn(false);
    backend.addOrders(userID, 3);
    makeModel();
    restore();
    onMain([this] {
        // Three orders fit on the first page of 20, so no cursor comes back and the summary counts
        // as complete.
        EXPECT_TRUE(model->hasCompleteOrderSummary());
        EXPECT_EQ(model->orders().size(), 3u);
        // No entitlement: nothing remains.
        ASSERT_TRUE(model->entitlement());
        // The answer itself is present and only the entitlement inside it is empty, so the two
        // levels are checked separately.
        EXPECT_FALSE(model->entitlement()->entitlement);
        EXPECT_EQ(model->remainingSeconds(), 0);
    });
}

TEST_F(StartupTest, AnUnreachableBackendKeepsTheStoredUserAndTriesAgainLater) {
    signIn();
    makeModel();
    backend.clearRequests();
    // Scripted without a repeat count, so it serves one request and the second restore gets the
    // backend's regular answer.
    backend.script("GET", "/v1/me", Answer::of(Answer::Kind::reset));
    restore();
    onMain([this] {
        ASSERT_TRUE(model->user());
        EXPECT_EQ(model->user()->id, userID);
        // Staying unrestored sets this apart from a sign-out: the user is kept, and a later
        // restore asks again.
        EXPECT_FALSE(model->restored());
        EXPECT_FALSE(model->restoring());
        // The table's general message, not the transport's text.
        EXPECT_EQ(model->error(), APIProblem::local("").errorDescription());
        EXPECT_TRUE(model->passes().empty());
    });
    // The account is not loaded when the question about the user has already failed.
    EXPECT_EQ(count("GET", "/v1/passes"), 0u);

    restore();
    onMain([this] {
        EXPECT_TRUE(model->restored());
        EXPECT_FALSE(model->error());
        EXPECT_EQ(model->devices().size(), 1u);
    });
    EXPECT_EQ(count("GET", "/v1/me"), 2u);
}

TEST_F(StartupTest, ASignInTheBackendRefusesEndsSignedOut) {
    const struct {
        const char* label;
        Answer answer;
    } cases[] = {
        {"unauthorised", Answer::error(401, "unauthenticated")},
        {"device revoked", Answer::error(403, "device_revoked")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case ends with the stored session removed, so each needs a fresh run.
        testing::BackendModelRun fixture;
        fixture.signIn();
        fixture.makeModel();
        // With -1 the answer stays in force for repeated requests, so a second try meets the same
        // refusal.
        fixture.backend.script("GET", "/v1/me", c.answer, -1);
        // Renewal is refused too; otherwise a renewed session could rescue the sign-in.
        fixture.backend.script("POST", "/v1/auth/refresh", Answer::error(401, "unauthenticated"), -1);
        fixture.run(fixture.model->restoreSession());
        fixture.onMain([&] {
            EXPECT_FALSE(fixture.model->user());
            EXPECT_TRUE(fixture.model->restored());
            // Ending signed out is a regular outcome of the restore and shows no message.
            EXPECT_FALSE(fixture.model->error());
        });
        EXPECT_FALSE(fixture.sessionStored());
        EXPECT_EQ(fixture.count("GET", "/v1/passes"), 0u);
    }
}

TEST_F(StartupTest, AFailedRefreshDuringTheRestoreShowsItsMessage) {
    const struct {
        const char* label;
        Answer answer;
        // The code picks the message expected on screen; signedOut tells whether user and stored
        // session must be gone.
        std::string code;
        bool signedOut;
    } cases[] = {
        {"devices unavailable", Answer::error(503, "dependency_unavailable"), "dependency_unavailable", false},
        {"sign-in ended", Answer::error(401, "unauthenticated"), "unauthenticated", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::BackendModelRun fixture;
        fixture.signIn();
        fixture.makeModel();
        // The client may renew once on a 401; both answers fail.
        fixture.backend.script("GET", "/v1/devices", c.answer, -1);
        // Keeps the 401 case from being cured by a renewal.
        fixture.backend.script("POST", "/v1/auth/refresh", Answer::error(401, "unauthenticated"), -1);
        fixture.run(fixture.model->restoreSession());
        fixture.onMain([&] {
            EXPECT_EQ(fixture.model->error(), APIProblem::local(c.code).errorDescription());
            // The user was confirmed before the devices failed, so the restore counts as done even
            // though the account could not be loaded.
            EXPECT_TRUE(fixture.model->restored());
            EXPECT_FALSE(fixture.model->restoring());
            EXPECT_EQ(fixture.model->user().has_value(), !c.signedOut);
            // Nothing of a partial refresh is assigned.
            EXPECT_TRUE(fixture.model->passes().empty());
            EXPECT_FALSE(fixture.model->entitlement());
        });
        EXPECT_EQ(fixture.sessionStored(), !c.signedOut);
    }
}

TEST_F(StartupTest, ARestoreWhileOneRunsAsksTheBackendOnce) {
    signIn();
    makeModel();
    // Held before the first restore starts, so that it is certain to be still running when the
    // second one comes.
    backend.hold("GET", "/v1/me");
    // Spawned detached because waiting for it here would block the test until the held request is
    // released.
    onMain([this] { boost::asio::co_spawn(io.io(), model->restoreSession(), boost::asio::detached); });
    ASSERT_TRUE(backend.waitForHeld("GET", "/v1/me", 1));
    ASSERT_TRUE(onMain([this] { return model->restoring(); }));
    // Returns although the first restore is still held, so the second call does not wait for the
    // first.
    restore();
    EXPECT_EQ(count("GET", "/v1/me"), 1u);
    // The second call still ran the discovery (no second adoption).
    EXPECT_EQ(personal->loads, 2);
    // A single detect over both calls: the adoption was tried once.
    EXPECT_EQ(currentDriver()->count("detect"), 1u);
    backend.release("GET", "/v1/me");
    // The detached restore has to finish before the test ends and its fixture goes away.
    ASSERT_TRUE(eventually([this] { return model->restored() && !model->restoring(); }));
}

TEST_F(StartupTest, ARunningTunnelIsAdoptedOnceThenOnlyRediscovered) {
    signIn();
    makeModel();
    // Set before the restore, so that its single detect finds a tunnel to adopt.
    currentDriver()->setRunning(true);
    currentDriver()->pushStatistics(testing::provenStats());
    restore();
    ASSERT_TRUE(eventually([this] { return model->connection()->busy(); }));
    EXPECT_TRUE(onMain([this] { return model->attemptedOfficialRestoration() && model->connectionInUse(); }));
    // The first restore adopts and does not read the signatures, which belong to the later
    // discoveries.
    EXPECT_EQ(personal->signatureReads, 0);

    // Later restores rediscover and record how discovery went.
    personal->signatureFailure = std::make_exception_ptr(APIProblem::local("tunnel_response_timeout"));
    restore();
    EXPECT_EQ(currentDriver()->count("detect"), 1u);
    EXPECT_EQ(personal->signatureReads, 1);
    // The text is made of the occasion and the problem's code, joined by a colon.
    EXPECT_EQ(onMain([this] { return model->lastOwnershipDiagnostic(); }),
              "foreground-discovery:tunnel_response_timeout");

    personal->signatureFailure = std::make_exception_ptr(platform::PlatformError("NEVPNErrorDomain", 5));
    // Goes through the coordinator's refresh with the discovery for a login, hence the other
    // prefix. A platform error contributes its domain and its number, giving
    // "login-discovery:NEVPNErrorDomain:5".
    run(model->vpnCoordinator()->refresh([this] { return model->discoverAfterLogin(); }));
    EXPECT_EQ(onMain([this] { return model->lastOwnershipDiagnostic(); }), "login-discovery:NEVPNErrorDomain:5");
    // Discovery failures never reach the user's error.
    EXPECT_FALSE(error());

    // A discovery that succeeds clears the diagnostic left by the one before.
    personal->signatureFailure = nullptr;
    restore();
    EXPECT_FALSE(onMain([this] { return model->lastOwnershipDiagnostic(); }));
    // One load for each of the three restores; the login discovery added none.
    EXPECT_EQ(personal->loads, 3);
}

TEST_F(StartupTest, APersonalTunnelOrAForeignServiceTunnelPreventsTheAdoption) {
    signIn();
    makeModel();
    personal->activeProfile = UUID::random();
    // A signature without a profile id stands for a service tunnel that this model did not start.
    personal->signatures = {{std::nullopt, "packet:s9:7"}};
    restore();
    EXPECT_EQ(currentDriver()->count("detect"), 0u);
    // The attempt counts as made even though the driver was not asked, so a skipped adoption is
    // not the same as an outstanding one.
    EXPECT_TRUE(onMain([this] { return model->attemptedOfficialRestoration(); }));
    EXPECT_EQ(onMain([this] { return model->unrestoredOfficialIdentity(); }), "packet:s9:7");
}

TEST_F(StartupTest, ARefreshThatFailsChangesNothing) {
    signIn();
    makeModel();
    restore();
    const Date firstDate = onMain([this] { return model->serverDate(); });
    const double firstAnchor = onMain([this] { return model->serverAnchor(); });
    // The new pass and the 60 seconds on both clocks make sure that any assigned part of a refresh
    // would show in the passes, the date or the anchor.
    backend.addPass(userID);
    backend.advance(60);
    clock->advance(60);
    clearTold();

    const struct {
        const char* label;
        std::string path;
    } cases[] = {{"orders", "/v1/orders"},     {"passes", "/v1/passes"}, {"regions", "/v1/regions"},
                 {"devices", "/v1/devices"},   {"entitlement", "/v1/entitlements/current"}};
    // Fails each of the five requests in turn while the other four succeed, so a value assigned
    // before all have arrived would be noticed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        backend.script("GET", c.path, Answer::error(500, "internal"), -1);
        try {
            run(model->refresh());
            // Reached only when nothing was thrown. It records a failure without throwing, so the
            // handler below does not run for it.
            ADD_FAILURE() << "no failure";
        } catch (const APIProblem& problem) {
            EXPECT_EQ(problem.code, "internal");
        }
        // The scripts repeat without end and would otherwise spoil the next case and the
        // successful refresh after the loop.
        backend.clearScripts();
        EXPECT_TRUE(told().empty());
        onMain([&] {
            EXPECT_TRUE(model->passes().empty());
            EXPECT_EQ(model->serverDate(), firstDate);
            EXPECT_EQ(model->serverAnchor(), firstAnchor);
        });
    }
    run(model->refresh());
    onMain([&] {
        EXPECT_EQ(model->passes().size(), 1u);
        // The same backend and clock as in the failed rounds, now with all five answers: date and
        // anchor both move by the 60 seconds.
        EXPECT_EQ(model->serverDate(), firstDate.addingSeconds(60));
        EXPECT_EQ(model->serverAnchor(), firstAnchor + 60);
    });
}

TEST_F(StartupTest, TheOrderHistoryEndsTheAccountOnAnUnauthorisedPage) {
    signIn();
    makeModel();
    restore();
    backend.script("GET", "/v1/orders", Answer::error(401, "unauthenticated"), -1);
    backend.script("POST", "/v1/auth/refresh", Answer::error(401, "unauthenticated"), -1);
    // Cleared so that the final check proves that ending the account sets it again.
    onMain([this] { model->setRestored(false); });
    // The refused page does not come out as an exception; the history hands the end of the sign-in
    // to the model.
    run(model->orderHistory().refresh());
    onMain([this] {
        EXPECT_FALSE(model->user());
        EXPECT_TRUE(model->devices().empty());
        EXPECT_TRUE(model->restored());
    });
}

TEST_F(StartupTest, ReferralsLoadTogetherAndOnlyWhenBothArrive) {
    signIn();
    makeModel();
    backend.route("GET", "/v1/referrals", [](const tools::RecordedRequest&) {
        return Answer::json(200, R"({"code":"ADA1","successful_invites":2,"pending_invites":1,"rewarded_passes":1,)"
                                 R"("reward_duration_seconds":604800,"reward_device_limit":3,"qualification":"paid"})");
    });
    backend.route("GET", "/v1/referrals/invitations", [](const tools::RecordedRequest&) {
        return Answer::json(200, R"({"items":[{"id":"inv1","status":"pending","invitee_hint":"b***@example.com",)"
                                 R"("created_at":"2027-01-01T00:00:00Z"}],"server_time":"2027-01-01T00:00:00Z"})");
    });
    run(model->loadReferrals());
    onMain([this] {
        ASSERT_TRUE(model->referral());
        EXPECT_EQ(model->referral()->code, "ADA1");
        ASSERT_EQ(model->invitations().size(), 1u);
        EXPECT_EQ(model->invitations().front().id, "inv1");
    });

    clearTold();
    // Takes precedence over the route above for one request. The referral itself still arrives,
    // and must not be assigned without the invitations.
    backend.script("GET", "/v1/referrals/invitations", Answer::error(503, "dependency_unavailable"));
    EXPECT_THROW(run(model->loadReferrals()), APIProblem);
    EXPECT_TRUE(told().empty());
}

TEST_F(StartupTest, PerformRunsOneOperationAtATime) {
    signIn();
    makeModel();
    restore();
    // Both texts are set so that clearing them at the start of the operation shows up as
    // notifications.
    onMain([this] {
        model->setError("earlier");
        model->setNotice("earlier");
    });
    clearTold();
    backend.hold("GET", "/v1/passes");
    const std::shared_ptr<UserOperation> first =
        onMain([this] { return model->perform([this] { return model->refresh(); }); });
    // The handle is returned when the operation was accepted; a refused one gives an empty
    // pointer, as the second call below shows.
    ASSERT_TRUE(first);
    EXPECT_EQ(told(), (std::vector<Property>{Property::busy, Property::error, Property::notice}));
    // Makes sure the first operation is in the middle of its refresh when the second is attempted.
    ASSERT_TRUE(backend.waitForHeld("GET", "/v1/passes", 1));

    bool ran = false;
    onMain([&] {
        model->setError("shown");
        // Refused while the first is busy: its body must not run, and the error on screen must not
        // be cleared on its behalf.
        EXPECT_FALSE(model->perform([&]() -> boost::asio::awaitable<void> {
            ran = true;
            co_return;
        }));
        EXPECT_EQ(model->error(), "shown");
    });
    backend.release("GET", "/v1/passes");
    // The task is handed over as a parameter, so the coroutine holds its own reference while it
    // waits.
    run([](std::shared_ptr<UserOperation> task) -> boost::asio::awaitable<void> { co_await task->wait(); }(first));
    EXPECT_FALSE(ran);
    onMain([this] {
        EXPECT_FALSE(model->busy());
        // Errors are cleared when an operation starts, not when it succeeds, so a text set in
        // between remains.
        EXPECT_EQ(model->error(), "shown");
    });
}

TEST_F(StartupTest, PerformShowsFailuresAndEndsTheSignInOnA401) {
    signIn();
    makeModel();
    restore();
    clearTold();
    // Without co_await or co_return this lambda is no coroutine: it throws when called, before
    // there is an awaitable, and the failure must still be handled.
    perform([]() -> boost::asio::awaitable<void> { throw APIProblem("unauthenticated", 401, "req_1"); });
    // The message comes before the account fields are emptied, and busy is cleared last, so the
    // operation still counts as running while the sign-in ends.
    EXPECT_EQ(told(), (std::vector<Property>{Property::busy, Property::error, Property::user, Property::orders,
                                             Property::passes, Property::regions, Property::devices,
                                             Property::hasCompleteOrderSummary, Property::entitlement,
                                             Property::referral, Property::invitations, Property::busy}));
    onMain([this] {
        EXPECT_EQ(model->error(), APIProblem::local("unauthenticated").errorDescription());
        EXPECT_FALSE(model->user());
        EXPECT_TRUE(model->restored());
        EXPECT_FALSE(model->busy());
        EXPECT_FALSE(model->orderHistory().hasLoaded());
    });
    EXPECT_FALSE(sessionStored());

    // Any other failure shows a table text; the account stays.
    perform([]() -> boost::asio::awaitable<void> { throw std::runtime_error("raw detail"); });
    // The text of the exception, "raw detail", must not reach the user.
    EXPECT_EQ(onMain([this] { return model->error(); }), APIProblem::local("").errorDescription());
}

TEST_F(StartupTest, ACancelledOperationShowsNoError) {
    signIn();
    makeModel();
    restore();
    backend.hold("GET", "/v1/regions");
    const std::shared_ptr<UserOperation> started =
        onMain([this] { return model->perform([this] { return model->refresh(); }); });
    ASSERT_TRUE(backend.waitForHeld("GET", "/v1/regions", 1));
    onMain([&] { started->cancel(); });
    // Waits before the held request is released, which shows that the cancellation ended the
    // operation and not the backend's answer.
    run([](std::shared_ptr<UserOperation> task) -> boost::asio::awaitable<void> { co_await task->wait(); }(started));
    backend.release("GET", "/v1/regions");
    onMain([this] {
        EXPECT_FALSE(model->error());
        EXPECT_FALSE(model->busy());
        EXPECT_TRUE(model->user());
    });

    // Cancelled before its first step, an operation never runs.
    bool ran = false;
    // Starting and cancelling share one step on the model's thread, so the body has no chance to
    // begin in between.
    const std::shared_ptr<UserOperation> early = onMain([&] {
        auto task = model->perform([&]() -> boost::asio::awaitable<void> {
            ran = true;
            co_return;
        });
        task->cancel();
        return task;
    });
    run([](std::shared_ptr<UserOperation> task) -> boost::asio::awaitable<void> { co_await task->wait(); }(early));
    EXPECT_FALSE(ran);
    // busy is cleared too although the body never ran; otherwise later operations would be
    // refused.
    EXPECT_FALSE(onMain([this] { return model->busy() || model->error().has_value(); }));
}

TEST_F(StartupTest, ResetKeepsRoutingChoicesAndThePersonalServers) {
    signIn();
    makeModel();
    restore();
    onMain([this] {
        model->setRoutingMode(RoutingMode::smart);
        model->setDirectRoutingCountry("CN");
        model->setError("kept");
        // Taken before the reset. Shared pointers compare by address, so the later check demands
        // the very same controller and not a new one in the same state.
        const std::shared_ptr<ConnectionController> controller = model->connection();
        model->resetAccountState();
        EXPECT_FALSE(model->user());
        EXPECT_TRUE(model->devices().empty());
        EXPECT_FALSE(model->entitlement());
        EXPECT_EQ(model->routingMode(), RoutingMode::smart);
        EXPECT_EQ(model->directRoutingCountry(), "CN");
        EXPECT_EQ(model->connection(), controller);
        // Unlike the account's data, a message already shown survives the reset.
        EXPECT_EQ(model->error(), "kept");
        EXPECT_TRUE(model->restored());
    });
}

}  // namespace
}  // namespace orvinta
