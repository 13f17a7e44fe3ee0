#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace orvinta::testing {

// Coroutines on one executor that wait until a condition, guarded by the
// owner's mutex, holds. notify() may be called from any thread.
class Waiters {
public:
    explicit Waiters(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

    // Waits until `ready` holds (checked under `mutex`). A cancelled waiter
    // fails with the cancellation error.
    boost::asio::awaitable<void> until(std::mutex& mutex, std::function<bool()> ready) {
        for (;;) {
            auto timer = std::make_shared<boost::asio::steady_timer>(executor_,
                                                                     boost::asio::steady_timer::time_point::max());
            {
                std::lock_guard lock(mutex);
                if (ready()) co_return;
                std::lock_guard own(shared_->mutex);
                shared_->timers.push_back(timer);
            }
            auto [code] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)code;
            {
                std::lock_guard own(shared_->mutex);
                shared_->timers.remove(timer);
            }
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none)
                throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }

    // Wakes every waiter so it checks its condition again.
    void notify() {
        boost::asio::post(executor_, [shared = shared_] {
            std::lock_guard own(shared->mutex);
            for (auto& timer : shared->timers) timer->cancel();
        });
    }

private:
    struct Shared {
        std::mutex mutex;
        std::list<std::shared_ptr<boost::asio::steady_timer>> timers;
    };
    boost::asio::any_io_executor executor_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace orvinta::testing
