#pragma once

// Helpers shared by the connection controller's sources.
//
// GCC 12 miscompiles `if (co_await x) co_return;` inside a nested block (the
// frame's resume point is lost), so awaited results go into named locals
// before they are tested.

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string_view>

#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"

namespace orvinta::controller {

// A problem the controller raises itself.
[[noreturn]] inline void raise(std::string_view code) { throw APIProblem::local(std::string(code)); }

inline std::exception_ptr problem(std::string_view code) {
    return std::make_exception_ptr(APIProblem::local(std::string(code)));
}

inline std::exception_ptr cancellationError() {
    return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

// The error of a cancelled task or pause (orvinta::isCancellation), or of a
// URL request that was cancelled.
inline bool isCancellationOrCancelledRequest(const std::exception_ptr& error) {
    if (orvinta::isCancellation(error)) return true;
    try {
        std::rethrow_exception(error);
    } catch (const URLError& failure) {
        return failure.code() == URLError::Code::cancelled;
    } catch (...) {
        return false;
    }
}

// Whether the coroutine's task has been cancelled.
inline boost::asio::awaitable<bool> taskCancelled() {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace orvinta::controller
