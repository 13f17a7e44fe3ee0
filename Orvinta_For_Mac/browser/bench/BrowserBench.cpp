// Round trip of "status": through the orvinta program as the browser's
// native-messaging host (its start included) and through the socket alone,
// both answered by a running orvinta (offscreen, browser control allowed).
// Medians of 100 each, side by side in one run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "browser/BrowserWire.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rounds = 100;

// Sorts its own copy, so the caller keeps the order of the runs. With 100 values it returns index
// 50, the upper of the two middle ones, without averaging. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Puts the payload length in front as four bytes, lowest byte first, the order native messaging
// has on little-endian machines. A payload of 300 bytes (0x12c) gets the prefix 2c 01 00 00.
std::string frame(const std::string& payload) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return bytes + payload;
}

// One host run: the request on its standard input, the reply read back.
bool hostRoundTrip(const char* program, const char* origin, const std::string& input) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(program, program, origin, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], input.data(), input.size());
    // The parent has already closed its copy of the reply pipe's write end, so the pipe reaches
    // end of file once the child is gone. The request pipe stays open until the reply is read, so
    // the host sees no early end of input.
    std::string reply;
    try {
        reply = orvinta::BrowserWire::readFrame(out[0]);
    } catch (const std::exception&) {
    }
    ::close(in[1]);
    ::close(out[0]);
    // Reaping the child here counts the host's exit in the measured time and leaves no zombies
    // over the rounds.
    int code = 0;
    ::waitpid(child, &code, 0);
    return reply.find("\"ok\":true") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 1 ? argv[1] : ORVINTA_PROGRAM;
    const char* origin = ORVINTA_BROWSER_EXTENSION_ORIGIN;
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvinta-browser-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path work = pattern;
    std::filesystem::create_directories(work / "config" / "orvinta");
    std::filesystem::create_directories(work / "run");
    // The XDG base directory rules want the runtime folder open to its owner alone, mode 0700.
    std::filesystem::permissions(work / "run", std::filesystem::perms::owner_all);
    // The temporary stream closes at the end of this statement, so the settings are on disk before
    // the application is started.
    std::ofstream(work / "config" / "orvinta" / "orvinta.json")
        << R"({"vpn-data-disclosure-v1":{"boolean":true},"browser-control-approved-v1":{"boolean":true}})";
    ::setenv("HOME", work.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    ::setenv("ORVINTA_GROUP_DIR", (work / "group").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (work / "run").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);

    // Forked after the environment is set, so the application and every later host run inherit the
    // same temporary folders.
    const pid_t app = ::fork();
    if (app == 0) {
        ::freopen("/dev/null", "w", stdout);
        ::freopen("/dev/null", "w", stderr);
        ::execl(program, program, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::filesystem::path socket = orvinta::BrowserWire::socketPath("local");
    const std::string request =
        R"({"v":1,"id":"5E8A2B3C-1D4F-4A6B-9C7D-8E9F0A1B2C3D","environment":"local","command":"status"})";
    bool listening = false;
    // Each exception costs a pause of 100 ms, so 300 failed attempts give the application about 30
    // seconds to start listening.
    for (int i = 0; i < 300 && !listening; ++i) {
        try {
            listening = orvinta::BrowserWire::relay(request, socket).find("\"ok\":true") != std::string::npos;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    int status = 1;
    if (listening) {
        std::vector<double> socketTimes, hostTimes;
        int failures = 0;
        // Framed once, outside the timed part. The relay calls take the bare request; only the
        // host's standard input needs the length prefix.
        const std::string input = frame(request);
        for (int i = 0; i < rounds; ++i) {
            const auto begin = Clock::now();
            const bool ok = orvinta::BrowserWire::relay(request, socket).find("\"ok\":true") != std::string::npos;
            socketTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            // A failed round trip still adds its time to the median, but one failure is enough to
            // make the exit status 1.
            failures += ok ? 0 : 1;
        }
        for (int i = 0; i < rounds; ++i) {
            const auto begin = Clock::now();
            const bool ok = hostRoundTrip(program, origin, input);
            hostTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            failures += ok ? 0 : 1;
        }
        const double socketMedian = median(socketTimes), hostMedian = median(hostTimes);
        std::printf("status round trip, median of %d (ms):\n", rounds);
        std::printf("  socket alone               %8.3f\n", socketMedian);
        std::printf("  through the host program   %8.3f  (process start included)\n", hostMedian);
        std::printf("  host / socket              %8.1fx\n", hostMedian / socketMedian);
        std::printf("  failed round trips         %8d\n", failures);
        status = failures == 0 ? 0 : 1;
    } else {
        std::fprintf(stderr, "orvinta did not answer on %s\n", socket.c_str());
    }
    ::kill(app, SIGTERM);
    ::waitpid(app, nullptr, 0);
    // Done only after the application has been reaped, so it can't write into the folder while it
    // is being deleted.
    std::filesystem::remove_all(work);
    return status;
}
