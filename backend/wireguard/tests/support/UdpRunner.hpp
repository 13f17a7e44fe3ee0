#pragma once

// Runs an engine over a real UDP socket on loopback (real clock), and a child
// process with its standard input and output as pipes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wireguard/Engine.hpp"

namespace wgtest {

namespace wgr = orvinta::backend::wireguard;

class UdpRunner {
public:
    explicit UdpRunner(wgr::EngineOptions options) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        engine_ = std::make_unique<wgr::Engine>(
            std::move(options),
            [this](const wgr::Endpoint& to, wgr::ByteView d) {
                ::sendto(fd_, d.data(), d.size(), 0, to.sockaddrPointer(), to.sockaddrLength());
            },
            [this](wgr::ByteView p) {
                std::lock_guard lock(mutex_);
                delivered_.emplace_back(p.begin(), p.end());
                cv_.notify_all();
            });
        thread_ = std::thread([this] { loop(); });
    }

    ~UdpRunner() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    wgr::Engine& engine() { return *engine_; }
    std::uint16_t port() const { return port_; }

    // Waits for the n-th delivered packet.
    std::optional<std::vector<std::uint8_t>> waitDelivered(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return delivered_.size() >= n; })) return std::nullopt;
        return delivered_[n - 1];
    }

private:
    void loop() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0) {
                    if (auto e = wgr::Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&from), len))
                        engine_->receive(wgr::ByteView(buffer.data(), static_cast<std::size_t>(n)), *e);
                }
            }
            engine_->tick();
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<wgr::Engine> engine_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::vector<std::uint8_t>> delivered_;
};

class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~Child() {
        closeInput();
        if (pid_ > 0) {
            // The child exits when its input closes; a stuck one is ended.
            for (int i = 0; i < 50; ++i) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // The next output line, or nothing after the timeout or at the end.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const auto n = ::read(stdout_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one starts with the prefix; returns it.
    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout, std::vector<std::string>* seen = nullptr) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!line) return std::nullopt;
            if (seen) seen->push_back(*line);
            if (line->rfind(prefix, 0) == 0) return line;
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string pending_;
};

}  // namespace wgtest
