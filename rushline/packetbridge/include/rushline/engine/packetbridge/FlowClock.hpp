#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace orvinta::rushline::packetbridge {

// The time the bridge's flow timers run on (idle flows, waits for a slot,
// the lifetimes of the kernel's connections); tests drive it.
class FlowClock {
public:
    virtual ~FlowClock() = default;
    virtual std::chrono::nanoseconds now() = 0;
    // Waits with the lock held on cv until wake() holds or now() reaches the
    // deadline; answers wake(). Whoever makes wake() true notifies cv under
    // the lock.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::chrono::nanoseconds deadline, const std::function<bool()>& wake) = 0;
};

// The steady clock.
std::shared_ptr<FlowClock> steadyFlowClock();

}  // namespace orvinta::rushline::packetbridge
