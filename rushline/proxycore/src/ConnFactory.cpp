/*
 * Converts between numeric IP texts and socket addresses, and opens bound UDP sockets whose
 * descriptor has a single owner. The family stored in the address picks the branch in both String
 * and New, so a default NetworkAddress gives an empty text and is refused with EAFNOSUPPORT.
 */
#include "rushline/proxycore/ConnFactory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orvinta::rushline::proxycore {

std::optional<NetworkAddress> NetworkAddress::FromIPPort(std::string_view ip, std::uint16_t port) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(ip);
    NetworkAddress address;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    address.storage = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

std::string NetworkAddress::String() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (family() == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        // The brackets keep the port apart from the address's own colons: ::1 with port 443
        // becomes [::1]:443.
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return {};
}

DatagramSocket::~DatagramSocket() { Close(); }

DatagramSocket& DatagramSocket::operator=(DatagramSocket&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty.
    if (this != &other) {
        Close();
        fd_ = other.release();
    }
    return *this;
}

// The caller takes over closing; the -1 left behind turns this object's Close into a no-op.
int DatagramSocket::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void DatagramSocket::Close() {
    if (fd_ >= 0) ::close(fd_);
    // A second close could hit an unrelated descriptor that has since been given the same number.
    fd_ = -1;
}

DatagramSocket udpConnFactory::New(const NetworkAddress& server) {
    const int family = server.family();
    if (family != AF_INET && family != AF_INET6)
        throw std::system_error(EAFNOSUPPORT, std::generic_category(), "datagram socket");
    // Owned from here on, so a throw further down closes the descriptor.
    DatagramSocket socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::system_error(errno, std::generic_category(), "datagram socket");
    sockaddr_storage local{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof(sockaddr_in6);
    }
    // The port in local is still zero, which lets the kernel pick an ephemeral one. On failure
    // errno is copied into the exception before unwinding closes the socket and may change it.
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), length) != 0)
        throw std::system_error(errno, std::generic_category(), "bind datagram socket");
    return socket;
}

}  // namespace orvinta::rushline::proxycore
