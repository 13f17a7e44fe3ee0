/*
 * Checks a wrapper that runs an operation and, beside it, a beat repeated at an interval until the
 * operation ends. Everything happens in virtual time, so beat times can be compared exactly and no
 * test really waits. The fixture's beat records when it starts and ends, its operations record
 * whether they were cancelled, and most tests let leftover work finish before counting beats, to
 * catch any that come late.
 */
#include "OrvintaCore/Connection/ControlHeartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Sleepers.hpp"
#include "support/VirtualTime.hpp"

using namespace orvinta;
namespace asio = boost::asio;
using orvinta::testing::VirtualTime;
using orvinta::testing::VirtualTimeSleeper;
using namespace std::chrono_literals;

namespace {

class ControlHeartbeatTest : public ::testing::Test {
protected:
    // Sleeps `seconds`; true when the time came, false when cut short by
    // cancellation.
    asio::awaitable<bool> pause(double seconds) {
        try {
            co_await sleeper->sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(seconds)));
        } catch (const boost::system::system_error&) {
            co_return false;
        }
        co_return true;
    }

    std::function<asio::awaitable<void>()> beat() {
        return [this]() -> asio::awaitable<void> {
            // Recorded on entry, so a beat that fails is counted as well; failingBeat therefore
            // counts from 1.
            beats.push_back(time.now());
            if (failingBeat && beats.size() == static_cast<std::size_t>(*failingBeat))
                throw std::runtime_error("beat failed");
            // A beat takes its time whether cancelled or not.
            const double until = time.now() + beatSeconds;
            while (time.now() < until) co_await pause(until - time.now());
            beatsEnded.push_back(time.now());
        };
    }

    template <class Operation>
    auto heartbeat(std::chrono::duration<double> interval, Operation operation) {
        return withControlHeartbeat(io.get_executor(), {clock, sleeper}, interval, beat(), std::move(operation));
    }

    // An operation that takes `seconds` and answers 42.
    auto answerAfter(double seconds) {
        return [this, seconds]() -> asio::awaitable<int> {
            const bool woke = co_await pause(seconds);
            // The operation answers 42 even when cut short, so an error seen by the caller must
            // come from the wrapper and not from here.
            operationCancelled = !woke;
            co_return 42;
        };
    }

    // Runs everything left, the heartbeat included, until nothing is waiting.
    void drain() {
        // The condition is never met, so the run stops only when no work is left.
        time.run([] { return false; });
    }

    // Members are built in the order they are declared: the virtual time needs the context, and
    // the sleeper needs both the time and the clock.
    asio::io_context io;
    VirtualTime time{io};
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<VirtualTimeSleeper> sleeper = std::make_shared<VirtualTimeSleeper>(time, *clock);

    std::vector<double> beats;
    std::vector<double> beatsEnded;
    std::optional<int> failingBeat;
    double beatSeconds = 0;
    bool operationCancelled = false;
};

TEST_F(ControlHeartbeatTest, BeatsFollowTheIntervalAfterEachBeat) {
    const struct {
        double interval;
        double operation;
        double beat;
        std::vector<double> beats;
    } cases[] = {
        {1, 0.5, 0, {}},
        {1, 3.5, 0, {1, 2, 3}},
        {1, 3.5, 0.5, {1, 2.5}},
        {2, 5, 0, {2, 4}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE("interval " + std::to_string(row.interval) + ", operation " + std::to_string(row.operation) +
                     ", beat " + std::to_string(row.beat));
        beats.clear();
        beatsEnded.clear();
        beatSeconds = row.beat;
        // Virtual time runs on from row to row, so beats are compared as offsets from here.
        const double started = time.now();

        EXPECT_EQ(time.complete(heartbeat(std::chrono::duration<double>(row.interval), answerAfter(row.operation))),
                  42);
        // Checked before draining: beats, even slow ones, must not lengthen the operation.
        EXPECT_DOUBLE_EQ(time.now() - started, row.operation);
        drain();
        std::vector<double> offsets;
        for (const double at : beats) offsets.push_back(at - started);
        EXPECT_EQ(offsets, row.beats);
    }
}

TEST_F(ControlHeartbeatTest, AFailingBeatEndsTheBeatsButNotTheOperation) {
    failingBeat = 1;
    EXPECT_EQ(time.complete(heartbeat(1s, answerAfter(3.5))), 42);
    drain();
    // Beats at 2 and 3 would still have fitted into the 3.5 s, so their absence comes from the
    // failure at 1.
    EXPECT_EQ(beats, std::vector<double>{1});
}

TEST_F(ControlHeartbeatTest, AFailingOperationPassesItsErrorAndStopsTheBeats) {
    auto failing = [this]() -> asio::awaitable<int> {
        co_await pause(2.5);
        throw std::runtime_error("operation failed");
    };
    EXPECT_THROW(
        {
            try {
                time.complete(heartbeat(1s, failing));
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "operation failed");
                // Thrown on so that EXPECT_THROW sees it; the inner handler is there just to check
                // the message.
                throw;
            }
        },
        std::runtime_error);
    drain();
    EXPECT_EQ(beats, (std::vector<double>{1, 2}));
}

TEST_F(ControlHeartbeatTest, ACancelledCallerStopsTheBeatsAtOnceAndGetsTheCancellation) {
    // The operation ignores the cancellation and still returns after 3.5 s.
    auto stubborn = [this]() -> asio::awaitable<int> {
        while (time.now() < 3.5) co_await pause(3.5 - time.now());
        co_return 42;
    };
    try {
        // The second argument is the virtual time at which the caller is cancelled, here between
        // the first and the second beat.
        time.complete(heartbeat(1s, stubborn), 1.5);
        ADD_FAILURE() << "a result reached the cancelled caller";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    // The wrapper waits for the operation to finish at 3.5 although the caller was cancelled at
    // 1.5, and then drops the 42 in favour of the cancellation. The beats due at 2 and 3 are not
    // sent.
    EXPECT_DOUBLE_EQ(time.now(), 3.5);
    drain();
    EXPECT_EQ(beats, std::vector<double>{1});
}

TEST_F(ControlHeartbeatTest, TheOperationLearnsOfTheCallersCancellation) {
    EXPECT_THROW(time.complete(heartbeat(1s, answerAfter(10)), 2.5), boost::system::system_error);
    EXPECT_TRUE(operationCancelled);
    // The operation would have taken 10 s; ending at 2.5 shows that the cancellation was passed on
    // to it.
    EXPECT_DOUBLE_EQ(time.now(), 2.5);
}

TEST_F(ControlHeartbeatTest, ABeatRunningAtTheEndIsNotAwaited) {
    beatSeconds = 2;
    EXPECT_EQ(time.complete(heartbeat(1s, answerAfter(2.5))), 42);
    // The beat started at 1 lasts until 3, but the result is delivered at 2.5 without waiting for
    // it. The beat then finishes by itself during the drain.
    EXPECT_DOUBLE_EQ(time.now(), 2.5);
    EXPECT_TRUE(beatsEnded.empty());
    drain();
    EXPECT_EQ(beats, std::vector<double>{1});
    EXPECT_EQ(beatsEnded, std::vector<double>{3});
}

TEST_F(ControlHeartbeatTest, WorksForAnOperationWithoutResult) {
    bool ran = false;
    auto operation = [&]() -> asio::awaitable<void> {
        co_await pause(1.5);
        ran = true;
    };
    // Wraps the call, which has no result, in a coroutine that returns a value for time.complete
    // to hand back.
    auto caller = [&]() -> asio::awaitable<bool> {
        co_await heartbeat(1s, operation);
        co_return true;
    };
    EXPECT_EQ(time.complete(caller()), true);
    EXPECT_TRUE(ran);
    EXPECT_EQ(beats, std::vector<double>{1});
}

TEST_F(ControlHeartbeatTest, AnIntervalThatIsNotPositiveIsRefused) {
    for (const auto interval : {0.0, -1.0}) {
        bool ran = false;
        auto operation = [&]() -> asio::awaitable<int> {
            ran = true;
            co_return 1;
        };
        EXPECT_THROW(time.complete(heartbeat(std::chrono::duration<double>(interval), operation)),
                     std::invalid_argument);
        // The interval is checked before the operation starts, so a refused call has no side
        // effects.
        EXPECT_FALSE(ran);
    }
}

}  // namespace
