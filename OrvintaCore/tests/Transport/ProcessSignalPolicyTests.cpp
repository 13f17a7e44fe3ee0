/*
 * Checks that after ignoreBrokenPipe() SIGPIPE is set to SIG_IGN, so a write to a pipe without a
 * reader returns -1 with EPIPE.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "OrvintaCore/API/ProcessSignalPolicy.hpp"

namespace {

TEST(ProcessSignalPolicy, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    struct sigaction previous;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    // An inherited SIG_IGN would let the checks pass without the call, so the default is put in
    // place first.
    sigaction(SIGPIPE, &fallback, &previous);

    orvinta::ProcessSignalPolicy::ignoreBrokenPipe();
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);

    sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
