#include "rushline/engine/client/Clock.hpp"

#include <time.h>

#include <algorithm>

namespace orvinta::rushline::client {
namespace {

class hostClock final : public Clock {
public:
    std::int64_t unixSeconds() override {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::int64_t>(now.tv_sec);
    }
    std::chrono::nanoseconds continuous() override {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds deadline,
                   const std::function<bool()>& wake) override {
        // The condition variable's clock stops during sleep: wait in slices
        // of at most a second and read the continuous clock after each.
        for (;;) {
            if (wake()) return true;
            const auto left = deadline - continuous();
            if (left <= std::chrono::nanoseconds::zero()) return false;
            cv.wait_for(lock, std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)));
        }
    }
};

}  // namespace

std::shared_ptr<Clock> systemClock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<hostClock>();
    return clock;
}

}  // namespace orvinta::rushline::client
