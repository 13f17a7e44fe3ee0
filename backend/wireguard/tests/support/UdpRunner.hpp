/*
 * Connects an engine to a loopback UDP socket so that tests can talk to it as to a real peer. One
 * background thread receives datagrams, passes them to the engine and runs its timers, while
 * outgoing datagrams leave through the same socket. Packets the engine delivers are stored under a
 * mutex, and waitDelivered blocks the test's thread until enough have come. The test may also call
 * the engine through engine(), so calls can come from two threads.
 */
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

#include "PipedChild.hpp"
#include "wireguard/Engine.hpp"

namespace wgtest {

namespace wgr = orvinta::backend::wireguard;

class UdpRunner {
public:
    explicit UdpRunner(wgr::EngineOptions options) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one, which getsockname then reads back.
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
        // Started last, since the loop uses both the socket and the engine.
        thread_ = std::thread([this] { loop(); });
    }

    ~UdpRunner() {
        // The loop sees the flag after at most one poll timeout; joining before the close keeps it
        // from using a descriptor that is already closed.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    wgr::Engine& engine() { return *engine_; }
    std::uint16_t port() const { return port_; }

    // Waits for the n-th delivered packet.
    std::optional<std::vector<std::uint8_t>> waitDelivered(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // n counts from one. Packets are never removed, so asking for the same n again returns the
        // same packet.
        if (!cv_.wait_for(lock, timeout, [&] { return delivered_.size() >= n; })) return std::nullopt;
        return delivered_[n - 1];
    }

private:
    void loop() {
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut.
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout keeps the engine's timers running about every 20 ms when nothing
            // arrives.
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

using Child = orvinta::testing::PipedChild;

}  // namespace wgtest
