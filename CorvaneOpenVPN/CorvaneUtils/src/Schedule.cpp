/*
 * Runs a delayed callback on an executor by means of a one-shot timer.
 */
#include "CorvaneUtils/Schedule.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace corvane {

void schedule(const boost::asio::any_io_executor& queue, std::chrono::milliseconds interval,
              std::function<void()> block) {
    auto timer = std::make_shared<boost::asio::steady_timer>(queue, interval);
    // The handler owns the timer, because destroying it would cancel the wait.
    timer->async_wait([timer, block = std::move(block)](const boost::system::error_code& error) {
        if (!error) block();
    });
}

}  // namespace corvane
