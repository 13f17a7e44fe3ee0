// The floor under the download bench's client figures: what the
// kernel alone costs one core per byte for 1,350-byte UDP datagrams, and what
// OpenSSL's AES-128-GCM costs per packet, beside the speed tool's rate.
//   receive: a reader like ours (edge-triggered epoll, recvmmsg of 64 with
//   the sender's address, a pause after a read that did not fill the batch)
//   against a sender thread on another CPU sending as the test node does by
//   default (one datagram per message) or with GSO (which UDP_GRO keeps whole);
//   send: trains of datagrams in one UDP_SEGMENT sendmsg to a reader on
//   another CPU, as our upload sends; on loopback the reader's receive
//   (segmentation and queueing) runs in softirq inside the send and is
//   charged to the sender, as it is to our client thread;
//   seal/open: one 1,350-byte packet with a 16-byte header by the packet
//   protection (header protection not included); the open copies the
//   sealed bytes back first, as a receive buffer is new each time.
// With root, the receive rows run once more over the download bench's veth
// link (GRO on the client's end, its NAPI thread on a CPU of its own and
// counted apart, the sender in the node's namespace on its CPU), where the
// datagrams reach the reader as a NIC's would, written by another CPU; and
// the GSO send, whose receive runs on the peer's CPU there (RPS).
// Each figure is also given as the share of the goal's budget, a quarter of
// the speed tool's rate (bytes per client CPU second).
// Usage: rushline-udp-floor-bench [seconds per case]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "VethLink.hpp"
#include "bench/CipherSpeed.hpp"
#include "rushline/quic/PacketProtection.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

using namespace orvinta::rushline::quic;
using namespace orvinta::rushline::quic::bench;
using FloorClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDatagram = 1350;

double since(FloorClock::time_point start) { return std::chrono::duration<double>(FloorClock::now() - start).count(); }

// A UDP socket of the calling thread's namespace, bound to `host` (network order).
struct Socket {
    int fd = -1;
    sockaddr_in address{};
    explicit Socket(in_addr_t host = htonl(INADDR_LOOPBACK)) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int size = 4 * 1024 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = host;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    }
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

struct Figure {
    double megabytesPerSecond = 0;
    double nsPerByte = 0;
    double coreShare = 0;
    double perWake = 0;  // datagrams per read (receive) or per call (send)
    double apartNsPerByte = 0;  // the client veth end's NAPI thread, per byte
};

// Where the datagrams go: loopback in the calling thread's namespace, or the
// veth link between the lab's client and node namespaces.
struct Path {
    orvinta::lab::Namespace* client = nullptr;
    orvinta::lab::Namespace* node = nullptr;
    pid_t receiveThread = 0;  // the client end's NAPI thread, counted apart
};

// The client's socket and the peer's, on the path.
struct Ends {
    std::optional<Socket> client, peer;
    explicit Ends(const Path& path) {
        if (!path.client) {
            client.emplace();
            peer.emplace();
            return;
        }
        path.client->run([&] { client.emplace(inet_addr(kVethClientAddress)); });
        path.node->run([&] { peer.emplace(inet_addr(kVethNodeAddress)); });
    }
};

// A reader as ours reads, against a sender thread on `senderCpu`.
Figure receiveFloor(int readerCpu, int senderCpu, std::chrono::microseconds pause, bool senderGSO, double seconds,
                    const Path& path = {}) {
    Ends ends(path);
    Socket& reader = *ends.client;
    Socket& sender = *ends.peer;
    std::atomic<bool> stop{false};
    std::thread sending([&] {
        pinTo(0, {senderCpu});
        std::vector<std::uint8_t> bytes(kDatagram * 16, 'd');
        if (senderGSO) {
            const int segment = kDatagram;
            ::setsockopt(sender.fd, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment);
        }
        std::vector<mmsghdr> messages(16);
        std::vector<iovec> pieces(16);
        while (!stop.load(std::memory_order_relaxed)) {
            if (senderGSO) {
                ::sendto(sender.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&reader.address),
                         sizeof reader.address);
                continue;
            }
            for (std::size_t i = 0; i < messages.size(); ++i) {
                pieces[i] = {bytes.data() + i * kDatagram, kDatagram};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &pieces[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &reader.address;
                messages[i].msg_hdr.msg_namelen = sizeof reader.address;
            }
            ::sendmmsg(sender.fd, messages.data(), static_cast<unsigned>(messages.size()), 0);
        }
    });
    pinTo(0, {readerCpu});
    const int on = 1;
    ::setsockopt(reader.fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    const int poller = ::epoll_create1(0);
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLET;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, reader.fd, &interest);
    constexpr std::size_t slots = 64, slotSize = 65536;
    std::vector<std::uint8_t> buffers(slots * slotSize);
    std::vector<mmsghdr> messages(slots);
    std::vector<iovec> pieces(slots);
    std::vector<sockaddr_in> sources(slots);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double apartStart = path.receiveThread ? processCpuSeconds(path.receiveThread) : 0;
    const double cpuStart = cpuSeconds();
    const auto start = FloorClock::now();
    std::size_t bytes = 0, reads = 0;
    while (since(start) < seconds) {
        for (std::size_t i = 0; i < slots; ++i) {
            pieces[i] = {buffers.data() + i * slotSize, slotSize};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        }
        const int count = ::recvmmsg(reader.fd, messages.data(), slots, MSG_DONTWAIT, nullptr);
        if (count <= 0) {
            epoll_event ready;
            ::epoll_wait(poller, &ready, 1, 100);
            continue;
        }
        ++reads;
        for (int i = 0; i < count; ++i) bytes += messages[static_cast<std::size_t>(i)].msg_len;
        if (pause.count() > 0 && static_cast<std::size_t>(count) < slots) std::this_thread::sleep_for(pause);
    }
    const double cpu = cpuSeconds() - cpuStart, wall = since(start);
    const double apart = path.receiveThread ? processCpuSeconds(path.receiveThread) - apartStart : 0;
    stop = true;
    sending.join();
    ::close(poller);
    if (bytes == 0) return {};
    const double datagrams = static_cast<double>(bytes) / kDatagram;
    return {static_cast<double>(bytes) / wall / 1e6, cpu * 1e9 / static_cast<double>(bytes), cpu / wall,
            reads ? datagrams / static_cast<double>(reads) : 0, apart * 1e9 / static_cast<double>(bytes)};
}

// Trains of `train` datagrams per sendmsg (1: plain sendto) to a reader thread
// on `readerCpu`; the sender stays within 2,000 datagrams of what was read,
// as a congestion-controlled sender stays within its window.
Figure sendFloor(int senderCpu, int readerCpu, int train, double seconds, const Path& path = {}) {
    Ends ends(path);
    Socket& sender = *ends.client;
    Socket& reader = *ends.peer;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> read{0};
    std::thread reading([&] {
        pinTo(0, {readerCpu});
        constexpr std::size_t slots = 64, slotSize = 2048;
        std::vector<std::uint8_t> buffers(slots * slotSize);
        std::vector<mmsghdr> messages(slots);
        std::vector<iovec> pieces(slots);
        timeval timeout{0, 100000};
        ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        while (!stop.load(std::memory_order_relaxed)) {
            for (std::size_t i = 0; i < slots; ++i) {
                pieces[i] = {buffers.data() + i * slotSize, slotSize};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &pieces[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int count = ::recvmmsg(reader.fd, messages.data(), slots, MSG_WAITFORONE, nullptr);
            if (count > 0) read += static_cast<std::size_t>(count);
        }
    });
    pinTo(0, {senderCpu});
    if (train > 1) {
        const int segment = kDatagram;
        ::setsockopt(sender.fd, IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof segment);
    }
    std::vector<std::uint8_t> bytes(kDatagram * static_cast<std::size_t>(train), 'u');
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t readBefore = read;
    const double cpuStart = cpuSeconds();
    const auto start = FloorClock::now();
    std::size_t sent = 0, calls = 0;
    while (since(start) < seconds) {
        const ssize_t n = ::sendto(sender.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&reader.address),
                                   sizeof reader.address);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            ++calls;
        }
        while (sent / kDatagram > read - readBefore + 2000 && since(start) < seconds)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const double cpu = cpuSeconds() - cpuStart, wall = since(start);
    stop = true;
    reading.join();
    return {static_cast<double>(sent) / wall / 1e6, sent ? cpu * 1e9 / static_cast<double>(sent) : 0, cpu / wall,
            static_cast<double>(train)};
}

// AES-128-GCM seal or open of one 1,350-byte packet with a 16-byte header by
// the packet protection (OpenSSL EVP), ns per byte of CPU time.
double aeadPerByte(bool seal, double seconds) {
    const std::array<std::uint8_t, 16> key{3};
    const std::array<std::uint8_t, 12> iv{4};
    PacketAEAD aead(CipherSuite::AES128GCMSHA256, key, iv);
    std::vector<std::uint8_t> header(16, 0x40), payload(kDatagram, 7), work(kDatagram);
    std::array<std::uint8_t, aeadTagLength> tag{};
    aead.Seal(1, header, payload, tag);
    std::uint64_t packets = 0;
    const double cpuStart = cpuSeconds();
    const auto start = FloorClock::now();
    while (since(start) < seconds) {
        for (int i = 0; i < 256; ++i) {
            if (seal) {
                aead.Seal(2, header, work, tag);
            } else {
                std::copy(payload.begin(), payload.end(), work.begin());
                if (!aead.Open(1, header, work, tag)) std::abort();
            }
        }
        packets += 256;
    }
    const double cpu = cpuSeconds() - cpuStart;
    return cpu * 1e9 / static_cast<double>(packets * kDatagram);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::vector<int> cpus = allowedCpus();
    if (cpus.size() < 2) {
        std::fprintf(stderr, "needs two CPUs\n");
        return 1;
    }
    const orvinta::bench::CipherSpeed tool = orvinta::bench::speedToolRate("aes-128-gcm");
    const double toolBytes = tool.gbps * 1e9 / 8;
    // The goal's budget: a quarter of the speed tool's rate per client core.
    const double budget = toolBytes > 0 ? 1e9 / (0.25 * toolBytes) : 0;
    std::printf("floor of the client's per-byte cost, 1,350-byte datagrams, reader/sender on CPU %d, peer "
                "on CPU %d\n",
                cpus[0], cpus[1]);
    printLoadAverage();
    std::printf("  speed tool %s; the goal's budget (a quarter of it per client core) %.3f ns/B\n",
                orvinta::bench::describe(tool).c_str(), budget);
    std::printf("%-44s %9s %9s %8s %8s %10s\n", "case", "MB/s", "ns/B", "core", "dgr/op", "of budget");
    const auto row = [&](const char* name, const Figure& f) {
        std::printf("%-44s %9.1f %9.3f %7.0f%% %8.1f %9.0f%%\n", name, f.megabytesPerSecond, f.nsPerByte,
                    100 * f.coreShare, f.perWake, budget > 0 ? 100 * f.nsPerByte / budget : 0.0);
    };
    using std::chrono::microseconds;
    row("receive, peer without GSO, no pause", receiveFloor(cpus[0], cpus[1], microseconds(0), false, seconds));
    row("receive, peer without GSO, 200 us pause", receiveFloor(cpus[0], cpus[1], microseconds(200), false, seconds));
    row("receive, peer with GSO (16), 200 us pause", receiveFloor(cpus[0], cpus[1], microseconds(200), true, seconds));
    for (int train : {1, 16, 44})
        row(train == 1 ? "send, one datagram per call" : train == 16 ? "send, GSO trains of 16" : "send, GSO trains of 44",
            sendFloor(cpus[0], cpus[1], train, seconds));
    if (const std::string missing = orvinta::lab::unavailableReason(); !missing.empty()) {
        std::printf("(no veth rows: %s)\n", missing.c_str());
    } else if (cpus.size() < 3) {
        std::printf("(no veth rows: they need three CPUs)\n");
    } else {
        orvinta::lab::Namespace client, node;
        const VethLink link = makeVethLink(client, node, cpus[1], {cpus[2]}, false);
        const Path path{&client, &node, link.receiveThread};
        const auto vethRow = [&](const char* name, const Figure& f) {
            row(name, f);
            if (link.receiveThread)
                std::printf("%-44s %9s %9.3f   (the client end's NAPI thread, counted apart)\n", "", "",
                            f.apartNsPerByte);
        };
        std::printf("veth link: GRO at the client's end %s, its receive %s, the node end's receive %s\n",
                    link.gro ? "on" : "off", link.receiveThread ? "in a NAPI thread" : "in softirq",
                    link.nodeReceive.empty() ? "in softirq" : link.nodeReceive.c_str());
        vethRow("veth receive, peer without GSO, 200 us pause",
                receiveFloor(cpus[0], cpus[1], microseconds(200), false, seconds, path));
        vethRow("veth receive, peer with GSO (16), 200 us pause",
                receiveFloor(cpus[0], cpus[1], microseconds(200), true, seconds, path));
        // The node end's receive runs on the peer's CPU, not in our sends.
        row("veth send, GSO trains of 44", sendFloor(cpus[0], cpus[1], 44, seconds, path));
    }
    const double open = aeadPerByte(false, seconds / 2), seal = aeadPerByte(true, seconds / 2);
    std::printf("%-44s %9.1f %9.3f %8s %8s %9.0f%%\n", "AES-128-GCM open, one packet per call", 1e3 / open, open, "",
                "", budget > 0 ? 100 * open / budget : 0.0);
    std::printf("%-44s %9.1f %9.3f %8s %8s %9.0f%%\n", "AES-128-GCM seal, one packet per call", 1e3 / seal, seal, "",
                "", budget > 0 ? 100 * seal / budget : 0.0);
    std::printf("(ns/B: the reader's or sender's thread CPU time per byte; dgr/op: datagrams per read or per send call; "
                "of budget: ns/B over the goal's budget; a download's floor is a receive row plus the open row, an "
                "upload's a send row plus the seal row)\n");
    return 0;
}
