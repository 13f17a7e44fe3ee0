#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvinta::detail {

// Fires once; coroutines on the executor wait for it. Fire and wait on the
// executor given.
class OneShot {
public:
    explicit OneShot(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    bool fired() const { return fired_; }
    void fire() {
        fired_ = true;
        timer_.cancel();
    }
    // Until fired; a cancellation of the waiting coroutine does not end it.
    boost::asio::awaitable<void> wait() {
        while (!fired_) {
            (void)co_await timer_.async_wait(boost::asio::bind_cancellation_slot(
                boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
        }
    }
    // Until fired or until the waiting coroutine is cancelled.
    boost::asio::awaitable<void> waitCancellable() {
        if (fired_) co_return;
        (void)co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::steady_timer timer_;
    bool fired_ = false;
};

// The part of a child task that does not depend on its result type.
class ChildTaskBase {
public:
    ChildTaskBase(const ChildTaskBase&) = delete;
    ChildTaskBase& operator=(const ChildTaskBase&) = delete;

    void cancel() {
        if (!state_->ended.fired()) state_->signal.emit(boost::asio::cancellation_type::terminal);
    }
    // Until the child has ended, however it ended.
    boost::asio::awaitable<void> settled() {
        const std::shared_ptr<State> state = state_;
        co_await state->ended.wait();
    }

    // Cancels every child, then waits until each has ended.
    static boost::asio::awaitable<void> cancelAndSettle(std::vector<ChildTaskBase*> children) {
        for (ChildTaskBase* child : children) child->cancel();
        for (ChildTaskBase* child : children) co_await child->settled();
    }

protected:
    struct State {
        explicit State(const boost::asio::any_io_executor& executor) : ended(executor) {}
        boost::asio::cancellation_signal signal;
        OneShot ended;
        std::exception_ptr error;
    };

    explicit ChildTaskBase(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~ChildTaskBase() = default;

    // Waits for the end. A cancellation of the waiting coroutine is passed on
    // to the child, whose end is still awaited; the caller's setting of
    // throw_if_cancelled is given back.
    boost::asio::awaitable<void> awaitEnd() {
        const std::shared_ptr<State> state = state_;
        const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        const auto caller = co_await boost::asio::this_coro::cancellation_state;
        if (caller.cancelled() == boost::asio::cancellation_type::none) co_await state->ended.waitCancellable();
        if (!state->ended.fired()) {
            state->signal.emit(boost::asio::cancellation_type::terminal);
            co_await state->ended.wait();
        }
        co_await boost::asio::this_coro::throw_if_cancelled(throwing);
    }

    std::shared_ptr<State> state_;
};

// A coroutine started at once on a serialised executor, whose result a parent
// collects later. Keep it alive until it has settled.
template <class T>
class ChildTask final : public ChildTaskBase {
public:
    ChildTask(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body)
        : ChildTaskBase(std::make_shared<Typed>(executor)) {
        auto typed = std::static_pointer_cast<Typed>(state_);
        boost::asio::co_spawn(executor, std::move(body),
                              boost::asio::bind_cancellation_slot(typed->signal.slot(),
                                                                  [typed](std::exception_ptr error, T value) {
                                                                      if (error) {
                                                                          typed->error = error;
                                                                      } else {
                                                                          typed->value.emplace(std::move(value));
                                                                      }
                                                                      typed->ended.fire();
                                                                  }));
    }

    // The child's value, or its failure.
    boost::asio::awaitable<T> result() {
        const auto typed = std::static_pointer_cast<Typed>(state_);
        co_await awaitEnd();
        if (typed->error) std::rethrow_exception(typed->error);
        co_return std::move(*typed->value);
    }

    // The result, collected in the parent's order: this child leaves
    // `pending`, and its failure cancels the pending ones and awaits them
    // before it is thrown.
    boost::asio::awaitable<T> collect(std::vector<ChildTaskBase*>& pending) {
        std::erase(pending, static_cast<ChildTaskBase*>(this));
        const auto typed = std::static_pointer_cast<Typed>(state_);
        co_await awaitEnd();
        if (typed->error) {
            co_await cancelAndSettle(pending);
            std::rethrow_exception(typed->error);
        }
        co_return std::move(*typed->value);
    }

private:
    struct Typed : State {
        using State::State;
        std::optional<T> value;
    };
};

}  // namespace orvinta::detail
