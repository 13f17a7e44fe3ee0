/*
 * Tests a barrier that asks the owned tunnel configurations to stop, waits until they have, and
 * then releases them. It works entirely through callbacks, which the fixture scripts. A run begins
 * with a cached list, adds what a first discovery finds, polls while something is active and
 * discovers again before the release; a running item that first turns up there leads to another
 * cycle. Stops, discoveries, polls, releases and reports go into one call list, which the tests
 * compare with the expected order. Virtual time costs no real waiting and lets a test cancel the
 * caller at an exact moment.
 */
#include "OrvintaCore/Connection/OwnedTunnelStopBarrier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/VirtualTime.hpp"

using namespace orvinta;
namespace asio = boost::asio;
using orvinta::testing::VirtualTime;

namespace {

// A tunnel configuration as the barrier sees it.
struct Config {
    std::string name;
    // An item that is not owned is neither asked to stop, counted nor released.
    bool owned = true;
    // A stop request does not set this. A test sets it when it creates the item or from afterPoll,
    // which separates asking from having stopped.
    bool stopped = false;
    bool failsRelease = false;
    // The release itself succeeds, but the item is running again afterwards.
    bool restartsOnRelease = false;
};

// Bits that can be combined: stopped | failsRelease is 2 + 4 = 6. Note that foreign is the inverse
// of Config::owned, so plain means an owned, running item with a normal release.
enum Trait : unsigned { plain = 0, foreign = 1, stopped = 2, failsRelease = 4, restartsOnRelease = 8 };
using Configs = std::vector<std::shared_ptr<Config>>;
using Calls = std::vector<std::string>;

// One report callback with its exception reduced to the message, because exception pointers
// compare by identity and not by content.
struct Report {
    std::string phase;
    // The owned items being watched at the time of the report, running or not.
    std::size_t count = 0;
    // How many of the watched items have not stopped.
    std::size_t active = 0;
    std::string error;
    bool operator==(const Report&) const = default;
};

// A report without an error gives an empty text; a stop-timeout is reported that way too.
std::string messageOf(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

// Scripted operations on virtual time. Every call goes to `calls` in order;
// each poll takes 0.1 s and returns at once when the caller is cancelled.
class StopBarrierTest : public ::testing::Test {
protected:
    static std::shared_ptr<Config> config(std::string name, unsigned traits = plain) {
        // The values follow the field order of Config. Traits of 6 give owned, stopped and
        // failsRelease as true and restartsOnRelease as false.
        return std::make_shared<Config>(Config{std::move(name), (traits & foreign) == 0, (traits & stopped) != 0,
                                               (traits & failsRelease) != 0, (traits & restartsOnRelease) != 0});
    }

    // Discoveries answer these lists in turn, the last one again when they run out.
    std::vector<Configs> discoveries;
    // Counted from zero; while it is empty, no discovery fails.
    std::optional<int> failingDiscovery;
    // Called at the end of a completed poll with the number of polls so far, counted from one.
    // This is where a test changes an item between two checks.
    std::function<void(int)> afterPoll;

    Calls calls;
    std::vector<Report> reports;
    int polls = 0;
    int discovers = 0;

    // Both checks and the stop request are plain calls, while discovery, poll and release are
    // awaited. The callbacks capture the fixture, which must therefore outlive the coroutine.
    asio::awaitable<bool> barrier(Configs cached, int attempts) {
        return OwnedTunnelStopBarrier::stopAll<Config>(
            std::move(cached), [this] { return discover(); },
            [](const std::shared_ptr<Config>& item) { return item->owned; },
            [](const std::shared_ptr<Config>& item) { return item->stopped; },
            [this](const std::shared_ptr<Config>& item) {
                // Only recorded: the item goes on running until the test says otherwise.
                calls.push_back("stop " + item->name);
            },
            [this] { return poll(); }, [this](const std::shared_ptr<Config>& item) { return release(item); },
            attempts,
            [this](std::string_view phase, std::size_t count, std::size_t active, std::exception_ptr error) {
                // Reports are also entered among the calls, so their position between the other
                // steps is checked as well.
                calls.push_back("report " + std::string(phase));
                reports.push_back({std::string(phase), count, active, messageOf(error)});
            });
    }

    // An empty optional means that the barrier never ended. It equals neither true nor false, so
    // the comparisons in the tests fail in that case too.
    std::optional<bool> run(Configs cached, int attempts = 5) {
        return time.complete(barrier(std::move(cached), attempts));
    }

    // The barrier's answer, and whether the caller's next wait then failed
    // with the cancellation error.
    asio::awaitable<std::pair<bool, bool>> barrierThenPost(std::shared_ptr<Config> item) {
        Configs cached;
        cached.push_back(std::move(item));
        const bool result = co_await barrier(std::move(cached), 50);
        bool cancelledAfter = false;
        const auto executor = co_await asio::this_coro::executor;
        try {
            // By default a cancelled asio coroutine throws operation_aborted at its next
            // asynchronous wait. This post is such a wait and shows whether that behaviour is in
            // force again after the barrier.
            co_await asio::post(executor, asio::use_awaitable);
        } catch (const boost::system::system_error& error) {
            cancelledAfter = error.code() == asio::error::operation_aborted;
        }
        co_return std::pair<bool, bool>(result, cancelledAfter);
    }

    asio::io_context io;
    VirtualTime time{io};

private:
    asio::awaitable<Configs> discover() {
        // Counted before anything can throw, so a failed discovery is included in the number.
        const int index = discovers++;
        calls.push_back("discover");
        if (failingDiscovery == index) throw std::runtime_error("discovery " + std::to_string(index) + " failed");
        if (discoveries.empty()) co_return Configs{};
        // With two lists, index 0 takes the first, and 1 or more the second. The check above is
        // needed because size() - 1 would wrap around for an empty vector.
        co_return discoveries[std::min<std::size_t>(static_cast<std::size_t>(index), discoveries.size() - 1)];
    }

    asio::awaitable<void> poll() {
        ++polls;
        calls.push_back("poll");
        // The state is read directly, so the poll can fail without sleeping when the caller has
        // already been cancelled. Such a poll is counted and listed, but afterPoll is not called
        // for it.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
        co_await time.sleep(0.1);
        if (afterPoll) afterPoll(polls);
    }

    // Taking the pointer by value keeps the item alive across the wait. Failure and restart take
    // effect only after that wait.
    asio::awaitable<void> release(std::shared_ptr<Config> item) {
        calls.push_back("release " + item->name);
        co_await time.sleep(0.01);
        if (item->failsRelease) throw std::runtime_error("release " + item->name + " failed");
        if (item->restartsOnRelease) item->stopped = false;
    }
};

TEST_F(StopBarrierTest, AlreadyStoppedItemsAreReleasedFromTheSecondDiscoveryOnly) {
    const auto cached = config("cached", stopped);
    const auto other = config("other", foreign);
    const auto b = config("b", stopped);
    const auto d = config("d", stopped);
    // The first discovery adds b to the watched items, and both are asked to stop. The second no
    // longer lists cached, so cached is not released though it still counts among the 3. It also
    // brings d, which has stopped already and is released without a stop request or another cycle.
    discoveries = {{b, cached, other}, {other, b, d}};

    EXPECT_EQ(run({cached, other}), true);
    EXPECT_EQ(calls, (Calls{"stop cached", "discover", "report discovered", "stop cached", "stop b", "discover",
                            "release b", "release d", "report released"}));
    EXPECT_EQ(reports, (std::vector<Report>{{"discovered", 2, 0, ""}, {"released", 3, 0, ""}}));
    EXPECT_EQ(polls, 0);
}

// With nothing to watch, the barrier still makes both discoveries and answers true.
TEST_F(StopBarrierTest, NothingOwnedPassesWithoutPolling) {
    const auto other = config("other", foreign);
    discoveries = {{other}};

    EXPECT_EQ(run({other}), true);
    EXPECT_EQ(calls, (Calls{"discover", "report discovered", "discover", "report released"}));
    EXPECT_EQ(reports, (std::vector<Report>{{"discovered", 0, 0, ""}, {"released", 0, 0, ""}}));
}

TEST_F(StopBarrierTest, ItemsAreToldApartByIdentity) {
    // A duplicate in the cached list stays; a discovered object already watched
    // is not added again; an equal but distinct object is.
    const auto a = config("a", stopped);
    // Equal in every field but a different object. The two cached entries for a stay, and the
    // first discovery adds only twin, which makes 3. As twin is also named "a", the second round
    // lists three stops of "a". The empty second discovery leaves nothing to release.
    const auto twin = std::make_shared<Config>(*a);
    discoveries = {{a, twin, a}, {}};

    EXPECT_EQ(run({a, a}), true);
    EXPECT_EQ(calls, (Calls{"stop a", "stop a", "discover", "report discovered", "stop a", "stop a", "stop a",
                            "discover", "report released"}));
    EXPECT_EQ(reports.front(), (Report{"discovered", 3, 0, ""}));
}

TEST_F(StopBarrierTest, ItemsThatNeverStopTimeOutAfterOnePollPerCycle) {
    // Attempts below one still allow one poll. The time-out ends the run before a second
    // discovery. Item a, being cached, is asked to stop before and after the first discovery,
    // while b is asked only after it.
    const struct {
        int attempts;
        int polls;
    } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {4, 4}};
    for (const auto& row : cases) {
        SCOPED_TRACE("attempts " + std::to_string(row.attempts));
        calls.clear();
        reports.clear();
        // The number of discoveries also selects the list to answer with, so it has to start from
        // zero in each row.
        polls = discovers = 0;
        const auto a = config("a");
        const auto b = config("b");
        discoveries = {{a, b}};

        EXPECT_EQ(run({a}, row.attempts), false);
        EXPECT_EQ(polls, row.polls);
        EXPECT_EQ(discovers, 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop a"), 2);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "stop b"), 1);
        EXPECT_EQ(calls.back(), "report stop-timeout");
        EXPECT_EQ(reports, (std::vector<Report>{{"discovered", 2, 2, ""}, {"stop-timeout", 2, 2, ""}}));
    }
}

TEST_F(StopBarrierTest, WaitsForItemsToStopThenReleases) {
    const auto a = config("a");
    discoveries = {{a}};
    // The item stops at the end of the second poll, so exactly two polls are expected. No stop
    // request is repeated between them.
    afterPoll = [&](int poll) {
        if (poll == 2) a->stopped = true;
    };

    EXPECT_EQ(run({a}), true);
    EXPECT_EQ(calls, (Calls{"stop a", "discover", "report discovered", "stop a", "poll", "poll", "discover",
                            "release a", "report released"}));
    EXPECT_EQ(reports, (std::vector<Report>{{"discovered", 1, 1, ""}, {"released", 1, 0, ""}}));
}

TEST_F(StopBarrierTest, ItemFirstFoundInACycleIsStoppedAndCheckedAgain) {
    const auto a = config("a", stopped);
    const auto late = config("late");
    // The late item is found by the second discovery while still running, so it is asked to stop
    // and polled for. A third discovery, answered by the last list again, finds nothing new, and
    // only then are both items released.
    discoveries = {{a}, {a, late}};
    afterPoll = [&](int) { late->stopped = true; };

    EXPECT_EQ(run({a}), true);
    EXPECT_EQ(calls, (Calls{"stop a", "discover", "report discovered", "stop a", "discover", "stop late", "poll",
                            "discover", "release a", "release late", "report released"}));
    EXPECT_EQ(reports.back(), (Report{"released", 2, 0, ""}));
}

// The reported phase tells the two discoveries apart: number 0 fails as discover-initial, number 1
// as discover-final. In both cases the cached item has been asked to stop by then, but nothing is
// released.
TEST_F(StopBarrierTest, AFailedDiscoveryEndsTheBarrier) {
    const struct {
        int failing;
        Calls calls;
        Report closing;
    } cases[] = {
        {0, Calls{"stop a", "discover", "report discover-initial"}, Report{"discover-initial", 1, 0, "discovery 0 failed"}},
        {1, Calls{"stop a", "discover", "report discovered", "stop a", "discover", "report discover-final"},
         Report{"discover-final", 1, 0, "discovery 1 failed"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE("failing discovery " + std::to_string(row.failing));
        calls.clear();
        reports.clear();
        discovers = 0;
        const auto a = config("a", stopped);
        discoveries = {{a}};
        failingDiscovery = row.failing;

        EXPECT_EQ(run({a}), false);
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(reports.back(), row.closing);
        EXPECT_EQ(polls, 0);
    }
}

TEST_F(StopBarrierTest, AFailedReleaseEndsTheBarrierAndLeavesTheRest) {
    const auto a = config("a", stopped);
    const auto b = config("b", stopped | failsRelease);
    const auto c = config("c", stopped);
    // All three items first appear in the second discovery and have stopped already, so the
    // release follows directly. It goes in list order and ends at b: a has been released, c never
    // is, and the report still counts 3.
    discoveries = {{}, {a, b, c}};

    EXPECT_EQ(run({}), false);
    EXPECT_EQ(calls,
              (Calls{"discover", "report discovered", "discover", "release a", "release b", "report release-profile"}));
    EXPECT_EQ(reports.back(), (Report{"release-profile", 3, 0, "release b failed"}));
}

// The release raises no error here. The barrier answers false because the item is active again in
// the closing report, which keeps the phase "released" with 1 active of 1.
TEST_F(StopBarrierTest, AnItemRunningAgainAfterItsReleaseFailsTheBarrier) {
    const auto a = config("a", stopped | restartsOnRelease);
    discoveries = {{a}};

    EXPECT_EQ(run({a}), false);
    EXPECT_EQ(reports.back(), (Report{"released", 1, 1, ""}));
}

TEST_F(StopBarrierTest, ACancelledCallerStillRunsToAnExit) {
    // Polls return at once once the caller is cancelled: the cycles run out
    // quickly, the barrier answers instead of throwing, and the caller's own
    // cancellation behaviour is back afterwards.
    const auto a = config("a");
    discoveries = {{a}};
    // Without cancellation, 50 polls of 0.1 s would take five seconds. The cancellation at 0.25
    // falls inside the third poll, and the remaining 47 return without sleeping. All 50 are
    // therefore counted while the clock stays below 0.3.
    const auto outcome = time.complete(barrierThenPost(a), 0.25);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->first);
    EXPECT_TRUE(outcome->second);
    EXPECT_EQ(polls, 50);
    EXPECT_EQ(reports.back().phase, "stop-timeout");
    EXPECT_LT(time.now(), 0.3);
}

}  // namespace
