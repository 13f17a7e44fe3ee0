#pragma once

// The sleepers of the tests: each stands in for the core's Sleeper where code
// pauses.
//   SteppingSleeper     moves a manual clock instead of waiting;
//   VirtualTimeSleeper  waits on VirtualTime and keeps a manual clock in step;
//   ReportingSleeper    waits for real and tells another process of its first pause.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "OrvintaCore/API/Sleeper.hpp"
#include "platform/Clock.hpp"

namespace orvinta::testing {

class VirtualTime;

// Each pause is recorded, moves the manual clock on by its length and lets
// other ready work run once. While held, pauses wait (the clock standing)
// until released, or end with the cancellation error when cancelled. May be
// driven from another thread than the one that runs the pauses.
class SteppingSleeper final : public Sleeper {
public:
    explicit SteppingSleeper(std::shared_ptr<platform::ManualClock> clock);

    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

    // The pauses asked for, in order (held and cancelled ones included).
    std::vector<std::chrono::nanoseconds> pauses() const;
    // The same in seconds.
    std::vector<double> pauseSeconds() const;
    std::size_t count() const;

    // Runs at the end of each pause that was not cancelled, with the number of
    // pauses so far.
    std::function<void(std::size_t)> onPause;

    void hold();
    // Ends the hold: the waiting pauses go on, later ones do not wait.
    void release();
    // How many pauses wait now.
    std::size_t held() const;

private:
    struct Waiter;
    std::shared_ptr<platform::ManualClock> clock_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::nanoseconds> pauses_;
    bool holding_ = false;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Sleeps on virtual time and moves the manual clock along with it.
class VirtualTimeSleeper final : public Sleeper {
public:
    VirtualTimeSleeper(VirtualTime& time, platform::ManualClock& clock) : time_(time), clock_(clock) {}

    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

private:
    void sync();

    VirtualTime& time_;
    platform::ManualClock& clock_;
    double synced_ = 0;
};

// Pauses for real and writes `mark` to `fd` at the first pause.
class ReportingSleeper final : public Sleeper {
public:
    ReportingSleeper(int fd, char mark) : fd_(fd), mark_(mark) {}

    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

    int pauses = 0;

private:
    int fd_;
    char mark_;
    std::shared_ptr<Sleeper> timer_ = makeTimerSleeper();
};

}  // namespace orvinta::testing
