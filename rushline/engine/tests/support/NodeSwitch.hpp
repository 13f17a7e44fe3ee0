/*
 * Relays UDP datagrams in both directions on one background thread that lives from constructor to
 * destructor. Each client gets its own socket connected to its node, so the socket a reply arrives
 * on tells which client it is for. Replies leave through the front socket, so clients see a single
 * address. The route table is shared with callers of clients() under a mutex, and its entries stay
 * until destruction.
 */
#pragma once

// One UDP address in front of several test nodes: the first client address
// seen is relayed to the first node, the next new one to the second, and so
// on. Lets a renewal reach a node that accepts the renewed grant at the
// endpoint of the first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvinta::rushline::testing {

class NodeSwitch {
public:
    // Listens on ip:port (port 0: any) and relays to these loopback-or-not
    // node addresses, all of one IPv4 host.
    NodeSwitch(const std::string& ip, std::uint16_t port, std::vector<sockaddr_in> nodes) : nodes_(std::move(nodes)) {
        front_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        socklen_t length = sizeof a;
        ::bind(front_, reinterpret_cast<sockaddr*>(&a), length);
        ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &length);
        // getsockname has overwritten the address with the bound one, so port 0 has become the
        // port the system chose.
        port_ = ntohs(a.sin_port);
        // Started last, because run() uses front_ and the other members at once.
        thread_ = std::thread([this] { run(); });
    }
    ~NodeSwitch() {
        // run() tests the flag once per round and poll waits at most 50 ms, so the join is short.
        // The sockets are closed only after it, when the relay thread can no longer use them.
        stop_ = true;
        thread_.join();
        ::close(front_);
        for (auto& [key, route] : routes_) ::close(route.fd);
    }
    std::uint16_t port() const { return port_; }
    // Counts clients that were given a node; one turned away because the nodes ran out is not
    // included.
    std::size_t clients() {
        std::lock_guard lock(mu_);
        return routes_.size();
    }

    static sockaddr_in address(const std::string& ip, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        return a;
    }

private:
    struct route {
        sockaddr_in client{};
        int fd = -1;
    };

    void run() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            std::vector<pollfd> fds{{front_, POLLIN, 0}};
            // order[i - 1] belongs to fds[i], since fds[0] is the front socket. The pointers stay
            // valid after the lock is released: inserting into a std::map does not move its
            // elements, and no route is erased.
            std::vector<route*> order;
            {
                std::lock_guard lock(mu_);
                for (auto& [key, r] : routes_) {
                    fds.push_back({r.fd, POLLIN, 0});
                    order.push_back(&r);
                }
            }
            // A timeout or an error just starts the next round, which rebuilds the list and so
            // picks up routes added meanwhile.
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) forward(from, buffer.data(), static_cast<std::size_t>(n));
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
                if (n > 0)
                    ::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0,
                             reinterpret_cast<const sockaddr*>(&order[i - 1]->client), sizeof(sockaddr_in));
            }
        }
    }

    void forward(const sockaddr_in& from, const std::uint8_t* data, std::size_t size) {
        // The address sits above the 16 port bits, so the two cannot overlap, and two ports on one
        // host count as two clients. Both stay in network byte order, as the key is only compared.
        const std::uint64_t key = (std::uint64_t(from.sin_addr.s_addr) << 16) | from.sin_port;
        int fd = -1;
        {
            std::lock_guard lock(mu_);
            auto it = routes_.find(key);
            if (it == routes_.end()) {
                // With two nodes, a third client's datagrams are dropped here, while the first two
                // keep their routes.
                if (next_ >= nodes_.size()) return;
                route r;
                r.client = from;
                // Connecting the socket lets send() go without an address and limits recv() to
                // datagrams from that node.
                r.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ::connect(r.fd, reinterpret_cast<const sockaddr*>(&nodes_[next_++]), sizeof(sockaddr_in));
                it = routes_.emplace(key, r).first;
            }
            fd = it->second.fd;
        }
        ::send(fd, data, size, 0);
    }

    std::vector<sockaddr_in> nodes_;
    int front_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::map<std::uint64_t, route> routes_;
    // Index of the next unassigned node; it only grows, so a node is never given to a second
    // client.
    std::size_t next_ = 0;
    std::thread thread_;
};

}  // namespace orvinta::rushline::testing
