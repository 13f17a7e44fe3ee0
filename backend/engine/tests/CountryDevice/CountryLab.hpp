/*
 * Builds a small network around one device so that tests can use ordinary sockets and hand-made
 * packets. CountryLab makes the namespaces, starts the device inside the host one, then runs three
 * pump threads: TUN to channel 0, channel 0 back to the TUN, and channel 1 into a list that tests
 * search. Echo servers are meant to be created in the host namespace and dialled from the client
 * one, because a socket keeps the namespace it was opened in. Packets arrive asynchronously, so
 * checks on the list or the counters belong inside eventually().
 */
#pragma once

// Real packets through a country routing device: a client namespace whose
// default route leads into a TUN pumped through channel 0, a reader that
// keeps what leaves on channel 1 (the VPN side), and a host namespace in
// which the device runs and its direct sockets reach echo servers on country
// addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "CountryFixtures.hpp"
#include "packet/Checksum.hpp"

namespace orvinta::backend::countrytest {

// Polls every 10 ms in the calling thread. The condition is tested once more after the deadline,
// so a change during the last sleep still counts and a zero limit still gets one test.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline sockaddr_in endpoint(const char* address, std::uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    inet_pton(AF_INET, address, &out.sin_addr);
    return out;
}

// A blocked recv or send then fails instead of hanging the test. On Linux the send timeout also
// bounds connect.
inline void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// TCP echo on address:port in the calling thread's namespace; counts the
// connections it saw end.
class TCPEcho {
public:
    TCPEcho(const char* address, std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto at = endpoint(address, port);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd_, 64) != 0) {
            throw std::runtime_error("echo server could not listen");
        }
        // The thread starts after listen has succeeded, so clients may connect as soon as the
        // constructor returns.
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                accepted.fetch_add(1);
                std::lock_guard lock(mutex_);
                connections_.push_back(c);
                workers_.emplace_back([this, c] {
                    char buf[4096];
                    for (;;) {
                        const ssize_t n = recv(c, buf, sizeof buf, 0);
                        // A short send ends the echo just as an error does. MSG_NOSIGNAL turns a
                        // vanished peer into an error return instead of a SIGPIPE that would kill
                        // the test process. The descriptor stays open here; the destructor closes
                        // it.
                        if (n <= 0 || send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                    }
                    ended.fetch_add(1);
                });
            }
        });
    }
    // The order matters. Shutting down the listener wakes accept4, and after that join neither
    // vector can change. Shutting down the connections then wakes the workers blocked in recv.
    // Descriptors are closed only after their threads have ended, so a reused number can't reach a
    // running thread.
    ~TCPEcho() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        for (const int c : connections_) shutdown(c, SHUT_RDWR);
        for (auto& worker : workers_) worker.join();
        for (const int c : connections_) close(c);
    }
    std::atomic<int> accepted{0};
    std::atomic<int> ended{0};

private:
    int fd_ = -1;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

// UDP echo; keeps the source ports it heard from.
class UDPEcho {
public:
    UDPEcho(const char* address, std::uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto at = endpoint(address, port);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("udp echo");
        thread_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0) return;
                {
                    // The port is stored before the answer goes out, so a client that has its echo
                    // will find its port in ports(). There is one entry per datagram, repeats
                    // included.
                    std::lock_guard lock(mutex_);
                    ports_.push_back(ntohs(from.sin_port));
                }
                sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }
    ~UDPEcho() {
        // Wakes the blocked recvfrom, which then returns no data and ends the loop; the descriptor
        // must stay open until the join.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    std::vector<std::uint16_t> ports() {
        std::lock_guard lock(mutex_);
        return ports_;
    }

private:
    int fd_ = -1;
    // Assigned in the constructor body, when the mutex and list declared below already exist.
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::uint16_t> ports_;
};

// The manager is held by reference and must outlive the lab. A failed start doesn't throw: handle
// stays 0 and the pumps still run, so tests should check startReply first.
class CountryLab {
public:
    // Starts the device in the host namespace; `protect` is the host's callback.
    CountryLab(Manager& manager, const std::string& document, ov_protect_socket_fn protect = protectAll,
               void* context = nullptr)
        : manager_(manager) {
        host.ip({"link", "set", "lo", "up"});
        host.ip({"addr", "add", "1.0.0.10/32", "dev", "lo"});
        host.ip({"addr", "add", "1.0.0.11/32", "dev", "lo"});
        tun_ = client.openTun("tun0");
        client.ip({"link", "set", "lo", "up"});
        client.ip({"link", "set", "tun0", "mtu", "1400", "up"});
        client.ip({"addr", "add", "10.77.0.2/32", "dev", "tun0"});
        client.ip({"route", "add", "default", "dev", "tun0"});
        // Started inside the host namespace so that the sockets opened here, and any threads
        // spawned here, belong to it.
        startReply = host.run([&] { return replyOf(countryStart(manager, document.data(), document.size(), protect, context)); });
        if (startReply.value("ok", false)) handle = std::stoull(startReply["handle"].get<std::string>());
        up_ = std::thread([this] {
            std::vector<std::uint8_t> buf(65536);
            while (!stop_) {
                pollfd p{tun_.get(), POLLIN, 0};
                // The 50 ms limit lets the loop notice stop_ when no packet comes; the two readers
                // use the same limit.
                if (poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = read(tun_.get(), buf.data(), buf.size());
                if (n > 0) (void)countryPush(manager_, handle, 0, buf.data(), static_cast<std::size_t>(n));
            }
        });
        down_ = std::thread([this] {
            std::vector<std::uint8_t> buf(65535);
            while (!stop_) {
                const int n = countryRead(manager_, handle, 0, buf.data(), buf.size(), 50);
                // The negation uses the result, since a cast to void alone doesn't silence GCC's
                // unused-result warning.
                if (n > 0) (void)!write(tun_.get(), buf.data(), static_cast<std::size_t>(n));
                // An error may return at once, so the pause keeps the loop from spinning.
                if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        vpn_ = std::thread([this] {
            std::vector<std::uint8_t> buf(65535);
            while (!stop_) {
                const int n = countryRead(manager_, handle, 1, buf.data(), buf.size(), 50);
                if (n > 0) {
                    std::lock_guard lock(mutex_);
                    vpnPackets_.emplace_back(buf.begin(), buf.begin() + n);
                }
                if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~CountryLab() {
        // The pumps are joined before command 0 is sent, so none of them is using the handle at
        // that point.
        stop_ = true;
        up_.join();
        down_.join();
        vpn_.join();
        if (handle != 0) ov_free_string(countryCommand(manager_, handle, 0, nullptr, 0));
    }

    // Packets that left on channel 1 so far.
    std::vector<std::vector<std::uint8_t>> vpnPackets() {
        // Returns a copy, so callers can scan it without holding up the reader thread.
        std::lock_guard lock(mutex_);
        return {vpnPackets_.begin(), vpnPackets_.end()};
    }
    bool vpnSawDestination(const char* address) {
        const std::uint32_t wanted = ip(address);
        for (const auto& p : vpnPackets()) {
            if (p.size() >= 20 && (std::uint32_t{p[16]} << 24 | std::uint32_t{p[17]} << 16 | std::uint32_t{p[18]} << 8 |
                                   std::uint32_t{p[19]}) == wanted) {
                return true;
            }
        }
        return false;
    }
    json stats() { return replyOf(countryCommand(manager_, handle, 1, nullptr, 0)); }

    lab::Namespace host;
    lab::Namespace client;
    json startReply;
    std::uint64_t handle = 0;

private:
    Manager& manager_;
    lab::Fd tun_;
    std::atomic<bool> stop_{false};
    std::thread up_, down_, vpn_;
    std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> vpnPackets_;
};

// From inside the client namespace: a connected socket or -errno.
inline int dial(const char* address, std::uint16_t port, int type = SOCK_STREAM) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Set before connect so that an unanswered dial gives up after about 4 seconds with a negative
    // result.
    setTimeouts(fd, 4);
    const auto to = endpoint(address, port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}

// Sends the text and reads as many bytes back.
inline std::string echo(int fd, const std::string& text) {
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "send failed";
    std::string got;
    char buf[4096];
    while (got.size() < text.size()) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A timeout or a closed connection returns what came so far, so comparing with the sent
        // text fails. Over TCP, 5000 bytes need at least two reads of this 4096-byte buffer.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// An IPv4 packet from the tunnel address; the IP checksum is filled in.
struct PacketShape {
    std::uint8_t protocol = 17;
    const char* source = "10.77.0.2";
    const char* destination = "1.0.0.10";
    std::uint16_t sourcePort = 40000;
    std::uint16_t destinationPort = 7001;
    // The top three bits are flags and the low 13 count units of 8 bytes: 0x2001 means more
    // fragments follow and this one starts at byte 8.
    std::uint16_t fragment = 0;  // flags and offset field
    std::size_t payload = 8;
};

// Lays out a 20-byte IP header, 8 transport bytes and a zeroed payload, 36 bytes by default.
// Protocols other than UDP get only the two ports in their transport bytes.
inline std::vector<std::uint8_t> ipv4Packet(const PacketShape& shape) {
    std::vector<std::uint8_t> p(20 + 8 + shape.payload, 0);
    // Version 4 and a header of five 32-bit words, so no options.
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[6] = static_cast<std::uint8_t>(shape.fragment >> 8);
    p[7] = static_cast<std::uint8_t>(shape.fragment);
    p[8] = 64;
    p[9] = shape.protocol;
    const auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    put(12, ip(shape.source));
    put(16, ip(shape.destination));
    p[20] = static_cast<std::uint8_t>(shape.sourcePort >> 8);
    p[21] = static_cast<std::uint8_t>(shape.sourcePort);
    p[22] = static_cast<std::uint8_t>(shape.destinationPort >> 8);
    p[23] = static_cast<std::uint8_t>(shape.destinationPort);
    if (shape.protocol == 17) {
        // The UDP length covers header and payload, 16 by default. The UDP checksum stays zero,
        // which IPv4 reads as not computed.
        p[24] = static_cast<std::uint8_t>((8 + shape.payload) >> 8);
        p[25] = static_cast<std::uint8_t>(8 + shape.payload);
    }
    // Runs last, over the finished header, while the checksum's own bytes 10 and 11 are still
    // zero.
    const auto checksum = orvinta::packet::checksum({p.data(), 20});
    p[10] = static_cast<std::uint8_t>(checksum >> 8);
    p[11] = static_cast<std::uint8_t>(checksum);
    return p;
}

}  // namespace orvinta::backend::countrytest
