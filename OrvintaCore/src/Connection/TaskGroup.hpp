#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "OrvintaCore/Core/Cancellation.hpp"

namespace orvinta::detail {

// Child coroutines whose results the parent collects in the order they finish.
// Cancelling the parent while it waits in next() cancels every child (terminal
// cancellation); the parent then keeps collecting until the group is empty, so
// no child outlives the group's owner. Children run on the executor given; it
// must be serialised (a strand or a single-threaded context) like the parent's.
template <class T>
class TaskGroup {
public:
    TaskGroup(boost::asio::any_io_executor executor, std::size_t capacity)
        : state_(std::make_shared<State>(executor, capacity)) {}

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Starts a child at once. At most `capacity` may be running; none after a
    // cancellation.
    void spawn(boost::asio::awaitable<T> task) {
        auto& signal = state_->signals.emplace_back();
        ++state_->running;
        boost::asio::co_spawn(state_->executor, std::move(task),
                              boost::asio::bind_cancellation_slot(
                                  signal.slot(), [state = state_](std::exception_ptr error, T value) {
                                      state->channel.try_send(boost::system::error_code{}, std::move(error),
                                                              std::move(value));
                                  }));
    }

    // The next finished child's result; nothing once no child is running. A
    // child's exception is rethrown here after the others have been cancelled.
    // The caller's cancellation stays in force and its throw_if_cancelled
    // setting is given back.
    boost::asio::awaitable<std::optional<T>> next() { return withoutCancellationThrow(receive(state_)); }

    void cancelAll() { cancelAll(*state_); }

    // Whether the group was cancelled (through the waiting parent or cancelAll).
    bool cancelled() const { return state_->cancelled; }
    std::size_t running() const { return state_->running; }

private:
    struct State;

    // Waits on through a cancellation of the caller: it is passed on to the
    // children, and the first result after it is still collected.
    static boost::asio::awaitable<std::optional<T>> receive(std::shared_ptr<State> state) {
        while (state->running > 0) {
            auto [code, error, value] =
                co_await state->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (code) {
                // The waiting coroutine was cancelled: pass it on, then drain.
                cancelAll(*state);
                continue;
            }
            --state->running;
            const auto parent = co_await boost::asio::this_coro::cancellation_state;
            if (parent.cancelled() != boost::asio::cancellation_type::none) cancelAll(*state);
            if (error) {
                cancelAll(*state);
                std::rethrow_exception(error);
            }
            co_return std::move(value);
        }
        co_return std::nullopt;
    }

    static void cancelAll(State& state) {
        if (state.cancelled) return;
        state.cancelled = true;
        for (auto& signal : state.signals) signal.emit(boost::asio::cancellation_type::terminal);
    }

    struct State {
        State(boost::asio::any_io_executor executor, std::size_t capacity)
            : executor(executor), channel(executor, capacity) {}
        boost::asio::any_io_executor executor;
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr, T)>
            channel;
        // Stable addresses: a child's slot refers to its signal until the end.
        std::list<boost::asio::cancellation_signal> signals;
        std::size_t running = 0;
        bool cancelled = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace orvinta::detail
