#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvinta::detail {

// The first step of a job that must run only after the code that spawned it
// has returned. co_spawn runs a new coroutine at once, up to its first
// suspension, when the spawning code already runs on the coroutine's executor
// (or strand); this suspends the job until the executor takes it up again
// from its queue.
inline boost::asio::awaitable<void> afterSpawnerReturns() {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace orvinta::detail
