#pragma once

// The network lab for tests: network namespaces of the test process, veth links
// between them, functions and programs run inside them, TUN devices and link
// impairments. Everything a test makes goes away with the objects; namespaces
// a killed test process left behind are removed by the next one that makes a
// namespace.

// glibc's net/if.h before any linux/ header, so that the two agree.
#include <net/if.h>

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/OwnedDescriptor.hpp"

namespace orvinta::lab {

struct CommandResult {
    int status = -1;  // exit status, -1 when it did not run or was killed
    std::string output;
};

// Runs a program found on PATH with these arguments (no shell) in the calling
// thread's namespaces; stdout and stderr are collected.
CommandResult runCommand(const std::vector<std::string>& argv);

// Why the lab cannot make namespaces here (not root, no namespaces, no veth),
// or an empty text. Probed once per process.
std::string unavailableReason();

using Fd = platform::OwnedDescriptor;

// Opens a TUN device (IFF_TUN | IFF_NO_PI, and any further IFF_* flags) of
// this name in the calling thread's namespace; it has carrier while the
// descriptor is open and goes away when it is closed.
Fd openTun(const std::string& name, int extraFlags = 0);

// Delay, loss and rate on the egress of one link. Delay and loss need the
// kernel's netem queue discipline (rate then goes to netem as well); a rate
// alone is a tbf, or with `queueBytes` an htb class behind a FIFO of that
// many bytes (a plain queue of a known size at the bottleneck).
struct LinkImpairment {
    std::optional<std::chrono::milliseconds> delay;
    std::optional<double> lossPercent;
    std::optional<unsigned long long> rateBitsPerSecond;
    std::optional<unsigned long long> queueBytes;  // with a rate alone
};

// A program run in a namespace as a child process.
struct ProgramOptions {
    std::vector<std::string> argv;  // argv[0] is searched on PATH unless it holds a '/'
    // Environment of the child; the test process's when absent.
    std::optional<std::vector<std::string>> environment;
    // A private mount namespace for the child, in which each of these files
    // or folders (first) is bind-mounted over the path (second), e.g. a temp
    // resolv.conf over /etc/resolv.conf; and each of tmpfsFolders gets a fresh
    // tmpfs (created when missing), e.g. /run/orvinta. With a private mount
    // namespace /sys shows the namespace's own links.
    bool privateMounts = false;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bindMounts;
    std::vector<std::filesystem::path> tmpfsFolders;
    // Descriptors of the test process handed to the child at these numbers
    // (first: the test's fd, second: the number in the child).
    std::vector<std::pair<int, int>> passFds;
    // Where stdout and stderr go: collected (default) or appended to a file.
    std::optional<std::filesystem::path> outputFile;
};

// A running child; killed (SIGKILL) and reaped when the object goes.
class ChildProcess {
public:
    ChildProcess(pid_t pid, int outputFd);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Sends the signal (no-op once reaped).
    void signal(int signalNumber) const;
    // Waits for the child to end: its exit status (128 + signal when killed by
    // one) and what it wrote when output was collected.
    CommandResult wait();
    bool running() const { return pid_ > 0; }

private:
    struct Output;
    pid_t pid_ = -1;
    std::unique_ptr<Output> output_;
};

// A network namespace of this test process, removed when the object goes.
class Namespace {
public:
    Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;
    ~Namespace();

    const std::string& name() const { return name_; }
    // /run/netns/<name>.
    std::string path() const;

    // Runs `ip -n <namespace> <args>`; throws with ip's message when it fails.
    void ip(std::vector<std::string> args) const;
    // The same, returning ip's output; `ipJSON` adds -j.
    std::string ipOutput(std::vector<std::string> args) const;
    std::string ipJSON(std::vector<std::string> args) const;
    // Runs a program inside the namespace and throws when it fails: `tc`,
    // `sysctl` and the like.
    std::string exec(std::vector<std::string> argv) const;

    // Moves the calling thread into the namespace, and back. Threads it starts
    // in between live there too.
    void enter();
    void leave();

    // Calls the function on a thread of its own inside the namespace; returns
    // its result or rethrows what it threw.
    template <class Function>
    std::invoke_result_t<Function> run(Function&& function) const {
        using Result = std::invoke_result_t<Function>;
        std::exception_ptr failure;
        if constexpr (std::is_void_v<Result>) {
            std::thread([&] {
                try {
                    enterThread();
                    function();
                } catch (...) {
                    failure = std::current_exception();
                }
            }).join();
            if (failure) std::rethrow_exception(failure);
        } else {
            std::optional<Result> result;
            std::thread([&] {
                try {
                    enterThread();
                    result.emplace(function());
                } catch (...) {
                    failure = std::current_exception();
                }
            }).join();
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        }
    }

    // Starts a program inside the namespace; `runProgram` waits for it.
    ChildProcess spawn(const ProgramOptions& options) const;
    CommandResult runProgram(const ProgramOptions& options) const;

    // Forks a child that enters the namespace (and the mounts of the options;
    // argv is not used), runs the function and ends with the status it
    // returns (125 when it throws), without running destructors or exit
    // handlers: a process that dies as a killed one would. Only for a test
    // process with no other threads running.
    ChildProcess fork(const ProgramOptions& options, const std::function<int()>& body) const;

    // A TUN device made inside the namespace.
    Fd openTun(const std::string& interfaceName) const;

    // The interface's index inside the namespace (0 when there is none).
    unsigned interfaceIndex(const std::string& interfaceName) const;

    // An interface that reaches nowhere, with arp off so packets go out at
    // once: a veth pair whose far end (name + "p") stays in the namespace.
    void addLink(const std::string& interfaceName) const;
    // addLink with addresses and default routes of this metric for both families.
    void addUplink(const std::string& interfaceName, const std::string& v4, const std::string& v6, int metric) const;

    // Puts the impairment on the link's egress (replacing an earlier one).
    // Returns why it cannot when the kernel or tc lacks the queue discipline;
    // empty once it is in place. Other failures throw.
    std::string impair(const std::string& interfaceName, const LinkImpairment& impairment) const;

private:
    void enterThread() const;
    ChildProcess spawnChild(const ProgramOptions& options, const std::function<int()>* body) const;

    std::string name_;
    int original_ = -1;
};

// One end of a veth link: the namespace it lives in, its name and the
// addresses given to it (with prefix, "10.1.0.1/24", "2001:db8:1::1/64"; an
// empty text gives none of that family).
struct VethEnd {
    Namespace* ns = nullptr;
    std::string interfaceName;
    std::string ipv4;
    std::string ipv6;
};

// A veth pair between two namespaces (or within one), both ends up, IPv6
// addresses without duplicate address detection.
void connect(const VethEnd& a, const VethEnd& b);

// Packets sent out of one interface, seen with a packet socket opened in the
// calling thread's namespace.
class OutgoingCapture {
public:
    explicit OutgoingCapture(unsigned interfaceIndex);
    OutgoingCapture(const OutgoingCapture&) = delete;
    OutgoingCapture& operator=(const OutgoingCapture&) = delete;
    ~OutgoingCapture();

    // Whether a UDP datagram carrying this payload leaves within the time.
    bool sawUDP(std::string_view payload, std::chrono::milliseconds within) const;

private:
    int fd_ = -1;
};

// The UDP payload of an IPv4 or IPv6 packet (empty when it is not UDP).
std::string_view udpPayload(const unsigned char* packet, size_t length);

}  // namespace orvinta::lab
