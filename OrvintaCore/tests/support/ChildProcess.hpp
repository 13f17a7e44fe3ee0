#pragma once

// Tests that run parts of themselves in forked processes.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace orvinta::testing {

// Runs `body` in a forked child; its result (2 for an exception) is the exit
// status. Fork before the test starts threads of its own.
inline pid_t runInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            status = 2;
        }
        std::_Exit(status);
    }
    return pid;
}

// The child's exit status; -1 when it had to be killed after `limit`, -2 when
// it did not exit normally.
inline int exitStatus(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

inline void tell(int fd, char byte) { (void)!::write(fd, &byte, 1); }
// The next byte, or 0 at the end of the pipe.
inline char listen(int fd) {
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

}  // namespace orvinta::testing
