#pragma once

// Socket address helpers shared by the node and its probe.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rushline_node {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    bool operator==(const SocketAddress& other) const;
};

// "host:port" or "[v6]:port"; host names are looked up.
std::optional<SocketAddress> resolveAddress(std::string_view text);
// "ip:port" or "[ip]:port".
std::string formatAddress(const SocketAddress& address);
std::uint16_t addressPort(const SocketAddress& address);

// A non-blocking UDP socket bound to `local`; -1 on failure.
int openUdpSocket(const SocketAddress& local);

std::uint64_t monotonicNanos();

}  // namespace rushline_node
