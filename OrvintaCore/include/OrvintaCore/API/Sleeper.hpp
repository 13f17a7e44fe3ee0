#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace orvinta {

// Pauses on the monotonic clock. Injected wherever code pauses, so tests can
// drive time instead of waiting for it.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Completes once `duration` has passed. When the awaiting coroutine is
    // cancelled it fails with boost::system::system_error
    // (boost::asio::error::operation_aborted), the cancellation error.
    virtual boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) = 0;
};

// A steady timer on the awaiting coroutine's executor.
std::shared_ptr<Sleeper> makeTimerSleeper();

// A timer on the continuous clock (CLOCK_BOOTTIME), which keeps counting while
// the machine sleeps; same cancellation as above.
std::shared_ptr<Sleeper> makeContinuousSleeper();

}  // namespace orvinta
