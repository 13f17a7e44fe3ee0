#pragma once

// What the driver's sources share.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>

#include "Orvinta_For_Mac/SystemReply.hpp"
#include "platform/PlatformError.hpp"

namespace orvinta::drivers {

// The error of a completion handler as a caught failure; null for none.
std::exception_ptr errorOf(const std::optional<platform::PlatformError>& error);

// Throws the cancellation error when the awaiting coroutine was cancelled.
inline boost::asio::awaitable<void> throwIfCancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none)
        std::rethrow_exception(SystemReply<void>::cancellationError());
}

}  // namespace orvinta::drivers
