// Several TCP flows through a model of the provider's outbound path: the
// kernel's TCP in one namespace sends through a TUN with offloads (as the
// service makes it), NEPacketTunnelFlow reads and splits the bursts, a
// bounded queue of 64 packets feeds one worker that spends a fixed time per
// packet (the engine's encryption) and writes to a TUN in a second namespace,
// where a sink reads; acknowledgements come back TUN to TUN. For each way
// the reader meets a full queue it prints per round of flows the goodput, the
// mean and slowest flow, packets the queue refused and the TUN's own drops,
// side by side in one run. Runs as root; its namespaces are gone at exit.
// Usage: orvinta-flow-fairness-bench [seconds per round] [ns per packet] [drop|wait|both] [congestion control]

#include <net/if.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/netext/NEPacketTunnelFlow.hpp"

using namespace orvinta::platform;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSender = "orvfair-a";
constexpr const char* kSink = "orvfair-b";
constexpr std::size_t kCapacity = 64;
constexpr int kPort = 5201;
std::string congestion;  // the senders' congestion control; the system's when empty

void run(const std::string& command) {
    // A failed command is reported and the run goes on.
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// Moves the calling thread into the named namespace.
void enter(const char* name) {
    // ip netns add puts its names in this directory. setns changes the calling thread alone, which
    // is why the work inside a namespace is done on helper threads while the main thread stays
    // where it started.
    const int fd = ::open((std::string("/var/run/netns/") + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        std::perror("setns");
        std::exit(1);
    }
    ::close(fd);
}

int openTun(const char* name, short flags) {
    // The device appears in the calling thread's namespace, so enter must come first; the
    // descriptor then works from threads in other namespaces. IFF_NO_PI leaves out the four bytes
    // the kernel would otherwise put before each packet.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | flags);
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (fd < 0 || ::ioctl(fd, TUNSETIFF, &request) != 0) {
        std::perror("TUNSETIFF");
        std::exit(1);
    }
    return fd;
}

// The TUN's transmit drops (the kernel's ring full), as the calling thread's namespace sees them.
std::uint64_t txDropped(const std::string& device) {
    // The path names the thread and not the process, because /proc/self would show the namespace
    // of the main thread.
    std::ifstream in("/proc/thread-self/net/dev");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        // Skips the two heading lines, which have no colon. Device names are padded with spaces on
        // the left, which are cut below.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != device) continue;
        std::istringstream fields(line.substr(colon + 1));
        // Eight receive columns come first, then the transmitted bytes, packets, errors and drops,
        // so the drops are at index 8 + 3 = 11.
        std::uint64_t value[12] = {};
        for (auto& v : value) fields >> v;
        return value[11];
    }
    return 0;
}

enum class Full { drop, wait };

// The bounded queue between the reader and the worker.
class Queue {
public:
    explicit Queue(std::size_t capacity) : capacity_(capacity) {}
    // Takes what fits; with `wait`, blocks until every packet is in.
    void offer(std::vector<NEPacketTunnelFlow::Packet>& packets, Full full) {
        // The lock is held for the whole burst except while waiting. When dropping, a queue that
        // is full therefore stays full for the rest of the burst: with 60 packets queued, a burst
        // of 10 puts in 4 and has 6 refused.
        std::unique_lock lock(mutex_);
        for (auto& packet : packets) {
            if (full == Full::wait && queue_.size() >= capacity_) {
                // The packets put in so far have not been announced yet. Without this call the
                // worker could sleep beside a full queue while the reader waits for room.
                ready_.notify_one();
                room_.wait(lock, [&] { return queue_.size() < capacity_ || stopped_; });
            }
            // After a stop the rest of the burst is let go without counting as refused.
            if (stopped_) return;
            if (queue_.size() >= capacity_) {
                ++refused;
                continue;
            }
            queue_.push_back(std::move(packet));
        }
        ready_.notify_one();
    }
    // Blocks until there is a packet or the queue is stopped. A stop wins over packets still
    // queued, so the worker ends at once instead of spending its fixed time on each of them.
    bool take(NEPacketTunnelFlow::Packet& packet) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || stopped_; });
        if (stopped_) return false;
        packet = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        return true;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Both sides may be asleep, the worker for a packet and the reader for room, so both are
        // woken.
        ready_.notify_all();
        room_.notify_all();
    }
    std::uint64_t refused = 0;

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<NEPacketTunnelFlow::Packet> queue_;
    bool stopped_ = false;
};

struct Round {
    // Rates in Mbit/s; the counters below cover all flows of the round together.
    double goodput = 0, mean = 0, slowest = 0;
    std::uint64_t refused = 0, tunDrops = 0, retransmits = 0;
};

// One round with devices of its own, which are closed again before it returns. The cost caps the
// rate: 4000 ns per packet allows 250,000 packets a second, about 2.8 Gbit/s at 1420 bytes.
Round flows(int count, Full full, double seconds, std::chrono::nanoseconds cost) {
    // Sender side: the TUN as the service makes it, read through the flow.
    std::thread setup;
    int tunA = -1, tunB = -1;
    // One thread makes both devices by changing its namespace twice. It is joined before the
    // descriptors are used, so they need no lock.
    setup = std::thread([&] {
        enter(kSender);
        tunA = openTun("orvfair0", IFF_VNET_HDR);
        enableTunOffloads(tunA);
        enter(kSink);
        tunB = openTun("orvfair1", 0);
    });
    setup.join();
    // Each side gets a single address and a route to the other side's network through its own TUN,
    // so data and acknowledgements both have to pass through the provider's path.
    run(std::string("ip -n ") + kSender + " link set orvfair0 mtu 1420 up");
    run(std::string("ip -n ") + kSender + " addr add 10.201.0.1/32 dev orvfair0");
    run(std::string("ip -n ") + kSender + " route add 10.202.0.0/24 dev orvfair0");
    run(std::string("ip -n ") + kSink + " link set orvfair1 mtu 1420 up");
    run(std::string("ip -n ") + kSink + " addr add 10.202.0.1/32 dev orvfair1");
    run(std::string("ip -n ") + kSink + " route add 10.201.0.0/24 dev orvfair1");

    auto flow = std::make_shared<NEPacketTunnelFlow>(tunA);
    Queue queue(kCapacity);
    std::atomic<bool> stop{false};
    std::function<void(std::vector<NEPacketTunnelFlow::Packet>, std::vector<std::int32_t>)> loop;
    // Each callback takes one burst and then asks for the next. In wait mode offer holds the
    // callback back, so no further read is requested and packets pile up in the TUN's own queue,
    // where they may show up as TUN drops instead of refusals.
    loop = [&](std::vector<NEPacketTunnelFlow::Packet> packets, std::vector<std::int32_t>) {
        queue.offer(packets, full);
        if (!stop) flow->readPackets(loop);
    };
    flow->readPackets(loop);
    std::thread worker([&] {
        NEPacketTunnelFlow::Packet packet;
        while (queue.take(packet)) {
            // Spins instead of sleeping, because a sleep of a few microseconds would take far
            // longer than asked. The write that follows comes on top of this time.
            const auto until = Clock::now() + cost;
            while (Clock::now() < until) {
            }
            [[maybe_unused]] const auto n = ::write(tunB, packet.data(), packet.size());
        }
    });
    std::thread back([&] {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop) {
            pollfd ready{tunB, POLLIN, 0};
            // The timeout lets the thread notice the stop flag within about 100 ms when no
            // acknowledgements come.
            if (::poll(&ready, 1, 100) != 1) continue;
            const auto n = ::read(tunB, buffer.data(), buffer.size());
            if (n > 0) flow->writePackets({NEPacketTunnelFlow::Packet(buffer.begin(), buffer.begin() + n)}, {kPacketFamilyIPv4});
        }
    });

    const auto flowsCount = static_cast<std::size_t>(count);
    // Each element is written by one thread and read after that thread was joined, so no lock is
    // needed. The sink numbers flows in the order of accept and the senders by start, so the same
    // index may mean different flows; the retransmits are therefore used as a sum alone.
    std::vector<std::uint64_t> received(flowsCount, 0), again(flowsCount, 0);
    std::vector<double> took(flowsCount, 0);
    std::atomic<bool> listening{false};
    std::thread sink([&] {
        enter(kSink);
        // A socket belongs to the namespace it was created in, so entering comes first.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kPort);
        ::inet_pton(AF_INET, "10.202.0.1", &at.sin_addr);
        // Leaves the process on failure, since the main thread would otherwise wait for the
        // listening flag without end.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, count) != 0) std::exit(1);
        listening = true;
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < flowsCount; ++i) {
            const int fd = ::accept(listener, nullptr, nullptr);
            readers.emplace_back([&, fd, i] {
                std::vector<char> buffer(1 << 18);
                Clock::time_point first, last;
                for (;;) {
                    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (n <= 0) break;
                    // The time runs from the first data received to the last, so connecting and
                    // closing do not count.
                    if (received[i] == 0) first = Clock::now();
                    received[i] += static_cast<std::uint64_t>(n);
                    last = Clock::now();
                }
                took[i] = std::chrono::duration<double>(last - first).count();
                ::close(fd);
            });
        }
        for (auto& reader : readers) reader.join();
        ::close(listener);
    });
    while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::uint64_t dropsBefore = 0, dropsAfter = 0;
    // Reading the counter before and after the flows leaves out drops from the setup. It needs a
    // thread in the sender's namespace, like the other reads.
    std::thread reading([&] {
        enter(kSender);
        dropsBefore = txDropped("orvfair0");
    });
    reading.join();
    // One starting point for the senders, so they stop sending at about the same moment.
    const auto began = Clock::now();
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < flowsCount; ++i)
        senders.emplace_back([&, i] {
            enter(kSender);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Set before connecting, so the chosen algorithm controls the connection from its
            // start.
            if (!congestion.empty() &&
                ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion.data(), static_cast<socklen_t>(congestion.size())) != 0)
                std::perror("TCP_CONGESTION");
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kPort);
            ::inet_pton(AF_INET, "10.202.0.1", &to.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                std::vector<char> chunk(1 << 17, 'x');
                // The time is checked between sends of 128 KiB; a send blocks while the socket's
                // buffer is full, so the loop follows the pace of TCP.
                while (std::chrono::duration<double>(Clock::now() - began).count() < seconds)
                    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
                tcp_info info{};
                socklen_t size = sizeof info;
                if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) again[i] = info.tcpi_total_retrans;
            }
            ::shutdown(fd, SHUT_WR);
            // After the shutdown the data still buffered goes out, followed by the end of the
            // stream. The sink closes when it has read everything, which ends this wait; ten
            // seconds is the limit.
            char ignored[64];
            pollfd closing{fd, POLLIN, 0};
            if (::poll(&closing, 1, 10000) == 1) (void)::recv(fd, ignored, sizeof ignored, 0);
            ::close(fd);
        });
    for (auto& sender : senders) sender.join();
    sink.join();
    reading = std::thread([&] {
        enter(kSender);
        dropsAfter = txDropped("orvfair0");
    });
    reading.join();
    // Set before the queue is stopped, so a callback released from its wait finds the flag and
    // asks for no further packets. The worker and the return thread are joined before the flow and
    // the devices they use are closed.
    stop = true;
    queue.stop();
    worker.join();
    back.join();
    flow->close();
    flow.reset();
    ::close(tunA);
    ::close(tunB);

    Round round;
    round.refused = queue.refused;
    round.tunDrops = dropsAfter - dropsBefore;
    std::uint64_t bytes = 0;
    double longest = 0;
    for (std::size_t i = 0; i < flowsCount; ++i) {
        const double mbps = took[i] > 0 ? static_cast<double>(received[i]) * 8 / took[i] / 1e6 : 0;
        // The first flow sets the value, because the initial zero would win every comparison.
        round.slowest = i == 0 ? mbps : std::min(round.slowest, mbps);
        round.mean += mbps / static_cast<double>(flowsCount);
        bytes += received[i];
        longest = std::max(longest, took[i]);
        round.retransmits += again[i];
    }
    // Divides by the longest flow's time, so it can be below the sum of the flows' rates. Two
    // flows of 500 MB in 4 s and 250 MB in 5 s give 1000 and 400 Mbit/s, a mean of 700 and a
    // goodput of 1200.
    round.goodput = longest > 0 ? static_cast<double>(bytes) * 8 / longest / 1e6 : 0;
    return round;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number reads as zero and is raised to one second.
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 4.0;
    const auto cost = std::chrono::nanoseconds(argc > 2 ? std::atol(argv[2]) : 4000);
    run(std::string("ip netns add ") + kSender);
    run(std::string("ip netns add ") + kSink);
    std::printf("TCP flows (%s) -> TUN (offloads) -> NEPacketTunnelFlow -> queue of %zu -> worker (%lld ns/packet) -> TUN; %.0f s per round\n",
                congestion.empty() ? "the system's congestion control" : congestion.c_str(), kCapacity,
                static_cast<long long>(cost.count()), seconds);
    std::printf("%-34s %5s %9s %9s %9s %8s %10s %9s %11s\n", "when the queue is full", "flows", "Mbit/s", "mean", "slowest",
                "slow/mean", "refused", "TUN drops", "sent again");
    // Both ways run unless the third argument is exactly drop or wait.
    std::vector<Full> ways = {Full::drop, Full::wait};
    if (argc > 3 && std::string(argv[3]) == "drop") ways = {Full::drop};
    if (argc > 3 && std::string(argv[3]) == "wait") ways = {Full::wait};
    if (argc > 4) congestion = argv[4];
    for (const Full full : ways) {
        for (const int count : {1, 2, 4, 8}) {
            const Round r = flows(count, full, seconds, cost);
            // The ratio of slowest to mean shows the fairness: 1.00 means equal flows, while 400
            // against a mean of 700 gives 0.57.
            std::printf("%-34s %5d %9.1f %9.1f %9.1f %8.2f %10llu %9llu %11llu\n",
                        full == Full::drop ? "drop (the runtime today)" : "reader waits (back-pressure)", count, r.goodput,
                        r.mean, r.slowest, r.mean > 0 ? r.slowest / r.mean : 0, static_cast<unsigned long long>(r.refused),
                        static_cast<unsigned long long>(r.tunDrops), static_cast<unsigned long long>(r.retransmits));
            std::fflush(stdout);
        }
    }
    run(std::string("ip netns del ") + kSender);
    run(std::string("ip netns del ") + kSink);
    return 0;
}
