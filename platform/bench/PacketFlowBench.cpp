// Packet-flow benchmark: how fast packets of 1420 bytes go between the kernel
// and a provider over a TUN device, read and write, with the ways of
// batching the device offers. Runs as root in a network namespace of its own
// (made here, gone at exit). Usage: orvinta-packet-flow-bench [seconds per case]
//
// Read cases: local UDP senders (one socket per thread, each its own flow)
// push datagrams to an address routed into the TUN; the provider side reads.
// Write cases: the provider side writes UDP packets to the TUN's own address;
// a local socket drains them.

// glibc's net/if.h before any linux/ header, so that the two agree.
#include <net/if.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packet/Checksum.hpp"
#include "platform/netext/NEPacketTunnelFlow.hpp"

using namespace orvinta::platform;
using Clock = std::chrono::steady_clock;

namespace {

#ifndef TUN_F_USO4
// For system headers that lack these flags. The running kernel may still refuse them, so both
// places that set them check the result.
constexpr unsigned TUN_F_USO4 = 0x20;
constexpr unsigned TUN_F_USO6 = 0x40;
#endif
// The virtio-net header in front of each packet with IFF_VNET_HDR (the
// system header cannot be included from C++: it has a member named "class").
struct virtio_net_hdr {
    // The fields add up to ten bytes without padding. This is the layout the kernel puts before a
    // packet on read and expects on write, so neither order nor sizes may change.
    std::uint8_t flags;
    std::uint8_t gso_type;
    std::uint16_t hdr_len;
    std::uint16_t gso_size;
    std::uint16_t csum_start;
    std::uint16_t csum_offset;
};
constexpr std::uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr std::uint8_t VIRTIO_NET_HDR_GSO_UDP_L4 = 5;

constexpr std::size_t kPacketBytes = 1420;
// 1392 bytes, with 20 bytes for the IPv4 header and 8 for the UDP header taken off.
constexpr std::size_t kPayloadBytes = kPacketBytes - 28;  // IPv4 + UDP headers
double secondsPerCase = 2.0;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

std::vector<int> openTun(const std::string& name, short flags, int queues) {
    std::vector<int> fds;
    // Each pass opens another queue of the same device, which works for more than one when the
    // flags hold IFF_MULTI_QUEUE. The device goes away with its last descriptor, so the next case
    // can use the name again.
    for (int i = 0; i < queues; ++i) {
        // Non-blocking: a read loop that empties the queue must not sleep in
        // read once the senders have stopped.
        const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq request{};
        request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | flags);
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
            std::perror("TUNSETIFF");
            std::exit(1);
        }
        fds.push_back(fd);
    }
    run("ip link set " + name + " mtu 1500 txqueuelen 10000");
    run("ip addr add 10.200.0.1/24 dev " + name);
    run("ip link set " + name + " up");
    return fds;
}

void closeAll(const std::vector<int>& fds) {
    for (const int fd : fds) ::close(fd);
}

struct Figures {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
};

void report(const char* label, const Figures& figures) {
    // For example, 2,000,000 packets of 1420 bytes in 2 s give 1,000,000 pkt/s, 1420 MB/s and 1000
    // ns per packet. The last is elapsed time per packet, not CPU time.
    const double pps = static_cast<double>(figures.packets) / figures.seconds;
    const double bps = static_cast<double>(figures.bytes) / figures.seconds;
    std::printf("%-58s %10.0f pkt/s %8.1f MB/s %8.0f ns/pkt\n", label, pps, bps / 1e6, pps > 0 ? 1e9 / pps : 0.0);
    std::fflush(stdout);
}

// Threads that send UDP datagrams of the payload size to 10.200.0.2 (routed
// into the TUN) until stopped; with `gsoSegments` > 1 each send is one UDP
// GSO buffer of that many segments.
class Senders {
public:
    Senders(int threads, int gsoSegments = 1) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this, gsoSegments] {
                // The socket is connected below, so the messages need no address, and each thread
                // gets a source port of its own.
                const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(9);
                ::inet_pton(AF_INET, "10.200.0.2", &to.sin_addr);
                ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
                const int sendBuffer = 8 << 20;
                ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
                if (gsoSegments > 1) {
                    // The kernel cuts each send into datagrams of 1392 bytes. 44 segments make
                    // 61248 bytes; more than 47 would pass the UDP limit of 65507.
                    const int segment = static_cast<int>(kPayloadBytes);
                    ::setsockopt(s, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
                }
                std::vector<char> payload(kPayloadBytes * static_cast<std::size_t>(gsoSegments), 'x');
                constexpr int kBurst = 32;
                // The 32 messages share one payload, since its content does not matter. With 44
                // segments a single call sends 32 * 44 = 1408 datagrams.
                mmsghdr messages[kBurst]{};
                iovec vectors[kBurst];
                for (int j = 0; j < kBurst; ++j) {
                    vectors[j] = {payload.data(), payload.size()};
                    messages[j].msg_hdr.msg_iov = &vectors[j];
                    messages[j].msg_hdr.msg_iovlen = 1;
                }
                while (!stop_.load(std::memory_order_relaxed)) ::sendmmsg(s, messages, kBurst, 0);
                ::close(s);
            });
        }
    }
    ~Senders() {
        // Stopping in the destructor ties the load to the object's scope: the cases below open a
        // block for it and have no traffic left once the block ends.
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Reads through NEPacketTunnelFlow with this batch size; with offloads, on a
// TUN with a vnet header whose bursts the flow splits.
Figures readThroughFlow(std::size_t batchSize, int senders, bool offloads = false, int gsoSegments = 1) {
    const auto fds = openTun("orvbench0", offloads ? IFF_VNET_HDR : 0, 1);
    // Only a warning: the case still runs, with packets arriving whole behind the vnet header.
    if (offloads && enableTunOffloads(fds[0]) == 0) std::fprintf(stderr, "no offloads taken\n");
    auto flow = std::make_shared<NEPacketTunnelFlow>(fds[0], batchSize);
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> counting{false};
    std::function<void(std::vector<NEPacketTunnelFlow::Packet>, std::vector<std::int32_t>)> loop;
    // Asks for the next batch after each one, also outside the measured time, so that the device's
    // queue keeps moving. The lambda refers to local variables, so the flow is closed before the
    // function returns.
    loop = [&](std::vector<NEPacketTunnelFlow::Packet> read, std::vector<std::int32_t>) {
        if (counting.load(std::memory_order_relaxed)) {
            std::uint64_t size = 0;
            for (const auto& packet : read) size += packet.size();
            packets += read.size();
            bytes += size;
        }
        flow->readPackets(loop);
    };
    flow->readPackets(loop);
    Figures figures;
    {
        Senders sending(senders, gsoSegments);
        // Lets the senders and the queue settle before anything is counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        counting = true;
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(secondsPerCase));
        counting = false;
        figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    figures.packets = packets;
    figures.bytes = bytes;
    flow->close();
    flow.reset();
    return figures;
}

// Plain read loops, one thread per queue; with a vnet header, UDP GSO
// buffers count as the segments they carry.
Figures readRaw(int queues, bool vnetHeader, bool udpOffload, int senders, int gsoSegments) {
    short flags = 0;
    if (queues > 1) flags |= IFF_MULTI_QUEUE;
    if (vnetHeader) flags |= IFF_VNET_HDR;
    const auto fds = openTun("orvbench1", flags, queues);
    if (udpOffload) {
        for (const int fd : fds) {
            // Segmentation offloads build on checksum offload, so TUN_F_CSUM goes with them. With
            // these flags set the kernel may hand over a large buffer in one read instead of
            // cutting it up first.
            if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6) != 0) {
                std::perror("TUNSETOFFLOAD with USO");
                closeAll(fds);
                return {};
            }
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> counting{false};
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bytes{0};
    std::vector<std::thread> readers;
    for (const int fd : fds) {
        readers.emplace_back([&, fd] {
            // Room for the largest IP packet and the header in front of it.
            std::vector<std::uint8_t> buffer(65536 + sizeof(virtio_net_hdr));
            const std::size_t header = vnetHeader ? sizeof(virtio_net_hdr) : 0;
            while (!stop.load(std::memory_order_relaxed)) {
                pollfd pfd{fd, POLLIN, 0};
                // The timeout of 50 ms lets the thread see the stop flag when nothing arrives.
                if (::poll(&pfd, 1, 50) <= 0) continue;
                // Up to 64 reads per poll save system calls; the descriptors do not block, so an
                // empty queue ends the loop early.
                for (int i = 0; i < 64; ++i) {
                    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                    if (n <= 0) break;
                    // Packets outside the measured time are still read, so the queue does not
                    // start the measurement full.
                    if (!counting.load(std::memory_order_relaxed)) continue;
                    std::uint64_t segments = 1;
                    std::uint64_t size = static_cast<std::uint64_t>(n) - header;
                    if (vnetHeader) {
                        virtio_net_hdr vh;
                        std::memcpy(&vh, buffer.data(), sizeof vh);
                        if (vh.gso_type != VIRTIO_NET_HDR_GSO_NONE && vh.gso_size > 0) {
                            // The 28 bytes are the IPv4 and UDP headers, present once in the
                            // buffer but in front of each segment on the wire. A buffer of 61276
                            // bytes holds 61248 of payload, which is 44 segments of 1392; adding
                            // 43 * 28 gives 62480, the same as 44 packets of 1420. A shorter last
                            // segment is counted by rounding up.
                            const std::uint64_t payload = size - 28;
                            segments = (payload + vh.gso_size - 1) / vh.gso_size;
                            size += (segments - 1) * 28;  // as the segments would be
                        }
                    }
                    packets += segments;
                    bytes += size;
                }
            }
        });
    }
    Figures figures;
    {
        Senders sending(senders, gsoSegments);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        counting = true;
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(secondsPerCase));
        counting = false;
        figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    stop = true;
    // The readers must be gone before their descriptors are closed.
    for (auto& thread : readers) thread.join();
    closeAll(fds);
    figures.packets = packets;
    figures.bytes = bytes;
    return figures;
}

// An IPv4 UDP packet 10.200.0.2:port -> 10.200.0.1:9999 with this much payload.
std::vector<std::uint8_t> udpPacket(std::size_t payload, std::uint16_t sourcePort) {
    std::vector<std::uint8_t> packet(28 + payload, 'y');
    // The length field of IPv4 has 16 bits. The largest packet built here, 44 segments, has 61276
    // bytes and stays below the limit.
    const std::size_t total = packet.size() > 65535 ? 65535 : packet.size();
    packet[0] = 0x45;
    packet[1] = 0;
    packet[2] = static_cast<std::uint8_t>(total >> 8);
    packet[3] = static_cast<std::uint8_t>(total);
    packet[4] = packet[5] = packet[6] = packet[7] = 0;
    packet[8] = 64;
    packet[9] = 17;
    // The checksum covers its own field, which has to be zero while the sum is taken.
    packet[10] = packet[11] = 0;
    const std::uint8_t source[4] = {10, 200, 0, 2};
    const std::uint8_t destination[4] = {10, 200, 0, 1};
    std::memcpy(&packet[12], source, 4);
    std::memcpy(&packet[16], destination, 4);
    const auto sum = orvinta::packet::checksum({packet.data(), 20});
    packet[10] = static_cast<std::uint8_t>(sum >> 8);
    packet[11] = static_cast<std::uint8_t>(sum);
    // Differs per writer, so that each writer is a flow of its own.
    packet[20] = static_cast<std::uint8_t>(sourcePort >> 8);
    packet[21] = static_cast<std::uint8_t>(sourcePort);
    // Network byte order: 9999 is 39 * 256 + 15.
    packet[22] = 9999 >> 8;
    packet[23] = 9999 & 0xff;
    // The UDP length includes its header of 8 bytes, so a packet of 1420 bytes has 1400 here.
    const std::size_t udpLength = total - 20;
    packet[24] = static_cast<std::uint8_t>(udpLength >> 8);
    packet[25] = static_cast<std::uint8_t>(udpLength);
    packet[26] = packet[27] = 0;  // no checksum
    return packet;
}

// A socket on 10.200.0.1:9999 that takes in and counts what arrives.
class Drain {
public:
    Drain() {
        // The address bound below belongs to the TUN, so a drain can be made only after openTun
        // has set it.
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The forced variant may go beyond the system's limit for receive buffers, which takes the
        // privileges this program runs with. 32 MiB give the thread time to catch up after a
        // burst.
        const int buffer = 32 << 20;
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9999);
        ::inet_pton(AF_INET, "10.200.0.1", &address.sin_addr);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::perror("bind drain");
        thread_ = std::thread([this] {
            constexpr int kBurst = 64;
            // Static, to keep 128 KiB off the thread's stack. Drains would share these buffers, so
            // one may exist at a time, as in writeCase.
            static char buffers[kBurst][2048];
            mmsghdr messages[kBurst]{};
            iovec vectors[kBurst];
            for (int i = 0; i < kBurst; ++i) {
                vectors[i] = {buffers[i], sizeof buffers[i]};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            while (!stop_.load(std::memory_order_relaxed)) {
                pollfd pfd{socket_, POLLIN, 0};
                if (::poll(&pfd, 1, 50) <= 0) continue;
                // Takes what is there, up to 64 datagrams, without waiting for the rest. The
                // contents are ignored, so each call may overwrite the last.
                const int n = ::recvmmsg(socket_, messages, kBurst, MSG_DONTWAIT, nullptr);
                if (n > 0) received += static_cast<std::uint64_t>(n);
            }
        });
    }
    ~Drain() {
        // The thread still polls the socket, so it is joined before the close.
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }
    std::atomic<std::uint64_t> received{0};

private:
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The flow modes write through NEPacketTunnelFlow, the others straight to the descriptors with one
// thread per queue.
enum class WriteMode { flowOneByOne, flowBatch, flowBatchTwoThreads, rawMultiQueue, vnetHeaderPlain, vnetHeaderUDPOffload };

// Writes packets for the time of a case; counts what the drain received
// (the kernel's delivery is part of the cost) and what was written.
void writeCase(const char* label, WriteMode mode, int queues) {
    short flags = 0;
    if (queues > 1) flags |= IFF_MULTI_QUEUE;
    const bool vnet = mode == WriteMode::vnetHeaderPlain || mode == WriteMode::vnetHeaderUDPOffload;
    if (vnet) flags |= IFF_VNET_HDR;
    auto fds = openTun("orvbench2", flags, queues);
    if (mode == WriteMode::vnetHeaderUDPOffload) {
        // A refusal counts as missing support, and the case ends without figures. Setting the
        // first descriptor is enough, because this mode runs with one queue.
        if (::ioctl(fds[0], TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_USO4 | TUN_F_USO6) != 0) {
            std::printf("%-58s not supported by this kernel\n", label);
            closeAll(fds);
            return;
        }
    }
    Drain drain;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> written{0};
    std::vector<std::thread> writers;
    std::shared_ptr<NEPacketTunnelFlow> flow;
    if (mode == WriteMode::flowOneByOne || mode == WriteMode::flowBatch || mode == WriteMode::flowBatchTwoThreads) {
        flow = std::make_shared<NEPacketTunnelFlow>(fds[0]);
        // Emptied so that closeAll below leaves the descriptor given to the flow alone.
        fds.clear();
        const int threads = mode == WriteMode::flowBatchTwoThreads ? 2 : 1;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&, t] {
                const std::size_t batch = mode == WriteMode::flowOneByOne ? 1 : 64;
                // Built once before the loop, so making packets is not part of the measured cost.
                std::vector<NEPacketTunnelFlow::Packet> packets(batch, udpPacket(kPayloadBytes, static_cast<std::uint16_t>(40000 + t)));
                std::vector<std::int32_t> families(batch, kPacketFamilyIPv4);
                while (!stop.load(std::memory_order_relaxed)) {
                    flow->writePackets(packets, families);
                    // Counts packets handed to the flow; how many reached the socket is what the
                    // drain tells.
                    written += batch;
                }
            });
        }
    } else {
        for (std::size_t q = 0; q < fds.size(); ++q) {
            writers.emplace_back([&, fd = fds[q], q] {
                const std::uint16_t port = static_cast<std::uint16_t>(40000 + q);
                // Left at zero for plain packets, which tells the kernel that there is nothing to
                // segment and no checksum to fill in.
                virtio_net_hdr header{};
                std::vector<std::uint8_t> packet;
                std::uint64_t segments = 1;
                if (mode == WriteMode::vnetHeaderUDPOffload) {
                    constexpr std::size_t kSegments = 44;  // about 61 KB of payload
                    packet = udpPacket(kPayloadBytes * kSegments, port);
                    // Asks the kernel to complete the checksum: it sums from byte 20, the start of
                    // the UDP header, and stores the result 6 bytes further, at 26, where
                    // udpPacket left zeros. The 44 segments of 1392 bytes then travel as one
                    // write.
                    header.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
                    header.gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
                    header.gso_size = kPayloadBytes;
                    header.hdr_len = 28;
                    header.csum_start = 20;
                    header.csum_offset = 6;
                    segments = kSegments;
                } else {
                    packet = udpPacket(kPayloadBytes, port);
                }
                // The TUN takes each system call as one packet, so header and packet must go
                // together in a single writev.
                iovec parts[2] = {{&header, sizeof header}, {packet.data(), packet.size()}};
                while (!stop.load(std::memory_order_relaxed)) {
                    const ssize_t n = vnet ? ::writev(fd, parts, 2) : ::write(fd, packet.data(), packet.size());
                    if (n > 0) written += segments;
                }
            });
        }
    }
    const auto start = Clock::now();
    // The writers are already running, so the counts at the start are subtracted from those at the
    // end.
    const std::uint64_t writtenBefore = written;
    const std::uint64_t receivedBefore = drain.received;
    std::this_thread::sleep_for(std::chrono::duration<double>(secondsPerCase));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t writtenCount = written - writtenBefore;
    const std::uint64_t receivedCount = drain.received - receivedBefore;
    stop = true;
    // Writers are joined before the flow and descriptors they use are closed. The drain stops
    // last, when the function returns.
    for (auto& thread : writers) thread.join();
    if (flow) flow->close();
    flow.reset();
    closeAll(fds);
    report(label, {writtenCount, writtenCount * kPacketBytes, seconds});
    // Lower than the line above when packets are lost between the TUN and the socket.
    std::printf("%-58s %10.0f pkt/s delivered to the socket\n", "", static_cast<double>(receivedCount) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) secondsPerCase = std::atof(argv[1]);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (a network namespace and TUN devices)\n");
        return 2;
    }
    // Done before a thread or command starts, because unshare moves the calling thread alone;
    // later threads and commands inherit the new namespace. It disappears with the process.
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return 2;
    }
    // A new namespace starts with its loopback device down.
    run("ip link set lo up");
    std::printf("packets of %zu bytes, %.1f s per case, %u cores visible\n\n", kPacketBytes, secondsPerCase,
                std::thread::hardware_concurrency());
    std::printf("Reads (kernel -> provider), 4 sending threads:\n");
    // The cases run one after another, each with a device of its own, so they do not compete for
    // the CPU.
    report("flow, 1 packet per readPackets", readThroughFlow(1, 4));
    report("flow, batches of up to 64", readThroughFlow(64, 4));
    report("flow, batches of 64, vnet header + offloads, senders use UDP GSO (44 seg)", readThroughFlow(64, 4, true, 44));
    // The device has no offloads here, so the kernel cuts the senders' buffers before the flow
    // reads them. Against the case above this shows what handing over whole bursts gains.
    report("flow, batches of 64, senders use UDP GSO (kernel segments)", readThroughFlow(64, 4, false, 44));
    report("plain read loop, 1 queue", readRaw(1, false, false, 4, 1));
    report("IFF_MULTI_QUEUE, 2 queues, a thread each", readRaw(2, false, false, 4, 1));
    report("IFF_MULTI_QUEUE, 4 queues, a thread each", readRaw(4, false, false, 4, 1));
    report("IFF_VNET_HDR, no offload", readRaw(1, true, false, 4, 1));
    // To be compared with the case below, where the senders do the same but the reader gets single
    // packets.
    report("IFF_VNET_HDR + USO offload, senders use UDP GSO (44 seg)", readRaw(1, true, true, 4, 44));
    report("plain read loop, senders use UDP GSO (kernel segments)", readRaw(1, false, false, 4, 44));
    std::printf("\nWrites (provider -> kernel -> local socket):\n");
    writeCase("flow, writePackets of 1 packet", WriteMode::flowOneByOne, 1);
    writeCase("flow, writePackets of 64 packets", WriteMode::flowBatch, 1);
    writeCase("flow, writePackets of 64 from 2 threads (1 queue)", WriteMode::flowBatchTwoThreads, 1);
    writeCase("IFF_MULTI_QUEUE, 2 queues, a writer each", WriteMode::rawMultiQueue, 2);
    writeCase("IFF_MULTI_QUEUE, 4 queues, a writer each", WriteMode::rawMultiQueue, 4);
    writeCase("IFF_VNET_HDR, no offload", WriteMode::vnetHeaderPlain, 1);
    writeCase("IFF_VNET_HDR + USO, 44-segment UDP GSO writes", WriteMode::vnetHeaderUDPOffload, 1);
    return 0;
}
