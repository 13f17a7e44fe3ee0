// DNS interception throughput: 10,000 queries from the host through the
// multiplexer, the proxy UDP session and a relaying node to a loopback
// answerer, beside the same queries sent straight to the answerer from one
// UDP socket, with the same number in flight. Prints queries per second of
// each, their ratio and the peak resident memory.
//
// Ids stay unusable for 10 s after use and at most 1,024 may be, so the
// multiplexer's clock is moved 12 ms per query: the figure is the cost of
// the path, not the id budget.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "rushline/engine/packetbridge/DNSMux.hpp"
#include "support/DNSFixtures.hpp"

namespace {

using namespace orvinta::rushline;
using Clock = std::chrono::steady_clock;

constexpr int queries = 10000;
constexpr int window = 32;

double throughMux() {
    testing::FakeDNSBridge bridge;
    std::atomic<std::int64_t> now{1'000'000'000'000};
    packetbridge::dnsMux mux(bridge, [&] { return now.load(); });
    std::vector<std::vector<std::uint8_t>> packets;
    for (int i = 0; i < queries; ++i)
        packets.push_back(testing::udpPacket(testing::dnsQuery(static_cast<std::uint16_t>(i), "www.example.com")));
    const auto start = Clock::now();
    int sent = 0;
    int answered = 0;
    while (answered < queries) {
        while (sent < queries && sent - answered < window) {
            now += 12'000'000;
            mux.tryDNS(packets[static_cast<std::size_t>(sent++)]);
        }
        if (!bridge.nextOutbound(std::chrono::seconds(2))) {
            std::fprintf(stderr, "a query went unanswered after %d answers (budget %llu, send failed %llu, server saw %zu)\n", answered, (unsigned long long)bridge.counter(6), (unsigned long long)bridge.counter(3), bridge.server.queries());
            return 0;
        }
        ++answered;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return queries / seconds;
}

double direct() {
    testing::TinyDNSServer server;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<std::vector<std::uint8_t>> messages;
    for (int i = 0; i < queries; ++i) messages.push_back(testing::dnsQuery(static_cast<std::uint16_t>(i), "www.example.com"));
    std::vector<std::uint8_t> buffer(65536);
    const auto start = Clock::now();
    int sent = 0;
    int answered = 0;
    while (answered < queries) {
        while (sent < queries && sent - answered < window) {
            const auto& m = messages[static_cast<std::size_t>(sent++)];
            ::send(fd, m.data(), m.size(), 0);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) {
            std::fprintf(stderr, "a direct query went unanswered after %d answers\n", answered);
            ::close(fd);
            return 0;
        }
        ::recv(fd, buffer.data(), buffer.size(), 0);
        ++answered;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return queries / seconds;
}

}  // namespace

int main() {
    const double straight = direct();
    const double bridged = throughMux();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("DNS queries, %d in flight, %d each\n", window, queries);
    std::printf("  direct to the answerer:           %10.0f queries/s\n", straight);
    std::printf("  through the multiplexer and node: %10.0f queries/s\n", bridged);
    std::printf("  ratio multiplexer / direct:       %10.3f\n", straight > 0 ? bridged / straight : 0.0);
    std::printf("  peak resident memory:             %10ld KiB\n", usage.ru_maxrss);
    return bridged > 0 && straight > 0 ? 0 : 1;
}
