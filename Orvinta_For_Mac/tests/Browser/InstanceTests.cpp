/*
 * Checks that one application runs per folder and environment: the first claim holds the lock and
 * listens, and a later claim makes it raise its window and reports the handover. Each competing
 * claim is made in a forked child, which passes its result back as an exit status. The first claim
 * must listen before a handover can succeed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TempFolder.hpp"
#include "browser/AppInstance.hpp"

namespace orvinta {
namespace {

using namespace std::chrono_literals;

TEST(AppInstance, ASecondStartHandsOverAndTheFirstRaises) {
    testing::TempFolder folder;
    AppInstance::Claim first = AppInstance::claim(folder.path(), "local");
    ASSERT_EQ(first.outcome, AppInstance::Outcome::first);
    std::atomic<int> raised{0};
    ASSERT_TRUE(first.instance->listen([&] { ++raised; }));

    // The lock is per process: the second start runs as a process of its own.
    const pid_t child = ::fork();
    if (child == 0) {
        const AppInstance::Claim second = AppInstance::claim(folder.path(), "local", 2s);
        ::_exit(second.outcome == AppInstance::Outcome::handedOver ? 0 : 1);
    }
    int code = -1;
    ASSERT_EQ(::waitpid(child, &code, 0), child);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);
    // Nothing waits for the callback here, so it must have run before the second start learned
    // that it had handed over.
    EXPECT_EQ(raised, 1);

    // Another environment is another application.
    const pid_t other = ::fork();
    if (other == 0) ::_exit(AppInstance::claim(folder.path(), "dev").outcome == AppInstance::Outcome::first ? 0 : 1);
    ASSERT_EQ(::waitpid(other, &code, 0), other);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);

    // Gone, the next start is the application again.
    first.instance.reset();
    EXPECT_EQ(AppInstance::claim(folder.path(), "local").outcome, AppInstance::Outcome::first);
}

TEST(AppInstance, AFirstThatNeverListensMakesTheSecondFail) {
    testing::TempFolder folder;
    AppInstance::Claim first = AppInstance::claim(folder.path(), "local");
    ASSERT_EQ(first.outcome, AppInstance::Outcome::first);
    const pid_t child = ::fork();
    // The lock is held but nobody listens, so the claim must give up after 200 ms.
    if (child == 0) {
        ::_exit(AppInstance::claim(folder.path(), "local", 200ms).outcome == AppInstance::Outcome::failed ? 0 : 1);
    }
    int code = -1;
    ASSERT_EQ(::waitpid(child, &code, 0), child);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);
}

}  // namespace
}  // namespace orvinta
