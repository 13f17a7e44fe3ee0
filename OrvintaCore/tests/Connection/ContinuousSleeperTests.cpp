/*
 * Checks the sleeper that measures on the continuous clock, in real time: it must last the whole
 * duration, end early with an error when cancelled, and return at once for zero. All tests go
 * through one function that runs a single sleep on its own context and reports the error and the
 * time taken.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "OrvintaCore/API/Sleeper.hpp"
#include "platform/Clock.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The error the sleep ended with (null when it ran out) and how long it took
// on the continuous clock; `cancelAfter` cancels it on a steady timer.
std::pair<std::exception_ptr, double> sleepFor(std::chrono::nanoseconds duration,
                                               std::optional<std::chrono::milliseconds> cancelAfter = {}) {
    asio::io_context io;
    asio::cancellation_signal signal;
    auto sleeper = makeContinuousSleeper();
    std::exception_ptr outcome;
    bool finished = false;
    // Read before the sleep is started, so the measured time cannot come out shorter than the
    // sleep itself.
    const double started = platform::systemClock().continuous();
    asio::co_spawn(io, sleeper->sleep(duration),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error) {
                       outcome = error;
                       finished = true;
                   }));
    // Without cancelAfter no wait is started on this timer, and the context ends with the sleep.
    asio::steady_timer canceller(io);
    if (cancelAfter) {
        canceller.expires_after(*cancelAfter);
        canceller.async_wait([&](boost::system::error_code) {
            // A sleep that has already ended is not signalled.
            if (!finished) signal.emit(asio::cancellation_type::terminal);
        });
    }
    io.run();
    // The time is read after the context has run dry. If a sleep ended before cancelAfter, the
    // result would include the rest of the canceller's wait.
    return {outcome, platform::systemClock().continuous() - started};
}

TEST(ContinuousSleeper, SleepsTheDurationOnTheContinuousClock) {
    const auto [error, elapsed] = sleepFor(40ms);
    EXPECT_FALSE(error);
    EXPECT_GE(elapsed, 0.040);
    EXPECT_LT(elapsed, 5.0);
}

TEST(ContinuousSleeper, CancellationEndsTheSleepWithTheCancellationError) {
    const auto [error, elapsed] = sleepFor(30s, 20ms);
    ASSERT_TRUE(error);
    EXPECT_TRUE(orvinta::testing::isOperationAborted(error));
    // Far below the 30 s asked for, so the sleep was cut short and did not run out.
    EXPECT_LT(elapsed, 5.0);
}

TEST(ContinuousSleeper, ANonPositiveDurationReturnsAtOnce) {
    const auto [error, elapsed] = sleepFor(0ns);
    EXPECT_FALSE(error);
    EXPECT_LT(elapsed, 1.0);
}

}  // namespace
