/*
 * Checks the one-line record that a stop writes at its steps. stopLine formats the phase, four
 * numbers and an exception, and writeStopLine passes that line to a sink or, without one, to the
 * system log. To observe the real log, systemLogOf forks a child whose private /dev/log leads to a
 * datagram socket, and the parent reads the messages back once the child has ended.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TempFolder.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <stdexcept>

#include "Orvinta_For_Mac/StopDiagnostic.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/PlatformError.hpp"

namespace orvinta {
namespace {

TEST(StopLineTest, ErrorsAreReducedToDomainCodeAndProblem) {
    // The text of an exception stays out of the line: neither "slow" nor "x" shows up in the
    // expected fields. An unlisted problem or domain becomes "other", yet a platform error keeps
    // its number, as code=7 shows for the unlisted domain.
    const struct {
        const char* label;
        std::exception_ptr error;
        const char* fields;
    } cases[] = {
        {"no error", nullptr, "domain=none code=0 problem=none"},
        {"listed problem", std::make_exception_ptr(APIProblem::local("tunnel_stop_pending")),
         "domain=other code=1 problem=tunnel_stop_pending"},
        {"problem with a status", std::make_exception_ptr(APIProblem("session_not_found", 404, "r1")),
         "domain=other code=1 problem=session_not_found"},
        {"unlisted problem", std::make_exception_ptr(APIProblem::local("lease_expired")),
         "domain=other code=1 problem=other"},
        {"listed platform domain", std::make_exception_ptr(platform::PlatformError("NEVPNErrorDomain", 1)),
         "domain=NEVPNErrorDomain code=1 problem=none"},
        {"POSIX domain", std::make_exception_ptr(platform::PlatformError("NSPOSIXErrorDomain", 13)),
         "domain=NSPOSIXErrorDomain code=13 problem=none"},
        {"other platform domain", std::make_exception_ptr(platform::PlatformError("NEVPNErrorDomainX", 7)),
         "domain=other code=7 problem=none"},
        {"transport failure", std::make_exception_ptr(URLError(URLError::Code::timedOut, "slow")),
         "domain=NSURLErrorDomain code=7 problem=none"},
        {"cancellation",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
         "domain=other code=1 problem=none"},
        {"any other error", std::make_exception_ptr(std::runtime_error("x")), "domain=other code=1 problem=none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The leading arguments are the same for each row, so a mismatch comes from the error
        // part. They land in order: 401 is status, 1 is count, and the zeros are active and flag.
        EXPECT_EQ(stopLine("authorization-cleanup", 401, 1, 0, 0, c.error),
                  std::string("OrvintaStop phase=authorization-cleanup status=401 count=1 active=0 flag=0 ") + c.fields);
    }
    // A value of -1 is printed rather than left out, which keeps the fields of the line in fixed
    // places.
    EXPECT_EQ(stopLine("x", -1, -1, -1, -1, nullptr),
              "OrvintaStop phase=x status=-1 count=-1 active=-1 flag=-1 domain=none code=0 problem=none");
}

// The system log as a process with a /dev of its own sees it: a datagram
// socket of the test behind /dev/log.
std::vector<std::string> systemLogOf(const std::function<void()>& body) {
    testing::TempFolder folder;
    const std::string path = (folder / "log").string();
    // The socket is bound before the fork, so the address exists when the child logs its first
    // message. A datagram socket also keeps messages apart, one for each recv.
    const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and a limit one below the array's size leave a terminating zero behind
    // the copied path.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    // The child leaves through _exit, which skips the exit handlers and static destructors it
    // inherited from the test process.
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: the child first gets its own mount namespace, then makes its mounts
        // private so that the tmpfs over /dev does not spread to the host, and then creates the
        // link. A step that fails ends the child with status 3.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0 || ::symlink(path.c_str(), "/dev/log") != 0) {
            ::_exit(3);
        }
        ::closelog();
        // The closelog before this call drops a log connection inherited through the fork, so the
        // next message opens /dev/log again and reaches the test's socket.
        body();
        ::closelog();
        ::_exit(0);
    }
    // Once the child has ended, its messages are already queued. The loop below can therefore poll
    // without waiting and stop at the first empty answer.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::vector<std::string> lines;
    // The marker keeps a child that failed from looking like one that logged nothing, and it fails
    // the caller's content checks.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("child failed");
    for (;;) {
        pollfd ready{log, POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) break;
        char buffer[2048];
        const ssize_t n = ::recv(log, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        lines.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    ::close(log);
    return lines;
}

TEST(StopLineTest, WithoutASinkTheLineGoesToTheSystemLogAsANotice) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    std::vector<std::string> sunk;
    writeStopLine([&](const std::string& line) { sunk.push_back(line); }, "begin", -1, -1, -1, -1, nullptr);
    EXPECT_EQ(sunk, std::vector<std::string>{
                        "OrvintaStop phase=begin status=-1 count=-1 active=-1 flag=-1 domain=none code=0 problem=none"});

    const auto lines = systemLogOf([] {
        writeStopLine(nullptr, "packet-release-profile", -1, 2, 1, -1,
                      std::make_exception_ptr(APIProblem::local("tunnel_response_timeout")));
    });
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected =
        "OrvintaStop phase=packet-release-profile status=-1 count=2 active=1 flag=-1 domain=other code=1 "
        "problem=tunnel_response_timeout";
    // The number is facility times eight plus severity: user is 1 and notice is 5, so 1 * 8 + 5
    // gives 13.
    EXPECT_EQ(lines[0].rfind("<13>", 0), 0u) << lines[0] << ": user facility, notice";
    // The length is asserted first because the subtraction below would wrap around for a shorter
    // line. Just the tail is compared, since the logger puts its own header in front of the text.
    ASSERT_GE(lines[0].size(), expected.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - expected.size()), expected);
}

}  // namespace
}  // namespace orvinta
