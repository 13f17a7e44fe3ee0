/*
 * Runs a tunnel runtime's stop, failure and start-failure paths and checks what they leave behind.
 * The engine table has its two stop functions replaced by counting ones, and the provider records
 * what it is told. The fixture puts the runtime into a running state by writing its fields, so no
 * real start takes place; each test then runs a coroutine and compares the fields, the counters
 * and the provider's records. The counters are file-wide because the table holds plain function
 * pointers, so they must be zeroed before each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel {
namespace {

using testing::IOThread;
using testing::RecordingProvider;

// An engine whose stop always fails and that counts its stop calls.
std::atomic<int> engineStops{0};
// Written by both stop functions; which of them ran shows only in the two counters.
std::atomic<std::uint64_t> lastStopped{0};
std::atomic<int> rushStops{0};

// The copy, terminating zero included, is a malloc block of its own, so whoever takes the reply
// can release it with free, which a string literal would not allow.
char* replyText(const char* text) {
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::memcpy(copy, text, std::strlen(text) + 1);
    return copy;
}

// It counts first and then reports failure, so every test that reaches it also takes the path
// where the engine refuses the stop.
char* failingStop(std::uint64_t handle) {
    ++engineStops;
    lastStopped = handle;
    return replyText(R"({"ok":false,"error":{"code":"invalid_handle","message":"Unknown engine handle"}})");
}

void countingRushStop(std::uintptr_t handle) {
    ++rushStops;
    lastStopped = handle;
}

// Starts from the linked functions and swaps in the two stops, so other entries still lead to the
// real engine. The static table outlives every runtime made with it.
const EngineFunctions& scriptedEngine() {
    static const EngineFunctions functions = [] {
        EngineFunctions f = EngineFunctions::linked();
        f.stop = &failingStop;
        f.rushStop = &countingRushStop;
        return f;
    }();
    return functions;
}

// The host set here comes back as the tunnel's remote address when blocking settings are built
// from this connection.
VPNSession sessionWithConnection() {
    VPNSession session;
    session.id = "s-1";
    Connection connection;
    connection.endpoint_host = "node-1.example.net";
    session.connection = connection;
    return session;
}

class RuntimeStop : public ::testing::Test {
protected:
    // Also called by hand at the head of each case in the looping tests: a new runtime and
    // provider replace the old ones and the counters return to zero, so nothing carries over.
    void SetUp() override {
        engineStops = 0;
        rushStops = 0;
        lastStopped = 0;
        runtime = TunnelRuntime::create(io.executor(), scriptedEngine());
        provider = std::make_shared<RecordingProvider>();
        runtime->provider = provider;
    }

    // A run that is up: engine handle 9, generation 1.
    void running() {
        // A stop adds one to the generation, so a run that begins at 1 is expected at 2 after
        // exactly one stop.
        runtime->generation = 1;
        runtime->stopped = false;
        runtime->handle = 9;
        runtime->receivedData = true;
        runtime->current = sessionWithConnection();
    }

    IOThread io;
    std::shared_ptr<TunnelRuntime> runtime;
    std::shared_ptr<RecordingProvider> provider;
};

// With no handle there is nothing to release: neither engine function is called and the provider
// hears nothing, yet the generation still moves on.
TEST_F(RuntimeStop, AStopOfARuntimeThatNeverStartedOnlyOpensANewGeneration) {
    io.run(runtime->stop());
    EXPECT_EQ(runtime->generation, 1);
    EXPECT_TRUE(runtime->stopped);
    EXPECT_FALSE(runtime->handle);
    EXPECT_EQ(engineStops, 0);
    EXPECT_EQ(rushStops, 0);
    EXPECT_EQ(provider->openVPNStops, 0);
    EXPECT_TRUE(provider->appliedSettings.empty());
    EXPECT_TRUE(provider->cancellations.empty());
}

TEST_F(RuntimeStop, StopReleasesTheEngineEvenWhenItsStopReplyFails) {
    // A personal OpenVPN run stops the engine's handle and the provider's
    // OpenVPN; a Rushline run stops the Rushline engine only.
    const struct {
        RunMode mode;
        int engineStops;
        int rushStops;
        int openVPNStops;
    } cases[] = {{RunMode::certificateRun(true), 1, 0, 1}, {RunMode::rushlineRun(), 0, 1, 0}};
    for (const auto& entry : cases) {
        SetUp();
        running();
        runtime->mode = entry.mode;
        // Each piece of state gets a value other than its default, since a reset of something
        // already empty would prove nothing. The counts 5 and 6 must return to 0, while the
        // baseline 7 must stay.
        runtime->rushline().countReceived(5);
        runtime->rushline().countSent(6);
        runtime->rushline().takeProofBaseline(7);
        runtime->rushline().requestRefresh();
        runtime->countryPolicy().install(TunnelRuntime::ActiveCountryPolicy{"prod", "de", 3, {}}, "h", std::nullopt);
        runtime->starting = true;
        io.run(runtime->stop());
        EXPECT_EQ(engineStops, entry.engineStops);
        EXPECT_EQ(rushStops, entry.rushStops);
        // Both kinds of run store their handle in the same field, so the 9 must arrive whichever
        // stop function is chosen.
        EXPECT_EQ(lastStopped, 9u);
        EXPECT_FALSE(runtime->handle);
        EXPECT_FALSE(runtime->rushline().refreshRequested());
        EXPECT_EQ(runtime->rushline().received(), 0u);
        EXPECT_EQ(runtime->rushline().sent(), 0u);
        EXPECT_EQ(runtime->rushline().proofBaseline(), 7u) << "the proof baseline outlives a stop";
        EXPECT_FALSE(runtime->receivedData);
        EXPECT_EQ(runtime->mode, RunMode()) << "a stopped runtime carries nothing";
        EXPECT_FALSE(runtime->countryPolicy().policy());
        EXPECT_FALSE(runtime->countryPolicy().hash());
        EXPECT_FALSE(runtime->starting);
        EXPECT_TRUE(runtime->stopped);
        EXPECT_EQ(runtime->generation, 2);
        EXPECT_EQ(provider->openVPNStops, entry.openVPNStops);
        EXPECT_EQ(provider->pipeClears, 1);
        EXPECT_TRUE(runtime->current) << "the session in force stays";
    }
}

// running() leaves the mode at its default, and the stop then goes through the plain engine
// function, not the Rushline one.
TEST_F(RuntimeStop, AFailureWithoutPolicyStopsAndCancelsWithTheSanitizedError) {
    running();
    io.run(runtime->fail(std::make_exception_ptr(APIProblem("lease_expired", 403, "req-7"))));
    EXPECT_EQ(engineStops, 1);
    EXPECT_EQ(runtime->generation, 2);
    EXPECT_TRUE(provider->appliedSettings.empty());
    ASSERT_EQ(provider->cancellations.size(), 1u);
    ASSERT_TRUE(provider->cancellations[0]);
    const platform::PlatformError& error = *provider->cancellations[0];
    EXPECT_EQ(error.domain(), TunnelProviderError::domain);
    EXPECT_EQ(error.code(), static_cast<std::int64_t>(TunnelProviderError::Code::leaseExpired));
    EXPECT_EQ(error.info(TunnelProviderError::problemCodeKey), "lease_expired");
    // The request id went in with the problem and must not appear in the text given to the system;
    // only the code is passed on.
    EXPECT_EQ(std::string(error.what()).find("req-7"), std::string::npos);
}

TEST_F(RuntimeStop, AFailureUnderACountryPolicyBlocksBeforeAndAfterTheStopAndDoesNotCancel) {
    running();
    runtime->countryPolicy().install(TunnelRuntime::ActiveCountryPolicy{"prod", "de", 3, {}}, std::nullopt, std::nullopt);
    io.run(runtime->fail(std::make_exception_ptr(APIProblem::local("engine_stopped"))));
    EXPECT_EQ(engineStops, 1);
    EXPECT_TRUE(provider->cancellations.empty());
    // One application comes before the engine is stopped and one after it, both with equal
    // settings.
    ASSERT_EQ(provider->appliedSettings.size(), 2u);
    const auto expected = TunnelRuntime::blockingSettings(*sessionWithConnection().connection);
    for (const auto& applied : provider->appliedSettings) {
        ASSERT_TRUE(applied);
        EXPECT_EQ(*applied, expected);
    }
    EXPECT_EQ(expected.tunnelRemoteAddress, "node-1.example.net");
    ASSERT_TRUE(expected.ipv4Settings && expected.ipv4Settings->includedRoutes);
    EXPECT_EQ(expected.ipv4Settings->includedRoutes->size(), 2u);
    ASSERT_TRUE(expected.dnsSettings && expected.dnsSettings->matchDomains);
    EXPECT_EQ(*expected.dnsSettings->matchDomains, std::vector<std::string>{""});
    EXPECT_FALSE(runtime->countryPolicy().policy());
}

// The failure is parked in its first application of settings while a stop moves the generation
// from 1 to 2. Once released, it must find its run gone and do nothing more.
TEST_F(RuntimeStop, AStopWhileTheFailureWaitsForTheBlockingSettingsEndsTheFailure) {
    running();
    runtime->countryPolicy().install(TunnelRuntime::ActiveCountryPolicy{"prod", "de", 3, {}}, std::nullopt, std::nullopt);
    provider->holdSettings = true;
    // Spawned with a future instead of io.run, because the test thread has to stay free to stop
    // the runtime and release the settings.
    std::future<void> failing = boost::asio::co_spawn(
        io.executor(), runtime->fail(std::make_exception_ptr(APIProblem::local("engine_stopped"))), boost::asio::use_future);
    ASSERT_TRUE(provider->waitFor([&] { return provider->heldCompletions.size() == 1; }));
    io.run(runtime->stop());
    provider->releaseSettings();
    failing.get();
    EXPECT_EQ(engineStops, 1) << "only the provider's stop stopped the engine";
    EXPECT_EQ(runtime->generation, 2);
    // An undisturbed failure applies the settings twice; the missing second application shows that
    // it ended after the wait.
    EXPECT_EQ(provider->appliedSettings.size(), 1u);
    EXPECT_TRUE(provider->cancellations.empty());
}

// Absorbing needs both a policy and a connection to build the blocking settings from. When either
// is absent the runtime still stops, but no settings are applied and the result is false.
TEST_F(RuntimeStop, AStartFailureIsAbsorbedOnlyUnderAPolicyWithAConnection) {
    const struct {
        bool policy;
        bool connection;
        bool absorbed;
        std::size_t settings;
    } cases[] = {{true, true, true, 2}, {true, false, false, 0}, {false, true, false, 0}};
    for (const auto& entry : cases) {
        SetUp();
        running();
        if (entry.policy) runtime->countryPolicy().install(TunnelRuntime::ActiveCountryPolicy{"prod", "de", 3, {}}, std::nullopt, std::nullopt);
        if (!entry.connection) runtime->current->connection.reset();
        const bool absorbed =
            io.run(runtime->absorbStartFailure(std::make_exception_ptr(APIProblem::local("config_unsupported"))));
        EXPECT_EQ(absorbed, entry.absorbed);
        EXPECT_EQ(engineStops, 1);
        EXPECT_EQ(runtime->generation, 2);
        EXPECT_TRUE(runtime->stopped);
        EXPECT_EQ(provider->appliedSettings.size(), entry.settings);
        EXPECT_TRUE(provider->cancellations.empty()) << "the start's completion reports the error";
    }
}

TEST_F(RuntimeStop, AFailureWithoutProviderStillStops) {
    running();
    // Only the runtime's reference goes; the fixture keeps its own. The failure has nobody to tell
    // but must still release the engine.
    runtime->provider.reset();
    io.run(runtime->fail(std::make_exception_ptr(std::runtime_error("boom"))));
    EXPECT_EQ(engineStops, 1);
    EXPECT_FALSE(runtime->handle);
    EXPECT_EQ(runtime->generation, 2);
}

}  // namespace
}  // namespace orvinta::tunnel
