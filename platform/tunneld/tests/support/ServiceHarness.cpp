/*
 * Runs the tunnel service as a real process in a network namespace and talks to it over its Unix
 * socket. ServiceUnderTest lays out a private folder, launches the program, returns once the
 * readiness message arrives, and ends the process through stop() or kill(). ServiceClient sends
 * framed JSON; pull() reads the connection, and take() hands out the message a caller wants while
 * parking the others in kept_, where later calls look first. The asOtherUser functions run a test
 * body in a forked child under another uid and bring its text back through a pipe.
 */
#include "support/ServiceHarness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace orvinta::tunneld::testing {
namespace fs = std::filesystem;
namespace frames = platform::frames;
using nlohmann::json;

namespace {

// Reads errno, so nothing that may change it can come between the failed call and this one.
[[noreturn]] void harnessFail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

int connectTo(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) harnessFail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, and the message must name the reason connect() failed.
        const int error = errno;
        ::close(fd);
        errno = error;
        harnessFail("connect " + socket.string());
    }
    return fd;
}

// Never negative, because poll() takes a negative timeout as waiting for ever.
int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// ---- client -----------------------------------------------------------------

ServiceClient::ServiceClient(const fs::path& socket) : fd_(connectTo(socket)) {}

// Sends the bytes as given, without a frame header, so a test can send broken frames. send() may
// take only part of them, hence the loop; MSG_NOSIGNAL turns a closed peer into an error instead
// of a SIGPIPE that would end the test program.
void ServiceClient::sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            harnessFail("send");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Returns nothing when the connection has ended and throws when no whole frame came within the
// guard time. The deadline is set once, so interrupted or partial reads do not extend it.
std::optional<json> ServiceClient::pull() {
    const auto deadline = std::chrono::steady_clock::now() + kServiceGuard;
    for (;;) {
        // One receive can bring several frames, so the reader is emptied before the socket is
        // waited on.
        if (auto frame = reader_.next()) return json::parse(frame->body);
        pollfd waiting{fd_.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, remainingMilliseconds(deadline));
        if (ready == 0) throw std::runtime_error("the service sent nothing in time");
        if (ready < 0 && errno != EINTR) harnessFail("poll");
        if (ready < 0) continue;
        try {
            if (frames::receiveInto(fd_.get(), reader_) == frames::ReceiveStatus::closed) return std::nullopt;
        } catch (const std::system_error&) {
            return std::nullopt;  // reset by the service
        }
    }
}

// Parked messages arrived earlier than anything still on the socket, so they go first.
std::optional<json> ServiceClient::nextFrame() {
    if (!kept_.empty()) {
        json front = std::move(kept_.front());
        kept_.pop_front();
        return front;
    }
    return pull();
}

// Searches the parked messages in order of arrival, then reads on. If an event and reply 1 arrive
// while reply 2 is wanted, both are parked, and a later reply(1) finds its message without reading
// the socket. The guard time bounds each pull(), not the whole search.
json ServiceClient::take(const std::function<bool(const json&)>& wanted) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (wanted(*it)) {
            json found = std::move(*it);
            kept_.erase(it);
            return found;
        }
    }
    for (;;) {
        auto message = pull();
        if (!message) throw std::runtime_error("the service closed the connection");
        if (wanted(*message)) return std::move(*message);
        kept_.push_back(std::move(*message));
    }
}

// Overwrites any id the request already has; the returned number is what reply() needs. Several
// requests can be sent before their replies are taken, in whatever order.
std::int64_t ServiceClient::send(json request) {
    const std::int64_t id = nextID_++;
    request["id"] = id;
    frames::writeFrame(fd_.get(), request.dump());
    return id;
}

json ServiceClient::reply(std::int64_t id) {
    return take([id](const json& message) { return message.contains("id") && message["id"] == id; });
}

json ServiceClient::request(json request) { return reply(send(std::move(request))); }

// The caller's test sees only messages with an "event" key, so it need not rule out replies.
json ServiceClient::waitEvent(const std::function<bool(const json&)>& wanted) {
    return take([&](const json& message) { return message.contains("event") && wanted(message); });
}

json ServiceClient::waitStatus(const std::string& identifier, int status) {
    return waitEvent([&](const json& event) {
        // The defaults make an event that lacks one of these fields fail to match instead of
        // throwing.
        return event.value("event", "") == "status" && event.value("configuration", "") == identifier &&
               event.value("status", -1) == status;
    });
}

// The doubled braces matter: {{"text", "test"}} is an object with one key, while {"text", "test"}
// would become an array of two strings.
json providerConfiguration(const std::string& description, bool enabled, const std::string& bundle) {
    return {{"localizedDescription", description},
            {"isEnabled", enabled},
            {"isOnDemandEnabled", false},
            {"protocolConfiguration",
             {{"providerBundleIdentifier", bundle},
              {"serverAddress", "node.example.net"},
              {"providerConfiguration", {{"kind", {{"text", "test"}}}}}}}};
}

// ---- service ----------------------------------------------------------------

std::string ServiceUnderTest::unavailableReason() {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    return lab::unavailableReason();
}

ServiceUnderTest::ServiceUnderTest() {
    // Another uid must reach the socket: the folders on the way are 0755.
    ::chmod(folder_.path().c_str(), 0755);
    fs::create_directories(folder_ / "run");
    ::chmod((folder_ / "run").c_str(), 0755);
    socket_ = folder_ / "run" / "tunneld.sock";
    state_ = folder_ / "state";
    providers_ = folder_ / "providers";
    log_ = folder_ / "service.log";
    fs::create_directories(providers_);
    // Links to the built test providers, under the names by which configurations refer to them.
    fs::create_symlink(ORVINTA_TUNNELD_SCRIPTED_PROVIDER, providers_ / kScriptedProvider);
    fs::create_symlink(ORVINTA_TUNNELD_ECHO_PROVIDER, providers_ / kEchoProvider);
    resolvConf_ = folder_ / "resolv.conf";
    std::ofstream(resolvConf_) << "nameserver 192.0.2.53\n";
}

// The process is ended before any member, such as the folder it works in, is destroyed.
ServiceUnderTest::~ServiceUnderTest() { kill(); }

void ServiceUnderTest::start(const std::vector<std::string>& environment) { launch(environment, false); }

void ServiceUnderTest::startSocketActivated() { launch({}, true); }

// Returns only after the service has reported READY=1. When that takes too long it throws with
// process_ still set, so kill() or the destructor still ends the process.
void ServiceUnderTest::launch(const std::vector<std::string>& environment, bool socketActivated) {
    if (process_) throw std::logic_error("the service runs already");
    const fs::path notifyPath = folder_ / "notify.sock";
    // A socket file left by an earlier launch would make bind() fail. The new one is bound before
    // the service is spawned, so its message waits in the queue even if it comes before the first
    // poll.
    fs::remove(notifyPath);
    frames::Descriptor notify(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
    if (::bind(notify.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) harnessFail("bind notify socket");

    lab::ProgramOptions program;
    program.argv = {ORVINTA_TUNNELD_PROGRAM, "--socket", socket_.string(), "--state-dir", state_.string(),
                    "--providers", providers_.string(), "--log-level", "debug", "--group",
                    std::to_string(kControlGroup)};
    if (!unprivilegedProviders_) program.argv.insert(program.argv.end(), {"--provider-user", "root"});
    // Extra arguments go after the harness's own.
    program.argv.insert(program.argv.end(), extraArguments_.begin(), extraArguments_.end());
    frames::Descriptor listening;
    // Plays the part of systemd: the harness itself binds and listens on the path clients use, and
    // the service inherits the descriptor.
    if (socketActivated) {
        fs::remove(socket_);
        listening = frames::Descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un listenAddress{};
        listenAddress.sun_family = AF_UNIX;
        std::strncpy(listenAddress.sun_path, socket_.c_str(), sizeof listenAddress.sun_path - 1);
        if (::bind(listening.get(), reinterpret_cast<sockaddr*>(&listenAddress), sizeof listenAddress) != 0 ||
            ::listen(listening.get(), 16) != 0) {
            harnessFail("listen on " + socket_.string());
        }
        ::chmod(socket_.c_str(), 0666);
        // Index 2 is the value of --socket, and must be changed before the shell is put in front
        // and shifts the list. The service is given a different path, so clients connecting to
        // socket_ can only reach it through the inherited descriptor.
        program.argv[2] = (folder_ / "run" / "never-made.sock").string();
        // The shell's pid is the service's after exec, as LISTEN_PID wants.
        program.argv.insert(program.argv.begin(), {"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\""});
        // The socket activation protocol starts its descriptors at 3.
        program.passFds = {{listening.get(), 3}};
    }
    program.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "NOTIFY_SOCKET=" + notifyPath.string()};
    for (const auto& variable : environment) program.environment->push_back(variable);
    program.privateMounts = true;
    // The service sees the harness's resolv.conf in place of the machine's.
    program.bindMounts = {{resolvConf_, "/etc/resolv.conf"}};
    // The provider account need not exist on the machine: copies of its passwd and group files,
    // each with one line added, are mounted over the originals for the service.
    if (unprivilegedProviders_) {
        const std::string id = std::to_string(kProviderUID);
        const auto extended = [&](const char* file, const std::string& line) {
            const fs::path copy = folder_ / fs::path(file).filename();
            std::ifstream in(file, std::ios::binary);
            std::ostringstream contents;
            contents << in.rdbuf();
            std::ofstream(copy, std::ios::binary) << contents.str() << line;
            ::chmod(copy.c_str(), 0644);
            program.bindMounts.push_back({copy, file});
        };
        extended("/etc/passwd", "orvinta-provider:x:" + id + ":" + id + ":Orvinta tunnel providers:/nonexistent:/usr/sbin/nologin\n");
        extended("/etc/group", "orvinta-provider:x:" + id + ":\n");
    }
    program.outputFile = log_;
    process_.emplace(namespace_.spawn(program));

    const auto deadline = std::chrono::steady_clock::now() + kServiceGuard;
    for (;;) {
        // Waits in steps of 200 ms, so that a service that died without a message is noticed long
        // before the guard time ends.
        pollfd waiting{notify.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, 200);
        if (ready > 0) {
            char buffer[256];
            const ssize_t n = ::recv(notify.get(), buffer, sizeof buffer, 0);
            // Datagrams without READY=1 are passed over.
            if (n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).find("READY=1") != std::string_view::npos) return;
            continue;
        }
        int status = 0;
        // With WNOHANG the pid comes back only if the service has ended. It is reaped by this
        // call, so process_ is cleared and stop() or kill() will not signal that pid afterwards.
        if (::waitpid(process_->pid(), &status, WNOHANG) == process_->pid()) {
            process_.reset();
            throw std::runtime_error("the service ended before it was ready:\n" + log());
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the service was not ready in time:\n" + log());
    }
}

// Asks the service to end with SIGTERM and returns its status, or -1 when none was running.
int ServiceUnderTest::stop() {
    if (!process_) return -1;
    process_->signal(SIGTERM);
    const int status = process_->wait().status;
    process_.reset();
    return status;
}

// Does nothing when no service runs, so the destructor can call it after stop().
void ServiceUnderTest::kill() {
    if (!process_) return;
    process_->signal(SIGKILL);
    process_->wait();
    process_.reset();
}

// Looks through /proc for a process whose parent is the service. Zombies do not count; among
// several children the last one listed is returned.
std::optional<pid_t> ServiceUnderTest::providerPid() const {
    const pid_t service = pid();
    if (service <= 0) return std::nullopt;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<pid_t> found;
    while (const dirent* entry = ::readdir(proc)) {
        // Names that are not numbers, such as "self", give 0 and are skipped.
        const pid_t candidate = std::atoi(entry->d_name);
        if (candidate <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself contain spaces or a parenthesis,
        // so the last one is sought. From "412 (a) b) S 400" the rest is "S 400": state S, parent
        // 400. A process that has gone meanwhile gives an empty line and is skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == service && state != 'Z') found = candidate;
    }
    ::closedir(proc);
    return found;
}

std::string ServiceUnderTest::log() const {
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// The connection is made inside the child, after the ids were changed, so the service sees the
// other user as its peer.
ProcessResult ServiceUnderTest::asOtherUser(const std::function<std::string(ServiceClient&)>& body, bool member) const {
    return asOtherUserUnconnected(
        [&] {
            ServiceClient client(socket_);
            return body(client);
        },
        member);
}

// The body runs in a forked copy: changes it makes to variables are lost, and only its returned
// text and the exit status reach the caller.
ProcessResult ServiceUnderTest::asOtherUserUnconnected(const std::function<std::string()>& body, bool member) const {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) harnessFail("pipe");
    const pid_t child = ::fork();
    if (child < 0) harnessFail("fork");
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string output;
        int code = 0;
        try {
            const gid_t groups[] = {kControlGroup};
            // The order matters: after setuid() the process may no longer change its groups. For a
            // non-member the empty list also drops the groups inherited from the test program.
            if (::setgroups(member ? 1 : 0, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
                throw std::runtime_error("setuid");
            }
            output = body();
        } catch (const std::exception& e) {
            // The error becomes the output, with status 1, instead of unwinding into the child's
            // copy of the test. Leaving through _exit also skips destructors, among them the
            // harness's own, which would kill the real service.
            output = std::string("failed: ") + e.what();
            code = 1;
        }
        (void)!::write(pipeFds[1], output.data(), output.size());
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    ProcessResult result;
    char buffer[4096];
    // Reads to the end before waiting for the child, which would otherwise block once its output
    // filled the pipe. The end is only seen because the parent has closed its own copy of the
    // write side.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal has no exit status and is reported as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Keeps NUL bytes, which separate the entries of files such as cmdline; a process that is gone
// gives an empty string.
std::string procFile(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

}  // namespace orvinta::tunneld::testing
