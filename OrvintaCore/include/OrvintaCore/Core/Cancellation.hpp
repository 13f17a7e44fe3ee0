#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "OrvintaCore/Core/Awaiting.hpp"

namespace orvinta {

// Whether a failure is a cancellation: boost operation_aborted or
// std::errc::operation_canceled.
bool isCancellation(const std::exception& error) noexcept;
// The same for a caught failure; a null pointer or an exception of no
// standard type is not a cancellation.
bool isCancellation(const std::exception_ptr& error) noexcept;

// Awaits `body` with `throw_if_cancelled` off and gives the caller's setting
// back on every way out, a failure of `body` included. The setting belongs to
// the whole chain of awaiting coroutines, so a nested coroutine that waits on
// through a cancellation runs its body inside this instead of turning the
// setting off for its caller too.
template <class T>
boost::asio::awaitable<T> withoutCancellationThrow(boost::asio::awaitable<T> body) {
    const bool callerSetting = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    Captured<T> outcome = co_await captureResult(std::move(body));
    co_await boost::asio::this_coro::throw_if_cancelled(callerSetting);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

inline boost::asio::awaitable<void> withoutCancellationThrow(boost::asio::awaitable<void> body) {
    const bool callerSetting = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    const std::exception_ptr failure = co_await captureException(std::move(body));
    co_await boost::asio::this_coro::throw_if_cancelled(callerSetting);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace orvinta
