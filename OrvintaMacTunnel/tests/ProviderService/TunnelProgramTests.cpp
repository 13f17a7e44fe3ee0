// orvinta-tunnel started without the service's control socket on descriptor
// 3: it says what it is and ends, whatever else holds that number.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

struct HandRun {
    int status = -1;  // exit status, -1 when it had to be killed
    std::string errors;
};

// Runs the program with `three` (closed when -1) as descriptor 3 and its
// standard error collected.
HandRun runByHand(int three) {
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errors[1], STDERR_FILENO);
        if (three >= 0) {
            ::dup2(three, 3);
        } else {
            ::close(3);
        }
        ::execl(ORVINTA_TUNNEL_PROGRAM, "orvinta-tunnel", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(errors[1]);
    HandRun run;
    char buffer[512];
    pollfd readable{errors[0], POLLIN, 0};
    // It ends at once; 30 s only tell a program that polls for ever.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && ::poll(&readable, 1, 1000) >= 0) {
        if (readable.revents == 0) continue;
        const ssize_t n = ::read(errors[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.errors.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(errors[0]);
    int status = 0;
    // Its descriptors close a moment before it can be reaped.
    pid_t reaped = 0;
    const auto reapBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < reapBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (reaped == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return run;
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(TunnelProgramByHand, SaysWhatItIsAndEndsWithoutTheServicesSocket) {
    const int event = ::eventfd(0, EFD_CLOEXEC);
    int datagrams[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
    const struct {
        const char* name;
        int three;
    } cases[] = {{"nothing", -1}, {"an eventfd", event}, {"a datagram socket", datagrams[0]}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HandRun run = runByHand(c.three);
        EXPECT_EQ(run.status, 2) << run.errors;
        EXPECT_NE(run.errors.find("orvinta-tunnel: the packet-tunnel process of Orvinta"), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find("descriptor 3"), std::string::npos) << run.errors;
    }
    ::close(event);
    ::close(datagrams[0]);
    ::close(datagrams[1]);
}

}  // namespace
