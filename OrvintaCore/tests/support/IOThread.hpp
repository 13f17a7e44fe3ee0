#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace orvinta::testing {

// An io_context run by one thread for the life of the object. `run` blocks the
// test until an awaitable finishes and gives back its result or exception.
class IOThread {
public:
    IOThread()
        : guard_(io_.get_executor()), thread_([this] {
              while (io_.run_one()) ran_.fetch_add(1, std::memory_order_release);
          }) {}
    ~IOThread() {
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future).get();
    }

    // Starts the work now; the future holds its outcome. `signal` (optional)
    // can cancel it: emit it through `cancel`.
    template <class T>
    std::future<T> start(boost::asio::awaitable<T> work, boost::asio::cancellation_signal* signal = nullptr) {
        if (!signal) return boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
        return boost::asio::co_spawn(io_, std::move(work),
                                     boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
    }

    // Runs `f` on the context's thread and gives back its result or exception.
    template <class F>
    auto call(F f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::promise<R> promise;
        boost::asio::post(io_, [&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    promise.set_value();
                } else {
                    promise.set_value(f());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return promise.get_future().get();
    }

    // Waits (real time, `limit` at most) until `condition`, checked on the
    // context's thread, holds.
    bool eventually(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (call(condition)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Waits until the context has run out of ready work: a turn posted to
    // its end found that nothing else had run since the turn before it.
    // Timers and sockets that have not fired yet are not ready work.
    void settle() {
        const auto handled = [this] { return ran_.load(std::memory_order_acquire); };
        for (std::size_t before = call(handled);;) {
            const std::size_t after = call(handled);
            if (after == before + 1) return;
            before = after;
        }
    }

    void cancel(boost::asio::cancellation_signal& signal) {
        boost::asio::post(io_, [&signal] { signal.emit(boost::asio::cancellation_type::terminal); });
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    // Handlers the thread has run to their end.
    std::atomic<std::size_t> ran_{0};
    std::thread thread_;
};

}  // namespace orvinta::testing
