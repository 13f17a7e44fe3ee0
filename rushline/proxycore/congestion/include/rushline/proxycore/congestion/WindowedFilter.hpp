#pragma once

#include <array>
#include <cstdint>

namespace orvinta::rushline::proxycore::congestion {

// A windowed maximum over a time measured in round trips (Kathleen Nichols'
// algorithm as BBR uses it): the best, second-best and third-best estimates,
// the latter two refreshed after a quarter and a half of the window.
// Sample needs a value-initialised "no sample" state; KeyOf gives the
// quantity compared.
template <typename Sample, typename KeyOf>
class WindowedFilter {
public:
    using Time = std::uint64_t;

    explicit WindowedFilter(Time windowLength, KeyOf keyOf = KeyOf{}) : windowLength_(windowLength), keyOf_(keyOf) {}

    void Update(const Sample& sample, Time time) {
        if (key(estimates_[0].sample) == key(Sample{}) || key(sample) >= key(estimates_[0].sample) ||
            time - estimates_[2].time > windowLength_) {
            Reset(sample, time);
            return;
        }
        if (key(sample) >= key(estimates_[1].sample)) {
            estimates_[1] = {sample, time};
            estimates_[2] = estimates_[1];
        } else if (key(sample) >= key(estimates_[2].sample)) {
            estimates_[2] = {sample, time};
        }
        // The best estimate left the window: promote the others.
        if (time - estimates_[0].time > windowLength_) {
            estimates_[0] = estimates_[1];
            estimates_[1] = estimates_[2];
            estimates_[2] = {sample, time};
            if (time - estimates_[0].time > windowLength_) {
                estimates_[0] = estimates_[1];
                estimates_[1] = estimates_[2];
            }
            return;
        }
        if (key(estimates_[1].sample) == key(estimates_[0].sample) && time - estimates_[1].time > windowLength_ / 4) {
            estimates_[1] = estimates_[2] = {sample, time};
            return;
        }
        if (key(estimates_[2].sample) == key(estimates_[1].sample) && time - estimates_[2].time > windowLength_ / 2) {
            estimates_[2] = {sample, time};
        }
    }

    void Reset(const Sample& sample, Time time) { estimates_[0] = estimates_[1] = estimates_[2] = {sample, time}; }
    void Clear() { estimates_ = {}; }

    const Sample& GetBest() const { return estimates_[0].sample; }
    const Sample& GetSecondBest() const { return estimates_[1].sample; }
    const Sample& GetThirdBest() const { return estimates_[2].sample; }
    Time WindowLength() const { return windowLength_; }

private:
    struct Estimate {
        Sample sample{};
        Time time = 0;
    };
    auto key(const Sample& sample) const { return keyOf_(sample); }

    Time windowLength_;
    KeyOf keyOf_;
    std::array<Estimate, 3> estimates_{};
};

struct IdentityKey {
    template <typename T>
    const T& operator()(const T& value) const {
        return value;
    }
};

}  // namespace orvinta::rushline::proxycore::congestion
