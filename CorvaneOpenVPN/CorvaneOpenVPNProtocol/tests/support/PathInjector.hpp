#pragma once

// An attacker on the path between the client and a UDP server in one
// namespace: it reads the server's datagrams off the loopback device (a
// packet socket) and sends datagrams to the client from the server's address
// and port (a raw IP socket that writes the headers itself), which the
// client's connected socket takes as the server's.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CCorvaneOpenVPNProtocol/ControlPacket.hpp"
#include "lab/NetworkLab.hpp"

namespace corvane::testing {

class PathInjector {
public:
    // Starts listening at once: open it before the client connects.
    PathInjector(const orvinta::lab::Namespace& ns, std::uint16_t serverPort) : serverPort_(serverPort) {
        sniffer_ = ns.run([] {
            const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
            if (fd < 0) return fd;
            sockaddr_ll at{};
            at.sll_family = AF_PACKET;
            at.sll_protocol = htons(ETH_P_IP);
            at.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        });
        sender_ = ns.run([] { return ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW); });
        if (sniffer_ < 0 || sender_ < 0) throw std::runtime_error("path injector: no packet or raw socket");
    }
    ~PathInjector() {
        ::close(sniffer_);
        ::close(sender_);
    }
    PathInjector(const PathInjector&) = delete;
    PathInjector& operator=(const PathInjector&) = delete;

    // Reads what went over the wire since the last call: the client's port, the
    // session id of the server's control packets (in the clear whatever the
    // wrap), and the client's datagrams to the server.
    void observe() {
        std::array<std::uint8_t, 65536> buffer{};
        while (true) {
            sockaddr_ll from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n = ::recvfrom(sniffer_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                         &fromLength);
            if (n <= 0) return;
            // Loopback shows each datagram going out and coming in: one is enough.
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            const auto length = static_cast<std::size_t>(n);
            if (length < 20 || (buffer[0] >> 4) != 4 || buffer[9] != IPPROTO_UDP) continue;
            const std::size_t header = static_cast<std::size_t>(buffer[0] & 0x0F) * 4;
            if (length < header + 8) continue;
            const std::uint16_t source = static_cast<std::uint16_t>((buffer[header] << 8) | buffer[header + 1]);
            const std::uint16_t destination = static_cast<std::uint16_t>((buffer[header + 2] << 8) | buffer[header + 3]);
            const std::uint8_t* payload = buffer.data() + header + 8;
            const std::size_t payloadLength = length - header - 8;
            if (destination == serverPort_) {
                fromClient_.emplace_back(payload, payload + payloadLength);
                continue;
            }
            if (source != serverPort_) continue;
            clientPort_ = destination;
            if (payloadLength < 1 + PacketSessionIdLength) continue;
            const auto code = static_cast<PacketCode>(payload[0] >> 3);
            if (code == PacketCode::dataV1 || code == PacketCode::dataV2) continue;
            serverSessionId_ = Data(payload + 1, payload + 1 + PacketSessionIdLength);
        }
    }
    std::optional<std::uint16_t> clientPort() const { return clientPort_; }
    const std::optional<Data>& serverSessionId() const { return serverSessionId_; }
    // The client's datagrams seen so far; taken, they are gone.
    std::vector<Data> takeFromClient() { return std::exchange(fromClient_, {}); }

    // One datagram to the client, from 127.0.0.1:serverPort.
    void send(const Data& payload) {
        if (!clientPort_) throw std::runtime_error("path injector: client port not seen yet");
        Data datagram(20 + 8 + payload.size(), 0);
        datagram[0] = 0x45;
        datagram[2] = static_cast<std::uint8_t>(datagram.size() >> 8);
        datagram[3] = static_cast<std::uint8_t>(datagram.size());
        datagram[8] = 64;
        datagram[9] = IPPROTO_UDP;
        const in_addr_t loopback = htonl(INADDR_LOOPBACK);
        std::memcpy(&datagram[12], &loopback, 4);
        std::memcpy(&datagram[16], &loopback, 4);
        datagram[20] = static_cast<std::uint8_t>(serverPort_ >> 8);
        datagram[21] = static_cast<std::uint8_t>(serverPort_);
        datagram[22] = static_cast<std::uint8_t>(*clientPort_ >> 8);
        datagram[23] = static_cast<std::uint8_t>(*clientPort_);
        const std::size_t udpLength = 8 + payload.size();
        datagram[24] = static_cast<std::uint8_t>(udpLength >> 8);
        datagram[25] = static_cast<std::uint8_t>(udpLength);
        // A zero UDP checksum is "none" over IPv4; the kernel fills the IP one.
        std::copy(payload.begin(), payload.end(), datagram.begin() + 28);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = loopback;
        if (::sendto(sender_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
            static_cast<ssize_t>(datagram.size())) {
            throw std::runtime_error("path injector: send failed");
        }
        ++sent_;
    }
    int sent() const { return sent_; }

private:
    std::uint16_t serverPort_;
    int sniffer_ = -1;
    int sender_ = -1;
    std::optional<std::uint16_t> clientPort_;
    std::optional<Data> serverSessionId_;
    std::vector<Data> fromClient_;
    int sent_ = 0;
};

}  // namespace corvane::testing
