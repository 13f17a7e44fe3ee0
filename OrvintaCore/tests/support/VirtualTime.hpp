#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace orvinta::testing {

// Time that moves only when every coroutine on the context is waiting in
// sleep(): run() then jumps to the earliest wake-up.
class VirtualTime {
public:
    explicit VirtualTime(boost::asio::io_context& io) : io_(io) {}

    double now() const { return now_; }

    // True when the time came; false when the sleeper was cancelled first.
    boost::asio::awaitable<bool> sleep(double seconds) {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto waiter = std::make_shared<Waiter>(io_);
        const auto entry = waiters_.emplace(now_ + seconds, waiter);
        co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!waiter->fired) waiters_.erase(entry);
        co_return waiter->fired;
    }

    // Runs the context until `done` holds or nothing is left to wake.
    void run(const std::function<bool()>& done) {
        while (true) {
            io_.restart();
            io_.poll();
            if (done() || waiters_.empty()) return;
            const auto first = waiters_.begin();
            now_ = first->first;
            auto waiter = first->second;
            waiters_.erase(first);
            waiter->fired = true;
            waiter->timer.cancel();
        }
    }

    // Runs `task` to its end; `cancelAt` emits a terminal cancellation to it at
    // that virtual time. Rethrows its exception; nothing when it never ended.
    template <class T>
    std::optional<T> complete(boost::asio::awaitable<T> task, std::optional<double> cancelAt = std::nullopt) {
        struct Outcome {
            std::optional<T> result;
            std::exception_ptr failure;
        };
        auto outcome = std::make_shared<Outcome>();
        auto finished = std::make_shared<bool>(false);
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        boost::asio::co_spawn(io_, std::move(task),
                              boost::asio::bind_cancellation_slot(signal->slot(), [outcome, finished](std::exception_ptr error, T value) {
                                  *finished = true;
                                  outcome->failure = error;
                                  if (!error) outcome->result = std::move(value);
                              }));
        if (cancelAt) boost::asio::co_spawn(io_, canceller(*cancelAt, signal, finished), boost::asio::detached);
        run([&] { return *finished; });
        if (outcome->failure) std::rethrow_exception(outcome->failure);
        return outcome->result;
    }

private:
    struct Waiter {
        explicit Waiter(boost::asio::io_context& io)
            : timer(io, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer timer;
        bool fired = false;
    };

    boost::asio::awaitable<void> canceller(double at, std::shared_ptr<boost::asio::cancellation_signal> signal,
                                           std::shared_ptr<bool> finished) {
        co_await sleep(at - now_);
        if (!*finished) signal->emit(boost::asio::cancellation_type::terminal);
    }

    boost::asio::io_context& io_;
    double now_ = 0;
    std::multimap<double, std::shared_ptr<Waiter>> waiters_;
};

}  // namespace orvinta::testing
