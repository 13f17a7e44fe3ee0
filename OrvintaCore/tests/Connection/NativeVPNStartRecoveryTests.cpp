/*
 * Exercises the coroutine that validates, requests a VPN start and, after one particular refusal,
 * reloads the configuration and goes through validation and request again. The scripted manager
 * and the validate callback append to one shared call list, so a test can check both the order of
 * the steps and the error that ended them. Virtual time drives the fixture's coroutines and can
 * cancel the caller at a chosen moment. The last test replaces the script with the client
 * library's own manager and runs on a plain io_context.
 */
#include "OrvintaCore/Connection/NativeVPNStartRecovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/VirtualTime.hpp"
#include "platform/PlatformError.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/NEVPNManager.hpp"

using namespace orvinta;
namespace asio = boost::asio;
using orvinta::testing::VirtualTime;
using Calls = std::vector<std::string>;

namespace {

// Whether a refusal is retried depends on the domain and the code together, so the domain stays
// fixed here and the tests vary the code.
platform::PlatformError vpnError(long code) {
    return platform::PlatformError(platform::NEVPNErrorDomain, code, "vpn error " + std::to_string(code));
}

// The system's VPN configuration: each start request answers the next
// scripted error (none: accepted); a reload takes half a second. Scripted,
// because neither the client library nor the service refuses a start as
// invalid and then accepts it, and a reload of virtual length is what lets a
// test cancel the caller in the middle of it.
class ScriptedVPNManager final : public platform::NEVPNManager, public platform::NEVPNConnection {
public:
    ScriptedVPNManager(VirtualTime& time, Calls& calls) : time_(time), calls_(calls) {}

    // Used up from the front, one entry per request; a null entry accepts that request just as an
    // empty deque does. Entries left over would answer a later run on the same manager.
    std::deque<std::exception_ptr> startErrors;
    // Not used up like the start errors: while it is set, each reload ends with it, after the half
    // second has passed.
    std::exception_ptr reloadError;

    // The manager is its own connection, so requests and reloads reach the same call list in the
    // order they happen.
    platform::NEVPNConnection& connection() override { return *this; }
    asio::awaitable<void> loadFromPreferences() override {
        // Recorded before the wait, so a reload that is cancelled halfway still shows up in the
        // list.
        calls_.push_back("reload");
        co_await time_.sleep(0.5);
        if (reloadError) std::rethrow_exception(reloadError);
    }
    // Accepted starts do not change this answer, so the outcomes in these tests come from the
    // thrown errors alone.
    platform::NEVPNStatus status() const override { return platform::NEVPNStatus::disconnected; }
    void startVPNTunnel() override {
        calls_.push_back("request");
        if (startErrors.empty()) return;
        // Copied before the pop, because pop_front destroys the element that front() refers to.
        const auto error = startErrors.front();
        startErrors.pop_front();
        if (error) std::rethrow_exception(error);
    }
    void stopVPNTunnel() override {}

private:
    VirtualTime& time_;
    Calls& calls_;
};

class NativeStartRecovery : public ::testing::Test {
protected:
    asio::awaitable<void> start() {
        // Validation and request are plain calls that report failure by throwing, while the reload
        // hands back an awaitable whose error surfaces when it is awaited.
        return NativeVPNStartRecovery::start(
            [this] {
                // Recorded before the possible throw, so a failing validation is visible in the
                // list too.
                calls.push_back("validate");
                if (validateError) std::rethrow_exception(validateError);
            },
            [this] { manager.connection().startVPNTunnel(); }, [this] { return manager.loadFromPreferences(); });
    }

    // The error the start ended with; null when it succeeded.
    std::exception_ptr run(std::optional<double> cancelAt = std::nullopt) {
        // The lambda needs a name: its coroutine reaches this through the closure object, which
        // has to live until complete() returns. The value true gives complete() something to hand
        // back, so a start that ended can be told from one that never did.
        auto caller = [this]() -> asio::awaitable<bool> {
            co_await start();
            co_return true;
        };
        try {
            EXPECT_TRUE(time.complete(caller(), cancelAt)) << "the start never ended";
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Members are constructed in this order and depend on it: the clock takes io, and the manager
    // keeps references to the clock and the call list.
    asio::io_context io;
    VirtualTime time{io};
    Calls calls;
    ScriptedVPNManager manager{time, calls};
    // Null lets the validation pass; once set, it is thrown by each validation.
    std::exception_ptr validateError;
};

// Rethrows the error to find its type and turns it into one comparable text: code 1 of the VPN
// domain becomes "NEVPNErrorDomain 1". The system_error handler has to precede the general one,
// which would also match and would hide a cancellation behind its message.
std::string describeOutcome(const std::exception_ptr& error) {
    if (!error) return "success";
    try {
        std::rethrow_exception(error);
    } catch (const platform::PlatformError& failure) {
        return failure.domain() + " " + std::to_string(failure.code());
    } catch (const boost::system::system_error& failure) {
        return failure.code() == asio::error::operation_aborted ? "cancelled" : failure.what();
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

// In these rows, code 1 of the VPN domain is the one refusal that leads to a reload. The same code
// in another domain, or another code in the same domain, ends the start at once. An error from the
// second request is final even when it is code 1 again.
TEST_F(NativeStartRecovery, RetriesOnceOnlyAfterAnInvalidConfiguration) {
    const auto invalid = std::make_exception_ptr(vpnError(1));
    const auto disabled = std::make_exception_ptr(vpnError(2));
    const auto otherDomain = std::make_exception_ptr(platform::PlatformError("NEConfigurationErrorDomain", 1, "x"));
    const auto plain = std::make_exception_ptr(std::runtime_error("refused"));
    const Calls once{"validate", "request"};
    // The validation is repeated after the reload, not just the request.
    const Calls twice{"validate", "request", "reload", "validate", "request"};
    const struct {
        std::string name;
        std::deque<std::exception_ptr> startErrors;
        std::exception_ptr reloadError;
        Calls calls;
        std::string outcome;
    } cases[] = {
        {"accepted at once", {}, nullptr, once, "success"},
        {"invalid, then accepted", {invalid}, nullptr, twice, "success"},
        {"invalid twice", {invalid, invalid}, nullptr, twice, "NEVPNErrorDomain 1"},
        {"invalid, then another error", {invalid, disabled}, nullptr, twice, "NEVPNErrorDomain 2"},
        {"another code of the domain", {disabled}, nullptr, once, "NEVPNErrorDomain 2"},
        {"code 1 of another domain", {otherDomain}, nullptr, once, "NEConfigurationErrorDomain 1"},
        {"not a platform error", {plain}, nullptr, once, "refused"},
        {"the reload fails", {invalid}, std::make_exception_ptr(std::runtime_error("unreadable")),
         {"validate", "request", "reload"}, "unreadable"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so the recorded calls and both scripts are replaced before
        // each run.
        calls.clear();
        manager.startErrors = row.startErrors;
        manager.reloadError = row.reloadError;

        EXPECT_EQ(describeOutcome(run()), row.outcome);
        EXPECT_EQ(calls, row.calls);
    }
}

// A validation error is not retried: it reaches the caller unchanged, with neither a request nor a
// reload.
TEST_F(NativeStartRecovery, AFailingCheckStopsBeforeTheRequest) {
    validateError = std::make_exception_ptr(std::runtime_error("not configured"));
    EXPECT_EQ(describeOutcome(run()), "not configured");
    EXPECT_EQ(calls, Calls{"validate"});
}

// The cancellation arrives at 0.5, halfway through the caller's own one-second sleep. The empty
// call list shows that not even the validation ran.
TEST_F(NativeStartRecovery, ACancelledCallerDoesNotStart) {
    auto caller = [this]() -> asio::awaitable<bool> {
        co_await time.sleep(1);
        co_await start();
        co_return true;
    };
    std::exception_ptr error;
    try {
        time.complete(caller(), 0.5);
    } catch (...) {
        error = std::current_exception();
    }
    EXPECT_EQ(describeOutcome(error), "cancelled");
    EXPECT_TRUE(calls.empty());
}

TEST_F(NativeStartRecovery, CancellationDuringTheReloadEndsAfterIt) {
    // The refusal leads to a reload lasting from 0 to 0.5, and the cancellation at 0.2 falls
    // inside it. The second validation and request must then be absent from the list.
    manager.startErrors = {std::make_exception_ptr(vpnError(1))};
    EXPECT_EQ(describeOutcome(run(0.2)), "cancelled");
    EXPECT_EQ(calls, (Calls{"validate", "request", "reload"}));
}

// The client library's own manager: a configuration that was never saved is
// refused as invalid by the session, the reload finds nothing to read, and
// the second request is refused the same way.
TEST(NativeStartRecoveryWithTheClient, ANeverSavedConfigurationIsRefusedTwiceAroundOneReload) {
    const auto manager = platform::NETunnelProviderManager::create();
    platform::NEVPNManager& vpn = *manager;
    Calls calls;
    std::exception_ptr outcome;
    bool finished = false;
    asio::io_context callerContext;
    asio::co_spawn(
        callerContext,
        NativeVPNStartRecovery::start([&] { calls.push_back("validate"); },
                                      [&] {
                                          calls.push_back("request");
                                          vpn.connection().startVPNTunnel();
                                      },
                                      [&] {
                                          calls.push_back("reload");
                                          return vpn.loadFromPreferences();
                                      }),
        [&](std::exception_ptr error) {
            outcome = error;
            finished = true;
        });
    callerContext.run();
    // run() also returns when the context merely has no work left, so the flag is what proves that
    // the coroutine completed. A null outcome alone would look like success.
    ASSERT_TRUE(finished);
    EXPECT_EQ(describeOutcome(outcome), "NEVPNErrorDomain 1");
    EXPECT_EQ(calls, (Calls{"validate", "request", "reload", "validate", "request"}));
    EXPECT_EQ(vpn.connection().status(), platform::NEVPNStatus::invalid);
}

}  // namespace
