#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "OrvintaCore/API/Sleeper.hpp"
#include "platform/Clock.hpp"
#include "support/Waiters.hpp"

namespace orvinta::testing {

// A sleeper that moves a manual clock instead of waiting: each pause advances
// the clock by its length and lets other work run once. While held, pauses
// wait (without moving the clock) until released or cancelled.
class SteppingSleeper final : public Sleeper {
public:
    SteppingSleeper(boost::asio::any_io_executor executor, std::shared_ptr<platform::ManualClock> clock);

    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds duration) override;

    void hold();
    void release();
    // The pauses asked for, in seconds, in order (held ones included).
    std::vector<double> pauses() const;
    // How many pauses wait while held.
    std::size_t waiting() const;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<platform::ManualClock> clock_;
    mutable std::mutex mutex_;
    Waiters waiters_;
    bool held_ = false;
    std::size_t waiting_ = 0;
    std::vector<double> pauses_;
};

}  // namespace orvinta::testing
