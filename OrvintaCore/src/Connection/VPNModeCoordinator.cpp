/*
 * Runs VPN switches, refreshes and disconnects as jobs on the main executor and keeps them from
 * overlapping. A request either finishes at once, asks for confirmation or starts a switch, which
 * stops the current connection, checks that the VPN is idle and then starts the target. Each
 * operation takes a new generation number, and a switch or refresh whose number is no longer
 * current leaves the shared state alone. A disconnect may overtake a running operation: it cancels
 * it, waits for its end and then stops the VPN.
 */
#include "OrvintaCore/Connection/VPNModeCoordinator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "JobStart.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"

namespace asio = boost::asio;

namespace orvinta {

// A cancellable job on the main executor that others can wait for.
struct VPNModeCoordinator::Job {
    explicit Job(const asio::any_io_executor& executor) : ended(executor, asio::steady_timer::time_point::max()) {}

    // The flag is set before the waiters wake, because wait() tests it again and would otherwise
    // go back to sleep.
    void finish() {
        finished = true;
        ended.cancel();
    }

    void cancel() {
        if (!finished) signal.emit(asio::cancellation_type::terminal);
    }

    // Completes once the job has ended, also when the waiting coroutine is
    // cancelled meanwhile: the job's outcome decides what happens next.
    asio::awaitable<void> wait() {
        // The caller's setting is remembered and restored at the end, so waiting does not change
        // how the caller handles cancellation later.
        const bool throwing = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        // The empty cancellation slot keeps the caller's cancellation away from the timer, and
        // as_tuple turns the timer's abort into a value instead of an exception.
        while (!finished) {
            (void)co_await ended.async_wait(
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
        }
        co_await asio::this_coro::throw_if_cancelled(throwing);
    }

    asio::cancellation_signal signal;
    // Never expires; cancelled when the job ends, which wakes the waiters.
    asio::steady_timer ended;
    bool finished = false;
    // The stop job's result.
    bool result = false;
};

VPNModeCoordinator::VPNModeCoordinator(asio::any_io_executor mainExecutor, Snapshot snapshot, Stop stop, Start start,
                                       Completed completed, Failed failed)
    : executor_(std::move(mainExecutor)),
      snapshot_(std::move(snapshot)),
      stop_(std::move(stop)),
      start_(std::move(start)),
      completed_(std::move(completed)),
      failed_(std::move(failed)) {}

VPNModeCoordinator::~VPNModeCoordinator() = default;

void VPNModeCoordinator::setObserver(Observer observer) { observer_ = std::move(observer); }

// Ignored while a switch runs or a question is open. Choosing the personal server that is already
// the sole connection does nothing, and going home with no personal connection completes at once
// without a stop or start.
void VPNModeCoordinator::request(VPNConnectionTarget target) {
    if (isSwitching_ || confirmation_) return;
    VPNActivitySnapshot source = snapshot_();
    if (const auto* personal = target.as<VPNConnectionTarget::Personal>()) {
        if (source.personal() == personal->id && !source.official()) return;
    }
    if (target.as<VPNConnectionTarget::OrVintaHome>() && !source.personal()) {
        completed_(target);
        return;
    }
    if (source.requiresSwitchConfirmation()) {
        // The snapshot is stored with the question so that confirm() can tell whether the
        // connection changed in the meantime.
        setConfirmation(VPNSwitchConfirmation(UUID::random(), std::move(target), std::move(source)));
        return;
    }
    beginSwitch(std::move(target), std::move(source));
}

void VPNModeCoordinator::confirm(const UUID& expectedID) {
    if (isSwitching_ || !confirmation_) return;
    // An answer to an earlier question must not confirm the current one.
    if (confirmation_->id() != expectedID) return;
    // Copied first, since clearing confirmation_ destroys the original.
    VPNSwitchConfirmation answered = *confirmation_;
    setConfirmation(std::nullopt);
    // The user agreed to leave the connection shown then; if it has changed, the switch fails
    // before anything is stopped.
    if (snapshot_() != answered.source()) {
        failed_(std::make_exception_ptr(VPNModeSwitchError(VPNModeSwitchError::changedConnection)));
        return;
    }
    beginSwitch(answered.target(), answered.source());
}

// Withdraws the open question only; a running switch is not affected.
void VPNModeCoordinator::cancel(const UUID& expectedID) {
    if (confirmation_ && confirmation_->id() == expectedID) setConfirmation(std::nullopt);
}

// The switching flag, generation and operation are all set before the job is spawned, so a further
// request is refused and a disconnect finds a job to cancel.
void VPNModeCoordinator::beginSwitch(VPNConnectionTarget target, VPNActivitySnapshot source) {
    setSwitching(true);
    const std::int64_t generation = nextGeneration();
    auto job = std::make_shared<Job>(executor_);
    setOperation(job);
    spawn(job, runSwitch(shared_from_this(), std::move(target), std::move(source), generation));
}

// The unused self parameter keeps the coordinator alive while the coroutine is suspended. Failures
// go to failed_, and an overtaken switch ends without reporting anything.
asio::awaitable<void> VPNModeCoordinator::runSwitch([[maybe_unused]] std::shared_ptr<VPNModeCoordinator> self,
                                                    VPNConnectionTarget target, VPNActivitySnapshot source,
                                                    std::int64_t generation) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // request() and confirm() return before the first step.
    co_await detail::afterSpawnerReturns();
    const auto cancelled = [](const asio::cancellation_state& state) {
        return state.cancelled() != asio::cancellation_type::none;
    };
    // Whether the target was started; false when the switch was overtaken.
    const auto switchOver = [&]() -> asio::awaitable<bool> {
        // Compared again because the job's first step runs after the request returned, and the
        // connection may have changed in between.
        if (snapshot_() != source) throw VPNModeSwitchError(VPNModeSwitchError::changedConnection);
        const bool stopped = co_await stop_();
        if (!stopped) throw VPNModeSwitchError(VPNModeSwitchError::stopPending);
        const auto state = co_await asio::this_coro::cancellation_state;
        // A disconnect during the stop raises the generation; starting the target now would undo
        // it.
        if (cancelled(state) || generation_ != generation) co_return false;
        // A successful stop_() is not enough: the snapshot must also show the VPN idle before a
        // new connection starts.
        if (!snapshot_().isIdle()) throw VPNModeSwitchError(VPNModeSwitchError::stopPending);
        co_await start_(target);
        co_return true;
    };
    const auto outcome = co_await captureResult(switchOver());
    if (outcome.value && *outcome.value) {
        // The switch can also be overtaken while start_() is running, so completion is reported
        // only if it is still current.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (!cancelled(state) && generation_ == generation) completed_(target);
    } else if (outcome.error && !isCancellation(outcome.error) && generation_ == generation) {
        failed_(outcome.error);
    }
    finishOperation(generation);
}

// The exception travels through the shared pointer because the completion handler in spawn() drops
// the one it receives.
asio::awaitable<void> VPNModeCoordinator::runRefresh([[maybe_unused]] std::shared_ptr<VPNModeCoordinator> self,
                                                     std::function<asio::awaitable<void>()> body,
                                                     std::shared_ptr<std::exception_ptr> failure) {
    co_await asio::this_coro::throw_if_cancelled(false);
    *failure = co_await captureException(body());
}

void VPNModeCoordinator::finishOperation(std::int64_t generation) {
    // For example, if a switch holds generation 5 and a disconnect moved on to 6, clearing the
    // flag here would show the coordinator as free in the middle of the stop.
    if (generation_ != generation) return;
    setSwitching(false);
    setOperation(nullptr);
}

// Returns without running the body while a switch is active or a question is open. Otherwise it
// waits for the job even if the caller is cancelled, and rethrows the body's exception even when a
// disconnect overtook it.
asio::awaitable<void> VPNModeCoordinator::refresh(std::function<asio::awaitable<void>()> body) {
    if (isSwitching_ || confirmation_) co_return;
    setSwitching(true);
    const std::int64_t generation = nextGeneration();
    auto job = std::make_shared<Job>(executor_);
    setOperation(job);
    auto failure = std::make_shared<std::exception_ptr>();
    spawn(job, runRefresh(shared_from_this(), std::move(body), failure));
    co_await job->wait();
    if (generation_ == generation) {
        setOperation(nullptr);
        setSwitching(false);
    }
    if (*failure) std::rethrow_exception(*failure);
}

// A call made while a stop is under way joins it and returns the same result instead of stopping
// twice.
asio::awaitable<bool> VPNModeCoordinator::disconnect() {
    const auto self = shared_from_this();
    if (stopping_) {
        // The local copy keeps the job, and thus its result, after the first caller clears
        // stopping_.
        const auto shared = stopping_;
        co_await shared->wait();
        co_return shared->result;
    }
    setConfirmation(std::nullopt);
    setSwitching(true);
    (void)nextGeneration();
    // Held locally because operation_ is cleared next, while the job must still be cancelled here
    // and awaited in runStop().
    std::shared_ptr<Job> previous = operation_;
    if (previous) {
        setOperation(nullptr);
        previous->cancel();
    }
    auto job = std::make_shared<Job>(executor_);
    setStopping(job);
    spawn(job, runStop(shared_from_this(), job, previous));
    co_await job->wait();
    const bool result = job->result;
    setStopping(nullptr);
    setSwitching(false);
    co_return result;
}

asio::awaitable<void> VPNModeCoordinator::runStop([[maybe_unused]] std::shared_ptr<VPNModeCoordinator> self,
                                                  std::shared_ptr<Job> job, std::shared_ptr<Job> previous) {
    co_await asio::this_coro::throw_if_cancelled(false);
    // The overtaken operation ends first, so that two stops or a stop and a
    // start never run at once.
    if (previous) co_await previous->wait();
    const auto stopAndCheck = [this]() -> asio::awaitable<bool> {
        // Both conditions are needed: a stop that reports success while the snapshot is not idle
        // gives false and is reported as stopPending.
        const bool stopped = co_await stop_();
        co_return stopped && snapshot_().isIdle();
    };
    const auto outcome = co_await captureResult(stopAndCheck());
    job->result = outcome.value && *outcome.value;
    if (outcome.error) {
        failed_(outcome.error);
    } else if (!job->result) {
        failed_(std::make_exception_ptr(VPNModeSwitchError(VPNModeSwitchError::stopPending)));
    }
}

// The handler's copy of the job keeps its cancellation signal alive until the body ends. The
// body's exception is ignored here, so each body must record or report its own failure.
void VPNModeCoordinator::spawn(const std::shared_ptr<Job>& job, asio::awaitable<void> body) {
    asio::co_spawn(executor_, std::move(body), asio::bind_cancellation_slot(job->signal.slot(), [job](std::exception_ptr) {
                       job->finish();
                   }));
}

// Notifies on each call, unlike the three setters below, which stay silent when the value is
// unchanged.
void VPNModeCoordinator::setConfirmation(std::optional<VPNSwitchConfirmation> confirmation) {
    confirmation_ = std::move(confirmation);
    notify(Field::confirmation);
}

void VPNModeCoordinator::setSwitching(bool switching) {
    if (isSwitching_ == switching) return;
    isSwitching_ = switching;
    notify(Field::isSwitching);
}

void VPNModeCoordinator::setOperation(std::shared_ptr<Job> job) {
    if (operation_ == job) return;
    operation_ = std::move(job);
    notify(Field::operation);
}

void VPNModeCoordinator::setStopping(std::shared_ptr<Job> job) {
    if (stopping_ == job) return;
    stopping_ = std::move(job);
    notify(Field::stopping);
}

std::int64_t VPNModeCoordinator::nextGeneration() {
    ++generation_;
    notify(Field::generation);
    return generation_;
}

// Passes only which field changed; the setters store the value first, so the observer can read the
// new state.
void VPNModeCoordinator::notify(Field field) const {
    if (observer_) observer_(field);
}

}  // namespace orvinta
