// The VPN mode coordinator driven by scripted callbacks on a context that the
// test runs by hand: callbacks wait on gates that the test opens, so every
// interleaving is chosen by the test and no time passes.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvintaCore/Connection/VPNModeCoordinator.hpp"

namespace asio = boost::asio;
using namespace orvinta;
using T = VPNConnectionTarget;

namespace {

const UUID profile = *UUID::parse("6A1F0C2E-3B4D-4E5F-8A9B-0C1D2E3F4A5B");
// Doubles as the value the scripted stop writes into the activity when it succeeds.
const VPNActivitySnapshot idle;
const VPNActivitySnapshot serviceInUse("session-1");
const VPNActivitySnapshot personalRunning(std::nullopt, std::nullopt, profile, 1);

// A point a callback waits at until the test opens it. The wait does not end
// early when the waiting job is cancelled.
class Gate {
public:
    // The expiry lies at the end of time, so the wait ends through open() and not by the clock.
    explicit Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
    // The count is raised before the wait and lowered after it, so a test can check that a
    // callback has really arrived here. On a gate that is already open, the loop is skipped.
    asio::awaitable<void> pass() {
        ++waiting_;
        // The empty cancellation slot keeps the job's cancellation from reaching the timer. The
        // tuple form turns the error from open()'s cancel into a plain value; without it the wait
        // would throw into the callback.
        while (!open_) {
            (void)co_await timer_.async_wait(
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
        }
        --waiting_;
    }
    void open() {
        // The flag lasts beyond the cancel, so a later pass() goes straight through. Cancelling
        // only queues the waiters, which go on when the context next runs.
        open_ = true;
        timer_.cancel();
    }
    int waiting() const { return waiting_; }

private:
    asio::steady_timer timer_;
    bool open_ = false;
    int waiting_ = 0;
};

// The protocol is left out, so logs compared through this text do not tell two protocols for one
// region apart.
std::string describe(const T& target) {
    if (const auto* t = target.as<T::OrVinta>()) return "orVinta " + t->region;
    if (const auto* t = target.as<T::ReturnService>()) return "returnService " + t->id;
    if (target.as<T::Personal>()) return "personal";
    return "home";
}

// An exception pointer can be inspected only by throwing it again. The prefix separates an error
// thrown by a callback, such as "other: stop broke", from the coordinator's own "stopPending".
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const VPNModeSwitchError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

// The application's side: its activity, its stop and start, and what it was told.
class Coordinator : public ::testing::Test {
protected:
    Coordinator() {
        // The callbacks read the fixture's fields when they run and not when they are built, so a
        // test can change the script between two steps.
        coordinator = std::make_shared<VPNModeCoordinator>(
            io.get_executor(), [this] { ++snapshots; return activity; },
            [this]() -> asio::awaitable<bool> {
                // Logged ahead of the gate, so a stop that is held there already shows in calls.
                calls.push_back("stop");
                if (stopGate) co_await stopGate->pass();
                if (stopFailure) throw std::runtime_error(*stopFailure);
                // With stopClears false the stop reports success while the activity stays as it
                // was, which is how a test plays a VPN that is still up after a stop.
                if (stopResult && stopClears) activity = idle;
                co_return stopResult;
            },
            [this](T target) -> asio::awaitable<void> {
                calls.push_back("start " + describe(target));
                if (startGate) co_await startGate->pass();
                // Read after the gate, because a disconnect arrives while the start is held there.
                // The state is only noted: a cancelled start goes on and can still succeed.
                const auto state = co_await asio::this_coro::cancellation_state;
                startCancelled = state.cancelled() != asio::cancellation_type::none;
                if (startFailure) throw std::runtime_error(*startFailure);
                // Happens after a cancellation too, so an overtaken start leaves a connection
                // behind for the next stop to clear.
                activity = serviceInUse;
            },
            [this](const T& target) { completed.push_back(describe(target)); },
            [this](std::exception_ptr error) { failed.push_back(describe(error)); });
        coordinator->setObserver([this](VPNModeCoordinator::Field field) {
            // Writes are counted whatever value they leave, while for isSwitching the value itself
            // is kept, so a test can compare the whole sequence.
            if (field == VPNModeCoordinator::Field::confirmation) ++confirmationWrites;
            if (field == VPNModeCoordinator::Field::isSwitching) switching.push_back(coordinator->isSwitching());
        });
    }

    // Runs what is ready and returns without waiting, so a job held at a gate stays held. The
    // restart is needed because a context that ran out of work is stopped, and polling it again
    // would do nothing.
    void drain() {
        io.restart();
        io.poll();
    }

    // Starts a disconnect; its result lands in the returned slot.
    std::shared_ptr<std::optional<bool>> disconnect() {
        // The slot stays empty until the disconnect ends, which lets a test tell "not finished"
        // from a result of false.
        auto result = std::make_shared<std::optional<bool>>();
        asio::co_spawn(io, coordinator->disconnect(), [result](std::exception_ptr error, bool value) {
            // Thrown from a handler, the error leaves through drain() and fails the test there.
            if (error) std::rethrow_exception(error);
            *result = value;
        });
        return result;
    }

    asio::io_context io;
    VPNActivitySnapshot activity;
    int snapshots = 0;
    bool stopResult = true;
    bool stopClears = true;
    std::optional<std::string> stopFailure;
    std::optional<std::string> startFailure;
    bool startCancelled = false;
    // Null means the callback does not wait. The gates are declared after io, so their timers are
    // destroyed before the context they belong to.
    std::unique_ptr<Gate> stopGate;
    std::unique_ptr<Gate> startGate;

    std::vector<std::string> calls;
    std::vector<std::string> completed;
    std::vector<std::string> failed;
    int confirmationWrites = 0;
    std::vector<bool> switching;
    std::shared_ptr<VPNModeCoordinator> coordinator;
};

}  // namespace

// A stop is made even though the snapshot is idle; the start depends on that stop and on the check
// after it, not on the first snapshot.
TEST_F(Coordinator, IdleRequestStopsFirstThenStarts) {
    coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
    // The job's first step waits until the request has returned.
    EXPECT_EQ(snapshots, 1);
    EXPECT_TRUE(calls.empty());
    // Already true when request() returns, although the job has yet to take its first step.
    EXPECT_TRUE(coordinator->isSwitching());
    EXPECT_FALSE(coordinator->confirmation());

    drain();
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start orVinta jp-tyo"}));
    EXPECT_EQ(snapshots, 3);  // request, job start, idle check after the stop
    EXPECT_EQ(completed, std::vector<std::string>{"orVinta jp-tyo"});
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(coordinator->isSwitching());
    EXPECT_EQ(switching, (std::vector<bool>{true, false}));
}

// Inside a running handler, asio may execute dispatched work on the spot. The job must be queued
// instead, or "stop" would already be in the log when the call returns.
TEST_F(Coordinator, CallsOnTheMainExecutorReturnBeforeTheJobsFirstStep) {
    struct Case {
        std::string name;
        bool answersAQuestion;
        bool fromCoroutine;
    };
    const std::vector<Case> cases{
        {"request from a handler", false, false},
        {"request from a coroutine", false, true},
        {"confirm from a handler", true, false},
        {"confirm from a coroutine", true, true},
    };
    for (const auto& c : cases) {
        // The previous case ended with a start that left the service in use, so the activity is
        // set anew each time.
        activity = c.answersAQuestion ? serviceInUse : idle;
        calls.clear();
        completed.clear();
        if (c.answersAQuestion) {
            // The question is raised out here; just the answer is given from inside the handler or
            // coroutine.
            coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
            ASSERT_TRUE(coordinator->confirmation()) << c.name;
        }
        // Empty optionals show that the call never ran, which is different from a call that ran
        // and found empty logs.
        std::optional<std::vector<std::string>> callsOnReturn;
        std::optional<std::vector<std::string>> completedOnReturn;
        const auto call = [&] {
            if (c.answersAQuestion)
                coordinator->confirm(coordinator->confirmation()->id());
            else
                coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
            callsOnReturn = calls;
            completedOnReturn = completed;
        };
        if (c.fromCoroutine) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    call();
                    co_return;
                },
                asio::detached);
        } else {
            // The references captured by the call stay valid, since drain() below runs the work to
            // its end within this pass of the loop.
            asio::post(io, call);
        }
        drain();

        ASSERT_TRUE(callsOnReturn) << c.name;
        EXPECT_TRUE(callsOnReturn->empty()) << c.name;
        EXPECT_TRUE(completedOnReturn->empty()) << c.name;
        EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start orVinta jp-tyo"})) << c.name;
        EXPECT_EQ(completed, std::vector<std::string>{"orVinta jp-tyo"}) << c.name;
        EXPECT_FALSE(coordinator->isSwitching()) << c.name;
    }
    // Not cleared between cases, so this covers all four.
    EXPECT_TRUE(failed.empty());
}

// A stop is verified when it returns true and a new snapshot is idle. The first row fails the
// former and the second the latter, and both report "stopPending". The last row passes both, so
// its start is called and the start's own error is reported.
TEST_F(Coordinator, NoStartWithoutAVerifiedStop) {
    struct Case {
        std::string name;
        bool stopResult;
        bool stopClears;
        std::optional<std::string> stopFailure;
        std::optional<std::string> startFailure;
        std::vector<std::string> calls;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"stop pending", false, true, std::nullopt, std::nullopt, {"stop"}, "stopPending"},
        {"still active after the stop", true, false, std::nullopt, std::nullopt, {"stop"}, "stopPending"},
        {"stop fails", true, true, "stop broke", std::nullopt, {"stop"}, "other: stop broke"},
        {"start fails", true, true, std::nullopt, "no profile", {"stop", "start returnService r1"}, "other: no profile"},
    };
    for (const auto& c : cases) {
        // An existing service connection that is not in use needs no question but is stopped.
        activity = VPNActivitySnapshot("session-1", false);
        stopResult = c.stopResult;
        stopClears = c.stopClears;
        stopFailure = c.stopFailure;
        startFailure = c.startFailure;
        calls.clear();
        failed.clear();
        coordinator->request(T::returnService("r1", "us-sjc", "cn-sha", VPNProtocol::wireguard));
        EXPECT_FALSE(coordinator->confirmation()) << c.name;
        drain();
        EXPECT_EQ(calls, c.calls) << c.name;
        EXPECT_EQ(failed, std::vector<std::string>{c.failure}) << c.name;
        // The completions are never cleared here, so one from an earlier case would show up as
        // well.
        EXPECT_TRUE(completed.empty()) << c.name;
        EXPECT_FALSE(coordinator->isSwitching()) << c.name;
    }
}

TEST_F(Coordinator, ActivityChangedBeforeTheJobStarts) {
    coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
    // The request saw an idle state, but the job takes its own snapshot first. The two differ, so
    // it reports the change and ends before the stop, leaving the new connection alone.
    activity = VPNActivitySnapshot("session-2", false);
    drain();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(failed, std::vector<std::string>{"changedConnection"});
    EXPECT_FALSE(coordinator->isSwitching());
}

TEST_F(Coordinator, ConfirmationBeforeAnActiveVPNIsTornDown) {
    activity = serviceInUse;
    coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
    ASSERT_TRUE(coordinator->confirmation());
    const auto question = *coordinator->confirmation();
    EXPECT_EQ(question.messageKey(), "将先断开当前 VPN，再连接 Orvinta。");
    EXPECT_EQ(question.source(), serviceInUse);
    EXPECT_EQ(question.target(), T::orVinta("jp-tyo", VPNProtocol::auto_));
    EXPECT_FALSE(coordinator->isSwitching());

    // While the question waits, other requests are dropped, and answers that
    // quote another id change nothing.
    coordinator->request(T::personal(profile));
    coordinator->confirm(UUID::random());
    coordinator->cancel(UUID::random());
    ASSERT_TRUE(coordinator->confirmation());
    // The id is unchanged, so the second request did not replace the question either.
    EXPECT_EQ(coordinator->confirmation()->id(), question.id());
    drain();
    EXPECT_TRUE(calls.empty());

    coordinator->confirm(question.id());
    // Cleared inside confirm(), before the job has run.
    EXPECT_FALSE(coordinator->confirmation());
    drain();
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start orVinta jp-tyo"}));
    EXPECT_EQ(completed, std::vector<std::string>{"orVinta jp-tyo"});
}

TEST_F(Coordinator, ConfirmationAfterTheActivityChanged) {
    activity = serviceInUse;
    coordinator->request(T::returnService("r1", "us-sjc", "cn-sha", VPNProtocol::auto_));
    ASSERT_TRUE(coordinator->confirmation());
    EXPECT_EQ(coordinator->confirmation()->messageKey(), "将先断开当前 VPN，再连接 Orvinta。");
    const UUID id = coordinator->confirmation()->id();
    // Both sessions are in use and both would need a question, yet the answer was given for
    // session-1. Confirming compares the current activity with the question's source and refuses
    // to stop a connection the user was not asked about.
    activity = VPNActivitySnapshot("session-2");

    coordinator->confirm(id);
    EXPECT_EQ(failed, std::vector<std::string>{"changedConnection"});  // before confirm returns
    EXPECT_FALSE(coordinator->confirmation());
    EXPECT_FALSE(coordinator->isSwitching());
    drain();
    EXPECT_TRUE(calls.empty());

    // Declining clears the question without any report.
    coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
    // The failure above does not block the next request, which asks afresh, now about session-2.
    ASSERT_TRUE(coordinator->confirmation());
    coordinator->cancel(coordinator->confirmation()->id());
    EXPECT_FALSE(coordinator->confirmation());
    drain();
    EXPECT_TRUE(calls.empty());
    // The one entry is the changed connection from before; cancelling added none.
    EXPECT_EQ(failed.size(), 1u);
}

TEST_F(Coordinator, PersonalServerAndTheWayHome) {
    // The server that already runs alone: nothing at all.
    activity = personalRunning;
    coordinator->request(T::personal(profile));
    EXPECT_FALSE(coordinator->confirmation());
    EXPECT_FALSE(coordinator->isSwitching());

    // Going home from a personal server asks first.
    coordinator->request(T::orVintaHome());
    ASSERT_TRUE(coordinator->confirmation());
    EXPECT_EQ(coordinator->confirmation()->messageKey(), "将断开当前 VPN 并返回 Orvinta。");
    coordinator->cancel(coordinator->confirmation()->id());

    // The same server with a service connection beside it asks.
    activity = VPNActivitySnapshot("session-1", false, profile, 1);
    coordinator->request(T::personal(profile));
    ASSERT_TRUE(coordinator->confirmation());
    EXPECT_EQ(coordinator->confirmation()->messageKey(), "将先断开当前 VPN，再连接所选服务器。");
    coordinator->cancel(coordinator->confirmation()->id());

    // Home without a personal server: completed at once, nothing stopped,
    // even with the service connection in use.
    activity = serviceInUse;
    coordinator->request(T::orVintaHome());
    // The single entry also shows that the first request, for the server already running, reported
    // no completion.
    EXPECT_EQ(completed, std::vector<std::string>{"home"});
    EXPECT_FALSE(coordinator->isSwitching());
    drain();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(failed.empty());
}

TEST_F(Coordinator, OneOperationAtATime) {
    stopGate = std::make_unique<Gate>(io);
    coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
    drain();
    // Proves that the stop has begun and is held, so what follows really meets a switch in
    // progress.
    ASSERT_EQ(stopGate->waiting(), 1);

    // Dropped and not queued: after the gate opens, the log holds a start for jp-tyo and none for
    // us-sjc.
    coordinator->request(T::orVinta("us-sjc", VPNProtocol::auto_));
    bool bodyRan = false;
    bool refreshReturned = false;
    asio::co_spawn(
        io, coordinator->refresh([&]() -> asio::awaitable<void> {
            bodyRan = true;
            co_return;
        }),
        [&](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
            refreshReturned = true;
        });
    drain();
    // A refused refresh returns normally without running its body, so the caller gets no error to
    // handle.
    EXPECT_TRUE(refreshReturned);
    EXPECT_FALSE(bodyRan);
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});

    stopGate->open();
    drain();
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start orVinta jp-tyo"}));
    EXPECT_EQ(completed, std::vector<std::string>{"orVinta jp-tyo"});
}

TEST_F(Coordinator, DisconnectOvertakesASwitch) {
    startGate = std::make_unique<Gate>(io);
    coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
    drain();
    // The first stop is over by now, and the switch is held in its start.
    ASSERT_EQ(startGate->waiting(), 1);

    const auto result = disconnect();
    drain();
    // The stop waits for the overtaken start to end.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start orVinta jp-tyo"}));
    // The disconnect takes over from the switch with no gap in between, so an observer sees no
    // moment of rest.
    EXPECT_TRUE(coordinator->isSwitching());
    EXPECT_FALSE(result->has_value());

    // The held start now goes on, notes its cancellation and still sets the activity to in use.
    // The second stop clears that, which is why the disconnect can report true.
    startGate->open();
    drain();
    EXPECT_TRUE(startCancelled);
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start orVinta jp-tyo", "stop"}));
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE(**result);
    EXPECT_TRUE(completed.empty());  // the switch's late success is dropped
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(coordinator->isSwitching());
    EXPECT_EQ(switching, (std::vector<bool>{true, false}));  // true throughout
}

// The first two calls overlap and get the result of one stop, so the log has one entry for both.
TEST_F(Coordinator, OverlappingDisconnectsShareOneStop) {
    activity = serviceInUse;
    stopGate = std::make_unique<Gate>(io);
    const auto first = disconnect();
    const auto second = disconnect();
    drain();
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});
    stopGate->open();
    drain();
    // The gate is already open, so this stop is not held. The activity is idle by then, and a stop
    // is made all the same.
    const auto third = disconnect();  // after the stop: a stop of its own
    drain();
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "stop"}));
    ASSERT_TRUE(first->has_value() && second->has_value() && third->has_value());
    EXPECT_TRUE(**first);
    EXPECT_TRUE(**second);
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(coordinator->isSwitching());
}

// A failed disconnect is told twice: the caller gets false, and the failure callback gets the
// reason. As in a switch, a stop that returns true while the activity remains counts as pending.
TEST_F(Coordinator, DisconnectFailures) {
    struct Case {
        std::string name;
        bool stopResult;
        bool stopClears;
        std::optional<std::string> stopFailure;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"stop pending", false, true, std::nullopt, "stopPending"},
        {"still active", true, false, std::nullopt, "stopPending"},
        {"stop fails", true, true, "stop broke", "other: stop broke"},
    };
    for (const auto& c : cases) {
        activity = serviceInUse;
        stopResult = c.stopResult;
        stopClears = c.stopClears;
        stopFailure = c.stopFailure;
        failed.clear();
        const auto result = disconnect();
        drain();
        // The slot is filled even when the stop throws, so the error becomes a result of false and
        // does not reach the caller.
        ASSERT_TRUE(result->has_value()) << c.name;
        EXPECT_FALSE(**result) << c.name;
        EXPECT_EQ(failed, std::vector<std::string>{c.failure}) << c.name;
        EXPECT_FALSE(coordinator->isSwitching()) << c.name;
    }
}

TEST_F(Coordinator, DisconnectDropsAPendingQuestion) {
    activity = serviceInUse;
    coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
    ASSERT_TRUE(coordinator->confirmation());
    const UUID id = coordinator->confirmation()->id();
    // Raising the question has already notified the observer, so the check below counts from here.
    const int writes = confirmationWrites;

    const auto result = disconnect();
    drain();
    EXPECT_FALSE(coordinator->confirmation());
    // Exactly one more write: the question is cleared once and not touched again when the stop
    // ends.
    EXPECT_EQ(confirmationWrites, writes + 1);
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE(**result);
    // The dropped question's target is not started after the stop.
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(completed.empty());

    // The id was valid before the disconnect; quoting it now must not bring the switch back.
    coordinator->confirm(id);  // the old question is gone
    drain();
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});
}

TEST_F(Coordinator, RefreshRunsAloneAndDisconnectCancelsIt) {
    // A pending question keeps a refresh from running.
    activity = serviceInUse;
    coordinator->request(T::orVinta("jp-tyo", VPNProtocol::auto_));
    bool ranWhileAsked = false;
    asio::co_spawn(io, coordinator->refresh([&]() -> asio::awaitable<void> {
        ranWhileAsked = true;
        co_return;
    }), asio::detached);
    drain();
    EXPECT_FALSE(ranWhileAsked);
    // The question has to go first, or the next refresh would be turned away as well.
    coordinator->cancel(coordinator->confirmation()->id());

    // Lives on the test's stack while the refresh body refers to it, so it must be opened and
    // drained before the test returns.
    Gate body(io);
    bool sawCancellation = false;
    bool returned = false;
    asio::co_spawn(
        io, coordinator->refresh([&]() -> asio::awaitable<void> {
            co_await body.pass();
            // The gate ignores the cancellation, so the body runs on and can read it here once the
            // gate opens.
            const auto state = co_await asio::this_coro::cancellation_state;
            sawCancellation = state.cancelled() != asio::cancellation_type::none;
        }),
        [&](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
            returned = true;
        });
    drain();
    // A refresh counts as switching although it calls neither stop nor start.
    EXPECT_TRUE(coordinator->isSwitching());
    // The service is in use, so an accepted request would have raised a question; its absence
    // shows the drop.
    coordinator->request(T::orVinta("us-sjc", VPNProtocol::auto_));  // dropped while refreshing
    EXPECT_FALSE(coordinator->confirmation());

    const auto result = disconnect();
    drain();
    EXPECT_TRUE(calls.empty());  // the stop waits for the body
    EXPECT_FALSE(returned);

    body.open();
    drain();
    EXPECT_TRUE(sawCancellation);
    // Being cancelled is not an error for the refresh: its completion handler would have thrown
    // one out of drain().
    EXPECT_TRUE(returned);
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE(**result);
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});
    EXPECT_FALSE(coordinator->isSwitching());
}
