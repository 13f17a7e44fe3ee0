// The whole product on one machine, as a person uses it: the real orvinta
// window (its own process, Qt offscreen, worked by its items' names through
// its bench control), the real orvinta-tunneld with orvinta-tunnel, the local
// backend and the lab's nodes in namespaces (the window's connect lab). It
// prints, for a signed-in user with the service running:
//   - cold start of the window to the connect screen, median of the starts;
//   - click on connect to the first page byte through the tunnel, per
//     protocol (the span a held session request waited for its node left out);
//   - Rss and Pss (smaps_rollup) of the window, the service and the tunnel
//     process while a transfer runs through the tunnel;
//   - CPU (utime + stime, % of one core over a fixed span) of all three while
//     idle (the screen shown, connected to nothing), connected (idle tunnel)
//     and during the transfer;
// each beside the component-only figure of the earlier benchmarks, run as
// child programs in the same run before the lab is built: orvinta-window-bench
// (first frame, idle memory and CPU of the window), orvinta-e2e-bench (the
// runtime's connect, orvinta-tunnel's memory, one flow's goodput) and
// orvinta-connect-lab-bench (click to first byte, in-process window).
//
// Usage (root): orvinta-system-bench [--runs N] [--seconds S] [--no-components]
//                                    [wireguard] [orvinta_hush] [openvpn] [ikev2]
// Prints figures; judges nothing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ConnectLab.hpp"
#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "platform/MainBundle.hpp"
#include "platform/PreferenceStore.hpp"

// Measures the window, the service and the tunnel process of a running system and prints the
// figures beside those of three component benches run as child programs. main runs the component
// benches first, then prepares one System, takes the cold starts and goes through the chosen
// protocols in turn. Window asks the real program one-line questions over pipes, while a probe
// thread and a Transfer thread make the traffic that is timed and counted. Figures travel in plain
// structs in which -1 stands for not measured, and a failure text that is not empty makes main
// leave the figures out and count a failure.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace orvinta::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The path of the request that connects holds, waits for and releases; these calls must name the
// same path to mean the same held request.
constexpr const char* sessions = "/v1/vpn-sessions";

double ms(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// Takes the values by copy because it sorts them. An even count gives the mean of the middle two:
// 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. No values give -1, which shown()
// prints as "-".
double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The longest of the times, with the same -1 for no values as median().
double worst(const std::vector<double>& values) {
    return values.empty() ? -1 : *std::max_element(values.begin(), values.end());
}

// The 1, 5 and 15 minute averages as text; the fields after them in the file are left unread.
std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// "-" for a figure that was not measured.
std::string shown(double value, const char* format = "%.1f") {
    // Testing for below zero rather than for exactly -1 lets a missing figure pass through a
    // change of unit: -1 KiB divided by 1024 is still negative and still prints as "-".
    if (value < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// ---- The processes' own figures from /proc.

struct Memory {
    // Both stay -1 until their line is found, so a process that is gone or was not given is told
    // apart from one that uses nothing.
    long rssKiB = -1;
    long pssKiB = -1;
};

Memory memoryOf(std::optional<pid_t> pid) {
    Memory memory;
    if (!pid) return memory;
    std::ifstream rollup("/proc/" + std::to_string(*pid) + "/smaps_rollup");
    // A line such as "Rss:  5120 kB" splits into the key "Rss:" and the value 5120. The whole key
    // is compared, so "Pss_Anon:" is not taken for "Pss:", and the address line at the top matches
    // neither.
    for (std::string line; std::getline(rollup, line);) {
        std::istringstream words(line);
        std::string key;
        long value = 0;
        words >> key >> value;
        if (key == "Rss:") memory.rssKiB = value;
        if (key == "Pss:") memory.pssKiB = value;
    }
    return memory;
}

// utime + stime in clock ticks; -1 once the process is gone.
long cpuTicksOf(std::optional<pid_t> pid) {
    if (!pid) return -1;
    std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself hold spaces and parentheses, so
    // counting fields is reliable only after the last closing one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // After the name: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 13) return -1;
    // The list begins at field 3, so field n sits at index n - 3: utime is 14 - 3 = 11 and stime
    // is 15 - 3 = 12. That is also why at least 13 entries are required above.
    return std::stol(fields[11]) + std::stol(fields[12]);
}

// The kernel's short name of the process, cut to 15 characters; empty when the process is gone.
std::string commandOf(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Percent of one core each process used over `span` (-1 when absent).
std::vector<double> cpuPercent(const std::vector<std::optional<pid_t>>& pids, Clock::duration span) {
    // Blocks the calling thread for the span and returns one figure per pid in the order given,
    // which is how callers tell the processes apart by index.
    std::vector<long> before;
    for (const auto& pid : pids) before.push_back(cpuTicksOf(pid));
    const auto started = Clock::now();
    std::this_thread::sleep_for(span);
    // The time that really passed, since sleep_for may return late and the ticks would then be
    // divided by too short a span.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> percent;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const long after = cpuTicksOf(pids[i]);
        // With 100 ticks a second, 25 ticks over 5 s give 100 * 25 / 100 / 5 = 5 %. A process with
        // several busy threads can pass 100. A pid missing at either end of the span gives -1.
        percent.push_back(before[i] < 0 || after < 0
                              ? -1
                              : 100.0 * double(after - before[i]) / double(::sysconf(_SC_CLK_TCK)) / seconds);
    }
    return percent;
}

// ---- A child program of the bench's.

class Program {
public:
    // Its output on a pipe (read with line()), its input on another; its
    // standard error to `errors`.
    Program(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& errors) {
        int input[2], output[2];
        // Close-on-exec keeps these ends out of programs started later. Otherwise a later child
        // could hold a copy of a write end, and the reader would not see the end of output when
        // the owner exits. The copies that dup2 makes on 0 and 1 lose the flag and survive the
        // exec.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Both pointer arrays are built before the fork, so the child only has to move descriptors
        // and exec. They point into the caller's strings, which outlive the constructor. execve
        // searches no PATH, so the first word must be a path, and the given environment replaces
        // the bench's own entirely.
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            // Opened for append, so successive starts that share one log keep the earlier output.
            // When it cannot be opened, the child writes to the bench's own standard error.
            const int log = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) ::dup2(log, 2);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        in_ = input[1];
        out_ = output[0];
    }
    // Harmless after an explicit end(), which leaves pid_ at -1 and returns at once the second
    // time.
    ~Program() { end(); }
    // A copy would be a second owner that signals the same pid and closes the same descriptors.
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    // The next line it writes within `within`; nothing at its end or when the time is up.
    std::optional<std::string> line(Clock::duration within) {
        // The deadline is fixed once, so output that trickles in without a newline cannot stretch
        // the wait.
        const auto until = Clock::now() + within;
        for (;;) {
            // Lines already read are handed out first, even when no time is left, since one read
            // may have brought several of them.
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || out_ < 0) return std::nullopt;
            pollfd readable{out_, POLLIN, 0};
            // Zero is a timeout and -1 an interrupted or failed wait; both go round again, where
            // the time left is worked out anew and ends the loop.
            if (::poll(&readable, 1, int(left)) != 1) continue;
            char buffer[1024];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            // The program closed its output or the read failed. A last line without a newline
            // stays in the buffer and is not returned.
            if (n <= 0) return std::nullopt;
            buffered_.append(buffer, std::size_t(n));
        }
    }

    // Sends the line with its newline in a single write and reports success only when the whole
    // text was taken.
    bool write(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(in_, text.data(), text.size()) == ssize_t(text.size());
    }

    // SIGTERM, SIGKILL after 15 s; its exit status.
    int end() {
        // The value returned at the end is the raw status from waitpid, to be taken apart with
        // WIFEXITED and its kin; -1 here means that no process is left to end.
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        // 1500 looks 10 ms apart make the 15 s of grace, and the loop leaves as soon as the
        // process has been reaped.
        for (int i = 0; i < 1500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
        // Zero means that the process still runs. When the loop has already reaped it, this call
        // fails with -1 instead, leaves status as it was and skips the kill.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        // With out_ at -1, line() hands out what is still buffered and then returns nothing.
        in_ = out_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    // Bytes read from the pipe but not yet handed out as lines.
    std::string buffered_;
};

// The real window, asked through its bench control.
class Window {
public:
    Window(const std::vector<std::string>& environment, const fs::path& errors)
        : started(Clock::now()), program_({ORVINTA_PROGRAM}, environment, errors) {}

    // Must stay declared before program_: members are initialised in order of declaration, so the
    // clock is read before the fork, and the cost of starting the process counts as part of the
    // cold start.
    const Clock::time_point started;
    // Set by note() at the moment the bench reads the mark, so it is exact only while someone is
    // reading lines, as waitForConnectScreen() does straight after the start.
    std::optional<Clock::time_point> firstFrame;
    std::optional<Clock::time_point> connectScreen;

    pid_t pid() const { return program_.pid(); }

    // Until the program tells that the connect screen was drawn.
    bool waitForConnectScreen(Clock::duration within) {
        // Reads until the mark has come. Lines that are no marks are dropped, and the end of the
        // program's output gives false without waiting out the time.
        const auto until = Clock::now() + within;
        while (!connectScreen && Clock::now() < until) {
            const auto line = program_.line(until - Clock::now());
            if (!line) return false;
            note(*line);
        }
        return connectScreen.has_value();
    }

    // True only for the exact echo; a refusal, a timeout or a dead program gives false. That lets
    // a caller repeat the click until an item has appeared, as connects() does with the protocol's
    // option.
    bool click(const std::string& name) { return ask("click " + name) == "clicked " + name; }
    // The answer carries a trailing 1, as in "shown vpn-status 1". The program's own mark "shown
    // connect-view" has no such ending, so note() can tell the two apart.
    bool shows(const std::string& name) { return ask("shown " + name) == "shown " + name + " 1"; }
    bool enabled(const std::string& name) { return ask("enabled " + name) == "enabled " + name + " 1"; }
    std::string text(const std::string& name) {
        const std::string answer = ask("text " + name);
        // For "text vpn-status Connected" this leaves "Connected". An answer of another shape, or
        // none, gives an empty string.
        const std::string head = "text " + name + " ";
        return answer.starts_with(head) ? answer.substr(head.size()) : std::string();
    }
    // Asks until the condition holds, every 5 ms.
    bool waitFor(const std::function<bool()>& condition, Clock::duration within) {
        // The condition runs at least once, and the clock is looked at only between calls, so a
        // slow condition can overrun the limit. Conditions may act as well as ask, such as a
        // click, and then act again on each round.
        const auto until = Clock::now() + within;
        while (!condition()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    int end() { return program_.end(); }

private:
    // One command, then one answer, over a single pair of pipes: it must not be called from two
    // threads at once. Marks met on the way are recorded and skipped, and 10 s without a line
    // gives an empty answer.
    std::string ask(const std::string& command) {
        if (!program_.write(command)) return {};
        for (;;) {
            const auto line = program_.line(10s);
            if (!line) return {};
            if (note(*line)) continue;
            return *line;
        }
    }
    // The program's marks, which come between the answers.
    bool note(const std::string& line) {
        // Returns true for a line it has used up as a mark, which tells ask() to go on reading for
        // its answer.
        if (line == "frame") {
            firstFrame = Clock::now();
            return true;
        }
        if (line == "shown connect-view") {
            connectScreen = Clock::now();
            return true;
        }
        return false;
    }

    Program program_;
};

// Asks for the page until the first byte of an answer comes, each try's SYN
// given 50 ms (one lost before the tunnel was up costs a try, not TCP's
// retransmit): when it came.
std::optional<Clock::time_point> firstByte(const std::string& host, const std::atomic<bool>& stop,
                                           Clock::time_point until) {
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_port = htons(8080);
    ::inet_pton(AF_INET, host.c_str(), &node.sin_addr);
    static const std::string request = "GET /index.html HTTP/1.0\r\n\r\n";
    while (!stop && Clock::now() < until) {
        lab::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return std::nullopt;
        // A nonblocking connect normally reports EINPROGRESS while the SYN is on its way. Other
        // errors come at once, such as the one from the unreachable route that connects() puts in
        // place, so the pause keeps this from spinning.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&node), sizeof node) != 0 && errno != EINPROGRESS) {
            std::this_thread::sleep_for(2ms);  // no route to it yet
            continue;
        }
        pollfd out{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&out, 1, 50) != 1) continue;
        // The socket also turns writable when the connect has failed, so SO_ERROR is what tells
        // success from failure.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        // The send buffer of a new connection is empty, so this short request goes in whole
        // although the socket does not block. MSG_NOSIGNAL turns a broken connection into an error
        // instead of a SIGPIPE that would end the bench.
        if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) continue;
        pollfd in{fd.get(), POLLIN, 0};
        char byte = 0;
        // One byte is enough, as the page's arrival is timed and not its content. The stop flag is
        // read only between tries, so a stop can take as long as this wait of 2 s.
        if (::poll(&in, 1, 2000) == 1 && ::recv(fd.get(), &byte, 1, 0) == 1) return Clock::now();
    }
    return std::nullopt;
}

// The port of the node's sink for uploads.
constexpr std::uint16_t sinkPort = 5201;

// One TCP flow through the tunnel until stopped, its bytes counted: an
// upload to the node's sink, or a download of a large file from its web server.
class Transfer {
public:
    enum class Direction { upload, download };

    Transfer(const std::string& host, Direction direction)
        : thread_([this, host, direction] {
              sockaddr_in node{};
              node.sin_family = AF_INET;
              node.sin_port = htons(direction == Direction::upload ? sinkPort : 8080);
              ::inet_pton(AF_INET, host.c_str(), &node.sin_addr);
              // Serves as the payload of an upload and as the landing place of a download; the
              // bytes received are counted and not looked at.
              std::vector<char> buffer(1 << 16, 'x');
              while (!stop_) {
                  lab::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                  // Limits a blocked send or recv to 200 ms so that the loop gets back to stop_.
                  // Without it a stalled tunnel would keep the destructor waiting in join.
                  timeval limit{0, 200000};
                  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&node), sizeof node) != 0) {
                      std::this_thread::sleep_for(50ms);
                      continue;
                  }
                  if (direction == Direction::download) {
                      static const std::string request = "GET /large.bin HTTP/1.0\r\n\r\n";
                      if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
                          continue;
                  }
                  while (!stop_) {
                      const ssize_t n = direction == Direction::upload
                                            ? ::send(fd.get(), buffer.data(), buffer.size(), MSG_NOSIGNAL)
                                            : ::recv(fd.get(), buffer.data(), buffer.size(), 0);
                      // The peer closed, as a web server does at the end of the file. The outer
                      // loop then opens a new connection, and the count goes on across
                      // connections.
                      if (n == 0) break;
                      // For an upload these are bytes the socket has accepted, some of which may
                      // still wait in the send buffer. A timeout shows as EAGAIN and keeps the
                      // connection, while other errors lead to a new one.
                      if (n > 0) bytes_ += std::uint64_t(n);
                      else if (errno != EAGAIN && errno != EINTR) break;
                  }
              }
          }) {}
    ~Transfer() {
        // The flag goes first, as join waits until the thread has seen it.
        stop_ = true;
        thread_.join();
    }
    std::uint64_t bytes() const { return bytes_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
    // Must stay the last member: the thread starts in the initialiser and uses stop_ and bytes_ at
    // once, so both have to exist before it.
    std::thread thread_;
};

// A sink on the node's tunnel side that reads and drops what comes.
std::vector<std::string> sinkProgram(const std::string& host) {
    // Binds to the tunnel side address, which must already exist in the node's namespace when the
    // program starts. Each connection gets its own thread, so a flow still being drained does not
    // hold up the next one.
    return {"python3", "-c",
            "import socket, threading\n"
            "s = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('" + host + "', " + std::to_string(sinkPort) + "))\n"
            "s.listen(8)\n"
            "def drain(c):\n"
            "    b = bytearray(1 << 20)\n"
            "    while c.recv_into(b): pass\n"
            "while True:\n"
            "    c, _ = s.accept()\n"
            "    threading.Thread(target=drain, args=(c,), daemon=True).start()\n"};
}

// ---- The earlier benchmarks' figures, from their output.

// The lines of a child bench's section "LABEL (load average ...)" up to the next section.
std::string section(const std::string& output, const std::string& label) {
    // The newline put before the label lets it match only at the start of a line. The section then
    // runs over blank and indented lines and stops at the first line that starts with something
    // else, which is the next label.
    const std::string head = label + " (load average";
    const auto start = output.find("\n" + head);
    if (start == std::string::npos) return {};
    std::string lines;
    std::istringstream rest(output.substr(start + 1));
    std::string line;
    std::getline(rest, line);
    lines = line + "\n";
    while (std::getline(rest, line) && (line.empty() || line[0] == ' ')) lines += line + "\n";
    return lines;
}

// Finds the first match and converts its first group, so a pattern needs a group that captures
// just the number. No match gives -1, the mark for not measured.
double number(const std::string& text, const std::string& pattern) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(pattern))) return -1;
    return std::stod(found[1].str());
}

// The maps are keyed by the protocol's raw name and filled only for sections that were found; at()
// reads a missing key as -1.
struct Components {
    std::string load;
    double firstFrameMs = -1;  // orvinta-window-bench: start to first frame, signed out
    double idleRssMiB = -1;
    double idleCpu = -1;
    std::map<std::string, double> runtimeConnectMs;  // orvinta-e2e-bench
    std::map<std::string, double> tunnelPeakRssKiB;
    std::map<std::string, double> tunnelPeakPssKiB;
    std::map<std::string, double> runtimeGoodputMbps;
    std::map<std::string, double> runtimeConnectedMs;
    std::map<std::string, double> windowConnectMs;  // orvinta-connect-lab-bench
    std::map<std::string, double> windowHeadlineMs;
    std::string failures;
};

Components components(const std::vector<const LabProtocol*>& chosen, int runs, int seconds) {
    Components figures;
    figures.load = load();
    const auto window = lab::runCommand({ORVINTA_WINDOW_BENCH, ORVINTA_PROGRAM, ORVINTA_MINIMAL_WINDOW});
    // A failed child is reported but does not stop the run. Whatever figures its output holds are
    // still read.
    if (window.status != 0) figures.failures += "orvinta-window-bench: " + window.output.substr(0, 500) + "\n";
    // Three rows of the output begin with the same "orvinta:" label, and the unit after the
    // number, ms, MiB or %, is what tells them apart.
    figures.firstFrameMs = number(window.output, R"(\n\s*orvinta:\s+([0-9.]+) ms)");
    figures.idleRssMiB = number(window.output, R"(\n\s*orvinta:\s+([0-9.]+) MiB)");
    figures.idleCpu = number(window.output, R"(\n\s*orvinta:\s+([0-9.]+) %)");

    std::vector<std::string> runtime = {ORVINTA_E2E_BENCH, "--runs", std::to_string(runs), "--flows", "1",
                                        "--seconds", std::to_string(seconds), "--no-engine"};
    std::vector<std::string> windowLab = {ORVINTA_CONNECT_LAB_BENCH, "--runs", std::to_string(runs)};
    for (const LabProtocol* entry : chosen) {
        // The runtime bench is not asked for IKEv2, so its figures there stay unmeasured and print
        // as "-".
        if (entry->protocol.node != Node::ikev2) runtime.push_back(entry->protocol.raw);
        windowLab.push_back(entry->protocol.raw);
    }
    // The command has 8 words before a protocol is added, the program's name included, so more
    // than 8 means that there is something to measure. Adding a fixed option above means raising
    // this number.
    if (runtime.size() > 8) {
        const auto e2e = lab::runCommand(runtime);
        if (e2e.status != 0) figures.failures += "orvinta-e2e-bench: " + e2e.output.substr(0, 1500) + "\n";
        for (const LabProtocol* entry : chosen) {
            const std::string part = section(e2e.output, entry->label);
            if (part.empty()) continue;
            figures.runtimeConnectMs[entry->protocol.raw] = number(part, R"(first page byte\) median\s+([0-9.]+) ms)");
            figures.runtimeConnectedMs[entry->protocol.raw] = number(part, R"(status connected\s+median\s+([0-9.]+) ms)");
            figures.tunnelPeakRssKiB[entry->protocol.raw] = number(part, R"(KiB idle, ([0-9]+) KiB at most)");
            figures.tunnelPeakPssKiB[entry->protocol.raw] = number(part, R"(Pss ([0-9]+) KiB at most)");
            // Skips the rest of the goodput heading and takes the second number of the row that
            // starts with flow count 1: a heading followed by "  1  412.5" gives 412.5.
            figures.runtimeGoodputMbps[entry->protocol.raw] = number(part, R"(goodput[^\n]*\n\s+1\s+([0-9.]+))");
        }
    }
    const auto lab = lab::runCommand(windowLab);
    if (lab.status != 0) figures.failures += "orvinta-connect-lab-bench: " + lab.output.substr(0, 1500) + "\n";
    for (const LabProtocol* entry : chosen) {
        const std::string part = section(lab.output, entry->label);
        if (part.empty()) continue;
        figures.windowConnectMs[entry->protocol.raw] = number(part, R"(first page byte: window median\s+([0-9.]+) ms)");
        figures.windowHeadlineMs[entry->protocol.raw] = number(part, R"(headline \S+: window median\s+([0-9.]+) ms)");
    }
    return figures;
}

// Uses find because operator[] needs a map it can change and would add a zero, which would print
// as a measured figure.
double at(const std::map<std::string, double>& figures, const std::string& key) {
    const auto found = figures.find(key);
    return found == figures.end() ? -1 : found->second;
}

// ---- The system.

struct TransferFigures {
    double mbps = -1;
    std::vector<double> cpu;      // the window, the service, the tunnel process
    std::vector<Memory> memory;   // halfway through
};

// One flow for `seconds` after a second's ramp: its rate, the CPU of each
// process and their memory halfway.
TransferFigures transferFigures(const std::string& host, Transfer::Direction direction,
                                const std::vector<std::optional<pid_t>>& pids, int seconds) {
    TransferFigures figures;
    // The flow starts here and ends when this function returns, so an upload and a download
    // measured one after the other do not overlap.
    Transfer transfer(host, direction);
    std::this_thread::sleep_for(1s);
    // The baseline is taken after the ramp, which leaves out the connecting, the slow start and
    // the first filling of the send buffer.
    const auto from = transfer.bytes();
    const auto began = Clock::now();
    // Samples on a second thread because cpuPercent() keeps this one asleep for the span. The two
    // write different members of figures, and the join comes before the memory is read. For 5 s
    // the sample falls at 5 * 500 = 2500 ms.
    std::thread sampler([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 500));
        for (const auto& pid : pids) figures.memory.push_back(memoryOf(pid));
    });
    figures.cpu = cpuPercent(pids, std::chrono::seconds(seconds));
    sampler.join();
    const double span = std::chrono::duration<double>(Clock::now() - began).count();
    // Bytes to megabits of 10^6: 250,000,000 bytes in 5 s are 250,000,000 * 8 / 1e6 / 5 = 400
    // Mbit/s. The span is measured up to this point, as the flow also goes on while the sampler is
    // joined.
    figures.mbps = double(transfer.bytes() - from) * 8 / 1e6 / span;
    return figures;
}

struct ProtocolFigures {
    std::string load;
    std::vector<double> firstByteMs;
    std::vector<double> headlineMs;
    // Filled only for protocols whose session request is held while the node starts; empty for the
    // others.
    std::vector<double> heldMs;
    // Each of the window, the service and the tunnel process.
    std::vector<double> connectedCpu;
    std::vector<Memory> connectedMemory;
    TransferFigures upload;
    TransferFigures download;
    std::string tunnelProcess;  // the service's provider, or its charon for IKEv2
    std::string failure;
};

struct StartFigures {
    std::string load;
    std::vector<double> connectScreenMs;
    std::vector<double> firstFrameMs;
    // Two entries and no third, since no tunnel process exists before a connect; main prints "-"
    // in that place.
    std::vector<double> idleCpu;         // window, service
    std::vector<Memory> idleMemory;      // window, service
    std::string failure;
};

class System : public ConnectLab {
public:
    // gtest's Test class leaves this pure virtual. The fixture is used here as a plain object,
    // outside a test run, so the body stays empty and prepare() and close() call SetUp and
    // TearDown by hand.
    void TestBody() override {}
    using ConnectLab::reason;

    // The lab, a signed-in user of the window's own vault and settings, the
    // service enabled on a system bus of the run's own.
    std::string prepare() {
        // Has to come first, as the folder, the service and the backend used below belong to the
        // lab.
        SetUp();
        if (failed()) return "the lab did not come up";
        // The bench's own information list is the window's.
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
        home_ = folder / "home";
        for (const char* sub : {"config/orvinta", "data", "cache", "state", "group"})
            fs::create_directories(home_ / sub);
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        // This list is the whole environment of the child programs, since Program hands it to
        // execve as it is. It grows as prepare() goes on, so what a child sees depends on when it
        // is started.
        environment_ = {"HOME=" + home_.string(),
                        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                        "XDG_DATA_HOME=" + (home_ / "data").string(),
                        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                        "XDG_STATE_HOME=" + (home_ / "state").string(),
                        "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                        "ORVINTA_GROUP_DIR=" + (home_ / "group").string(),
                        "ORVINTA_TUNNELD_SOCKET=" + service->socketPath().string()};
        // The bench's own vault and settings are the window's.
        for (const auto& entry : environment_) {
            // Split at the first equals sign, so a value that contains one stays whole.
            const auto equals = entry.find('=');
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        // Must be set before writeSettings(), which puts it into the file.
        apiURL_ = backend.origin() + "/";
        writeSettings("jp-tyo");

        // systemd's stand-in on a system bus of the run's own: the service's socket unit enabled and running.
        const fs::path bus = folder / "system-bus.sock";
        std::ofstream(folder / "system-bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << bus.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/>"
               "<allow send_type=\"signal\"/></policy></busconfig>\n";
        // With --nofork the daemon keeps the pid that Program started and can therefore be ended
        // through it.
        bus_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (folder / "system-bus.conf").string(),
                                              "--nofork", "--nopidfile"},
                     environment_, folder / "system-bus.log");
        if (!waitFor([&] { return fs::exists(bus); }, 10000)) return "the system bus did not start";
        environment_.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus.string());
        const fs::path calls = folder / "systemd-calls";
        systemd_.emplace(std::vector<std::string>{ORVINTA_TEST_SYSTEMD, "orvinta-tunneld.socket", "running", calls.string()},
                         environment_, folder / "systemd.log");
        if (!waitFor([&] { return fs::exists(calls); }, 10000)) return "systemd's stand-in did not start";
        environment_.insert(environment_.end(), {"QT_QPA_PLATFORM=offscreen", "QT_QUICK_BACKEND=software",
                                                 "ORVINTA_FIRST_FRAME_MARK=1", "ORVINTA_BENCH_CONTROL=1",
                                                 "LANG=C.UTF-8", "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"});

        // The session stored where the window keeps it, as after a sign-in.
        const std::string user = backend.addUser("ada@example.com", "secret-pass");
        backend.grantEntitlement(user);
        // An event loop for the sign-in alone: run() returns once the coroutine has finished, and
        // the completion handler has by then stored its exception, if there was one. The lambdas
        // refer to locals of this function, which is sound because run() blocks here.
        boost::asio::io_context io;
        std::exception_ptr failure;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // The URL as the window reads it from its settings file.
                const std::string url = AppConfiguration::apiURL(
                    platform::PreferenceStore::atPath(home_ / "config" / "orvinta" / "orvinta.json"));
                const auto api = AppConfiguration::makeAPIClient(io.get_executor(), url,
                                                                 std::make_shared<URLTransport>(io.get_executor(), false));
                const auto session = co_await api->login("ada@example.com", "secret-pass", "Bench Linux", std::nullopt);
                (void)session;
            },
            [&](std::exception_ptr error) { failure = error; });
        io.run();
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                return std::string("the sign-in failed: ") + error.what();
            }
        }
        // An empty text is success; the other returns say what went wrong.
        return {};
    }

    // Cold starts to the connect screen, then the idle window's figures.
    StartFigures starts(int runs, int seconds) {
        StartFigures figures;
        // Makes one start more than asked for: with runs = 5, run 0 warms up and runs 1 to 5 are
        // counted. Each window is ended by its destructor before the next one starts, so two are
        // not alive at once.
        for (int run = 0; run <= runs; ++run) {
            Window window(environment_, folder / "window.log");
            if (!window.waitForConnectScreen(60s)) {
                figures.failure = "no connect screen: " + fileText(folder / "window.log").substr(0, 2000);
                return figures;
            }
            // The first start fills the caches and is not counted.
            if (run > 0) {
                figures.connectScreenMs.push_back(ms(*window.connectScreen - window.started));
                if (window.firstFrame) figures.firstFrameMs.push_back(ms(*window.firstFrame - window.started));
            }
            // Only the last window stays up long enough for the idle figures.
            if (run < runs) continue;
            // Settled: the regions in, the connect button offered.
            window.waitFor([&] { return window.enabled("vpn-connect"); }, 20s);
            std::this_thread::sleep_for(1s);
            figures.load = load();
            // The window first and the service second, the order that main's table relies on.
            figures.idleMemory = {memoryOf(window.pid()), memoryOf(service->pid())};
            figures.idleCpu = cpuPercent({window.pid(), service->pid()}, std::chrono::seconds(seconds));
        }
        return figures;
    }

    ProtocolFigures connects(const Protocol& protocol, int runs, int seconds) {
        ProtocolFigures figures;
        // Written before the window starts, so that the region is in the settings file when the
        // program comes up.
        writeSettings(protocol.region);
        Window window(environment_, folder / "window.log");
        if (!window.waitForConnectScreen(60s) || !window.waitFor([&] { return window.enabled("vpn-connect"); }, 30s)) {
            figures.failure = "no connect screen: " + fileText(folder / "window.log").substr(0, 2000);
            return figures;
        }
        // Opens the list and repeats the click on the option until the list offers it, then waits
        // for the option to disappear and for the connect button to be usable again. Clicking
        // connect earlier could meet a list that is still open.
        if (!window.click("vpn-protocol") || !window.waitFor([&] { return window.click(protocol.option); }, 10s) ||
            !window.waitFor([&] { return !window.shows(protocol.option); }, 10s) ||
            !window.waitFor([&] { return window.enabled("vpn-connect"); }, 20s)) {
            figures.failure = std::string("could not choose ") + protocol.raw;
            return figures;
        }
        // The node's tunnel side is reached only through the tunnel.
        service->network().ip({"route", "add", "unreachable", std::string(protocol.tunnelSide) + "/32"});
        // Takes the route away on each way out of this function. It is declared after the window
        // and so is destroyed first, while the window still runs.
        struct Route {
            System& lab;
            const Protocol& protocol;
            ~Route() { lab.service->network().ip({"route", "del", "unreachable", std::string(protocol.tunnelSide) + "/32"}); }
        } route{*this, protocol};
        // Nodes of these two kinds are started anew in each run while the session request is held;
        // the other kinds are started once, before the first run.
        const bool perSession = protocol.node == Node::wireguard || protocol.node == Node::hushveil;
        const std::string page = pageOf(protocol);
        // What the transfer downloads: sparse, served from the page's folder.
        const fs::path www = folder / (std::string(protocol.raw) + "-www");
        fs::create_directories(www);
        {
            std::ofstream(www / "large.bin").close();
            // 64 GiB, so the download does not run out within a usual span: at 10 Gbit/s, or 1.25
            // GB/s, it lasts about 55 s. The file takes up hardly any disk space because no data
            // is written to it.
            fs::resize_file(www / "large.bin", 64ull << 30);
        }
        if (!perSession) {
            if (protocol.node == Node::openvpn) startOpenVPNNode(protocol);
            else startIKEv2Node(protocol);
            if (!failed()) serveAndRelease(protocol, page);
            if (failed()) {
                figures.failure = "the node did not start\n" + nodeLogs();
                return figures;
            }
        }
        for (int run = 0; run < runs; ++run) {
            if (perSession) {
                // Ends the use of the previous run's node programs before new ones are started.
                programs.clear();
                // The hold is set before the click, or the request could go through before the
                // node is ready for it.
                backend.hold("POST", sessions);
            }
            if (!window.waitFor([&] { return window.enabled("vpn-connect"); }, 20s)) {
                figures.failure = "the connect button is not offered: " + window.text("vpn-status");
                return figures;
            }
            std::atomic<bool> stop{false};
            std::optional<Clock::time_point> byte;
            const Clock::time_point clicked = Clock::now();
            std::thread probe([&] { byte = firstByte(protocol.tunnelSide, stop, clicked + 90s); });
            // Joins the probe on each way out of the run. A thread still joinable when destroyed
            // would terminate the program, and being declared last this is destroyed while the
            // flag, the result and the thread still exist.
            struct Probe {
                std::atomic<bool>& stop;
                std::thread& thread;
                ~Probe() {
                    stop = true;
                    thread.join();
                }
            } probing{stop, probe};
            if (!window.click("vpn-connect")) {
                figures.failure = "no connect button to click";
                return figures;
            }
            // Stays zero for nodes that already run, so the subtraction below changes nothing for
            // them.
            Clock::duration held{};
            if (perSession) {
                if (!backend.waitForHeld("POST", sessions, 1, 30s)) {
                    figures.failure = "no session request";
                    return figures;
                }
                // From here until the request goes on, the time is the bench's own and not the
                // product's.
                const auto arrived = Clock::now();
                startWireGuardNode(protocol);
                std::optional<Clock::time_point> resumed;
                if (!failed()) {
                    // Watches from a second thread because the request may be let go inside
                    // serveAndRelease(), while this thread is still busy in that call. Looking
                    // every 100 microseconds keeps the error well under a millisecond.
                    std::thread resumer([&] {
                        while (backend.heldCount("POST", sessions) > 0) std::this_thread::sleep_for(100us);
                        resumed = Clock::now();
                    });
                    serveAndRelease(protocol, page);
                    // The resumer ends only when nothing is held, so the release is made certain
                    // here before the join that waits for it.
                    backend.release("POST", sessions);
                    resumer.join();
                }
                // Also reached when the node failed and the block above was skipped, so the
                // window's request does not stay held.
                backend.release("POST", sessions);
                if (failed() || !resumed) {
                    figures.failure = "the node did not start";
                    return figures;
                }
                held = *resumed - arrived;
            }
            std::optional<Clock::time_point> headline;
            const bool up = window.waitFor(
                [&] {
                    if (!headline && window.text("vpn-status") == "Connected") headline = Clock::now();
                    return headline && byte;
                },
                90s);
            if (!up) {
                figures.failure = "not connected: " + window.text("vpn-status") + "\n" + service->log().substr(0, 3000);
                return figures;
            }
            // The held span is taken out of the time from the click. With the request in at 40 ms,
            // let go at 640 ms and the first byte at 900 ms, the figure is 900 - 600 = 300 ms.
            figures.firstByteMs.push_back(ms(*byte - clicked - held));
            figures.headlineMs.push_back(ms(*headline - clicked - held));
            if (perSession) figures.heldMs.push_back(ms(held));
            // The spans for memory, CPU and transfers are taken once per protocol, on the last
            // connection.
            if (run == runs - 1) {
                // The tunnel idle, then an upload and a download through it.
                std::this_thread::sleep_for(1s);
                // The order is fixed: main reads index 0 as the window, 1 as the service and 2 as
                // the tunnel process. The last may be absent, and its figures are then -1.
                const std::vector<std::optional<pid_t>> pids = {window.pid(), service->pid(), service->providerPid()};
                figures.load = load();
                if (pids[2]) figures.tunnelProcess = commandOf(*pids[2]) + " (pid " + std::to_string(*pids[2]) + ")";
                for (const auto& pid : pids) figures.connectedMemory.push_back(memoryOf(pid));
                figures.connectedCpu = cpuPercent(pids, std::chrono::seconds(seconds));
                // Started only after the idle figures, so it does not disturb them. It needs no
                // wait, since a Transfer tries again every 50 ms until the sink accepts. Keeping
                // it in programs keeps it running through the transfers.
                programs.push_back(std::make_unique<NodeProgram>(node->name(), sinkProgram(protocol.tunnelSide),
                                                                 folder / "sink.log"));
                figures.upload = transferFigures(protocol.tunnelSide, Transfer::Direction::upload, pids, seconds);
                figures.download = transferFigures(protocol.tunnelSide, Transfer::Direction::download, pids, seconds);
            }
            // Brings the system back to where the next run can begin: the headline changed, the
            // tunnel process gone and the button offered. Apart from IKEv2, each connect therefore
            // includes the start of a new tunnel process.
            if (!window.click("vpn-disconnect") ||
                !window.waitFor([&] { return window.text("vpn-status") == "Not connected"; }, 30s) ||
                // The service's charon stays after an IKEv2 tunnel, by design.
                !window.waitFor([&] { return protocol.node == Node::ikev2 || !service->providerPid(); }, 20s) ||
                !window.waitFor([&] { return window.enabled("vpn-connect"); }, 20s)) {
                figures.failure = "did not disconnect: " + window.text("vpn-status");
                return figures;
            }
        }
        return figures;
    }

    void finish() { stopNodes(); }

    void close() {
        systemd_.reset();
        bus_.reset();
        TearDown();
    }

    std::vector<std::string> left(const Protocol& protocol) { return leftBehind(protocol); }
    pid_t servicePid() { return service->pid(); }

private:
    // Checks made outside a running test are recorded in gtest's ad hoc result, so this is where
    // the fixture's failures show up.
    static bool failed() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(); }

    // The window's settings: the local backend, English, the privacy notice
    // accepted, the browser left out, the region shown first.
    void writeSettings(const std::string& region) {
        nlohmann::json settings = {{"api-url", {{"text", apiURL_}}},
                                   {"app-language", {{"text", "en"}}},
                                   {"vpn-data-disclosure-v1", {{"boolean", true}}},
                                   {"vpn-preferred-region", {{"text", region}}}};
        const fs::path file = home_ / "config" / "orvinta" / "orvinta.json";
        // Parsed without exceptions: text that is not valid JSON gives a value that is no object,
        // and the settings then start from an empty one, as on the first call.
        nlohmann::json kept = nlohmann::json::parse(fileText(file), nullptr, false);
        if (!kept.is_object()) kept = nlohmann::json::object();
        // Replaces just these four keys and keeps whatever else the file holds.
        kept.update(settings);
        std::ofstream(file) << kept.dump();
    }

    fs::path home_;
    std::string apiURL_;
    std::vector<std::string> environment_;
    std::optional<Program> bus_;
    std::optional<Program> systemd_;
};

void printMemory(const char* who, const Memory& memory, const std::string& beside) {
    std::printf("    %-16s Rss %8.1f MiB  Pss %8.1f MiB   %s\n", who, memory.rssKiB / 1024.0, memory.pssKiB / 1024.0,
                beside.c_str());
}

}  // namespace
}  // namespace orvinta::testing

int main(int argc, char** argv) {
    using namespace orvinta::testing;
    // Line buffering lets the progress lines appear as they are printed, even when the output goes
    // to a file or a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int runs = 5;
    int seconds = 5;
    bool withComponents = true;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Text that is no number reads as 0 and is raised to 1, so at least one start is counted
        // and one run made per protocol.
        if (word == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (word == "--seconds" && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
        else if (word == "--no-components") withComponents = false;
        else wanted.push_back(word);
    }
    // A machine that cannot run the service gives exit status 0, so a skip is not taken for a
    // failure.
    if (const auto reason = orvinta::tunneld::testing::ServiceUnderTest::unavailableReason(); !reason.empty()) {
        std::printf("system bench skipped: %s\n", reason.c_str());
        return 0;
    }
    std::vector<const LabProtocol*> chosen;
    for (const LabProtocol& entry : labProtocols()) {
        // Without names on the command line, the whole list is considered.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), entry.protocol.raw) == wanted.end()) continue;
        if (const auto why = nodeUnavailableReason(entry.protocol); !why.empty()) {
            std::printf("%s: not measured, %s\n", entry.label, why.c_str());
            continue;
        }
        // Only the pointer is kept, so the protocol list has to live until main ends.
        chosen.push_back(&entry);
    }
    std::printf("The whole system: the orvinta window (its own process, offscreen, software renderer), orvinta-tunneld,\n"
                "orvinta-tunnel, the local backend and the lab's nodes; %d runs each, spans of %d s.\n"
                "load average at the start %s\n",
                runs, seconds, load().c_str());
    // The earlier benchmarks first: they take the lab's turn themselves.
    Components parts;
    if (withComponents) {
        std::printf("running orvinta-window-bench, orvinta-e2e-bench and orvinta-connect-lab-bench ...\n");
        // With --no-components parts keeps its defaults, and the places beside the system's
        // figures print as "-".
        parts = components(chosen, runs, seconds);
        std::printf("components measured (load average before them %s, after %s)\n", parts.load.c_str(), load().c_str());
        if (!parts.failures.empty()) std::printf("  component FAILURES:\n%s", parts.failures.c_str());
    }

    QGuiApplication application(argc, argv);
    int failures = 0;
    System lab;
    if (!lab.reason.empty()) {
        std::printf("system bench skipped: %s\n", lab.reason.c_str());
        return 0;
    }
    if (const std::string why = lab.prepare(); !why.empty()) {
        std::printf("FAILED: %s\n", why.c_str());
        lab.close();
        return 1;
    }
    const StartFigures start = lab.starts(runs, seconds);
    std::printf("\nCold start, exec -> the connect screen drawn, signed in, service running (load average %s)\n",
                start.load.c_str());
    // A failed start is counted, but the protocols are still measured; the idle table at the end
    // is then left out.
    if (!start.failure.empty()) {
        ++failures;
        std::printf("  FAILED: %s\n", start.failure.c_str());
    } else {
        std::printf("  connect screen: median %7.1f ms, worst %7.1f ms (first frame median %.1f ms)"
                    " | orvinta-window-bench first frame (signed out, no service): %s ms\n",
                    median(start.connectScreenMs), worst(start.connectScreenMs), median(start.firstFrameMs),
                    shown(parts.firstFrameMs).c_str());
    }
    std::vector<std::pair<const LabProtocol*, ProtocolFigures>> measured;
    for (const LabProtocol* entry : chosen) {
        ProtocolFigures figures = lab.connects(entry->protocol, runs, seconds);
        if (figures.failure.empty()) {
            // Looked at after connects() has returned, when its window has ended and its route is
            // removed, and before the node is stopped.
            const auto left = lab.left(entry->protocol);
            if (!left.empty()) {
                figures.failure = "left behind:";
                for (const auto& line : left) figures.failure += "\n    " + line;
            }
        }
        // Runs after a failure too, so the next protocol does not meet this one's node.
        lab.finish();
        std::printf("\n%s (load average %s)\n", entry->label, figures.load.empty() ? load().c_str() : figures.load.c_str());
        if (!figures.failure.empty()) {
            ++failures;
            std::printf("  FAILED: %s\n", figures.failure.c_str());
            // A failed protocol is kept out of measured, so the fixed indexes below are used only
            // on figures that are complete.
            continue;
        }
        const std::string raw = entry->protocol.raw;
        std::printf("  the tunnel process: %s\n", figures.tunnelProcess.c_str());
        std::printf("  click -> first page byte: system median %7.1f ms, worst %7.1f ms | in-process window"
                    " (orvinta-connect-lab-bench) %s ms | runtime only (orvinta-e2e-bench) %s ms\n",
                    median(figures.firstByteMs), worst(figures.firstByteMs), shown(at(parts.windowConnectMs, raw)).c_str(),
                    shown(at(parts.runtimeConnectMs, raw)).c_str());
        std::printf("  click -> headline Connected: system median %7.1f ms | in-process window %s ms | runtime's status"
                    " connected %s ms\n",
                    median(figures.headlineMs), shown(at(parts.windowHeadlineMs, raw)).c_str(),
                    shown(at(parts.runtimeConnectedMs, raw)).c_str());
        if (!figures.heldMs.empty())
            std::printf("  (the session request held for its node, left out of both: median %.1f ms)\n",
                        median(figures.heldMs));
        std::printf("  memory while connected, idle tunnel:\n");
        printMemory("window", figures.connectedMemory[0], "");
        printMemory("orvinta-tunneld", figures.connectedMemory[1], "");
        printMemory("orvinta-tunnel", figures.connectedMemory[2], "");
        // Points at the two members to print them in one loop; this must come before figures is
        // moved from at the end of the round.
        for (const auto& [name, transfer] : {std::pair<const char*, const TransferFigures*>{"an upload", &figures.upload},
                                              {"a download", &figures.download}}) {
            std::printf("  memory while %s runs through the tunnel, one TCP flow: %s Mbit/s%s\n", name,
                        shown(transfer->mbps).c_str(),
                        transfer == &figures.upload
                            ? (" | orvinta-e2e-bench one flow (an upload too) " +
                               shown(at(parts.runtimeGoodputMbps, raw)) + " Mbit/s").c_str()
                            : " (from the node's python web server)");
            printMemory("window", transfer->memory[0],
                        "| orvinta-window-bench idle window VmRSS " + shown(parts.idleRssMiB) + " MiB");
            printMemory("orvinta-tunneld", transfer->memory[1], "");
            printMemory("orvinta-tunnel", transfer->memory[2],
                        "| orvinta-e2e-bench during its flows: VmRSS " +
                            shown(at(parts.tunnelPeakRssKiB, raw) / 1024.0) + " MiB, Pss " +
                            shown(at(parts.tunnelPeakPssKiB, raw) / 1024.0) + " MiB");
        }
        measured.emplace_back(entry, std::move(figures));
    }
    // The idle vectors are filled only when the starts succeeded, and the rows below index into
    // them.
    if (start.failure.empty()) {
        std::printf("\nCPU, %% of one core over %d s (utime + stime):\n", seconds);
        std::printf("  %-16s %8s", "", "idle");
        for (const auto& [entry, figures] : measured) std::printf(" | %-29s", entry->label);
        std::printf("\n  %-16s %8s", "", "");
        // Three columns of 9 and the two spaces between them make 3 * 9 + 2 = 29, the width given
        // to the protocol's label in the row above. The two have to change together.
        for (std::size_t i = 0; i < measured.size(); ++i) std::printf(" | %9s %9s %9s", "connected", "upload", "download");
        std::printf("\n");
        const char* names[] = {"window", "orvinta-tunneld", "orvinta-tunnel"};
        for (int who = 0; who < 3; ++who) {
            // The idle column has no third entry, as no tunnel process runs before a connect.
            std::printf("  %-16s %8s", names[who], who < 2 ? shown(start.idleCpu[who], "%.2f").c_str() : "-");
            for (const auto& [entry, figures] : measured)
                std::printf(" | %9s %9s %9s", shown(figures.connectedCpu[who], "%.2f").c_str(),
                            shown(figures.upload.cpu[who], "%.2f").c_str(),
                            shown(figures.download.cpu[who], "%.2f").c_str());
            std::printf("\n");
        }
        std::printf("  (idle: the connect screen shown, connected to nothing; the window idle | orvinta-window-bench's"
                    " idle window (signed out): %s %%)\n",
                    shown(parts.idleCpu, "%.2f").c_str());
        std::printf("  memory idle, connected to nothing:\n");
        printMemory("window", start.idleMemory[0], "| orvinta-window-bench idle VmRSS " + shown(parts.idleRssMiB) + " MiB");
        printMemory("orvinta-tunneld", start.idleMemory[1], "");
    }
    // Asked before close(), while the service still runs and has a name to read.
    std::printf("\nprocesses: window orvinta, service %s (pid %d)\nload average at the end %s\n",
                commandOf(lab.servicePid()).c_str(), lab.servicePid(), load().c_str());
    lab.close();
    // Counts the cold start and the protocols that failed. A component bench that failed is
    // printed above but does not change the exit status.
    return failures == 0 ? 0 : 1;
}
