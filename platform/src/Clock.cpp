/*
 * Reads three system clocks as seconds in a double, keeping the nanosecond part as a fraction,
 * through one stateless object that is built on first use and then shared.
 */
#include "platform/Clock.hpp"

#include <ctime>

namespace orvinta::platform {
namespace {

double read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class SystemClock final : public Clock {
public:
    double uptime() const override { return read(CLOCK_MONOTONIC); }
    double continuous() const override { return read(CLOCK_BOOTTIME); }
    double wall() const override { return read(CLOCK_REALTIME); }
};

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

}  // namespace orvinta::platform
