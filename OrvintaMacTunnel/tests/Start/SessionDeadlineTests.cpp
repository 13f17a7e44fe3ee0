// The session deadline on the continuous clock and the watch that ends the
// tunnel at it, or when the application stops asking for statistics.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "platform/Clock.hpp"
#include "support/RuntimeFixtures.hpp"
#include "support/Sleepers.hpp"

namespace orvinta::tunnel {
namespace {

// The server's present moment in seconds since 1970. The session ends and the server sample are
// both built on it, so the results depend on differences and not on the machine's date.
constexpr double serverNow = 1'800'000'000;

// Both arguments are offsets in seconds from serverNow, and a negative one has already ended. The
// connection is filled in so that a test can add a certificate end or a grant to it.
VPNSession sessionEnding(double lease, double entitlement) {
    VPNSession session;
    session.id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    session.lease_expires_at = Date::fromEpochSeconds(serverNow + lease);
    session.entitlement_expires_at = Date::fromEpochSeconds(serverNow + entitlement);
    Connection connection;
    connection.endpoint_host = "198.51.100.4";
    session.connection = connection;
    return session;
}

class SessionDeadline : public ::testing::Test {
protected:
    // Puts the runtime into the state of a running tunnel without a start. Generation 1 matches
    // the number that watch() passes on.
    SessionDeadline() {
        runtime->provider = provider;
        runtime->generation = 1;
        runtime->stopped = false;
    }

    // Seconds from the call to the deadline it armed, bounded by the clock
    // readings around the call.
    std::pair<double, double> armedIn(const VPNSession& session, std::int64_t roundTripMS) {
        // The deadline is an instant in nanoseconds, and the exact moment at which arm() read the
        // clock is unknown. Subtracting the later and the earlier reading gives a lower and an
        // upper bound for the armed time.
        const std::int64_t before = runtime->continuousNow();
        runtime->sessionDeadline().arm(session, ServerSample{Date::fromEpochSeconds(serverNow), roundTripMS});
        const std::int64_t after = runtime->continuousNow();
        EXPECT_TRUE(runtime->sessionDeadline().at());
        const std::int64_t at = runtime->sessionDeadline().at().value_or(0);
        return {static_cast<double>(at - after) / 1e9, static_cast<double>(at - before) / 1e9};
    }

    // Blocks the test thread until the watch returns, so the runtime must be in a state that lets
    // the watch end by itself.
    void watch() {
        io.run(boost::asio::co_spawn(runtime->strand(), runtime->watchDeadline(1), boost::asio::use_awaitable));
    }

    // Looks at the first recorded cancellation, which is why a test that runs the watch twice
    // clears the list in between. The result is nullopt when nothing was cancelled or when the
    // cancellation carried no error.
    std::optional<std::string> failureCode() {
        std::lock_guard guard(provider->mutex);
        if (provider->cancellations.empty() || !provider->cancellations[0]) return std::nullopt;
        return provider->cancellations[0]->info(TunnelProviderError::problemCodeKey);
    }

    // Polls the condition for up to five seconds.
    static bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 500; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last look after the final pause, so that a condition met during it still counts.
        return condition();
    }

    // Declared first because the runtime's initializer takes its executor. Members are destroyed
    // in reverse order, so it also outlives the runtime.
    testing::IOThread io;
    std::shared_ptr<TunnelRuntime> runtime = TunnelRuntime::create(io.executor());
    std::shared_ptr<testing::RecordingProvider> provider = std::make_shared<testing::RecordingProvider>();
};

// The expected value is the earliest end, less the round trip, less a margin of one second, and
// not below zero. For the grant row: min(120, 300, 30) - 0.25 - 1 = 28.75. With 0.4 s left, 0.4 -
// 0 - 1 is negative and becomes 0.
TEST_F(SessionDeadline, TheEarliestEndLessTheRoundTripAndTheMarginIsArmed) {
    struct Case {
        const char* name;
        double lease;
        std::optional<double> certificate;
        std::optional<std::int64_t> grant;
        std::int64_t roundTripMS;
        double expected;
    };
    const Case cases[] = {
        {"the lease", 120, std::nullopt, std::nullopt, 500, 118.5},
        {"a certificate that ends first", 120, 60.0, std::nullopt, 500, 58.5},
        {"a certificate that ends later", 120, 600.0, std::nullopt, 0, 119},
        {"a Rushline grant that ends first, in whole seconds since 1970", 120, 300.0,
         static_cast<std::int64_t>(serverNow) + 30, 250, 28.75},
        {"a lease that has ended by the server's clock", -5, std::nullopt, std::nullopt, 20, 0},
        {"0.4 s left and no round trip: the margin takes the rest", 0.4, std::nullopt, std::nullopt, 0, 0},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The entitlement lies a day ahead here, so it is not the earliest end in any row. It is
        // tried separately after the loop.
        VPNSession session = sessionEnding(entry.lease, 86400);
        if (entry.certificate) session.connection->certificate_expires_at = Date::fromEpochSeconds(serverNow + *entry.certificate);
        if (entry.grant) {
            RushlineGrant grant;
            grant.expires_at = *entry.grant;
            session.connection->rushline = grant;
        }
        const auto [low, high] = armedIn(session, entry.roundTripMS);
        // The expected time has to lie between the two bounds. The small tolerance absorbs the
        // rounding of the doubles.
        EXPECT_LE(low, entry.expected + 1e-6);
        EXPECT_GE(high, entry.expected - 1e-6);
    }
    // The entitlement counts as well.
    const auto [low, high] = armedIn(sessionEnding(120, 10), 0);
    // The entitlement ends after 10 s, before the lease at 120 s: 10 - 0 - 1 = 9.
    EXPECT_LE(low, 9 + 1e-6);
    EXPECT_GE(high, 9 - 1e-6);
}

// 1e18 seconds are 1e27 nanoseconds, while a signed 64-bit count ends near 9.2e18. The deadline
// must stay at that maximum, since a wrapped value could lie in the past and end the tunnel at
// once.
TEST_F(SessionDeadline, AnEndBeyondTheClocksRangeIsHeldAtItsEnd) {
    runtime->sessionDeadline().arm(sessionEnding(1e18, 1e18), ServerSample{Date::fromEpochSeconds(serverNow), 0});
    ASSERT_TRUE(runtime->sessionDeadline().at());
    EXPECT_EQ(*runtime->sessionDeadline().at(), std::numeric_limits<std::int64_t>::max());
}

TEST_F(SessionDeadline, TheWatchFailsWithoutADeadlineOrOnceItIsReached) {
    // No deadline has been armed yet, and the watch treats that like one that has passed.
    watch();
    EXPECT_EQ(failureCode(), "lease_expired");
    EXPECT_TRUE(runtime->stopped);

    provider->cancellations.clear();
    // The failure has ended generation 1 and stopped the runtime. Both are put back, because a
    // watch for generation 1 would otherwise end without effect.
    runtime->generation = 1;
    runtime->stopped = false;
    // A recent message keeps the twenty-second rule from ending the watch before the deadline
    // does.
    runtime->lastAppMessage = runtime->continuousNow();
    // Read before the deadline is armed, so the 300 ms measured below cannot come out short
    // because of the order of the readings.
    const auto begun = std::chrono::steady_clock::now();
    runtime->sessionDeadline().armAt(runtime->continuousNow() + 300'000'000);
    watch();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));
    EXPECT_EQ(failureCode(), "lease_expired");
}

TEST_F(SessionDeadline, TwentySecondsWithoutStatsEndTheTunnelForTheApplication) {
    // The deadline is ten minutes off, so the code that follows can come from the silence of the
    // application alone. The last message lies exactly at the limit of 20 s.
    runtime->sessionDeadline().armAt(runtime->continuousNow() + 600'000'000'000);
    runtime->lastAppMessage = runtime->continuousNow() - 20'000'000'000;
    watch();
    EXPECT_EQ(failureCode(), "control_app_unavailable");
    EXPECT_EQ(runtime->generation, 2);
}

TEST_F(SessionDeadline, ARenewedDeadlineReplacesTheOldOneAndAStopEndsTheWatchQuietly) {
    // The watch pauses on a manual clock; each pause moves it on by its length.
    auto clock = std::make_shared<platform::ManualClock>();
    auto sleeper = std::make_shared<orvinta::testing::SteppingSleeper>(clock);
    // The clock is exchanged before the readings below, so that the last message and the deadline
    // are on the same clock as the pauses.
    runtime->clock = clock;
    runtime->sleeper = sleeper;
    // Set before the watch begins. Its first pause would otherwise return at once and move the
    // clock on, possibly past the old deadline before the renewal is in place.
    sleeper->hold();
    runtime->lastAppMessage = runtime->continuousNow();
    runtime->sessionDeadline().armAt(runtime->continuousNow() + 300'000'000);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    // The runtime gets the same signal whose slot is bound to the watch below. That is how the
    // later stop can interrupt a pause.
    runtime->sessionDeadline().adoptWatch(RuntimeTask(runtime->strand(), signal));
    std::future<void> watching =
        boost::asio::co_spawn(runtime->strand(), runtime->watchDeadline(1),
                              boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
    ASSERT_TRUE(eventually([&] { return sleeper->held() == 1; })) << "the first check found time left";
    // The deadline is renewed while the watch is suspended. The runtime is a parameter and not a
    // capture because a coroutine keeps copies of its parameters, whereas captures belong to the
    // temporary lambda object.
    io.run([](std::shared_ptr<TunnelRuntime> rt) -> boost::asio::awaitable<void> {
        rt->sessionDeadline().arm(sessionEnding(120, 86400), ServerSample{Date::fromEpochSeconds(serverNow), 0});
        co_return;
    }(runtime));

    // Four pauses (0.8 s) on, well past the old instant, the watch checks again.
    sleeper->onPause = [&sleeper = *sleeper](std::size_t count) {
        if (count == 4) sleeper.hold();
    };
    sleeper->release();
    ASSERT_TRUE(eventually([&] { return sleeper->count() == 5 && sleeper->held() == 1; }));
    EXPECT_EQ(failureCode(), std::nullopt) << "the old instant has passed without effect";
    EXPECT_FALSE(runtime->stopped);

    // The stop cancels the waiting pause and the watch ends without a failure.
    io.run(runtime->stop());
    // The limited wait turns a watch that was not cancelled into a failure instead of a hang.
    ASSERT_EQ(watching.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    sleeper->onPause = nullptr;
    EXPECT_TRUE(provider->cancellations.empty());
    EXPECT_EQ(runtime->generation, 2);
}

// No deadline is armed, which would fail a watch of the current generation at once. That nothing
// happens shows that the generation is compared before the deadline.
TEST_F(SessionDeadline, AWatchOfAnEarlierGenerationEndsWithoutEffect) {
    runtime->generation = 2;
    watch();
    EXPECT_TRUE(provider->cancellations.empty());
    EXPECT_EQ(runtime->generation, 2);
    EXPECT_FALSE(runtime->stopped);
}

}  // namespace
}  // namespace orvinta::tunnel
