#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "OrvintaCore/API/Sleeper.hpp"
#include "platform/Clock.hpp"

namespace orvinta {

// The clock the heartbeat reads and the pauses it takes.
struct ControlHeartbeatTiming {
    // Its continuous time places the beats. None: the machine's clocks.
    std::shared_ptr<const platform::Clock> clock;
    // None: a timer on the continuous clock.
    std::shared_ptr<Sleeper> sleeper;
};

namespace detail {
boost::asio::awaitable<void> runWithControlHeartbeat(boost::asio::any_io_executor mainExecutor,
                                                     ControlHeartbeatTiming timing,
                                                     std::chrono::duration<double> interval,
                                                     std::function<boost::asio::awaitable<void>()> beat,
                                                     std::function<boost::asio::awaitable<void>()> operation);
}

// Runs `operation` once on the main executor and, while it runs, `beat` from a
// task of its own on the same executor: the first beat one interval after the
// start, each further one an interval after the previous beat ended. A beat
// that throws ends the beats silently. When the operation ends the heartbeat
// is cancelled, never awaited: a running beat finishes on its own.
//
// Returns the operation's result or rethrows its error. When the caller is
// cancelled the beats stop at once, the operation is cancelled too, and a
// result it still returns is replaced by boost::system::system_error
// (operation_aborted). The caller must run on `mainExecutor`. An interval that
// is not positive throws std::invalid_argument before anything runs.
template <class Operation>
auto withControlHeartbeat(boost::asio::any_io_executor mainExecutor, ControlHeartbeatTiming timing,
                          std::chrono::duration<double> interval, std::function<boost::asio::awaitable<void>()> beat,
                          Operation operation) -> std::invoke_result_t<Operation&> {
    using Result = typename std::invoke_result_t<Operation&>::value_type;
    if constexpr (std::is_void_v<Result>) {
        co_await detail::runWithControlHeartbeat(std::move(mainExecutor), std::move(timing), interval,
                                                 std::move(beat), std::move(operation));
    } else {
        std::optional<Result> result;
        co_await detail::runWithControlHeartbeat(
            std::move(mainExecutor), std::move(timing), interval, std::move(beat),
            [&result, &operation]() -> boost::asio::awaitable<void> {
                Result value = co_await operation();
                result.emplace(std::move(value));
            });
        co_return std::move(*result);
    }
}

}  // namespace orvinta
