/*
 * Turns "host:port" text into socket addresses and back, opens non-blocking UDP sockets and reads
 * the monotonic clock. An address travels as raw storage plus the length in use, and the family
 * stored in it selects the IPv4 or IPv6 view. Failures come back as an empty optional or -1, so
 * reporting them is left to the caller.
 */
#include "RushlineNode/Net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace rushline_node {

bool SocketAddress::operator==(const SocketAddress& other) const {
    // The lengths are compared first, so memcmp looks only at the bytes in use on both sides.
    return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

std::optional<SocketAddress> resolveAddress(std::string_view text) {
    // The last colon is the separator, so "[::1]:443" splits into "[::1]" and "443"; the brackets
    // then go, because getaddrinfo takes a bare "::1".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string host(text.substr(0, colon));
    const std::string port(text.substr(colon + 1));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty() || host.empty()) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // The port must be a number: a service name such as "https" fails instead of being looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
    SocketAddress address;
    // Only the first result is used, in the order the resolver prefers.
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return address;
}

std::string formatAddress(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.storage);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

std::uint16_t addressPort(const SocketAddress& address) {
    if (address.storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_port);
}

int openUdpSocket(const SocketAddress& local) {
    const int fd = ::socket(local.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Room for several congestion windows of a client that does not pace, so
    // a node descheduled on a loaded machine loses nothing (the default
    // 208 KiB hold some 90 full-sized datagrams). Above rmem_max as root.
    const int buffer = 8 << 20;
    // Forcing the size needs a privilege; without it the plain option still applies, capped by the
    // system limit.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (::bind(fd, local.get(), local.length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace rushline_node
