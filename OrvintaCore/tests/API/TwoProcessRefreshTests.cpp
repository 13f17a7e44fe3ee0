/*
 * Runs token refreshes in child processes that share one stored session, to check that they send
 * one refresh request between them. The parent writes an old session through a vault, starts the
 * children and steps them with single bytes: `toParent` carries their progress marks, `toFirst`
 * releases the first child. Each child reports through its exit code, where 0 is success and each
 * other number names the check that failed. The parent then reads the store again through a fresh
 * vault to see what the children left there.
 */
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ClientTesting.hpp"
#include "OrvintaCore/Core/KeychainVault.hpp"
#include "TempFolder.hpp"
#include "support/ChildProcess.hpp"
#include "support/Sleepers.hpp"

using namespace orvinta;
using namespace orvinta::testing;
namespace fs = std::filesystem;

namespace {

// Two processes share one keychain store and lock file, each with its own
// client, transport and io_context.
class TwoProcessRefresh : public ::testing::Test {
protected:
    // The pipes have to exist before `runInChild`, so that parent and children hold ends of the
    // same pipes.
    void SetUp() override {
        ASSERT_EQ(::pipe(toParent), 0);
        ASSERT_EQ(::pipe(toFirst), 0);
    }
    void TearDown() override {
        // googletest calls this even after a failed `SetUp`; `close(-1)` then merely returns an
        // error.
        for (int fd : {toParent[0], toParent[1], toFirst[0], toFirst[1]}) ::close(fd);
    }

    // Each call opens the same paths anew, so a read sees what another process stored and no state
    // held in an earlier vault object.
    std::shared_ptr<KeychainVault> makeVault() const {
        return std::make_shared<KeychainVault>("org.example.vpn.test", std::nullopt, dir / "lock" / "vault.lock",
                                               KeychainStorage::dataProtection,
                                               platform::Keychain(dir / "keychain"));
    }

    // Whole seconds, as stored dates keep them.
    static Date wallNow() { return Date::fromEpochSeconds(std::floor(platform::systemClock().wall())); }

    // `run` returns once the operation has no work left, and `get` hands back its result or
    // rethrows its exception. The context is stopped afterwards, so a second call on the same `io`
    // would need `io.restart()` first or `get` would block.
    template <class T>
    static T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
        auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
        io.run();
        return future.get();
    }

    std::optional<StoredSession> stored() const {
        const auto data = makeVault()->read("session");
        if (!data) return std::nullopt;
        return JSON::decoder().decode<StoredSession>(std::string(data->begin(), data->end()));
    }

    TempFolder folder;
    // Initialised from `folder`, which must therefore stay declared above it.
    fs::path dir = folder.path();
    int toParent[2]{-1, -1};
    int toFirst[2]{-1, -1};
};

TEST_F(TwoProcessRefresh, SecondProcessWaitsForTheFirstAndUsesItsSession) {
    // Whole seconds let both sessions compare equal after their trip through JSON.
    const auto old = makeSession("a", wallNow(), -5);
    const auto renewed = makeSession("b", wallNow(), 3600);
    const std::string storedJSON = JSON::encoder().encode(StoredSession{old, std::nullopt});
    makeVault()->write(Bytes(storedJSON.begin(), storedJSON.end()), "session");

    const pid_t first = runInChild([&] {
        boost::asio::io_context io;
        auto transport = std::make_shared<ScriptedTransport>();
        transport->on("POST", "/v1/auth/refresh", ScriptedAnswer::json(200, sessionJSON(renewed)));
        // Blocking inside the handler keeps the first refresh open, with its mark in the store,
        // until the parent sends 'G'.
        transport->onRequest = [&](const HTTPRequest&) {
            tell(toParent[1], 'A');  // the mark is set, the request is out
            listen(toFirst[0]);         // until the second process waits
        };
        auto client = std::make_shared<APIClient>(io.get_executor(), origin, makeVault(), transport, true,
                                                  AppleClientRuntime::native);
        const auto session = runOn(io, client->refresh(false));
        return session == renewed && transport->count() == 1 ? 0 : 10;
    });
    ASSERT_GT(first, 0);
    // Without this wait the second child could start before the mark is stored and send a request
    // itself.
    ASSERT_EQ(listen(toParent[0]), 'A');
    const auto marked = stored();
    ASSERT_TRUE(marked && marked->refreshStarted);
    EXPECT_EQ(marked->session, old);

    const pid_t second = runInChild([&] {
        boost::asio::io_context io;
        auto transport = std::make_shared<ScriptedTransport>();  // nothing scripted: any request fails
        // Writes 'B' when the client pauses, which tells the parent that the second process is
        // waiting for the first.
        auto sleeper = std::make_shared<ReportingSleeper>(toParent[1], 'B');
        auto client = std::make_shared<APIClient>(io.get_executor(), origin, makeVault(), transport, true,
                                                  AppleClientRuntime::native, APIClientTiming{nullptr, sleeper});
        const auto session = runOn(io, client->refresh(false));
        // 11 means it sent a request, 12 that it never paused, 13 that it returned a session other
        // than the renewed one.
        if (transport->count() != 0) return 11;
        if (sleeper->pauses < 1) return 12;
        return session == renewed ? 0 : 13;
    });
    ASSERT_GT(second, 0);
    EXPECT_EQ(listen(toParent[0]), 'B');
    // Sent after 'B', so the first process finishes while the second is already waiting.
    tell(toFirst[1], 'G');

    EXPECT_EQ(exitStatus(first), 0);
    EXPECT_EQ(exitStatus(second), 0);
    // The renewed session replaces the old one and the mark is gone.
    EXPECT_EQ(stored(), (StoredSession{renewed, std::nullopt}));
}

TEST_F(TwoProcessRefresh, MarkLeftByADeadProcessEndsTheSignInOnceAbandoned) {
    const auto old = makeSession("a", wallNow(), -5);
    const std::string storedJSON = JSON::encoder().encode(StoredSession{old, std::nullopt});
    makeVault()->write(Bytes(storedJSON.begin(), storedJSON.end()), "session");

    const pid_t dying = runInChild([&] {
        boost::asio::io_context io;
        auto transport = std::make_shared<ScriptedTransport>();
        transport->on("POST", "/v1/auth/refresh", ScriptedAnswer::json(200, "{}"));
        // `_Exit` runs no destructors, so nothing can clear the mark on the way out. Its 0 shows
        // the request was reached; a refresh that returns normally gives 20.
        transport->onRequest = [](const HTTPRequest&) { std::_Exit(0); };  // dies holding the mark
        auto client = std::make_shared<APIClient>(io.get_executor(), origin, makeVault(), transport, true,
                                                  AppleClientRuntime::native);
        runOn(io, client->refresh(false));
        return 20;
    });
    ASSERT_GT(dying, 0);
    ASSERT_EQ(exitStatus(dying), 0);
    ASSERT_TRUE(stored() && stored()->refreshStarted);

    // A process whose wall clock reads 61 s later finds the mark abandoned.
    const pid_t later = runInChild([&] {
        boost::asio::io_context io;
        auto clock = std::make_shared<platform::ManualClock>(1000, 1000, platform::systemClock().wall() + 61);
        auto transport = std::make_shared<ScriptedTransport>(clock);
        auto client = std::make_shared<APIClient>(io.get_executor(), origin, makeVault(), transport, true,
                                                  AppleClientRuntime::native,
                                                  APIClientTiming{clock, std::make_shared<SteppingSleeper>(clock)});
        // Nobody knows whether the dead process's request took effect, so the client must report
        // the refresh as uncertain and send none of its own. 22 means no problem was thrown, 21 a
        // different one or a request sent.
        const auto problem = problemOf([&] { runOn(io, client->refresh(false)); });
        if (!problem) return 22;
        return *problem == APIProblem("refresh_uncertain", 401, "") && transport->count() == 0 ? 0 : 21;
    });
    ASSERT_GT(later, 0);
    EXPECT_EQ(exitStatus(later), 0);
    // The whole entry is removed, old session included, so the user has to sign in again.
    EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
