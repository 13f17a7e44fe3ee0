#pragma once

// Pieces the Rushline transfer benchmarks share: TCP endpoints for the node
// to relay to, CPU time readings and the load.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace orvinta::rushline::quic::bench {

// Sends `bytes` to every TCP connection, then closes it.
class TcpSource {
public:
    explicit TcpSource(std::size_t bytes) : bytes_(bytes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([fd, total = bytes_] {
                    std::vector<char> chunk(65536, 'x');
                    for (std::size_t sent = 0; sent < total;) {
                        const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), total - sent));
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~TcpSource() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::size_t bytes_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Counts the bytes of every TCP connection it accepts.
class TcpSink {
public:
    TcpSink() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                std::thread([this, fd] {
                    std::vector<char> chunk(262144);
                    for (;;) {
                        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
                        if (n <= 0) break;
                        received_ += static_cast<std::size_t>(n);
                    }
                    ::close(fd);
                }).detach();
            }
        });
    }
    ~TcpSink() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::size_t received() const { return received_; }
    void reset() { received_ = 0; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

// User plus system CPU time of a process, from /proc.
inline double processCpuSeconds(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char text[1024] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const char* p = std::strrchr(text, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPUs this process may run on.
inline std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) out.push_back(i);
    return out;
}

// Pins a thread (0: the calling one) or process to the CPUs given.
inline void pinTo(pid_t task, const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    ::sched_setaffinity(task, sizeof set, &set);
}

// User and system time of the calling thread, or of the process (RUSAGE_SELF).
inline double cpuSeconds(int who = RUSAGE_THREAD) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// "  load average 1.00 2.00 3.00", for the figures' context.
inline void printLoadAverage() {
    double load[3] = {};
    if (::getloadavg(load, 3) == 3) std::printf("  load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace orvinta::rushline::quic::bench
