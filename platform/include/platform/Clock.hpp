#pragma once

#include <atomic>

namespace orvinta::platform {

// The three clocks of the system, in seconds. Injected wherever time is read so
// tests can drive it.
class Clock {
public:
    virtual ~Clock() = default;
    // System uptime: CLOCK_MONOTONIC, does not advance while the machine sleeps.
    virtual double uptime() const = 0;
    // Continuous time: CLOCK_BOOTTIME, keeps running while asleep (leases, deadlines).
    virtual double continuous() const = 0;
    // Wall clock: seconds since 1970.
    virtual double wall() const = 0;
};

// The machine's clocks.
Clock& systemClock();

// A clock that moves only when told to. Safe to read from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double uptime = 1000, double continuous = 1000, double wall = 1.8e9)
        : uptime_(uptime), continuous_(continuous), wall_(wall) {}

    double uptime() const override { return uptime_.load(); }
    double continuous() const override { return continuous_.load(); }
    double wall() const override { return wall_.load(); }

    // Time passing while awake moves all three clocks.
    void advance(double seconds) {
        add(uptime_, seconds);
        add(continuous_, seconds);
        add(wall_, seconds);
    }
    // Time passing while asleep: uptime stands still.
    void sleep(double seconds) {
        add(continuous_, seconds);
        add(wall_, seconds);
    }
    void setWall(double wall) { wall_.store(wall); }

private:
    static void add(std::atomic<double>& value, double delta) {
        double current = value.load();
        while (!value.compare_exchange_weak(current, current + delta)) {
        }
    }
    std::atomic<double> uptime_;
    std::atomic<double> continuous_;
    std::atomic<double> wall_;
};

}  // namespace orvinta::platform
