#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"

namespace orvinta {

// A one-shot box between a call into the system that answers through a
// handler on a thread of its own and the coroutine that waits for it. Every
// party with an outcome (the completion handler, a timeout, the waiter's
// cancellation) resumes the box; the first outcome wins, the waiter wakes
// exactly once and later outcomes are dropped.
//
// `Value` void is a plain success. Always owned by a std::shared_ptr.
template <class Value>
class SystemReply : public std::enable_shared_from_this<SystemReply<Value>> {
public:
    using Stored = std::conditional_t<std::is_void_v<Value>, std::monostate, Value>;
    // A value, or the error to throw.
    using Outcome = std::variant<Stored, std::exception_ptr>;

    static std::shared_ptr<SystemReply> create() { return std::shared_ptr<SystemReply>(new SystemReply()); }

    // Any thread. Dropped when an outcome is already there.
    void resume(Outcome outcome) {
        std::function<void()> waiter;
        {
            std::lock_guard guard(lock_);
            if (result_) return;
            result_.emplace(std::move(outcome));
            waiter = std::move(waiter_);
            waiter_ = nullptr;
        }
        if (waiter) waiter();
    }
    void resumeSuccess(Stored value = {}) { resume(Outcome(std::in_place_index<0>, std::move(value))); }
    void resumeFailure(std::exception_ptr error) { resume(Outcome(std::in_place_index<1>, std::move(error))); }

    bool answered() const {
        std::lock_guard guard(lock_);
        return result_.has_value();
    }

    // Waits for the first outcome on the caller's executor, which runs one
    // handler at a time (a strand or a one-thread context). A cancellation of
    // the waiter, also one before the wait, resumes the box with the
    // cancellation error. Once only.
    boost::asio::awaitable<Value> wait() {
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none) resumeFailure(cancellationError());
        // Woken by resume, posted straight onto the waiter's executor; the
        // caller's cancellation resumes the box with the cancellation error.
        const bool callerSetting = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
            [self = this->shared_from_this()](auto handler) { self->park(std::move(handler)); },
            boost::asio::use_awaitable);
        co_await boost::asio::this_coro::throw_if_cancelled(callerSetting);
        Outcome outcome = take();
        if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
        if constexpr (!std::is_void_v<Value>) co_return std::move(std::get<0>(outcome));
    }

    static std::exception_ptr cancellationError() {
        return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    }

private:
    SystemReply() = default;

    // Keeps the waiter's handler until the first outcome, which posts it
    // onto the handler's own executor; one that is there already posts it now.
    template <class Handler>
    void park(Handler handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<Handler>(std::move(handler));
        std::function<void()> wake = [held] {
            const auto executor = boost::asio::get_associated_executor(*held);
            boost::asio::post(executor, [held] { std::move (*held)(); });
        };
        {
            std::lock_guard guard(lock_);
            if (!result_) {
                if (slot.is_connected()) {
                    slot.assign([weak = this->weak_from_this()](boost::asio::cancellation_type) {
                        if (const auto box = weak.lock()) box->resumeFailure(cancellationError());
                    });
                }
                waiter_ = std::move(wake);
                return;
            }
        }
        wake();
    }

    Outcome take() {
        std::lock_guard guard(lock_);
        return *result_;
    }

    mutable std::mutex lock_;
    std::optional<Outcome> result_;
    std::function<void()> waiter_;  // guarded by lock_
};

// The problem of a system call that did not answer in time.
inline APIProblem tunnelResponseTimeout() { return APIProblem::local("tunnel_response_timeout"); }

// Bounds one system call: `issue` makes the call with a handler that resumes
// the box; after `timeout` on the sleeper the box fails with
// "tunnel_response_timeout"; a cancellation of the caller fails it with the
// cancellation error at once. The call is issued even when the caller is
// already cancelled; its late answer is dropped. Runs on the caller's
// executor (the main one).
// `timeoutError` replaces the timeout problem (none: "tunnel_response_timeout").
template <class Value>
boost::asio::awaitable<Value> awaitSystemReply(std::chrono::nanoseconds timeout, std::shared_ptr<Sleeper> sleeper,
                                               std::function<void(const std::shared_ptr<SystemReply<Value>>&)> issue,
                                               std::exception_ptr timeoutError = nullptr) {
    if (!timeoutError) timeoutError = std::make_exception_ptr(tunnelResponseTimeout());
    auto executor = co_await boost::asio::this_coro::executor;
    const auto box = SystemReply<Value>::create();
    const auto stopTimer = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::co_spawn(
        executor,
        [box, sleeper, timeout, timeoutError]() -> boost::asio::awaitable<void> {
            try {
                co_await sleeper->sleep(timeout);
            } catch (...) {
                co_return;
            }
            box->resumeFailure(timeoutError);
        },
        boost::asio::bind_cancellation_slot(stopTimer->slot(), [stopTimer](std::exception_ptr) {}));
    try {
        issue(box);
    } catch (...) {
        box->resumeFailure(std::current_exception());
    }
    std::exception_ptr failure;
    std::optional<typename SystemReply<Value>::Stored> value;
    try {
        if constexpr (std::is_void_v<Value>) {
            co_await box->wait();
        } else {
            Value answer = co_await box->wait();
            value.emplace(std::move(answer));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    stopTimer->emit(boost::asio::cancellation_type::terminal);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Value>) co_return std::move(*value);
}

}  // namespace orvinta
