#pragma once

// Bytes to the backend over a plain socket, for requests the HTTP transport
// would never send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvinta::tools::testing {

// What the backend sent back on one connection until it closed it.
struct RawReply {
    int status = 0;    // 0: no status line came
    std::string text;  // everything received
    bool closed = false;

    // A header field of the answer (name matched without regard to case).
    std::optional<std::string> header(std::string_view name) const {
        const auto headEnd = text.find("\r\n\r\n");
        std::size_t at = text.find("\r\n");
        while (at != std::string::npos && at < headEnd) {
            const auto end = text.find("\r\n", at + 2);
            const std::string line = text.substr(at + 2, end - at - 2);
            const auto colon = line.find(':');
            if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
                const auto value = line.find_first_not_of(' ', colon + 1);
                return value == std::string::npos ? std::string() : line.substr(value);
            }
            at = end;
        }
        return std::nullopt;
    }
    std::string body() const {
        const auto headEnd = text.find("\r\n\r\n");
        return headEnd == std::string::npos ? std::string() : text.substr(headEnd + 4);
    }
};

// A connected TCP socket to address:port, from `source` when given (IPv4 or IPv6 texts).
inline int rawConnect(std::uint16_t port, const std::string& address = "127.0.0.1", const std::string& source = "") {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const auto fill = [&](const std::string& text, std::uint16_t portNumber, sockaddr_storage& storage) -> socklen_t {
        storage = {};
        if (v6) {
            auto& a = reinterpret_cast<sockaddr_in6&>(storage);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(portNumber);
            if (::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr) != 1) throw std::invalid_argument(text);
            return sizeof a;
        }
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(portNumber);
        if (::inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) throw std::invalid_argument(text);
        return sizeof a;
    };
    sockaddr_storage storage;
    if (!source.empty()) {
        const socklen_t length = fill(source, 0, storage);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
            ::close(fd);
            throw std::runtime_error("bind " + source + ": " + std::strerror(errno));
        }
    }
    const socklen_t length = fill(address, port, storage);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        throw std::runtime_error("connect " + address + ": " + std::strerror(errno));
    }
    return fd;
}

// Sends `bytes` on a new connection and reads until the backend closes it (a
// guard of 20 s ends the wait for a backend that never does).
inline RawReply rawExchange(std::string_view bytes, std::uint16_t port, const std::string& address = "127.0.0.1",
                            const std::string& source = "") {
    const int fd = rawConnect(port, address, source);
    timeval guard{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the backend stopped reading; its answer may still be there
        sent += static_cast<std::size_t>(n);
    }
    RawReply reply;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) reply.closed = true;
        if (n <= 0) break;
        reply.text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (reply.text.rfind("HTTP/1.1 ", 0) == 0 && reply.text.size() >= 12) reply.status = std::stoi(reply.text.substr(9, 3));
    return reply;
}

}  // namespace orvinta::tools::testing
