/*
 * Drives a VPN connection from connect to clean-up and tells an observer about each change of its
 * state. connect starts a task that first clears what an earlier session left behind and then runs
 * attempts, with retries and session rollovers; restore takes over a tunnel that is already
 * running. disconnect cancels that task, waits for its end and then releases the session. The
 * tasks share two guards, their cancellation signal and a generation number, and have to test both
 * after a wait before they change state. The session ID and the record in the vault are kept until
 * the backend has settled the session, so a failed clean-up can be repeated.
 */
#include "OrvintaCore/Connection/ConnectionController.hpp"

#include <syslog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "ControllerSupport.hpp"
#include "JobStart.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Connection/ConnectionAttemptResult.hpp"
#include "OrvintaCore/Connection/IsRetryable.hpp"
#include "OrvintaCore/Connection/NodeProbe.hpp"
#include "OrvintaCore/Connection/RecentMeasurements.hpp"
#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "OrvintaCore/Core/Candidate.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Core/VPNProtocol.hpp"
#include "OrvintaCore/Tunnel/ConnectionTimingStage.hpp"
#include "platform/Clock.hpp"

namespace asio = boost::asio;

namespace orvinta {

using controller::problem;

namespace {

constexpr std::string_view initialMessage = "选择地区与协议后开始连接。";
constexpr std::string_view retryDisconnectMessage = "重试断开";
constexpr std::string_view reconnectingMessage = "正在重新连接";
constexpr std::string_view stopPendingMessage = "系统仍在停止隧道，请稍后再次断开。";
constexpr std::string_view revokedMessage = "本机已断开，节点名额在撤权确认或租约到期后释放。";
constexpr std::string_view cancelledMessage = "已取消连接。本机隧道已停止。";
constexpr std::string_view creationOpenMessage = "本机已停止；上次授权结果待确认，请恢复主控后再次清理。";

// Counted from the latest completed rollover, so a first connect that fails is not retried.
constexpr double retryBudgetSeconds = 120;


// The fixed "%s" keeps percent signs in the line from being read as format directives.
void systemLog(const std::string& line) { ::syslog(LOG_NOTICE, "%s", line.c_str()); }

}  // namespace

// The task that runs for the controller: its cancellation and its end.
struct ConnectionController::Work {
    // Bound to the task in spawnWork, whose completion handler holds the Work, so the signal
    // outlives the coroutine that listens to it.
    asio::cancellation_signal signal;
    bool finished = false;
    // One timer for each wait in ended; they serve as wake-up calls and do not measure time.
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;

    void finish() {
        // The flag is set before the timers are cancelled because ended tests it again when it
        // wakes; the other way round it could go back to waiting.
        finished = true;
        for (auto& waiter : waiters) waiter->cancel();
        waiters.clear();
    }

    asio::awaitable<void> ended(asio::any_io_executor executor) {
        // Returns at once if the task is already over. Otherwise it waits on a timer with the
        // latest possible time, which in practice only finish ends, and as_tuple turns that
        // cancellation into a plain value instead of an exception.
        while (!finished) {
            auto waiter = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
            waiters.push_back(waiter);
            (void)co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
};

ConnectionController::ConnectionController(asio::any_io_executor mainExecutor, std::shared_ptr<APIClient> api,
                                           std::shared_ptr<TunnelDriver> driver,
                                           ConnectionControllerEnvironment environment)
    : main_(std::move(mainExecutor)),
      api_(std::move(api)),
      driver_(std::move(driver)),
      clock_(std::move(environment.clock)),
      sleeper_(std::move(environment.sleeper)),
      prober_(std::move(environment.prober)),
      log_(std::move(environment.log)),
      diagnosticMessage_(ConnectionDiagnostic::message(std::string(initialMessage))) {
    // The deleter does nothing because systemClock returns a reference to an object the controller
    // does not own. This and the next lines fill in a default for each member the environment left
    // empty.
    if (!clock_) clock_ = std::shared_ptr<const platform::Clock>(&platform::systemClock(), [](const platform::Clock*) {});
    if (!sleeper_) sleeper_ = makeContinuousSleeper();
    if (!prober_) {
        // What the connect screen measured a moment ago is sent as it is.
        prober_ = [](std::vector<Candidate> candidates, Date observedAt) {
            // The inner callback is how RecentMeasurements gets fresh probes for the candidates it
            // passes on.
            return RecentMeasurements::shared().measure(
                std::move(candidates), observedAt, [](std::vector<Candidate> missing, Date at) {
                    return NodeProbe::measure(std::move(missing), at);
                });
        };
    }
    if (!log_) log_ = systemLog;
}

ConnectionController::~ConnectionController() = default;

// --- Observable state ---

std::string ConnectionController::diagnostic() const { return diagnosticMessage_.text(); }

// work_ still points to the task after it has ended, so a non-null pointer alone does not mean
// that something is running.
bool ConnectionController::workRunning() const { return work_ && !work_->finished; }

bool ConnectionController::busy() const {
    // An established connection counts as busy as well. failed and expired do not, so the user can
    // connect again from there, and connectSteps then clears the old session first.
    return state_ != ConnectionState::disconnected && state_ != ConnectionState::failed &&
           state_ != ConnectionState::expired;
}

// fail does not stop the tunnel in smart mode. A failed or expired connection that still has its
// session ID is therefore reported as still protecting.
bool ConnectionController::protectingAfterFailure() const {
    return activeRoutingMode_ == RoutingMode::smart && sessionID_.has_value() &&
           (state_ == ConnectionState::failed || state_ == ConnectionState::expired);
}

bool ConnectionController::hasPendingAuthorization() const {
    try {
        // Any stored bytes count, even a record that does not decode; connectSteps then goes
        // through clean-up, where pendingForCleanup removes it. A vault that cannot be read counts
        // as having no record.
        return api_->vault()->read(std::string(pendingKey)).has_value();
    } catch (...) {
        return false;
    }
}

void ConnectionController::setOnTimingStage(TimingObserver observer) {
    onTimingStage_ = std::move(observer);
    notify(Field::onTimingStage);
}

void ConnectionController::notify(Field field) {
    // Called synchronously after the field has changed, so the observer reads the new value.
    if (observer_) observer_(field);
}

void ConnectionController::report(ConnectionTimingStage stage) {
    if (onTimingStage_) onTimingStage_(stage);
}

void ConnectionController::setState(ConnectionState state) {
    // Equal values are not announced: connect and prepare both set checking, and the observer
    // hears of it once. setDiagnostic, setCleanupError and setStatistics do not compare and notify
    // on every call.
    if (state_ == state) return;
    state_ = state;
    notify(Field::state);
}

void ConnectionController::setDiagnostic(ConnectionDiagnostic diagnostic) {
    diagnosticMessage_ = std::move(diagnostic);
    notify(Field::diagnosticMessage);
}

void ConnectionController::setMessage(std::string_view source) {
    setDiagnostic(ConnectionDiagnostic::message(std::string(source)));
}

void ConnectionController::setCleanupError(std::exception_ptr error) {
    cleanupError_ = std::move(error);
    notify(Field::cleanupError);
}

void ConnectionController::setSessionID(std::optional<std::string> sessionID) {
    if (sessionID_ == sessionID) return;
    sessionID_ = std::move(sessionID);
    notify(Field::sessionID);
}

void ConnectionController::setStatistics(std::optional<TunnelStats> statistics) {
    statistics_ = std::move(statistics);
    notify(Field::statistics);
}

void ConnectionController::setSelectedProtocol(std::optional<std::string> protocol) {
    if (selectedProtocol_ == protocol) return;
    selectedProtocol_ = std::move(protocol);
    notify(Field::selectedProtocol);
}

void ConnectionController::setWork(std::shared_ptr<Work> work) {
    // Replacing the pointer does not cancel the task; disconnectOnMain emits the signal itself.
    if (work_ == work) return;
    work_ = std::move(work);
    notify(Field::work);
}

void ConnectionController::bumpGeneration() {
    // connect, restoreOnMain and disconnectOnMain each raise the number. A task keeps the value it
    // started with, so a difference tells it that a newer request has taken over.
    ++generation_;
    notify(Field::generation);
}

void ConnectionController::setActiveRoutingMode(RoutingMode mode) {
    if (activeRoutingMode_ == mode) return;
    activeRoutingMode_ = mode;
    notify(Field::activeRoutingMode);
}

// --- Tasks, checks and pauses ---

asio::awaitable<bool> ConnectionController::stale(std::int64_t generation) const {
    // The generation is read after this await, so a change made during the suspension is still
    // noticed.
    const bool cancelled = co_await controller::taskCancelled();
    co_return cancelled || generation_ != generation;
}

asio::awaitable<void> ConnectionController::requireCurrent(std::int64_t generation) const {
    const bool isStale = co_await stale(generation);
    // Thrown as a cancellation so that fail ends the attempt quietly instead of showing an error.
    if (isStale) std::rethrow_exception(controller::cancellationError());
}

std::shared_ptr<ConnectionController::Work> ConnectionController::spawnWork(
    std::function<asio::awaitable<void>()> makeBody) {
    auto work = std::make_shared<Work>();
    // The task's first step runs after the caller (connect, restore) has
    // returned. The completion handler keeps the controller alive meanwhile.
    auto body = [makeBody = std::move(makeBody)]() -> asio::awaitable<void> {
        // The caller stores the Work only once spawnWork has returned. If the body ran before
        // that, a disconnect in its first steps would find no task to cancel.
        co_await detail::afterSpawnerReturns();
        co_await makeBody();
    };
    // The completion handler calls finish whether the body returned or threw; without that, a
    // disconnect waiting in ended would not wake up.
    asio::co_spawn(main_, std::move(body),
                   asio::bind_cancellation_slot(work->signal.slot(),
                                                [work, self = shared_from_this()](std::exception_ptr) {
                                                    work->finish();
                                                }));
    return work;
}

asio::awaitable<void> ConnectionController::pause(double seconds) {
    // Converts through a floating-point duration so that fractions survive: 0.5 becomes
    // 500,000,000 ns, where whole seconds would give 0.
    co_await sleeper_->sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds)));
}

// --- Vault record ---

void ConnectionController::writePending(const PendingConnection& record) { record.write(*api_->vault()); }

void ConnectionController::deletePending() { PendingConnection::remove(*api_->vault()); }

// --- connect and restore ---

void ConnectionController::connect(std::string region, VPNProtocol protocol, std::optional<std::string> serviceID,
                                   std::optional<std::string> serviceExit, RoutingMode routingMode,
                                   std::optional<std::string> directCountry) {
    // Unlike restore and disconnect, this method does not switch to main_ but changes the shared
    // fields directly, so it has to be called on that executor. A call while a connection is
    // active is dropped without an error.
    if (busy()) return;
    if (requestedRoutingMode_ != routingMode) {
        requestedRoutingMode_ = routingMode;
        notify(Field::requestedRoutingMode);
    }
    if (requestedDirectCountry_ != directCountry) {
        requestedDirectCountry_ = std::move(directCountry);
        notify(Field::requestedDirectCountry);
    }
    bumpGeneration();
    // The task gets a copy of the number; reading generation_ later would compare the member with
    // itself and hide a newer request.
    const std::int64_t generation = generation_;
    // fail looks at the selected protocol to decide on its fallback, so a value from an earlier
    // connect must not remain.
    setSelectedProtocol(std::nullopt);
    // Set before the task exists, so a second connect that follows directly already finds the
    // controller busy.
    setState(ConnectionState::checking);
    setWork(spawnWork([self = shared_from_this(), generation, region = std::move(region), protocol,
                       serviceID = std::move(serviceID), serviceExit = std::move(serviceExit)] {
        return connectTask(self, generation, region, protocol, serviceID, serviceExit);
    }));
}

asio::awaitable<void> ConnectionController::connectTask(std::shared_ptr<ConnectionController> self,
                                                        std::int64_t generation, std::string region,
                                                        VPNProtocol protocol, std::optional<std::string> serviceID,
                                                        std::optional<std::string> serviceExit) {
    // The arguments are taken by value and so live in this coroutine's frame. The shared pointer
    // keeps the controller alive even after the lambda that made the coroutine is gone.
    co_await self->connectSteps(generation, std::move(region), protocol, std::move(serviceID), std::move(serviceExit));
}

asio::awaitable<void> ConnectionController::connectSteps(std::int64_t generation, std::string region,
                                                         VPNProtocol protocol, std::optional<std::string> serviceID,
                                                         std::optional<std::string> serviceExit) {
    // With no stored record and no session ID there is nothing to release, and the attempts start
    // at once.
    if (!hasPendingAuthorization() && !sessionID_) {
        const bool isStale = co_await stale(generation);
        if (isStale) co_return;
        co_await runAttempts(std::move(region), protocol, std::move(serviceID), std::move(serviceExit), generation);
        co_return;
    }
    setState(ConnectionState::disconnecting);
    setMessage(retryDisconnectMessage);
    co_await cleanupToTheEnd();
    // Going on needs all three signs of a finished clean-up. If one is missing, the state and
    // message that cleanup set stay visible and no new session is requested.
    if (state_ != ConnectionState::disconnected || hasPendingAuthorization() || sessionID_) co_return;
    // The clean-up ignores cancellation, so this is the first point where a disconnect made
    // meanwhile can stop the task.
    const bool isStale = co_await stale(generation);
    if (isStale) co_return;
    co_await runAttempts(std::move(region), protocol, std::move(serviceID), std::move(serviceExit), generation);
}

asio::awaitable<void> ConnectionController::runAttempts(std::string region, VPNProtocol protocol,
                                                        std::optional<std::string> serviceID,
                                                        std::optional<std::string> serviceExit,
                                                        std::int64_t generation) {
    // Empty until the first rollover has succeeded; while it is empty, every failed attempt ends
    // the loop.
    std::optional<double> retryDeadline;
    std::optional<Date> lastRollover;
    int count = 0;
    for (;;) {
        const bool isStale = co_await stale(generation);
        if (isStale) co_return;
        // The request values are passed as copies because the next turn of the loop needs them
        // again.
        const ConnectionAttemptResult result =
            co_await attempt(region, protocol, generation, serviceID, serviceExit, lastRollover);
        if (result.kind() == ConnectionAttemptResult::Kind::finished) co_return;

        if (result.kind() == ConnectionAttemptResult::Kind::failed) {
            const bool staleNow = co_await stale(generation);
            const bool current = !staleNow;
            // The deadline is tested before the pause, not after it: a failure 119 s into the
            // budget still gets its pause and one more attempt. The continuous clock is used, so
            // changes to the wall clock do not move the deadline.
            const bool retry = retryDeadline && clock_->continuous() < *retryDeadline &&
                               isRetryable(result.error()) && current;
            if (!retry) co_return;
            setState(ConnectionState::reconnecting);
            setMessage(reconnectingMessage);
            bool slept = true;
            try {
                // The pause grows by 2 s with each failure and stops at 10: counts 0, 1, 2, 3, 4
                // and 5 give 2, 4, 6, 8, 10 and 10 s.
                co_await pause(std::min(2.0 * count + 2.0, 10.0));
            } catch (...) {
                slept = false;
            }
            // An interrupted pause or a newer request ends the loop without touching the state,
            // since the reconnecting state may already have been replaced.
            if (!slept || generation_ != generation) co_return;
            ++count;
            continue;
        }

        // Rollover: replace the session before the next attempt.
        const std::exception_ptr error = co_await captureException(rollover(generation));
        if (error) {
            // A failed rollover is not retried. Cancellation ends silently, and an error is shown
            // only if this request is still the current one.
            if (controller::isCancellationOrCancelledRequest(error)) co_return;
            if (generation_ == generation) {
                setState(ConnectionState::failed);
                setDiagnostic(ConnectionDiagnostic::failure(error));
            }
            co_return;
        }
        // The next attempt compares its new expiry with this date, so a session that comes back
        // with nearly the same expiry does not roll over again and again.
        lastRollover = result.rolloverDate();
        // Each rollover opens a new budget: one completed at 1000 s on the clock allows retries
        // until 1120 s. As an attempt lasts as long as its connection, a failure after that time
        // ends the loop.
        retryDeadline = clock_->continuous() + retryBudgetSeconds;
        count = 0;
        const bool staleNow = co_await stale(generation);
        if (staleNow) co_return;
    }
}

asio::awaitable<void> ConnectionController::restore() {
    // Runs on main_, where the other tasks work on the same fields. The empty cancellation slot
    // keeps a cancelled caller from stopping it halfway.
    co_await asio::co_spawn(main_, restoreOnMain(),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<void> ConnectionController::restoreOnMain() {
    const bool running = co_await driver_->detectRunningTunnel();
    // Without a running tunnel nothing changes here; a stored record is left for the next connect
    // or disconnect to clear.
    if (!running) co_return;
    // An unreadable record leaves the session identifier as it is.
    if (const auto record = PendingConnection::readIgnoringFailure(*api_->vault())) setSessionID(record->sessionID);
    // This state counts as busy, so a connect is ignored while the running tunnel is being taken
    // over.
    setState(ConnectionState::connecting);
    bumpGeneration();
    const std::int64_t generation = generation_;
    // The tunnel is already up, so the task goes straight to monitoring without an attempt. It is
    // stored as work_ so that disconnect can cancel it like any other.
    setWork(spawnWork([self = shared_from_this(), generation] { return monitorTask(self, generation); }));
}

asio::awaitable<void> ConnectionController::monitorTask(std::shared_ptr<ConnectionController> self,
                                                        std::int64_t generation) {
    (void)co_await self->monitor(generation, false);
}

// --- disconnect and clean-up ---

asio::awaitable<void> ConnectionController::disconnect() {
    // As in restore, the work moves to main_ and is shielded from the caller's cancellation, so a
    // disconnect that has begun runs through.
    co_await asio::co_spawn(main_, disconnectOnMain(),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<void> ConnectionController::disconnectOnMain() {
    // Raised first, so any step of the old task that resumes from here on finds itself outdated.
    bumpGeneration();
    // Keeps the Work alive: setWork(nullptr) drops the controller's own reference, while the
    // signal and ended are still needed below.
    std::shared_ptr<Work> cancelled = work_;
    if (cancelled) {
        setWork(nullptr);
        // This only asks the task to stop; it ends later, at one of its suspension points.
        cancelled->signal.emit(asio::cancellation_type::terminal);
    }
    setState(ConnectionState::disconnecting);
    setMessage(retryDisconnectMessage);
    // The user's stop: a tunnel that ended by itself gives up its block too.
    (void)co_await driver_->stopForUser();
    // The tunnel is stopped first, so the user does not wait for the task. The clean-up, however,
    // must wait: the task may still be writing a session ID to the vault, which cleanup then has
    // to see.
    if (cancelled) co_await cancelled->ended(main_);
    co_await cleanup();
}

asio::awaitable<void> ConnectionController::cleanupToTheEnd() {
    // Neither the task's cancellation nor its state may cut the clean-up short.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::co_spawn(main_, cleanup(),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    // Restored for the rest of the caller: a cancellation that arrived during the clean-up can now
    // surface at a later co_await.
    co_await asio::this_coro::throw_if_cancelled(true);
}

// Works in a fixed order: tunnel down, session identified, session released. It can be run again
// after a failure, because what is still unsettled remains in sessionID_ or in the vault.
asio::awaitable<void> ConnectionController::cleanup() {
    setCleanupError(nullptr);
    const bool stopped = co_await driver_->stop();
    // The session and its record are kept here, so a later disconnect can carry on. The state
    // stays disconnecting, which also blocks a new connect.
    if (!stopped) {
        setCleanupError(problem("tunnel_stop_pending"));
        setState(ConnectionState::disconnecting);
        setMessage(stopPendingMessage);
        co_return;
    }
    // The ID is tested twice because settleCreation may find one. Still having none afterwards
    // means there is nothing to revoke, and the clean-up is complete.
    if (!sessionID_) {
        const bool settled = co_await settleCreation();
        if (!settled) co_return;
    }
    if (!sessionID_) {
        setState(ConnectionState::disconnected);
        setMessage(cancelledMessage);
        setStatistics(std::nullopt);
        co_return;
    }
    co_await releaseSession();
}

// Empty stands for three cases: the vault could not be read, there is no record, or the record did
// not decode. Only in the last case is the record deleted.
std::optional<PendingConnection> ConnectionController::pendingForCleanup() {
    std::optional<Bytes> data;
    try {
        data = api_->vault()->read(std::string(pendingKey));
    } catch (...) {
        return std::nullopt;
    }
    if (!data) return std::nullopt;
    try {
        return JSON::decoder().decode<PendingConnection>(std::string(data->begin(), data->end()));
    } catch (const std::exception& failure) {
        // Nothing can complete or release an unreadable record; kept, it
        // would hold up every later connect.
        log_(std::string("Connection: removed an undecodable pending connection record (") + failure.what() +
             ")");
        try {
            deletePending();
        } catch (const std::exception& deletion) {
            log_(std::string("Connection: could not remove the pending connection record (") + deletion.what() +
                 ")");
        }
    }
    return std::nullopt;
}

// True means that cleanup may go on, with or without a session ID; false means that the failure
// has already been reported and the clean-up must stop.
asio::awaitable<bool> ConnectionController::settleCreation() {
    std::optional<PendingConnection> record = pendingForCleanup();
    if (!record) co_return true;
    if (record->sessionID) {
        setSessionID(record->sessionID);
        co_return true;
    }
    // The creation's outcome is unknown: the same request again names the
    // session it created, if any.
    const auto createAgain = [this, &record]() -> asio::awaitable<void> {
        const VPNSession session =
            co_await api_->mutate<VPNSession>("/v1/vpn-sessions", record->request.sessionCreate(), "POST");
        // Stored before it is published. If the write throws, sessionID_ stays empty and the next
        // clean-up repeats the same request.
        record->sessionID = session.id;
        writePending(*record);
        setSessionID(session.id);
    };
    const std::exception_ptr error = co_await captureException(createAgain());
    const auto refused = problemIn(error);
    // A 4xx answer is taken as a refusal, so there is no session to release and the record can go.
    // After a 409 the clean-up continues; after a 500 or a lost connection the outcome is still
    // open, so the record stays and the result is false.
    if (refused && refused->status >= 400 && refused->status <= 499) {
        try {
            deletePending();
        } catch (...) {
            // The record stays; the next clean-up tries again.
        }
    } else if (error) {
        setCleanupError(error);
        setState(ConnectionState::failed);
        setMessage(creationOpenMessage);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> ConnectionController::releaseSession() {
    // Leaves sessionID_ and the record in place, so the next disconnect or connect tries the
    // release again.
    const auto failCleanup = [this](std::exception_ptr error) {
        setCleanupError(error);
        setState(ConnectionState::failed);
        setDiagnostic(ConnectionDiagnostic::cleanupFailure(error));
        setStatistics(std::nullopt);
    };

    // Dereferences sessionID_, so it may only run after a check like the one in cleanup.
    const std::string path = apipath::vpnSession(*sessionID_);
    const auto revoked = co_await captureResult(api_->mutate<VPNSession>(path, EmptyBody{}, "DELETE"));
    std::string_view endMessage = revokedMessage;
    if (revoked.error) {
        // Any error other than a 404 leaves the session's fate unknown, so its ID is kept.
        if (!holdsProblem(revoked.error, "not_found", 404)) {
            failCleanup(revoked.error);
            co_return;
        }
        // A 404 is believed only when the session cannot be read either.
        const auto read = co_await captureResult(api_->get<VPNSession>(path));
        if (!read.error) {
            failCleanup(revoked.error);
            co_return;
        }
        // A read that fails in another way, for example with a 503, does not confirm that the
        // session is gone. Only a 404 from both requests lets the clean-up finish.
        if (!holdsProblem(read.error, "not_found", 404)) {
            failCleanup(read.error);
            co_return;
        }
        endMessage = cancelledMessage;
    }
    try {
        // The record goes before the session ID is cleared. If the vault refuses, both remain and
        // the clean-up can start over.
        deletePending();
    } catch (...) {
        failCleanup(std::current_exception());
        co_return;
    }
    // Cleared before the state changes, so an observer told of disconnected no longer finds a
    // session ID.
    setSessionID(std::nullopt);
    setState(ConnectionState::disconnected);
    setMessage(endMessage);
    setStatistics(std::nullopt);
}

}  // namespace orvinta
