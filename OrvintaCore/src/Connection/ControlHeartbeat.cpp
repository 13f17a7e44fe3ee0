/*
 * Runs an operation with a heartbeat repeating beside it, and returns once the operation has
 * ended. Both are spawned on the main executor with a cancellation signal of their own, and the
 * operation's outcome comes back through a channel. The heartbeat is cancelled when the operation
 * ends or the caller is cancelled, but it is not waited for. A failing beat ends only the
 * heartbeat, not the operation.
 */
#include "OrvintaCore/Connection/ControlHeartbeat.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <stdexcept>

namespace asio = boost::asio;

namespace orvinta::detail {
namespace {

// Kept alive by the heartbeat task until it ends, so cancelling it stays safe
// after the call has returned.
struct Heartbeat {
    asio::cancellation_signal signal;
    // Set by the heartbeat's completion handler; from then on cancel() emits nothing.
    bool ended = false;

    void cancel() {
        if (!ended) signal.emit(asio::cancellation_type::terminal);
    }
};

asio::awaitable<bool> cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Sleeps first and beats afterwards, and the next sleep starts when the beat is done. With an
// interval of 10 s and beats lasting 3 s, beats start at about 10, 23 and 36 s.
asio::awaitable<void> beats(std::shared_ptr<const platform::Clock> clock, std::shared_ptr<Sleeper> sleeper,
                            std::chrono::duration<double> interval, std::function<asio::awaitable<void>()> beat) {
    // With throwing switched off, a cancelled task can still await the checks below and end
    // normally.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        const bool stopping = co_await cancelled();
        if (stopping) co_return;
        const double wake = clock->continuous() + interval.count();
        const double remaining = std::max(0.0, wake - clock->continuous());
        try {
            co_await sleeper->sleep(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(remaining)));
        } catch (...) {
            co_return;
        }
        // The sleeper might return normally on cancellation, so the state is tested again before a
        // beat goes out.
        const bool woken = co_await cancelled();
        if (woken) co_return;
        try {
            co_await beat();
        } catch (...) {
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> runWithControlHeartbeat(asio::any_io_executor mainExecutor, ControlHeartbeatTiming timing,
                                              std::chrono::duration<double> interval,
                                              std::function<asio::awaitable<void>()> beat,
                                              std::function<asio::awaitable<void>()> operation) {
    // Written as a negation so that NaN is refused too.
    if (!(interval.count() > 0)) throw std::invalid_argument("the heartbeat interval must be positive");
    // The system clock is not owned here, hence the deleter that does nothing.
    auto clock = timing.clock ? std::move(timing.clock)
                              : std::shared_ptr<const platform::Clock>(&platform::systemClock(),
                                                                       [](const platform::Clock*) {});
    auto sleeper = timing.sleeper ? std::move(timing.sleeper) : makeContinuousSleeper();

    // Called before the heartbeat is spawned, so if this call throws, no heartbeat is left
    // running.
    auto work = operation();
    auto heartbeat = std::make_shared<Heartbeat>();
    asio::co_spawn(mainExecutor, beats(std::move(clock), std::move(sleeper), interval, std::move(beat)),
                   asio::bind_cancellation_slot(heartbeat->signal.slot(),
                                                [heartbeat](std::exception_ptr) { heartbeat->ended = true; }));

    // The operation runs as a child so that the caller's cancellation reaches
    // the heartbeat at once, while the operation is still running.
    asio::experimental::channel<void(boost::system::error_code, std::exception_ptr)> finished(mainExecutor, 1);
    // The child refers to this signal and to the channel, both in this frame, so the loop below
    // leaves only after the child has reported.
    asio::cancellation_signal operationSignal;
    asio::co_spawn(mainExecutor, std::move(work),
                   asio::bind_cancellation_slot(operationSignal.slot(), [&finished](std::exception_ptr error) {
                       // The channel has room for one result, so this succeeds even if nobody is
                       // receiving yet. A null error means success.
                       finished.try_send(boost::system::error_code{}, error);
                   }));

    // The flag belongs to the whole coroutine chain: give the caller's back.
    const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    // Otherwise a cancelled caller would throw at the next co_await and abandon the running
    // operation.
    co_await asio::this_coro::throw_if_cancelled(false);
    bool callerCancelled = false;
    std::exception_ptr failure;
    while (true) {
        auto [code, error] = co_await finished.async_receive(asio::as_tuple(asio::use_awaitable));
        if (!code) {
            failure = error;
            break;
        }
        // The caller was cancelled; keep waiting for the operation to end.
        callerCancelled = true;
        heartbeat->cancel();
        operationSignal.emit(asio::cancellation_type::terminal);
    }
    heartbeat->cancel();
    // Catches a cancellation that came in without interrupting the receive.
    const bool nowCancelled = co_await cancelled();
    if (nowCancelled) callerCancelled = true;
    co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);

    // The operation's own error takes precedence; an operation that succeeds after the caller was
    // cancelled is still reported as aborted.
    if (failure) std::rethrow_exception(failure);
    if (callerCancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace orvinta::detail
