#pragma once

// UDP endpoints as the engine sees them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

namespace orvinta::backend::wireguard {

// An IPv4 or IPv6 address with a port.
class Endpoint {
public:
    Endpoint() = default;
    static std::optional<Endpoint> fromSockaddr(const sockaddr* address, socklen_t length);
    // "192.0.2.1:51820" or "[2001:db8::1]:51820".
    static std::optional<Endpoint> parse(std::string_view text);

    bool isV6() const { return storage_.ss_family == AF_INET6; }
    bool valid() const { return storage_.ss_family == AF_INET || storage_.ss_family == AF_INET6; }
    const sockaddr* sockaddrPointer() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t sockaddrLength() const;
    std::uint16_t port() const;
    std::string toString() const;
    // The address and port as bytes, for the cookie of this source.
    std::string addressBytes() const;

    bool operator==(const Endpoint& other) const;

private:
    sockaddr_storage storage_{};
};

}  // namespace orvinta::backend::wireguard
