// Start of the orvinta window to its first frame (median of warm starts),
// beside the smallest Qt Quick window in the same run; resident memory and
// CPU of the idle window. Usage: orvinta-window-bench <orvinta> <minimal>.
//
// Both run on Qt's offscreen platform with the software renderer, as the
// figures of a desktop's own GPU driver are not what llvmpipe would add.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int out = -1;
};

// Starts the program with its output on a pipe.
Child launch(const std::string& program) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        ::close(pipeFds[0]);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

void stop(Child& child) {
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
}

// Milliseconds until the program's first frame: its "frame" line, or for
// orvinta (which prints nothing) the first line the frame hook writes.
std::optional<double> untilFirstFrame(Child& child, Clock::time_point started) {
    std::string seen;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(child.out, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find("frame") != std::string::npos) {
            return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        }
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// User and system CPU seconds so far.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        rest >> field;
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figures {
    double startMs;
    long rssKiB;
    double idleCpuPercent;
};

Figures measure(const std::string& program, int starts) {
    std::vector<double> times;
    for (int i = 0; i < starts + 1; ++i) {
        const auto started = Clock::now();
        Child child = launch(program);
        const std::optional<double> ms = untilFirstFrame(child, started);
        if (!ms) {
            std::fprintf(stderr, "%s showed no frame\n", program.c_str());
            std::exit(1);
        }
        // The first start warms the caches and is not counted.
        if (i > 0) times.push_back(*ms);
        if (i < starts) {
            stop(child);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long rss = residentKiB(child.pid);
        const double before = cpuSeconds(child.pid);
        const auto idleStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        const double used = cpuSeconds(child.pid) - before;
        const double elapsed = std::chrono::duration<double>(Clock::now() - idleStart).count();
        stop(child);
        return {median(times), rss, 100.0 * used / elapsed};
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <orvinta> <minimal window>\n", argv[0]);
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("ORVINTA_FIRST_FRAME_MARK", "1", 1);
    // A private, accepted, signed-out state: the gate's content and the setup.
    const auto home = std::filesystem::temp_directory_path() / ("orvinta-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "config" / "orvinta");
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::ofstream(home / "config" / "orvinta" / "orvinta.json") << R"({"vpn-data-disclosure-v1":{"boolean":true}})";
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("ORVINTA_GROUP_DIR", (home / "group").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);

    constexpr int starts = 10;
    const Figures minimal = measure(argv[2], starts);
    const Figures app = measure(argv[1], starts);
    std::filesystem::remove_all(home);

    std::printf("start to first frame, median of %d warm starts (offscreen, software renderer)\n", starts);
    std::printf("  minimal Qt Quick window: %7.1f ms\n", minimal.startMs);
    std::printf("  orvinta:                 %7.1f ms  (%.2fx)\n", app.startMs, app.startMs / minimal.startMs);
    std::printf("resident memory of the idle window\n");
    std::printf("  minimal Qt Quick window: %7.1f MiB\n", minimal.rssKiB / 1024.0);
    std::printf("  orvinta:                 %7.1f MiB  (%.2fx)\n", app.rssKiB / 1024.0,
                static_cast<double>(app.rssKiB) / static_cast<double>(minimal.rssKiB));
    std::printf("CPU of the idle window over 4 s (percent of one core)\n");
    std::printf("  minimal Qt Quick window: %7.2f %%\n", minimal.idleCpuPercent);
    std::printf("  orvinta:                 %7.2f %%\n", app.idleCpuPercent);
    return 0;
}
