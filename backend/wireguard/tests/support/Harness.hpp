/*
 * Lets tests run complete WireGuard exchanges without sockets or waiting. An engine's send
 * callback appends to the network's queue; pump takes datagrams from it in order, logs them, asks
 * the drop hook and hands them to the node with the matching address, whose replies join the same
 * queue. Time stands still until run or the clock itself advances it, and run ticks the engines
 * before it pumps. The callbacks keep raw pointers to the network and its nodes, so a network must
 * stay where it was built.
 */
#pragma once

// Engines on virtual time joined by an in-memory network that records every
// datagram.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "wireguard/Crypto.hpp"
#include "wireguard/Engine.hpp"

namespace wgtest {

namespace wg = orvinta::backend::wireguard;
using namespace std::chrono_literals;
using Buffer = std::vector<std::uint8_t>;

class VirtualClock : public wg::Clock {
public:
    wg::Nanos monotonic() const override { return mono_; }
    wg::Nanos wall() const override { return wall_; }
    void advance(wg::Nanos d) {
        mono_ += d;
        wall_ += d;
    }

private:
    // Both clocks start well above zero, so an interval shorter than 1000 s can be subtracted
    // without going negative.
    wg::Nanos mono_ = 1000s;
    wg::Nanos wall_ = 1'700'000'000s;
};

inline std::string hex(wg::ByteView b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

struct Datagram {
    wg::Endpoint from, to;
    Buffer bytes;
};

class Network;

struct Node {
    // The order of the members matters: the public key is derived from the private key above it,
    // and the engine, declared last, is destroyed first, while the list its callback fills still
    // exists.
    wg::Key privateKey = wg::crypto::generatePrivateKey();
    wg::Bytes32 publicKey = wg::crypto::publicKey(privateKey);
    wg::Endpoint address;
    std::vector<Buffer> delivered;
    std::unique_ptr<wg::Engine> engine;
};

class Network {
public:
    explicit Network(wg::Flavor flavor = wg::Flavor::WireGuard) : flavor_(flavor) {}

    Node& add(const std::string& address) {
        auto node = std::make_unique<Node>();
        // The address must be one that parse accepts, since the result is dereferenced directly.
        node->address = *wg::Endpoint::parse(address);
        Node* n = node.get();
        wg::EngineOptions options;
        options.flavor = flavor_;
        options.clock = &clock;
#if ORVINTA_WIREGUARD_KEYLOG
        options.keyLog = keyLog;
#endif
        n->engine = std::make_unique<wg::Engine>(
            options,
            [this, n](const wg::Endpoint& to, wg::ByteView d) { queue.push_back({n->address, to, Buffer(d.begin(), d.end())}); },
            [n](wg::ByteView p) { n->delivered.emplace_back(p.begin(), p.end()); });
        // Nodes live on the heap, so the returned reference and the pointer in the callbacks stay
        // valid when the vector grows.
        nodes_.push_back(std::move(node));
        return *n;
    }

    // Delivers until nothing is in flight; dropped datagrams are logged too.
    void pump() {
        while (!queue.empty()) {
            // Taken off the queue before delivery, because receive can append replies; the loop
            // delivers those in the same call. A datagram to an address without a node is logged
            // and then gone.
            Datagram d = std::move(queue.front());
            queue.pop_front();
            log.push_back(d);
            if (drop && drop(d)) continue;
            for (auto& n : nodes_)
                if (n->address == d.to) n->engine->receive(d.bytes, d.from);
        }
    }

    // Advances time in steps, running every engine's timers and the network.
    void run(wg::Nanos total, wg::Nanos step = 100ms) {
        // A total that is no multiple of the step is rounded up: 250 ms in steps of 100 ms
        // advances the clock by 300 ms.
        for (wg::Nanos t{0}; t < total; t += step) {
            clock.advance(step);
            for (auto& n : nodes_) n->engine->tick();
            pump();
        }
    }

    // Queues without delivering, so pump or run must follow.
    void inject(const wg::Endpoint& from, const wg::Endpoint& to, Buffer bytes) { queue.push_back({from, to, std::move(bytes)}); }

    // Counts in the log, so dropped datagrams and those injected under the node's address are
    // included.
    std::size_t countSentBy(const Node& n, std::size_t size) const {
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const Datagram& d) {
            return d.from == n.address && d.bytes.size() == size;
        }));
    }

    VirtualClock clock;
    std::deque<Datagram> queue;
    std::vector<Datagram> log;
    std::function<bool(const Datagram&)> drop;
    std::function<void(const std::string&)> keyLog;  // for nodes added after it is set

private:
    wg::Flavor flavor_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

// An IPv4 packet with a valid total length (UDP, payload of zeros).
inline Buffer ipv4(const char* source, const char* destination, std::size_t size = 60, std::uint8_t fill = 0) {
    // The size must be at least 20, the length of the header. Header bytes not set below, the
    // checksum among them, keep the fill value. A size of 1420 is stored as 5 and 140.
    Buffer p(size, fill);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(size >> 8);
    p[3] = static_cast<std::uint8_t>(size);
    p[8] = 64;
    p[9] = 17;
    auto put = [&](const char* text, std::size_t at) {
        unsigned a, b, c, d;
        std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d);
        p[at] = static_cast<std::uint8_t>(a);
        p[at + 1] = static_cast<std::uint8_t>(b);
        p[at + 2] = static_cast<std::uint8_t>(c);
        p[at + 3] = static_cast<std::uint8_t>(d);
    };
    put(source, 12);
    put(destination, 16);
    return p;
}

// A client at 10.0.0.2 talking to a server through it; the server routes
// 10.0.0.2/32 back.
struct Pair {
    explicit Pair(wg::Flavor flavor = wg::Flavor::WireGuard, const std::string& hushveilLines = {})
        : net(flavor), client(net.add("192.0.2.2:40000")), server(net.add("192.0.2.1:51820")) {
        configure(client, server, hushveilLines, "0.0.0.0/0", true);
        configure(server, client, hushveilLines, "10.0.0.2/32", false);
    }

    static void configure(Node& self, const Node& other, const std::string& hushveilLines, const std::string& route,
                          bool withEndpoint) {
        // Interface lines come before public_key, which opens the peer's section, and
        // hushveilLines must end with a newline because the peer's line follows directly.
        std::string text = "private_key=" + hex(self.privateKey) + "\nlisten_port=" +
                           std::to_string(self.address.port()) + "\nreplace_peers=true\n" + hushveilLines +
                           "public_key=" + hex(other.publicKey) + "\nreplace_allowed_ips=true\n";
        if (withEndpoint) text += "endpoint=" + other.address.toString() + "\n";
        text += "allowed_ip=" + route + "\n";
        const auto result = self.engine->set(text);
        // ASSERT_TRUE needs a function that returns void, so this cannot sit in the constructor; a
        // failure leaves this function while the constructor goes on.
        ASSERT_TRUE(result.ok) << result.error;
    }

    // Client sends one packet; handshake and delivery complete.
    void connect() {
        client.engine->send(ipv4("10.0.0.2", "10.0.0.1"));
        net.pump();
    }

    // Declared before the references, which are initialised from nodes it creates.
    Network net;
    Node& client;
    Node& server;
};

}  // namespace wgtest
