// Two processes over one keychain vault refresh the same expired sign-in at once
// against the local backend, whose refresh tokens are single-use: the refresh
// mark in the vault lets exactly one refresh reach the backend.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/KeychainVault.hpp"
#include "OrvintaCore/Core/StoredSession.hpp"
#include "platform/Clock.hpp"
#include "TempFolder.hpp"
#include "support/BackendSignIn.hpp"
#include "support/ChildProcess.hpp"
#include "support/IOThread.hpp"
#include "support/Sleepers.hpp"

using namespace orvinta;
using namespace orvinta::testing;
using orvinta::tools::LocalBackend;
namespace fs = std::filesystem;

namespace {

const std::string refreshPath = "/v1/auth/refresh";

struct Pipe {
    Pipe() {
        if (::pipe(ends) != 0) ends[0] = ends[1] = -1;
    }
    ~Pipe() {
        for (int fd : ends) {
            if (fd >= 0) ::close(fd);
        }
    }
    int ends[2];
};

// Whether a byte can be read from `fd` within `milliseconds`.
bool readable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) == 1;
}

std::string readLine(int fd) {
    std::string line;
    for (char byte = listen(fd); byte != 0 && byte != '\n'; byte = listen(fd)) line += byte;
    return line;
}

void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
}

class SharedVaultRefresh : public ::testing::Test {
protected:
    void TearDown() override {
        // A child still waiting for its origin is stopped.
        for (pid_t& pid : children) {
            if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
        }
    }

    int finish(pid_t& pid) {
        const int status = exitStatus(pid);
        pid = -1;
        return status;
    }

    std::shared_ptr<KeychainVault> makeVault() const {
        return std::make_shared<KeychainVault>("org.example.vpn.test", std::nullopt, dir / "lock" / "vault.lock",
                                               KeychainStorage::dataProtection, platform::Keychain(dir / "keychain"));
    }

    std::optional<StoredSession> stored() const {
        const auto data = makeVault()->read("session");
        if (!data) return std::nullopt;
        return JSON::decoder().decode<StoredSession>(std::string(data->begin(), data->end()));
    }

    // A process that waits for the backend's origin on `go`, refreshes with a
    // client of its own over the shared vault, reports its first pause on
    // `paused` and writes the tokens it ends with to `result`.
    pid_t& refresher(int go, int paused, char mark, int result) {
        return children.emplace_back(runInChild([=, this] {
            const std::string origin = readLine(go);
            if (origin.empty()) return 30;
            boost::asio::io_context io;
            auto transport = std::make_shared<URLTransport>(io.get_executor(), false);
            auto sleeper = std::make_shared<ReportingSleeper>(paused, mark);
            auto client = std::make_shared<APIClient>(io.get_executor(), origin, makeVault(), transport, true,
                                                      AppleClientRuntime::native, APIClientTiming{nullptr, sleeper});
            auto future = boost::asio::co_spawn(io, client->refresh(false), boost::asio::use_future);
            io.run();
            const NativeSession session = future.get();
            writeLine(result, session.access_token + " " + session.refresh_token);
            return 0;
        }));
    }

    TempFolder folder;
    fs::path dir = folder.path();
    std::vector<pid_t> children;
};

TEST_F(SharedVaultRefresh, OneRefreshReachesTheBackendAndBothProcessesUseIt) {
    // The children are forked before the backend and the client threads start.
    std::array<Pipe, 2> go, result;
    Pipe paused;
    ASSERT_GE(paused.ends[0], 0);
    children.reserve(2);
    pid_t& first = refresher(go[0].ends[0], paused.ends[1], '1', result[0].ends[1]);
    pid_t& second = refresher(go[1].ends[0], paused.ends[1], '2', result[1].ends[1]);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    LocalBackend backend;
    const double now = platform::systemClock().wall();
    backend.setTime(now - 60);  // signed in a minute ago with a 10 s access token
    backend.setAccessTokenLifetime(10);
    backend.addUser("ada@example.com", "secret");
    IOThread io;
    auto transport = std::make_shared<URLTransport>(io.executor(), false);
    const NativeSession signedIn = io.run(signIn(*transport, backend.origin(), "ada@example.com", "secret"));
    ASSERT_LT(signedIn.access_expires_at, Date::fromEpochSeconds(now));
    storeSignedIn(*makeVault(), signedIn);
    backend.useSystemTime();
    backend.setAccessTokenLifetime(3600);

    // The first refresh to arrive waits until the other process has found the
    // refresh mark and paused.
    backend.hold("POST", refreshPath);
    writeLine(go[0].ends[1], backend.origin());
    writeLine(go[1].ends[1], backend.origin());
    ASSERT_TRUE(backend.waitForHeld("POST", refreshPath, 1, std::chrono::seconds(20)));
    ASSERT_TRUE(readable(paused.ends[0], 20'000));
    const char waiting = listen(paused.ends[0]);
    EXPECT_TRUE(waiting == '1' || waiting == '2');
    EXPECT_EQ(backend.heldCount("POST", refreshPath), 1u);
    const auto marked = stored();
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->refreshStarted);
    EXPECT_EQ(marked->session.refresh_token, signedIn.refresh_token);
    backend.release("POST", refreshPath);

    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(finish(second), 0);
    EXPECT_FALSE(readable(paused.ends[0], 0));  // only one process ever paused

    // Exactly one use of the signed-in refresh token; both processes hold the
    // rotated pair, which the vault keeps without a mark.
    const auto refreshes = backend.requests("POST", refreshPath);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_NE(refreshes[0].body.find(signedIn.refresh_token), std::string::npos);
    const auto renewed = stored();
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(renewed->refreshStarted);
    EXPECT_NE(renewed->session.refresh_token, signedIn.refresh_token);
    const std::string tokens = renewed->session.access_token + " " + renewed->session.refresh_token;
    for (const auto& pipe : result) {
        ASSERT_TRUE(readable(pipe.ends[0], 0));
        EXPECT_EQ(readLine(pipe.ends[0]), tokens);
    }

    // The backend still accepts the sign-in: a reused refresh token would have
    // ended it.
    auto client = std::make_shared<APIClient>(io.executor(), backend.origin(), makeVault(), transport, true,
                                              AppleClientRuntime::native);
    EXPECT_EQ(io.run(client->get<User>("/v1/me")).email, "ada@example.com");
    EXPECT_EQ(io.run(client->refresh(true)).user.email, "ada@example.com");
    EXPECT_EQ(backend.requests("POST", refreshPath).size(), 2u);
}

}  // namespace
