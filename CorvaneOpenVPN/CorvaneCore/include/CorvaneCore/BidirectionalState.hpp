#pragma once

#include <utility>

namespace corvane {

// An inbound/outbound pair that can be set back to a fixed value.
template <class T>
struct BidirectionalState {
    explicit BidirectionalState(T resetValue) : resetValue(resetValue), inbound(resetValue), outbound(resetValue) {}

    void reset() {
        inbound = resetValue;
        outbound = resetValue;
    }
    std::pair<T, T> pair() const { return {inbound, outbound}; }

    const T resetValue;
    T inbound;
    T outbound;
};

}  // namespace corvane
