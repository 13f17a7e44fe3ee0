/*
 * Lets tests decide how time passes for code that pauses. A SteppingSleeper pause is recorded, may
 * be parked on a timer, then moves the clock, yields and reports to onPause. Release and
 * cancellation both end that timer wait, so a flag set under the mutex tells them apart.
 * VirtualTimeSleeper leaves the waiting to VirtualTime and carries its progress over to a manual
 * clock, while ReportingSleeper delegates to a real timer.
 */
#include "support/Sleepers.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/ChildProcess.hpp"
#include "support/VirtualTime.hpp"

namespace orvinta::testing {

namespace {

double secondsOf(std::chrono::nanoseconds duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

// A held pause: its timer never fires, it is cancelled to wake the pause.
struct SteppingSleeper::Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : timer(executor, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer timer;
    bool released = false;  // under the sleeper's mutex
};

SteppingSleeper::SteppingSleeper(std::shared_ptr<platform::ManualClock> clock) : clock_(std::move(clock)) {}

boost::asio::awaitable<void> SteppingSleeper::sleep(std::chrono::nanoseconds duration) {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::size_t number = 0;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        pauses_.push_back(duration);
        number = pauses_.size();
        // Checked and registered under the same lock that release() takes, so a pause either sees
        // the hold ended or is in the list release() empties.
        if (holding_) {
            waiter = std::make_shared<Waiter>(executor);
            waiters_.push_back(waiter);
        }
    }
    if (waiter) {
        boost::system::error_code ignored;
        // The wait ends with an abort error in both cases, so the error says nothing and
        // `released` decides.
        co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        bool released = false;
        {
            std::lock_guard lock(mutex_);
            released = waiter->released;
            // release() has already emptied the list for released pauses; a cancelled one must
            // remove itself or held() would go on counting it.
            if (!released) std::erase(waiters_, waiter);
        }
        if (!released) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    // The clock moves before onPause runs, so the callback sees the time after the pause.
    clock_->advance(secondsOf(duration));
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    if (onPause) onPause(number);
}

std::vector<std::chrono::nanoseconds> SteppingSleeper::pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
}

std::vector<double> SteppingSleeper::pauseSeconds() const {
    std::vector<double> seconds;
    // pauses() takes the mutex itself; locking it here as well would deadlock.
    for (const auto pause : pauses()) seconds.push_back(secondsOf(pause));
    return seconds;
}

std::size_t SteppingSleeper::count() const {
    std::lock_guard lock(mutex_);
    return pauses_.size();
}

void SteppingSleeper::hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void SteppingSleeper::release() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
        waiters.swap(waiters_);
        for (const auto& waiter : waiters) waiter->released = true;
    }
    for (const auto& waiter : waiters) {
        // Timers are not safe for concurrent use, so the cancel runs on the timer's executor. The
        // captured pointer keeps the waiter alive until then.
        boost::asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    }
}

std::size_t SteppingSleeper::held() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

boost::asio::awaitable<void> VirtualTimeSleeper::sleep(std::chrono::nanoseconds duration) {
    const bool woke = co_await time_.sleep(secondsOf(duration));
    // Done before the cancellation check, so the clock also catches up when the sleep was cut
    // short.
    sync();
    if (!woke) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void VirtualTimeSleeper::sync() {
    // Only the time since the last sync is added: with synced_ at 2 and now at 5 the clock moves
    // by 3, so overlapping sleeps are not counted twice.
    clock_.advance(time_.now() - synced_);
    synced_ = time_.now();
}

boost::asio::awaitable<void> ReportingSleeper::sleep(std::chrono::nanoseconds duration) {
    if (pauses++ == 0) tell(fd_, mark_);
    co_await timer_->sleep(duration);
}

}  // namespace orvinta::testing
