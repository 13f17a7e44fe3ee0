#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <utility>

namespace orvinta::testing {

// How a wait that is due at once ends for a coroutine after it has awaited a
// call: a coroutine that has been cancelled meanwhile must see its later waits
// end cancelled, whatever the call did with the cancellation while it ran.
enum class LaterWait { completed, cancelled, failed };

// Awaits `call`, runs `afterCall` (which may cancel this coroutine), then a
// wait that is due at once.
template <class T>
boost::asio::awaitable<LaterWait> waitAfter(boost::asio::awaitable<T> call, std::function<void()> afterCall = {}) {
    const T result = co_await std::move(call);
    (void)result;
    if (afterCall) afterCall();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer due(executor, boost::asio::steady_timer::time_point::min());
    LaterWait outcome = LaterWait::completed;
    try {
        co_await due.async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error& error) {
        outcome = error.code() == boost::asio::error::operation_aborted ? LaterWait::cancelled : LaterWait::failed;
    }
    co_return outcome;
}

}  // namespace orvinta::testing
