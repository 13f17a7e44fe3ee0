#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orvinta::backend {

// Nanoseconds on the continuous clock (it counts while the machine sleeps);
// the largest value means the clock cannot be read.
using ContinuousClock = std::function<std::int64_t()>;
inline constexpr std::int64_t clockUnavailable = INT64_MAX;

// One published state of a gate; never changed once published.
struct GateState {
    bool personal = false;
    std::int64_t deadline = 0;
    bool enabled = false;
};

// Whether an engine may still carry traffic. Reads are lock-free (one atomic
// load of the current state); changes are compare-and-swap, so a renewal
// racing with an expiry either wins or loses completely. Published states
// live as long as the gate (a few per engine: one per renewal).
class LeaseGate {
public:
    explicit LeaseGate(ContinuousClock now);

    bool valid() const;
    // Invalid for good.
    void disable();
    // Disables the gate when its time is over; true when it is (now) disabled.
    bool expire();

    const GateState* state() const { return state_.load(std::memory_order_acquire); }
    // Publishes `next` if the current state is still `expected`.
    bool replace(const GateState* expected, GateState next);

    // An additional end, set by a country split before any traffic; 0 = none.
    void setRoutingDeadline(std::int64_t deadline) { routingDeadline_.store(deadline, std::memory_order_release); }

    std::int64_t now() const { return now_(); }
    bool validState(const GateState* state) const;

private:
    const GateState* keep(GateState state);

    ContinuousClock now_;
    std::atomic<const GateState*> state_{nullptr};
    std::atomic<std::int64_t> routingDeadline_{0};
    std::mutex keptMutex_;
    std::vector<std::unique_ptr<const GateState>> kept_;
};

}  // namespace orvinta::backend
