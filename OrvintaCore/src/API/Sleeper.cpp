/*
 * Offers a coroutine sleep behind an interface, built on a timer that runs on the awaiting
 * coroutine's own executor.
 */
#include "OrvintaCore/API/Sleeper.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvinta {
namespace {

class TimerSleeper final : public Sleeper {
public:
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override {
        const auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(executor);
        timer.expires_after(duration);
        // A cancelled wait throws operation_aborted here, which tells it apart from a sleep that
        // ran its full time.
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Sleeper> makeTimerSleeper() { return std::make_shared<TimerSleeper>(); }

}  // namespace orvinta
