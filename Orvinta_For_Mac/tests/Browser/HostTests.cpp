/*
 * Drives the browser's native host at three levels: NativeHost::serve called in this process on
 * pipes, launchDetached alone, and, where ORVINTA_PROGRAM is defined, the built program run as a
 * child. A request goes in as a length and JSON; the host relays it to a BrowserSocketServer in
 * the test's temporary folder, or writes a reply of its own when no server answers. The tests then
 * compare the framed output and the exit status. Output is read to end of file, so no other
 * process may keep the pipe's write end open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "TempFolder.hpp"
#include "browser/BrowserSocketServer.hpp"
#include "browser/NativeHost.hpp"

namespace orvinta {
namespace {

using namespace std::chrono_literals;

const std::string id = "6B29FC40-CA47-1067-B31D-00DD010662DA";

// Joins plain text without checks or escaping, so that a test can send a wrong value such as
// "Status" or "prod" just as it is.
std::string requestFor(const std::string& command, const std::string& environment = "local") {
    return R"({"v":1,"id":")" + id + R"(","environment":")" + environment + R"(","command":")" + command + "\"}";
}

std::string frame(const std::string& payload) {
    std::string bytes(4, '\0');
    // The length goes lowest byte first: 300 bytes, 0x012c, give 2c 01 00 00.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return bytes + payload;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once, and a slow condition
    // can carry the wait past the limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

struct HostRun {
    int status = -1;
    std::string output;
    // What the host left unread of its input.
    std::string unread;
};

// Runs the host on pipes, as the browser does.
class NativeHostTest : public ::testing::Test {
protected:
    // Works in one thread: all input is written before the host runs, and output is read only
    // after it returns. Each must therefore fit in a pipe's buffer, or the write would block for
    // good.
    HostRun serve(const std::string& input, const NativeHost::Settings& settings) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        HostRun run;
        run.status = NativeHost::serve(in[0], out[1], settings);
        ::close(out[1]);
        // Returns only when each copy of the write end is closed, so a child forked by a launch
        // function must have exited or closed its copy.
        run.output = drain(out[0]);
        run.unread = drain(in[0]);
        return run;
    }
    static std::string drain(int fd) {
        std::string bytes;
        char buffer[4096];
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, std::size_t(got));
        ::close(fd);
        return bytes;
    }
    static nlohmann::json reply(const HostRun& run) {
        EXPECT_GE(run.output.size(), 4u);
        // Without this return, substr(4) would throw on fewer than four bytes. The null it gives
        // equals no expected object, so the comparison fails instead.
        if (run.output.size() < 4) return nullptr;
        return nlohmann::json::parse(run.output.substr(4));
    }
    std::unique_ptr<BrowserSocketServer> listen(std::string answer) {
        return std::make_unique<BrowserSocketServer>(
            socket, "local",
            [this, answer](BrowserWire::Request request, BrowserSocketServer::Reply give) {
                // Recorded before the answer is given, so a test that has the relayed reply also
                // finds the request in asked. The handler uses the fixture, which outlives the
                // server held in a test's local variable.
                asked.push_back(request.encode());
                give(answer);
            },
            BrowserSocketServer::Limits{});
    }
    NativeHost::Settings settings() {
        return NativeHost::Settings{.environment = "local", .socket = socket, .launch = nullptr, .startWait = 300ms};
    }
    // The reply expected from the host itself; rest is a list of members without braces. Both
    // sides are compared as parsed JSON, so key order does not count.
    static nlohmann::json own(const std::string& rest) {
        return nlohmann::json::parse(R"({"v":1,"id":")" + id + R"(","environment":"local",)" + rest + "}");
    }

    testing::TempFolder folder;
    // Must stay below folder: members are initialised in order of declaration, and this one is
    // built from it.
    std::filesystem::path socket = folder / ".orvinta-browser-local.sock";
    std::vector<std::string> asked;
};

TEST_F(NativeHostTest, RelaysTheRequestAndPassesTheReplyOnUnchanged) {
    // Has none of the members of a real reply, and still must come back byte for byte in a new
    // frame.
    const auto server = listen(R"({"not":"checked by the host"})");
    const HostRun run = serve(frame(requestFor("status")), settings());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, frame(R"({"not":"checked by the host"})"));
    ASSERT_EQ(asked.size(), 1u);
}

TEST_F(NativeHostTest, NoApplicationIsAppNotRunning) {
    for (const char* command : {"status", "disconnect"}) {
        const HostRun run = serve(frame(requestFor(command)), settings());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(reply(run), own(R"("ok":false,"error":"app_not_running")"));
    }
}

TEST_F(NativeHostTest, BrokenInputGetsNoReply) {
    // Listens so that a request wrongly let through would show up in asked.
    const auto server = listen("{}");
    // In turn: nothing, two of the four length bytes, another environment, a command in the wrong
    // case, and length 0 with a byte after it. The explicit sizes keep the zero bytes, where a C
    // string would end.
    const std::vector<std::string> inputs = {std::string(), std::string("\x03\x00", 2),
                                             frame(requestFor("status", "prod")), frame(requestFor("Status")),
                                             std::string(4, '\0') + "x"};
    for (const std::string& input : inputs) {
        const HostRun run = serve(input, settings());
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.output.empty());
    }
    EXPECT_TRUE(asked.empty());
}

TEST_F(NativeHostTest, OpenAppStartsTheApplicationAndAnswersByHowThatWent) {
    // One count runs through the four cases, so 4 at the end means one launch for each openApp.
    // Nothing listens during the first three, so the outcome of the launch alone decides the
    // reply.
    NativeHost::Settings s = settings();
    int launches = 0;

    // Could not be started at all.
    s.launch = [&]() -> std::optional<pid_t> {
        ++launches;
        return std::nullopt;
    };
    EXPECT_EQ(reply(serve(frame(requestFor("openApp")), s)), own(R"("ok":false,"error":"client_unavailable")"));

    // Started, but it failed before it listened.
    s.launch = [&]() -> std::optional<pid_t> {
        ++launches;
        // The child's early exit with 1 sets this case apart from the next, where the child lives
        // on and the reply is ok.
        const pid_t child = ::fork();
        if (child == 0) ::_exit(1);
        return child;
    };
    EXPECT_EQ(reply(serve(frame(requestFor("openApp")), s)), own(R"("ok":false,"error":"client_unavailable")"));

    // Started and still starting: the window is coming, no snapshot yet.
    pid_t starting = -1;
    // This child is killed only after serve() has returned. If it kept its copy of the output
    // pipe, drain() would wait for an end of file that cannot come.
    s.launch = [&]() -> std::optional<pid_t> {
        ++launches;
        starting = ::fork();
        if (starting == 0) {
            // Holds none of the host's pipes, as a started application would.
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            ::pause();
            ::_exit(0);
        }
        return starting;
    };
    EXPECT_EQ(reply(serve(frame(requestFor("openApp")), s)), own(R"("ok":true)"));
    ::kill(starting, SIGKILL);
    ::waitpid(starting, nullptr, 0);

    // Handed over to the running application, which answers.
    const auto server = listen(R"({"from":"the application"})");
    s.launch = [&]() -> std::optional<pid_t> {
        ++launches;
        // Exit status 0 stands for a finished handover, so the host goes on to relay the request
        // to the server listening by now.
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        return child;
    };
    const HostRun run = serve(frame(requestFor("openApp")), s);
    EXPECT_EQ(run.output, frame(R"({"from":"the application"})"));
    EXPECT_EQ(launches, 4);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(asked[0])["command"], "openApp");
}

TEST(NativeHostLaunch, DetachedInItsOwnSessionWithNothingOfOurs) {
    testing::TempFolder folder;
    const std::filesystem::path script = folder / "probe.sh";
    const std::filesystem::path report = folder / "report";
    // Reports the session id (sixth field of stat), the shell's pid, its descriptor numbers and
    // the targets of descriptors 0 to 2. The targets are read before the braces, since inside them
    // descriptor 1 is the partial file. The final mv makes the report appear only when complete.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                          << "{ cut -d' ' -f6 /proc/$$/stat; echo $$; ls /proc/$$/fd; echo \"$streams\"; } > "
                          << (folder / "partial").native() << "\n"
                          << "mv " << (folder / "partial").native() << " " << report.native() << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // A descriptor of ours that the started program must not see.
    const int ours = ::open("/dev/zero", O_RDONLY);
    const std::optional<pid_t> child = NativeHost::launchDetached(script);
    ASSERT_TRUE(child);
    int code = -1;
    ASSERT_EQ(::waitpid(*child, &code, 0), *child);
    ::close(ours);
    std::ifstream in(report);
    std::string session, pid, line;
    std::getline(in, session);
    std::getline(in, pid);
    // A process whose session id equals its pid leads a session of its own.
    EXPECT_EQ(session, pid);
    std::vector<std::string> rest;
    while (std::getline(in, line)) rest.push_back(line);
    // The shell's own descriptor for the script may show; ours must not.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "/dev/null"), 3) << ::testing::PrintToString(rest);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), std::to_string(ours)), 0) << ::testing::PrintToString(rest);

    // A program that cannot be executed must give no pid, not the pid of a child that soon dies.
    EXPECT_FALSE(NativeHost::launchDetached(folder / "missing"));
}

#ifdef ORVINTA_PROGRAM
// The orvinta program itself, started with an origin argument.
class HostProgram : public ::testing::Test {
protected:
    // Points the runtime, home, configuration and data folders at the temporary one, which keeps
    // the user's own application and settings out. The input's write end stays open until the
    // output ends, so the host must answer from the frame alone. The parent keeps the read end
    // too, to see what was left unread.
    HostRun start(std::vector<std::string> arguments, const std::string& input) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
            ::setenv("HOME", folder.path().c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
            ::setenv("ORVINTA_GROUP_DIR", (folder / "group").c_str(), 1);
            ::unsetenv("DISPLAY");
            ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
            ::setenv("QT_QUICK_BACKEND", "software", 1);
            std::vector<char*> argv{const_cast<char*>(ORVINTA_PROGRAM)};
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(ORVINTA_PROGRAM, argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        (void)!::write(in[1], input.data(), input.size());
        HostRun run;
        std::string bytes;
        char buffer[4096];
        for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, std::size_t(got));
        ::close(out[0]);
        int code = -1;
        ::waitpid(child, &code, 0);
        // A status of 127 means that execv failed, and -1 that a signal ended the program.
        run.status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
        run.output = bytes;
        // Unread input is still in the pipe: read it without blocking.
        ::close(in[1]);
        ::fcntl(in[0], F_SETFL, O_NONBLOCK);
        for (ssize_t got; (got = ::read(in[0], buffer, sizeof buffer)) > 0;) run.unread.append(buffer, std::size_t(got));
        ::close(in[0]);
        return run;
    }

    // The applications this test's hosts started (they run detached).
    std::vector<pid_t> startedApplications() const {
        std::vector<pid_t> found;
        const std::string marker = "XDG_RUNTIME_DIR=" + folder.path().native();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            // The link holds the resolved path, so ORVINTA_PROGRAM must have that form to match.
            // With the error code, a process that has ended or may not be inspected is skipped
            // instead of throwing.
            if (std::filesystem::read_symlink(entry.path() / "exe", error) != std::filesystem::path(ORVINTA_PROGRAM)) continue;
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            std::string variable;
            bool ours = false;
            while (std::getline(in, variable, '\0')) ours = ours || variable == marker;
            if (ours) found.push_back(std::stoi(name));
        }
        return found;
    }
    void TearDown() override {
        // Runs before folder is destroyed, so the applications get at least 5 seconds (100 rounds
        // of 50 ms) to end while their files still exist.
        for (const pid_t pid : startedApplications()) ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && !startedApplications().empty(); ++i) std::this_thread::sleep_for(50ms);
    }

    testing::TempFolder folder;
    const std::string origin = ORVINTA_BROWSER_EXTENSION_ORIGIN;
    // No Qt platform has this name, so opening a window fails. start() reads the value on each
    // run, and a test can change it between runs.
    std::string platform = "none-such";
};

TEST_F(HostProgram, OnlyTheAllowedOriginAloneMakesAHost) {
    const std::string input = frame(requestFor("status"));
    struct Case {
        std::vector<std::string> arguments;
    };
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {origin, "--extra"}, {"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}, {origin + "x"},
             {"--flag", origin}, {"chrome-extension://"}}) {
        const HostRun run = start(arguments, input);
        EXPECT_EQ(run.status, 1) << ::testing::PrintToString(arguments);
        EXPECT_TRUE(run.output.empty());
        // Even reading just the length would leave four bytes fewer than were sent.
        EXPECT_EQ(run.unread, input) << "read its input";
    }
}

TEST_F(HostProgram, AnswersWithoutADisplay) {
    const HostRun missing = start({origin}, frame(requestFor("status")));
    EXPECT_EQ(missing.status, 0);
    ASSERT_GE(missing.output.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(missing.output.substr(4)),
              nlohmann::json::parse(R"({"v":1,"id":")" + id +
                                    R"(","environment":"local","ok":false,"error":"app_not_running"})"));

    const std::filesystem::path socket = folder / "orvinta" / ".orvinta-browser-local.sock";
    std::filesystem::create_directory(folder / "orvinta");
    std::filesystem::permissions(folder / "orvinta", std::filesystem::perms::owner_all);
    BrowserSocketServer server(socket, "local", [](BrowserWire::Request request, BrowserSocketServer::Reply reply) {
        reply(BrowserWire::encodeResponse(request, std::nullopt, nlohmann::ordered_json{{"state", "connected"}}));
    }, BrowserSocketServer::Limits{});
    const HostRun relayed = start({origin}, frame(requestFor("status")));
    EXPECT_EQ(relayed.status, 0);
    ASSERT_GE(relayed.output.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(relayed.output.substr(4))["snapshot"]["state"], "connected");
}

TEST_F(HostProgram, OpenAppStartsTheApplicationWhichThenAnswers) {
    // An application that cannot open its window: the host says so.
    const HostRun failed = start({origin}, frame(requestFor("openApp")));
    EXPECT_EQ(failed.status, 0);
    ASSERT_GE(failed.output.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(failed.output.substr(4))["error"], "client_unavailable");

    // One that can, with browser control allowed: started detached, it answers.
    std::filesystem::create_directories(folder / "config" / "orvinta");
    std::ofstream(folder / "config" / "orvinta" / "orvinta.json")
        << R"({"vpn-data-disclosure-v1":{"boolean":true},"browser-control-approved-v1":{"boolean":true}})";
    platform = "offscreen";
    const HostRun opened = start({origin}, frame(requestFor("openApp")));
    EXPECT_EQ(opened.status, 0);
    ASSERT_GE(opened.output.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(opened.output.substr(4))["ok"], true) << opened.output.substr(4);
    // The hosts share this program and environment but are not counted, because start() returns
    // only after its host has ended.
    ASSERT_TRUE(waitUntil([&] { return startedApplications().size() == 1; }, 20s));
    const HostRun status = start({origin}, frame(requestFor("status")));
    ASSERT_GE(status.output.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(status.output.substr(4))["snapshot"]["signedIn"], false) << status.output.substr(4);

    // Another openApp hands over to the running application: still one.
    const HostRun again = start({origin}, frame(requestFor("openApp")));
    ASSERT_GE(again.output.size(), 4u);
    // A snapshot shows that the running application answered: the host's own ok reply carries
    // none.
    EXPECT_TRUE(nlohmann::json::parse(again.output.substr(4)).contains("snapshot")) << again.output.substr(4);
    // The second start ends once it handed over.
    EXPECT_TRUE(waitUntil([&] { return startedApplications().size() == 1; }, 10s)) << [&] {
        // Runs only when the expectation fails, to show the state of each process found.
        std::string states;
        for (const pid_t pid : startedApplications()) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(in, line);
            states += line + "\n";
        }
        return states;
    }();
}
#endif

}  // namespace
}  // namespace orvinta
