#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta::rushline::proxycore {

// An IPv4 or IPv6 socket address.
struct NetworkAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // A numeric address (IPv6 without brackets) and a port.
    static std::optional<NetworkAddress> FromIPPort(std::string_view ip, std::uint16_t port);
    int family() const { return storage.ss_family; }
    // Host and port joined by a colon, an IPv6 host in square brackets.
    std::string String() const;
};

// An owned datagram socket descriptor, closed on destruction.
class DatagramSocket {
public:
    DatagramSocket() = default;
    explicit DatagramSocket(int fd) : fd_(fd) {}
    ~DatagramSocket();
    DatagramSocket(DatagramSocket&& other) noexcept : fd_(other.release()) {}
    DatagramSocket& operator=(DatagramSocket&& other) noexcept;
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void Close();

private:
    int fd_ = -1;
};

// Makes the datagram socket of one connection; failures are thrown.
class ConnFactory {
public:
    virtual ~ConnFactory() = default;
    virtual DatagramSocket New(const NetworkAddress& server) = 0;
};

// An unconnected UDP socket of the server's address family on any local
// address and an ephemeral port; non-blocking, close-on-exec.
class udpConnFactory : public ConnFactory {
public:
    DatagramSocket New(const NetworkAddress& server) override;
};

}  // namespace orvinta::rushline::proxycore
