#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace orvinta::rushline::client {

// The two times the Rushline client works with: whole Unix seconds, against
// which grants are checked, and the continuous clock (counts through sleep),
// on which every deadline runs.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t unixSeconds() = 0;
    virtual std::chrono::nanoseconds continuous() = 0;
    // Waits with the lock held on cv until wake() holds or the continuous
    // clock reaches the deadline; answers wake(). Whoever makes wake() true
    // notifies cv under the lock.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::chrono::nanoseconds deadline, const std::function<bool()>& wake) = 0;
};

// The host's clocks: the wall clock and CLOCK_BOOTTIME.
std::shared_ptr<Clock> systemClock();

}  // namespace orvinta::rushline::client
