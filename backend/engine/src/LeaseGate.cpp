/*
 * Holds a lease's state behind one atomic pointer that is swapped as a whole. Validity checks read
 * a snapshot without a lock, while renewal, disabling and expiry race through compare-and-swap, so
 * one of them wins and the others look again. States are immutable and stay owned by the gate,
 * which keeps a snapshot readable after it was replaced.
 */
#include "backend/LeaseGate.hpp"

namespace orvinta::backend {

LeaseGate::LeaseGate(ContinuousClock now) : now_(std::move(now)) {}

const GateState* LeaseGate::keep(GateState state) {
    std::lock_guard lock(keptMutex_);
    kept_.push_back(std::make_unique<const GateState>(state));
    return kept_.back().get();
}

bool LeaseGate::validState(const GateState* state) const {
    if (state == nullptr || !state->enabled) return false;
    // An unreadable clock reads as the largest value: never before a deadline.
    const std::int64_t time = now_();
    // A personal state skips its own deadline but still obeys the routing deadline below, where 0
    // means no limit.
    if (!state->personal && !(time < state->deadline)) return false;
    const std::int64_t routing = routingDeadline_.load(std::memory_order_acquire);
    return routing == 0 || time < routing;
}

bool LeaseGate::valid() const { return validState(state()); }

// Fails when another state was published after the caller loaded expected; null is expected for
// the first state.
bool LeaseGate::replace(const GateState* expected, GateState next) {
    const GateState* published = keep(next);
    return state_.compare_exchange_strong(expected, published, std::memory_order_acq_rel);
}

void LeaseGate::disable() {
    for (;;) {
        const GateState* current = state();
        if (current == nullptr || !current->enabled) return;
        GateState next = *current;
        next.enabled = false;
        if (replace(current, next)) return;
    }
}

bool LeaseGate::expire() {
    for (;;) {
        const GateState* current = state();
        if (current == nullptr || !current->enabled) return true;
        if (validState(current)) return false;
        GateState next = *current;
        next.enabled = false;
        // If a renewal won the race, the loop judges the new deadline instead of shutting a
        // renewed gate.
        if (replace(current, next)) return true;
    }
}

}  // namespace orvinta::backend
