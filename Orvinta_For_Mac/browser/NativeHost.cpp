/*
 * Answers one browser request over standard input and output on behalf of the application.
 * runIfRequested decides from the arguments whether the process is a host at all, and serve then
 * reads one frame, gets a reply and writes it. Most commands are relayed to the application's
 * socket; "openApp" first launches the program and polls the socket until it answers, the start
 * fails or the wait runs out. The frame is forwarded as received, and the decoded request serves
 * to choose the path and to build replies made here.
 */
#include "NativeHost.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "BrowserWire.hpp"

namespace orvinta::NativeHost {
namespace {

constexpr std::string_view originPrefix = "chrome-extension://";

// What became of a started application while the host waits for it.
enum class Launched { running, failed, handedOver };

// Reaps the child once it has ended, so it must not be asked again after handedOver: a further
// waitpid would fail and read as failed. Death by a signal and a non-zero exit both count as
// failed.
Launched status(pid_t child) {
    int code = 0;
    const pid_t reaped = ::waitpid(child, &code, WNOHANG);
    if (reaped == 0) return Launched::running;
    if (reaped == child && WIFEXITED(code) && WEXITSTATUS(code) == 0) return Launched::handedOver;
    return Launched::failed;
}

BrowserWire::Bytes exchange(int fd, std::string_view payload) {
    BrowserWire::writeFrame(fd, payload);
    return BrowserWire::readFrame(fd);
}

// "openApp": start the application (or let the running one come forward),
// then ask it.
BrowserWire::Bytes openApplication(const BrowserWire::Request& request, std::string_view payload,
                                   const Settings& settings) {
    const std::optional<pid_t> child = settings.launch ? settings.launch() : std::nullopt;
    if (!child) return BrowserWire::encodeResponse(request, std::string("client_unavailable"), std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + settings.startWait;
    bool exited = false;
    for (;;) {
        int fd = -1;
        try {
            fd = BrowserWire::connectChecked(settings.socket);
        } catch (const std::exception&) {
        }
        if (fd >= 0) {
            BrowserWire::Bytes reply;
            // A failed exchange leaves reply empty. A successful one cannot, since readFrame
            // refuses a length of 0.
            try {
                reply = exchange(fd, payload);
            } catch (const std::exception&) {
            }
            ::close(fd);
            // Listening but no answer in time: the window is up all the same.
            if (reply.empty()) return BrowserWire::encodeResponse(request, std::nullopt, std::nullopt);
            return reply;
        }
        // The socket is tried before the child is looked at, so a listening application answers
        // whatever became of the child. After a hand-over the loop goes on connecting but no
        // longer asks for the status.
        if (!exited) {
            const Launched state = status(*child);
            if (state == Launched::failed) {
                return BrowserWire::encodeResponse(request, std::string("client_unavailable"), std::nullopt);
            }
            exited = state == Launched::handedOver;
        }
        // Tested after the attempt, so the socket is tried at least once even with a wait of zero.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Started, but not listening yet.
    return BrowserWire::encodeResponse(request, std::nullopt, std::nullopt);
}

}  // namespace

int serve(int in, int out, const Settings& settings) {
    BrowserWire::Bytes payload;
    BrowserWire::Request request;
    try {
        payload = BrowserWire::readFrame(in);
        request = BrowserWire::decodeRequest(payload, settings.environment);
    } catch (const std::exception&) {
        // Without a decoded request there is no id to answer to, so nothing is written.
        return 1;
    }
    BrowserWire::Bytes reply;
    if (request.command == "openApp") {
        reply = openApplication(request, payload, settings);
    } else {
        try {
            reply = BrowserWire::relay(payload, settings.socket);
        } catch (const std::exception&) {
            reply = BrowserWire::encodeResponse(request, std::string("app_not_running"), std::nullopt);
        }
    }
    try {
        BrowserWire::writeFrame(out, reply);
    } catch (const std::exception&) {
        return 1;
    }
    return 0;
}

std::optional<int> runIfRequested(int argc, const char* const* argv, std::string_view allowedOrigin,
                                  const std::function<Settings()>& settings) {
    bool host = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(originPrefix)) host = true;
    }
    if (!host) return std::nullopt;
    // One argument with the extension prefix is enough to make this a host call, but it goes on
    // only when that is the sole argument and equals the allowed origin. Otherwise the process
    // ends with 1 instead of starting as the application.
    if (argc != 2 || std::string_view(argv[1]) != allowedOrigin) return 1;
    Settings resolved;
    try {
        resolved = settings();
    } catch (const std::exception&) {
        return 1;
    }
    return serve(STDIN_FILENO, STDOUT_FILENO, resolved);
}

std::filesystem::path ownExecutable() {
    std::error_code error;
    // On failure the path is empty, which launchDetached turns into no launch.
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::optional<pid_t> launchDetached(const std::filesystem::path& program) {
    if (program.empty()) return std::nullopt;
    // Tells the parent whether exec failed: closed by a successful exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::setsid();
        // In a host process standard output carries the reply frame, so the child must not keep
        // it. The copies made by dup2 do not inherit O_CLOEXEC and stay open across exec.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        // The descriptors from 3 up were marked close-on-exec, not closed, so the report pipe
        // still works if exec fails.
        const char* const arguments[] = {program.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(arguments));
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent's write end is closed by now, so a successful exec closes the last one and read
    // returns 0. A failed exec delivers the child's errno instead.
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // The child is about to exit; waiting for it here leaves no zombie behind. On success the
    // caller has to reap it, as status does.
    if (got > 0) {
        ::waitpid(child, nullptr, 0);
        return std::nullopt;
    }
    return child;
}

}  // namespace orvinta::NativeHost
