#pragma once

// Test helpers: a network namespace made and removed by the test, and a capture
// of the packets that leave an interface.

// glibc's net/if.h before any linux/ header, so that the two agree.
#include <net/if.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvinta::testing {

struct CommandResult {
    int status = -1;  // exit status, -1 when it did not run or was killed
    std::string output;
};

// Runs a program found on PATH with these arguments (no shell); stdout and
// stderr are collected.
inline CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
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
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        result.output = std::string("cannot run ") + argv[0] + ": " + std::strerror(spawned);
    }
    ::close(pipeFds[0]);
    return result;
}

// A network namespace of this test process, removed when the object goes. The
// calling thread may enter it; threads it starts afterwards live there too.
class NetworkNamespace {
public:
    // Why namespaces cannot be made here, or an empty text.
    static std::string unavailableReason() {
        if (::geteuid() != 0) return "needs root to create network namespaces";
        try {
            NetworkNamespace probe;
            try {
                probe.ip({"link", "add", "orvprobe", "type", "veth", "peer", "name", "orvprobep"});
            } catch (const std::exception& e) {
                return std::string("the kernel cannot make veth links: ") + e.what();
            }
        } catch (const std::exception& e) {
            return std::string("cannot create a network namespace: ") + e.what();
        }
        return {};
    }

    NetworkNamespace() {
        removeStale();
        static std::atomic<int> counter{0};
        name_ = "orvtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const auto made = runCommand({"ip", "netns", "add", name_});
        if (made.status != 0) throw std::runtime_error("ip netns add " + name_ + ": " + made.output);
    }

    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    ~NetworkNamespace() {
        leave();
        runCommand({"ip", "netns", "del", name_});
    }

    const std::string& name() const { return name_; }

    // Runs `ip -n <namespace> <args>`; throws with ip's message when it fails.
    void ip(std::vector<std::string> args) const {
        args.insert(args.begin(), {"ip", "-n", name_});
        const auto result = runCommand(args);
        if (result.status != 0) {
            std::string line;
            for (const auto& a : args) line += a + " ";
            throw std::runtime_error(line + "failed: " + result.output);
        }
    }

    // Moves the calling thread into the namespace.
    void enter() {
        if (original_ >= 0) return;
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        const int error = errno;
        if (target >= 0) ::close(target);
        if (!ok) {
            if (original_ >= 0) ::close(original_);
            original_ = -1;
            throw std::runtime_error(std::string("cannot enter ") + name_ + ": " + std::strerror(error));
        }
    }

    // Moves the calling thread back to where it was before enter().
    void leave() {
        if (original_ < 0) return;
        ::setns(original_, CLONE_NEWNET);
        ::close(original_);
        original_ = -1;
    }

    // An interface that reaches nowhere, with arp off so packets go out at
    // once: a veth pair whose far end stays in the namespace.
    void addLink(const std::string& name) const {
        ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
        ip({"link", "set", name, "arp", "off"});
        ip({"link", "set", name + "p", "up"});
        ip({"link", "set", name, "up"});
    }

    // A link with addresses and default routes of this metric for both families.
    void addUplink(const std::string& name, const std::string& v4, const std::string& v6, int metric) const {
        addLink(name);
        ip({"addr", "add", v4, "dev", name});
        ip({"-6", "addr", "add", v6, "dev", name, "nodad"});
        ip({"route", "add", "default", "dev", name, "metric", std::to_string(metric)});
        ip({"-6", "route", "add", "default", "dev", name, "metric", std::to_string(metric)});
    }

private:
    // Namespaces left behind by test processes that died.
    static void removeStale() {
        DIR* dir = ::opendir("/run/netns");
        if (dir == nullptr) return;
        std::vector<std::string> stale;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.rfind("orvtest-", 0) != 0) continue;
            const auto dash = name.find('-', 8);
            const pid_t pid = std::atoi(std::string(name.substr(8, dash - 8)).c_str());
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
        }
        ::closedir(dir);
        for (const auto& name : stale) runCommand({"ip", "netns", "del", name});
    }

    std::string name_;
    int original_ = -1;
};

// Opens a TUN device of this name in the calling thread's namespace; it has
// carrier while the descriptor is open and goes away when it is closed.
inline int openTun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error(std::string("TUNSETIFF: ") + std::strerror(error));
    }
    return fd;
}

// Packets sent out of one interface, seen with a packet socket opened in the
// calling thread's namespace.
class OutgoingCapture {
public:
    explicit OutgoingCapture(unsigned interfaceIndex) {
        fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ < 0) throw std::runtime_error(std::string("packet socket: ") + std::strerror(errno));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(interfaceIndex);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error(std::string("bind packet socket: ") + std::strerror(errno));
        }
    }
    OutgoingCapture(const OutgoingCapture&) = delete;
    OutgoingCapture& operator=(const OutgoingCapture&) = delete;
    ~OutgoingCapture() { ::close(fd_); }

    // Whether a UDP datagram carrying this payload leaves within the time.
    bool sawUDP(std::string_view payload, std::chrono::milliseconds within) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            unsigned char packet[2048];
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING) continue;
            if (udpPayload(packet, static_cast<size_t>(n), ntohs(from.sll_protocol)) == payload) return true;
        }
    }

private:
    static std::string_view udpPayload(const unsigned char* packet, size_t length, unsigned protocol) {
        size_t offset = 0;
        if (protocol == ETH_P_IP && length >= sizeof(iphdr)) {
            const auto* header = reinterpret_cast<const iphdr*>(packet);
            if (header->protocol != IPPROTO_UDP) return {};
            offset = header->ihl * 4u;
        } else if (protocol == ETH_P_IPV6 && length >= sizeof(ip6_hdr)) {
            const auto* header = reinterpret_cast<const ip6_hdr*>(packet);
            if (header->ip6_nxt != IPPROTO_UDP) return {};
            offset = sizeof(ip6_hdr);
        } else {
            return {};
        }
        if (length < offset + sizeof(udphdr)) return {};
        offset += sizeof(udphdr);
        return {reinterpret_cast<const char*>(packet) + offset, length - offset};
    }

    int fd_ = -1;
};

}  // namespace orvinta::testing
