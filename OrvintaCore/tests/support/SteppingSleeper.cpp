/*
 * Moves a manual clock by the length of each pause in place of waiting. sleep() records the pause
 * and reads the hold flag under one lock, waits on waiters_ if held, then advances the clock and
 * yields once. release() clears the flag first and notifies after unlocking, so woken pauses find
 * their condition met.
 */
#include "support/SteppingSleeper.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvinta::testing {

SteppingSleeper::SteppingSleeper(boost::asio::any_io_executor executor, std::shared_ptr<platform::ManualClock> clock)
    : executor_(executor), clock_(std::move(clock)), waiters_(executor) {}

boost::asio::awaitable<void> SteppingSleeper::sleep(std::chrono::nanoseconds duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        pauses_.push_back(seconds);
        held = held_;
        if (held) ++waiting_;
    }
    if (held) {
        try {
            co_await waiters_.until(mutex_, [this] { return !held_; });
        } catch (...) {
            // A cancelled pause leaves before the clock moves; it stays in pauses_ but no longer
            // counts as waiting.
            std::lock_guard lock(mutex_);
            --waiting_;
            throw;
        }
        std::lock_guard lock(mutex_);
        --waiting_;
    }
    clock_->advance(seconds);
    const auto executor = co_await boost::asio::this_coro::executor;
    // Posting puts this coroutine behind work already queued on the executor.
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

void SteppingSleeper::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void SteppingSleeper::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    waiters_.notify();
}

std::vector<double> SteppingSleeper::pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

std::size_t SteppingSleeper::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

}  // namespace orvinta::testing
