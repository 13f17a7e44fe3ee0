/*
 * Builds throwaway networks for tests, driving the ip and tc programs for setup and using system
 * calls where a certain thread or child must be inside a namespace. Namespace names carry the pid
 * of the process that made them, so a later process can tell abandoned ones from live ones. A
 * child's arguments, paths and pipes are prepared in the parent, one long-lived thread forks it,
 * and a failed setup step comes back through a status pipe before a ChildProcess is handed out.
 * Threads change namespace by themselves with setns, for one call or between enter and leave.
 */
#include "lab/NetworkLab.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace orvinta::lab {

namespace {

// The Namespace constructor and removeStaleNamespaces must agree on the shape of a name: this
// prefix, the pid, a dash, a counter.
constexpr std::string_view kNamespacePrefix = "orvtest-";

std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

// Takes errno as it stands at the call; where cleanup has to come first, the value is saved
// beforehand, as OutgoingCapture's constructor does.
[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Namespaces left behind by test processes that died.
void removeStaleNamespaces() {
    DIR* dir = ::opendir("/run/netns");
    if (dir == nullptr) return;
    // Names are gathered first and deleted after the folder is closed, so the listing does not
    // change while it is read.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.rfind(kNamespacePrefix, 0) != 0) continue;
        // In "orvtest-4121-0" the prefix takes 8 characters and the next dash is at 12, so the pid
        // is the 4 characters "4121".
        const auto dash = name.find('-', kNamespacePrefix.size());
        const pid_t pid = std::atoi(std::string(name.substr(kNamespacePrefix.size(), dash - kNamespacePrefix.size())).c_str());
        // Signal 0 only asks whether the process exists. Only ESRCH means it is gone; EPERM would
        // mean it lives under another user. A name without a number gives pid 0, which kill would
        // take as the caller's own process group, so it is left out.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
    }
    ::closedir(dir);
    // The result is ignored: another test process may be removing the same names at the same time.
    for (const auto& name : stale) runCommand({"ip", "netns", "del", name});
}

// The program's path as execve wants it, searched on PATH.
std::string resolveProgram(const std::string& program) {
    // A name with a slash is passed on unchecked; a wrong one shows up later as an execve failure.
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const auto folder = folders.substr(0, colon);
        // An empty PATH entry means the current folder: "/usr/bin::/bin" tries /usr/bin, then ".",
        // then /bin.
        const std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    throw std::runtime_error("no program " + program + " on PATH");
}

// What the child reports through its status pipe before exec fails.
struct ChildFailure {
    // An index into kChildSteps, next to the errno of that step. The record is far smaller than
    // PIPE_BUF, so it arrives in the pipe whole or not at all.
    int step;
    int error;
};

// The order is fixed by the numbers given to fail() in spawnChild: fail(0) is setns, fail(6)
// execve, fail(8) the parent-death signal. A new step goes at the end.
const char* const kChildSteps[] = {"setns", "unshare(CLONE_NEWNS)", "making / private", "bind mount", "tmpfs mount",
                                   "dup2",  "execve",               "open output",      "parent-death signal"};

// Children are forked on one thread that lives as long as the process: the
// parent-death signal follows the thread that forked, and a test's own
// threads come and go. Made again in a forked copy of the process, which has
// no such thread.
class Forker {
public:
    // Forks; the child runs `child` (which must not return), the parent gets
    // the pid, or -1 with errno.
    static pid_t fork(const std::function<void()>& child) {
        static std::mutex made;
        static Forker* forker = nullptr;
        Forker* self;
        {
            std::lock_guard lock(made);
            // A forked copy of the process inherits this pointer but not the thread behind it, and
            // a request to it would wait forever. The pid tells the two apart, and the copy makes
            // a Forker of its own.
            if (forker == nullptr || forker->owner_ != ::getpid()) forker = new Forker;  // never destroyed
            self = forker;
        }
        // Held for the whole request. Waiting below gives mutex_ up, so without this second lock
        // another caller could overwrite job_ and done_ before the first has its answer.
        std::lock_guard one(self->call_);
        std::unique_lock lock(self->mutex_);
        // Only a pointer is kept; that is enough because the caller stays blocked here until the
        // fork is done.
        self->job_ = &child;
        self->done_ = false;
        self->wake_.notify_all();
        self->wake_.wait(lock, [&] { return self->done_; });
        // errno belongs to each thread, so the forking thread's value is carried over to the
        // caller.
        errno = self->error_;
        return self->pid_;
    }

private:
    // The thread starts in the constructor's body, when all members already have their initial
    // values. It can be detached because the object is never destroyed.
    Forker() : owner_(::getpid()) { std::thread([this] { loop(); }).detach(); }

    [[noreturn]] void loop() {
        // In the process's own namespace, whichever thread made it: a lab
        // namespace it was made in goes away.
        if (const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC); own >= 0) {
            ::setns(own, CLONE_NEWNET);
            ::close(own);
        }
        for (;;) {
            std::unique_lock lock(mutex_);
            // The same condition variable wakes this thread and the waiting caller; each checks
            // its own predicate, so a wake-up meant for the other is harmless.
            wake_.wait(lock, [&] { return job_ != nullptr; });
            const pid_t pid = ::fork();
            // The child has a copy of all memory, the blocked caller's stack included, so the
            // references captured by the job are still good here.
            if (pid == 0) {
                (*job_)();
                ::_exit(127);
            }
            pid_ = pid;
            error_ = errno;
            // Cleared before the lock is given up, or the next turn of the loop would fork the
            // same job again.
            job_ = nullptr;
            done_ = true;
            wake_.notify_all();
        }
    }

    // The process whose thread serves the requests, compared with getpid() on each fork.
    const pid_t owner_;
    std::mutex call_;
    // Guards job_, done_, pid_ and error_, which pass the request and its answer between the two
    // threads.
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<void()>* job_ = nullptr;
    bool done_ = false;
    pid_t pid_ = -1;
    int error_ = 0;
};

}  // namespace

// Needs at least the program's name in argv. A failure is not thrown: the status stays -1, and
// when the program cannot be started the output says why.
CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe itself is close-on-exec, but dup2 makes copies without that flag, so the program
    // keeps only its stdout and stderr of it.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned == 0) {
        char buffer[512];
        // Reading ends when every write end is closed, which is why the parent has closed its own.
        // The output is drained before waitpid, since a program blocked on a full pipe would never
        // exit.
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        // posix_spawnp returns the error number instead of setting errno.
        result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(spawned);
    }
    ::close(pipeFds[0]);
    return result;
}

std::string unavailableReason() {
    static std::once_flag once;
    static std::string reason;
    // Threads that ask at the same time wait for the one probe and then read the finished text.
    std::call_once(once, [] {
        if (::geteuid() != 0) {
            reason = "needs root to create network namespaces";
            return;
        }
        try {
            // Goes away at the end of this block, taking the probe link with it. The inner try
            // tells a kernel without veth from one that refuses namespaces.
            Namespace probe;
            try {
                probe.ip({"link", "add", "orvprobe", "type", "veth", "peer", "name", "orvprobep"});
            } catch (const std::exception& e) {
                reason = std::string("the kernel cannot make veth links: ") + e.what();
            }
        } catch (const std::exception& e) {
            reason = std::string("cannot create a network namespace: ") + e.what();
        }
    });
    return reason;
}

Fd openTun(const std::string& name, int extraFlags) {
    Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) throwErrno("open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | extraFlags);
    // Copies at most 15 characters; the zeroed request supplies the terminator, and a longer name
    // is cut.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) throwErrno("TUNSETIFF " + name);
    return fd;
}

// Lives on the heap so that its address stays the same for the reader thread when the ChildProcess
// is moved. Until the reader is joined, the text belongs to that thread.
struct ChildProcess::Output {
    int fd = -1;
    std::string text;
    std::thread reader;

    ~Output() {
        // Joined before the descriptor is closed: a number closed under a running read could be
        // given to another file.
        if (reader.joinable()) reader.join();
        if (fd >= 0) ::close(fd);
    }
};

// Takes over outputFd; -1 means nothing is collected. The reader drains the pipe from the start,
// so a talkative child does not stall while the test does other things.
ChildProcess::ChildProcess(pid_t pid, int outputFd) : pid_(pid), output_(std::make_unique<Output>()) {
    output_->fd = outputFd;
    if (outputFd >= 0) {
        output_->reader = std::thread([output = output_.get()] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(output->fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
                if (n > 0) output->text.append(buffer, static_cast<size_t>(n));
        });
    }
}

// The moved-from object is left with pid -1, so only one of the two kills and reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), output_(std::move(other.output_)) {}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void ChildProcess::signal(int signalNumber) const {
    // The check matters beyond a reaped child: kill with pid -1 would signal every process the
    // caller may signal.
    if (pid_ > 0) ::kill(pid_, signalNumber);
}

CommandResult ChildProcess::wait() {
    CommandResult result;
    // A second wait returns status -1 and no output, because the first one took both.
    if (pid_ <= 0) return result;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Forgotten as soon as it is reaped, since the kernel may give the number to another process.
    pid_ = -1;
    // A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    if (output_) {
        // A grandchild that still holds the pipe keeps this waiting.
        if (output_->reader.joinable()) output_->reader.join();
        result.output = std::move(output_->text);
    }
    return result;
}

Namespace::Namespace() {
    removeStaleNamespaces();
    // Process 4121 makes orvtest-4121-0, then orvtest-4121-1. The counter is atomic so that
    // threads making namespaces together get different names.
    static std::atomic<int> counter{0};
    name_ = std::string(kNamespacePrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const auto made = runCommand({"ip", "netns", "add", name_});
    if (made.status != 0) throw std::runtime_error("ip netns add " + name_ + ": " + made.output);
}

Namespace::~Namespace() {
    // Moves the destroying thread back out first, so an object that was entered must be destroyed
    // on the thread that entered it.
    leave();
    runCommand({"ip", "netns", "del", name_});
}

std::string Namespace::path() const { return "/run/netns/" + name_; }

std::string Namespace::ipOutput(std::vector<std::string> args) const {
    // {"link", "set", "lo", "up"} becomes "ip -n orvtest-4121-0 link set lo up".
    args.insert(args.begin(), {"ip", "-n", name_});
    const auto result = runCommand(args);
    if (result.status != 0) throw std::runtime_error(joined(args) + " failed: " + result.output);
    return result.output;
}

void Namespace::ip(std::vector<std::string> args) const { ipOutput(std::move(args)); }

std::string Namespace::ipJSON(std::vector<std::string> args) const {
    args.insert(args.begin(), "-j");
    return ipOutput(std::move(args));
}

std::string Namespace::exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    const auto result = runCommand(argv);
    if (result.status != 0) throw std::runtime_error(joined(argv) + " failed: " + result.output);
    return result.output;
}

void Namespace::enter() {
    // Already entered: opening the current namespace again would record the lab's namespace as the
    // way back.
    if (original_ >= 0) return;
    // thread-self and not self: a network namespace belongs to each thread, and /proc/self would
    // show the main thread's.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    // Saved before the close below can change it.
    const int error = errno;
    if (target >= 0) ::close(target);
    if (!ok) {
        if (original_ >= 0) ::close(original_);
        // A failed enter leaves no way back recorded, so a later leave does nothing and enter can
        // be tried again.
        original_ = -1;
        throw std::runtime_error(std::string("cannot enter ") + name_ + ": " + std::strerror(error));
    }
}

// setns moves only the calling thread, so this has to run on the thread that called enter.
void Namespace::leave() {
    if (original_ < 0) return;
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
    original_ = -1;
}

// Keeps no way back: it is for the threads made by run, which end after their one call.
void Namespace::enterThread() const {
    Fd target(::open(path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!target) throwErrno("open " + path());
    if (::setns(target.get(), CLONE_NEWNET) != 0) throwErrno("setns " + name_);
}

ChildProcess Namespace::spawn(const ProgramOptions& options) const {
    if (options.argv.empty()) throw std::invalid_argument("a program needs argv[0]");
    return spawnChild(options, nullptr);
}

ChildProcess Namespace::fork(const ProgramOptions& options, const std::function<int()>& body) const {
    return spawnChild(options, &body);
}

// Serves both spawn (body is null) and fork. It returns once the child has passed its setup, and
// throws with the failed step's name when a step reports an error.
ChildProcess Namespace::spawnChild(const ProgramOptions& options, const std::function<int()>* body) const {
    // Everything the child needs is made here: between fork and exec it only
    // makes system calls.
    const std::string program = body != nullptr ? std::string() : resolveProgram(options.argv[0]);
    std::vector<char*> args;
    for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    // An environment that is present but empty starts the child with no variables; only an absent
    // one passes on the test process's.
    if (options.environment) {
        for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char** const childEnvironment = options.environment ? envp.data() : environ;
    std::vector<std::string> bindSources, bindTargets, tmpfsTargets;
    for (const auto& [source, target] : options.bindMounts) {
        bindSources.push_back(source.string());
        bindTargets.push_back(target.string());
    }
    for (const auto& folder : options.tmpfsFolders) {
        // An error here is not reported at once; a folder that is still missing makes the child's
        // tmpfs mount fail. The folder itself is made outside the private mounts and stays.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        tmpfsTargets.push_back(folder.string());
    }
    const std::string outputPath = options.outputFile ? options.outputFile->string() : std::string();

    Fd nsFd(::open(path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsFd) throwErrno("open " + path());
    Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int outputPipe[2] = {-1, -1};
    if (!options.outputFile && ::pipe2(outputPipe, O_CLOEXEC) != 0) throwErrno("pipe");
    Fd outputRead(outputPipe[0]), outputWrite(outputPipe[1]);
    // Close-on-exec carries the good news: a successful execve closes the write end and the parent
    // reads end of file, while a failed step writes a ChildFailure first.
    int statusPipe[2];
    if (::pipe2(statusPipe, O_CLOEXEC) != 0) throwErrno("pipe");
    Fd statusRead(statusPipe[0]), statusWrite(statusPipe[1]);
    // Fds to hand over are first copied above every target number so that one
    // dup2 cannot overwrite another's source.
    std::vector<int> moved(options.passFds.size(), -1);
    // Taken before the fork for the child's getppid check. That call names the process and not the
    // forking thread, so the two match while the parent lives.
    const pid_t parent = ::getpid();
    // The child is forked from the Forker's thread, whose signal mask can differ from the
    // caller's; the child puts this one back.
    sigset_t callerMask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &callerMask);
    const std::function<void()> child = [&] {
        const auto fail = [&](int step) {
            // errno is taken before the write can change it.
            const ChildFailure failure{step, errno};
            [[maybe_unused]] const auto n = ::write(statusWrite.get(), &failure, sizeof failure);
            ::_exit(127);
        };
        // The child dies with the test process, also when that is killed;
        // a parent gone before the prctl took effect sends no signal.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(8);
        if (::getppid() != parent) ::_exit(127);
        ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
        // Comes before the mounts because a sysfs shows the network namespace of the process that
        // mounts it.
        if (::setns(nsFd.get(), CLONE_NEWNET) != 0) fail(0);
        if (options.privateMounts) {
            if (::unshare(CLONE_NEWNS) != 0) fail(1);
            // Where / is a shared mount, the mounts below would otherwise spread to the rest of
            // the system.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(2);
            for (size_t i = 0; i < bindSources.size(); ++i)
                if (::mount(bindSources[i].c_str(), bindTargets[i].c_str(), nullptr, MS_BIND, nullptr) != 0) fail(3);
            // After the bind mounts, so a tmpfs put over a folder hides anything bound beneath it.
            for (const auto& target : tmpfsTargets)
                if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail(4);
            // /sys of this namespace's links; a system that refuses keeps the old one.
            ::umount2("/sys", MNT_DETACH);
            ::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
        }
        int output = outputWrite.get();
        if (options.outputFile) {
            // Opened after the mounts, so the path is looked up in the child's own view of the
            // files.
            output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (output < 0) fail(7);
        }
        // To hand over 3 as 4 and 4 as 3, both are first copied to 1000 or above, then placed. The
        // copies are taken before stdin, stdout and stderr are replaced, so the test's own 0 to 2
        // can be passed too.
        for (size_t i = 0; i < moved.size(); ++i)
            if ((moved[i] = ::fcntl(options.passFds[i].first, F_DUPFD_CLOEXEC, 1000)) < 0) fail(5);
        if (::dup2(devNull.get(), 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) fail(5);
        // Runs after the standard streams are set, so a target of 0, 1 or 2 wins over them. dup2
        // leaves the new descriptor open across exec, while the high copies close.
        for (size_t i = 0; i < moved.size(); ++i)
            if (::dup2(moved[i], options.passFds[i].second) < 0) fail(5);
        if (body != nullptr) {
            // Set up: the parent stops waiting for a failure report.
            statusWrite.reset();
            // Stays 125 when the body throws.
            int status = 125;
            try {
                status = (*body)();
            } catch (...) {
            }
            ::_exit(status);
        }
        ::execve(program.c_str(), args.data(), childEnvironment);
        // Reached only when execve returns, which it does only on failure.
        fail(6);
    };
    const pid_t pid = Forker::fork(child);
    if (pid < 0) throwErrno("fork");
    // The child has its own copies. While the parent held these write ends, neither the read below
    // nor the output reader would see end of file.
    statusWrite.reset();
    outputWrite.reset();
    ChildFailure failure{};
    ssize_t n;
    while ((n = ::read(statusRead.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    // A whole record means the child is exiting with 127 and is reaped here. End of file means
    // that it started or died without a report, and wait then tells which.
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        throw std::runtime_error("cannot start " + (body != nullptr ? std::string("a child") : options.argv[0]) + " in " + name_ + ": " + kChildSteps[failure.step] +
                                 ": " + std::strerror(failure.error));
    }
    return ChildProcess(pid, outputRead.release());
}

CommandResult Namespace::runProgram(const ProgramOptions& options) const { return spawn(options).wait(); }

Fd Namespace::openTun(const std::string& interfaceName) const {
    // The device belongs to the namespace of the thread that opens it and lasts with the
    // descriptor, so it outlives the short-lived thread of run.
    return run([&] { return lab::openTun(interfaceName); });
}

unsigned Namespace::interfaceIndex(const std::string& interfaceName) const {
    return run([&] { return ::if_nametoindex(interfaceName.c_str()); });
}

void Namespace::addLink(const std::string& interfaceName) const {
    // Interface names hold at most 15 characters, so with the added "p" this one can have 14.
    ip({"link", "add", interfaceName, "type", "veth", "peer", "name", interfaceName + "p"});
    ip({"link", "set", interfaceName, "arp", "off"});
    // A veth end has carrier only while its peer is up as well, so both are brought up.
    ip({"link", "set", interfaceName + "p", "up"});
    ip({"link", "set", interfaceName, "up"});
}

void Namespace::addUplink(const std::string& interfaceName, const std::string& v4, const std::string& v6,
                          int metric) const {
    // The link has to be up before the routes, which the kernel refuses on a link that is down.
    addLink(interfaceName);
    ip({"addr", "add", v4, "dev", interfaceName});
    ip({"-6", "addr", "add", v6, "dev", interfaceName, "nodad"});
    ip({"route", "add", "default", "dev", interfaceName, "metric", std::to_string(metric)});
    ip({"-6", "route", "add", "default", "dev", interfaceName, "metric", std::to_string(metric)});
}

std::string Namespace::impair(const std::string& interfaceName, const LinkImpairment& impairment) const {
    // tc in this namespace: replace, on the link, the qdisc or class named.
    const auto replace = [&](const std::string& object, std::initializer_list<std::string> rest) {
        std::vector<std::string> argv = {"ip", "netns", "exec", name_, "tc", object, "replace", "dev", interfaceName};
        argv.insert(argv.end(), rest);
        return argv;
    };
    const bool needsNetem = impairment.delay || impairment.lossPercent;
    // Checked before any command is made, so a wrong combination leaves the link as it was.
    if (impairment.queueBytes && (needsNetem || !impairment.rateBitsPerSecond))
        throw std::invalid_argument("a queue size goes with a rate alone");
    std::vector<std::vector<std::string>> commands;
    std::string kind;
    if (needsNetem) {
        kind = "netem";
        auto argv = replace("qdisc", {"root", "netem"});
        // A delay of 50 ms and a loss of 1.5 give "delay 50ms loss 1.500000%".
        if (impairment.delay) argv.insert(argv.end(), {"delay", std::to_string(impairment.delay->count()) + "ms"});
        if (impairment.lossPercent) argv.insert(argv.end(), {"loss", std::to_string(*impairment.lossPercent) + "%"});
        if (impairment.rateBitsPerSecond)
            argv.insert(argv.end(), {"rate", std::to_string(*impairment.rateBitsPerSecond) + "bit"});
        commands.push_back(std::move(argv));
    } else if (impairment.rateBitsPerSecond && impairment.queueBytes) {
        kind = "htb";
        const std::string rate = std::to_string(*impairment.rateBitsPerSecond) + "bit";
        // Traffic without a class goes to 1:1 by default, whose ceil equals its rate. The class
        // needs this qdisc as its parent and the bfifo needs the class, so the order matters.
        commands.push_back(replace("qdisc", {"root", "handle", "1:", "htb", "default", "1"}));
        commands.push_back(replace("class", {"parent", "1:", "classid", "1:1", "htb", "rate", rate, "ceil", rate}));
        commands.push_back(replace("qdisc", {"parent", "1:1", "handle", "10:", "bfifo", "limit",
                                             std::to_string(*impairment.queueBytes)}));
    } else if (impairment.rateBitsPerSecond) {
        // At 100 Mbit/s the bucket is 100000000 / 8 / 100 = 125000 bytes; at 1 Mbit/s that would
        // be 1250, so it is raised to 1600.
        kind = "tbf";
        // A bucket of at least one full-size frame and 10 ms of traffic.
        const auto burst = std::max<unsigned long long>(*impairment.rateBitsPerSecond / 8 / 100, 1600);
        const std::string rate = std::to_string(*impairment.rateBitsPerSecond) + "bit";
        commands.push_back(
            replace("qdisc", {"root", "tbf", "rate", rate, "burst", std::to_string(burst), "latency", "400ms"}));
    } else {
        throw std::invalid_argument("an impairment needs a delay, a loss or a rate");
    }
    try {
        // Looked up only for its exception: a missing tc is returned as a reason, so that a test
        // can skip.
        resolveProgram("tc");
    } catch (const std::exception& e) {
        return e.what();
    }
    for (const auto& argv : commands) {
        const auto result = runCommand(argv);
        if (result.status == 0) continue;
        // These messages are taken to mean that the queue discipline is missing, which is returned
        // as text; other failures throw. Commands that already ran are not undone.
        if (result.output.find("qdisc kind is unknown") != std::string::npos ||
            result.output.find("Unknown qdisc") != std::string::npos ||
            result.output.find("No such file or directory") != std::string::npos)
            return "the kernel or tc has no " + kind + " queue discipline (sch_" + kind + "): " + result.output;
        throw std::runtime_error(joined(argv) + " failed: " + result.output);
    }
    return {};
}

void connect(const VethEnd& a, const VethEnd& b) {
    if (a.ns == nullptr || b.ns == nullptr) throw std::invalid_argument("a veth end needs a namespace");
    // The far end is created directly in b's namespace, so its name need not be free in a's.
    a.ns->ip({"link", "add", a.interfaceName, "type", "veth", "peer", "name", b.interfaceName, "netns", b.ns->name()});
    for (const VethEnd* end : {&a, &b}) {
        if (!end->ipv4.empty()) end->ns->ip({"addr", "add", end->ipv4, "dev", end->interfaceName});
        if (!end->ipv6.empty()) end->ns->ip({"-6", "addr", "add", end->ipv6, "dev", end->interfaceName, "nodad"});
        end->ns->ip({"link", "set", end->interfaceName, "up"});
    }
}

OutgoingCapture::OutgoingCapture(unsigned interfaceIndex) {
    // SOCK_DGRAM strips the link-layer header, so a packet starts at its IP header as udpPayload
    // expects. Linux shows outgoing packets only to sockets opened for ETH_P_ALL.
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) throwErrno("packet socket");
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    // Limits the socket to one link; index 0 would match every interface.
    address.sll_ifindex = static_cast<int>(interfaceIndex);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here,
        // with errno saved first.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "bind packet socket");
    }
}

OutgoingCapture::~OutgoingCapture() { ::close(fd_); }

// Packets wait in the socket from its creation on, so one sent before this call still counts. Each
// packet looked at is used up, and a later call does not see it again.
bool OutgoingCapture::sawUDP(std::string_view payload, std::chrono::milliseconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is worked out anew on each turn, so other traffic cannot stretch the
        // wait. Less than one millisecond rounds down to zero and ends it.
        if (left.count() <= 0) return false;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        unsigned char packet[2048];
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // The socket also sees packets that arrive on the link; only those going out count.
        if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
        if (udpPayload(packet, static_cast<size_t>(n)) == payload) return true;
    }
}

// The result points into the packet and is valid only as long as it is. A UDP datagram without
// payload gives an empty view too.
std::string_view udpPayload(const unsigned char* packet, size_t length) {
    if (length < 1) return {};
    size_t offset = 0;
    const unsigned version = packet[0] >> 4;
    if (version == 4 && length >= sizeof(iphdr)) {
        const auto* header = reinterpret_cast<const iphdr*>(packet);
        if (header->protocol != IPPROTO_UDP) return {};
        // The header length counts 4-byte words: 5 gives 20 bytes, and with the 8 of the UDP
        // header the payload starts at 28, so a 33-byte packet yields 5 bytes.
        offset = header->ihl * 4u;
    } else if (version == 6 && length >= sizeof(ip6_hdr)) {
        const auto* header = reinterpret_cast<const ip6_hdr*>(packet);
        // Extension headers are not followed: UDP behind one gives an empty view.
        if (header->ip6_nxt != IPPROTO_UDP) return {};
        offset = sizeof(ip6_hdr);
    } else {
        return {};
    }
    // A packet cut off before the end of its UDP header gives nothing, which also keeps the
    // subtraction below from wrapping.
    if (length < offset + sizeof(udphdr)) return {};
    offset += sizeof(udphdr);
    return {reinterpret_cast<const char*>(packet) + offset, length - offset};
}

}  // namespace orvinta::lab
