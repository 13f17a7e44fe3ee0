// The whole chain with real packets: a client namespace whose default route
// leads into a TUN that the test pumps through OVWrite and OVRead, the
// engine's packet bridge and QUIC proxy client in an engine namespace, and
// the Rushline test node with HTTP, UDP echo and DNS servers in a node
// namespace behind a veth link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CInterfaceSupport.hpp"
#include "lab/NetworkLab.hpp"
#include "support/DNSFixtures.hpp"
#include "support/NodeSwitch.hpp"

namespace orvinta::rushline::cinterfacetest {
namespace labchain {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestIssuer;
using testing::tokenFor;

// Opens an IPv4 socket on ip and port and returns its descriptor, or -1 when bind fails. A socket
// belongs to the network namespace of the thread that creates it, so the tests call this through
// Namespace::run and then serve the descriptor from ordinary threads. Port 0 lets the kernel
// choose a port.
int boundSocket(int type, const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // type is compared without SOCK_CLOEXEC, which is added only in the socket call. A caller that
    // passed the flag in would get a stream socket that never listens.
    if (type == SOCK_STREAM) ::listen(fd, 64);
    return fd;
}

// Serves a listening or datagram socket on a thread until destroyed.
class server {
public:
    // The thread starts in the constructor's body, after fd_ and stop_ are set, and holds this, so
    // the object has to stay in place while the thread runs.
    server(int fd, std::function<void(int fd, const std::atomic<bool>& stop)> body) : fd_(fd) {
        thread_ = std::thread([this, body] { body(fd_, stop_); });
    }
    ~server() {
        // The order matters: the body sees stop_ at its next poll timeout, and the descriptor is
        // closed only after the join. Closed earlier, its number could be reused while the body
        // still polls it.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// True also for a hangup or a socket error, since poll counts those events too. Callers therefore
// treat a following recv of 0 or less as the end. A timeout or a failed poll gives false.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Compared with curl's output in the tests, and its 33 bytes enter the exact byte count at the end
// of the first test.
const std::string httpBody = "hello through the rushline chain\n";

// Handles one client at a time and gives the same reply whatever the request asks for.
void serveHTTP(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
        // The 50 ms limit bounds how long an idle server takes to notice stop, and so how long its
        // destructor waits.
        if (!readable(fd, 50)) continue;
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string request;
        char buffer[2048];
        // The blank line may be split between two reads, so the whole text gathered so far is
        // searched. A client that closes early or is silent for 3 s ends the loop as well, and the
        // reply is still sent.
        while (request.find("\r\n\r\n") == std::string::npos && readable(c, 3000)) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // The first test adds up the length of these same header strings to check a byte counter
        // exactly, so a change here has to be repeated there.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(httpBody.size()) +
                                  "\r\nConnection: close\r\n\r\n" + httpBody;
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

void serveEcho(int fd, const std::atomic<bool>& stop) {
    char buffer[65536];
    while (!stop) {
        if (!readable(fd, 50)) continue;
        sockaddr_storage from{};
        // recvfrom overwrites length with the size of the sender's address, so it is set afresh
        // for each datagram.
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Errors and empty datagrams are passed over, so an empty datagram gets no echo.
        if (n > 0) ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

// The answer to a query: one A record, or 90 of them for a name that starts
// with "big" (more than 1,252 bytes). Flags: response, recursion, AD.
std::vector<std::uint8_t> dnsAnswer(const std::uint8_t* query, std::size_t size) {
    // 17 is the smallest query with a question: 12 bytes of header, 1 for the root label, 2 for
    // the type and 2 for the class.
    if (size < 17) return {};
    // Steps from label to label, each a length byte and its text. For "tcp.example." end goes 12,
    // 16, 24, where the zero byte stands, and the 5 added below make it 29.
    std::size_t end = 12;
    while (end < size && query[end] != 0) end += query[end] + 1u;
    end += 5;  // the root label, type and class
    // A label length can point past the data. Without this check the copy below would read beyond
    // the query.
    if (end > size) return {};
    // The length byte has to be 3, so only a first label of exactly "big" matches, in lower case;
    // "bigger.example." gets one record.
    const bool big = query[12] == 3 && query[13] == 'b' && query[14] == 'i' && query[15] == 'g';
    const std::uint16_t count = big ? 90 : 1;
    // Keeps the header, with its id, and the question. Whatever follows the question in the query
    // is dropped, and the authority and additional counts are zeroed below to match.
    std::vector<std::uint8_t> out(query, query + end);
    out[2] = 0x81;
    // 0xA0 is recursion available (0x80) and AD (0x20). AD is set here so that the first test can
    // see it cleared in the truncated reply.
    out[3] = 0xA0;
    out[6] = static_cast<std::uint8_t>(count >> 8);
    out[7] = static_cast<std::uint8_t>(count);
    out[8] = out[9] = out[10] = out[11] = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        // Each record takes 16 bytes: a pointer to the name at offset 12, type A, class IN, a TTL
        // of 60, length 4 and the address 192.0.2.i. For "big.example." that makes 29 + 90 * 16 =
        // 1,469 bytes.
        const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, static_cast<std::uint8_t>(i)};
        out.insert(out.end(), std::begin(record), std::end(record));
    }
    return out;
}

// The query ids the two DNS servers saw, in order of arrival. The server threads append and the
// test reads, both under mu. It has to outlive the servers, so the test declares it before them.
struct dnsLog {
    std::mutex mu;
    std::vector<std::uint16_t> udpIDs, tcpIDs;
};

// The id is the first two bytes, high byte first. The caller makes sure that both exist.
std::uint16_t idOf(const std::uint8_t* m) { return static_cast<std::uint16_t>((m[0] << 8) | m[1]); }

// The id is logged before the answer goes out, so a test that holds the reply can read the log
// without waiting.
void serveDNSUDP(int fd, const std::atomic<bool>& stop, dnsLog& log) {
    std::uint8_t buffer[4096];
    while (!stop) {
        if (!readable(fd, 50)) continue;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Drops receive errors and anything shorter than a DNS header, which also guarantees the
        // two bytes idOf reads.
        if (n < 12) continue;
        {
            std::lock_guard lock(log.mu);
            log.udpIDs.push_back(idOf(buffer));
        }
        const auto answer = dnsAnswer(buffer, static_cast<std::size_t>(n));
        ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

// Answers one query per connection and then closes it. tcpDNS reads until that close.
void serveDNSTCP(int fd, const std::atomic<bool>& stop, dnsLog& log) {
    while (!stop) {
        if (!readable(fd, 50)) continue;
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::vector<std::uint8_t> in;
        std::uint8_t buffer[4096];
        while (readable(c, 3000)) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.insert(in.end(), buffer, buffer + n);
            // Over TCP a message follows its length in two bytes, high byte first. A prefix of
            // 0x00 0x1D means 29, so reading stops once 31 bytes are in.
            if (in.size() >= 2 && in.size() >= 2u + ((in[0] << 8) | in[1])) break;
        }
        // 14 is the 2-byte prefix and the 12-byte header. Anything shorter is closed without an
        // answer or a log entry.
        if (in.size() >= 14) {
            {
                std::lock_guard lock(log.mu);
                log.tcpIDs.push_back(idOf(in.data() + 2));
            }
            const auto answer = dnsAnswer(in.data() + 2, in.size() - 2);
            // The prefix of the reply: an answer of 45 bytes gets 0x00 0x2D. Prefix and message go
            // out in one send.
            std::vector<std::uint8_t> out{static_cast<std::uint8_t>(answer.size() >> 8),
                                          static_cast<std::uint8_t>(answer.size())};
            out.insert(out.end(), answer.begin(), answer.end());
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }
}

// The client namespace: tun0 with 10.77.0.2 and the default route into it,
// pumped both ways through the entry points.
class hostSide {
public:
    // The handle must be running already, since the pumps use it at once. IPv6 is switched off
    // before the TUN exists, and in "default" too, from which a new interface takes its settings.
    // Otherwise the kernel's own IPv6 packets would enter the bridge, where the tests compare
    // counters exactly.
    explicit hostSide(uintptr_t handle) : handle_(handle) {
        ns.exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
        ns.exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
        tun_ = ns.openTun("tun0");
        // The link comes up before the route is added, as the kernel refuses a route through a
        // device that is down. The MTU equals the 1,280 bytes the downward pump offers OVRead.
        ns.ip({"link", "set", "tun0", "mtu", "1280", "up"});
        // A /32 brings no connected subnet, so packets to other addresses take the default route
        // into the TUN.
        ns.ip({"addr", "add", "10.77.0.2/32", "dev", "tun0"});
        ns.ip({"route", "add", "default", "dev", "tun0"});
        // Host to engine: one read from the TUN yields one IP packet, which goes to OVWrite whole.
        // The poll limit lets the loop look at stop_ every 50 ms.
        up_ = std::thread([this] {
            std::vector<std::uint8_t> buffer(65536);
            while (!stop_) {
                if (!readable(tun_.get(), 50)) continue;
                const ssize_t n = ::read(tun_.get(), buffer.data(), buffer.size());
                if (n > 0) OVWrite(handle_, buffer.data(), static_cast<int32_t>(n));
            }
        });
        // Engine to host: each packet OVRead delivers becomes one write to the TUN. On -1 the
        // thread pauses for 10 ms so that it does not spin.
        down_ = std::thread([this] {
            std::vector<std::uint8_t> buffer(1280);
            while (!stop_) {
                const int32_t n = OVRead(handle_, buffer.data(), 1280);
                if (n > 0) (void)!::write(tun_.get(), buffer.data(), static_cast<std::size_t>(n));
                if (n == -1) std::this_thread::sleep_for(10ms);
            }
        });
    }
    // Joins both pumps before the members go, so neither thread touches a closed TUN. The tests
    // keep this object in an inner block for the same reason: the pumps have ended before OVStop
    // is called on their handle.
    ~hostSide() {
        stop_ = true;
        up_.join();
        down_.join();
    }
    // Declared first and so destroyed last, after the TUN descriptor that was opened in it. It is
    // public so that the tests can run programs and sockets as the host.
    orvinta::lab::Namespace ns;

private:
    uintptr_t handle_;
    orvinta::lab::Fd tun_;
    std::atomic<bool> stop_{false};
    std::thread up_, down_;
};

// One UDP exchange from inside the namespace; the reply or empty.
orvinta::lab::CommandResult runIn(const orvinta::lab::Namespace& ns, std::vector<std::string> argv) {
    // Only argv is set. The tests read curl's exit status and output from the result.
    orvinta::lab::ProgramOptions options;
    options.argv = std::move(argv);
    return ns.runProgram(options);
}

// Has to be called inside the host's namespace, where the socket is created. Each try sends the
// data again and waits up to 3 s, so three tries can take 9 s before the empty result. Tests that
// want exactly one datagram sent pass 1.
std::vector<std::uint8_t> udpExchange(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& data,
                                      int tries = 3) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<std::uint8_t> reply(65536);
    for (int i = 0; i < tries; ++i) {
        ::send(fd, data.data(), data.size(), 0);
        if (readable(fd, 3000)) {
            const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
            if (n > 0) {
                reply.resize(static_cast<std::size_t>(n));
                ::close(fd);
                return reply;
            }
        }
    }
    ::close(fd);
    return {};
}

// A DNS query over TCP; the reply message or empty.
std::vector<std::uint8_t> tcpDNS(const std::string& ip, const std::vector<std::uint8_t>& query) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // Declared outside the connect branch, so a failed connect ends in the same empty result as a
    // reply that never came.
    std::vector<std::uint8_t> in;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::vector<std::uint8_t> out{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
        out.insert(out.end(), query.begin(), query.end());
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        std::uint8_t buffer[4096];
        // Reads until the peer closes or 5 s pass in silence. The length prefix is not used to
        // find the end; it is only cut off below.
        while (readable(fd, 5000)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.insert(in.end(), buffer, buffer + n);
        }
    }
    ::close(fd);
    if (in.size() < 2) return {};
    return {in.begin() + 2, in.end()};
}

// The tests need network namespaces. Where the lab cannot provide them, the skip in SetUp keeps
// the test body from running at all.
struct LabChain : ::testing::Test {
    void SetUp() override {
        const std::string reason = orvinta::lab::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
};

// The counter checks at the end are exact sums over everything this test sends, so an added
// request or datagram changes the expected numbers.
TEST_F(LabChain, CurlUDPAndDNSReachTheNodeNamespaceThroughTheBridgeAndQUIC) {
    // Declared first so that the namespaces outlive the node, the servers and the engine handle
    // used below.
    orvinta::lab::Namespace engineNs, nodeNs;
    orvinta::lab::connect({&engineNs, "e0", "10.201.0.1/24", ""}, {&nodeNs, "n0", "10.201.0.2/24", ""});
    nodeNs.ip({"link", "set", "lo", "up"});

    TestIssuer issuer;
    const contract::Grant grant = testing::sessionGrant(testing::wallSeconds(), "10.201.0.2:4433", "dev");
    const std::string token = tokenFor(issuer, grant);
    // The last argument is put in front of the node's command, so the process runs inside the node
    // namespace. Its port must be the one the grant names, hence the check.
    TokenNode node(token, "10.201.0.2:4433", {"--flow-profile", "bounded-v1"}, {"ip", "netns", "exec", nodeNs.name()});
    ASSERT_EQ(node.node->port(), 4433);

    dnsLog log;
    const int httpFd = nodeNs.run([] { return boundSocket(SOCK_STREAM, "10.201.0.2", 8080); });
    const int echoFd = nodeNs.run([] { return boundSocket(SOCK_DGRAM, "10.201.0.2", 7777); });
    const int dnsUDPFd = nodeNs.run([] { return boundSocket(SOCK_DGRAM, "10.201.0.2", 53); });
    const int dnsTCPFd = nodeNs.run([] { return boundSocket(SOCK_STREAM, "10.201.0.2", 53); });
    // poll ignores a negative descriptor, so a failed bind would otherwise show up only later, as
    // a server that never answers.
    ASSERT_GE(httpFd, 0);
    ASSERT_GE(echoFd, 0);
    ASSERT_GE(dnsUDPFd, 0);
    ASSERT_GE(dnsTCPFd, 0);
    server http(httpFd, serveHTTP);
    server echo(echoFd, serveEcho);
    server dnsUDP(dnsUDPFd, [&](int fd, const std::atomic<bool>& stop) { serveDNSUDP(fd, stop, log); });
    server dnsTCP(dnsTCPFd, [&](int fd, const std::atomic<bool>& stop) { serveDNSTCP(fd, stop, log); });

    EngineConfig config;
    config.fields = {{"grant", token},
                     {"issuer_public_key", issuerKeyText(issuer)},
                     {"server_ca", node.ca},
                     {"expected_runtime", "apple"},
                     {"expected_environment", "dev"},
                     {"dns_target", "10.201.0.2:53"}};
    // Started inside the engine namespace, so that the sockets the engine opens there leave
    // through e0 to the node.
    const uintptr_t handle = engineNs.run([&] { return start(config.text()); });
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(OVCounter(handle, 23), 128u);  // the bounded session bridge
    EXPECT_EQ(OVRevision(handle), 1u);
    {
        hostSide host(handle);

        // HTTP with curl.
        const auto curl = runIn(host.ns, {"curl", "-s", "--max-time", "10", "http://10.201.0.2:8080/"});
        EXPECT_EQ(curl.status, 0);
        EXPECT_EQ(curl.output, httpBody);
        EXPECT_TRUE(node.node->waitFor("tcp 10.201.0.2:8080 connected").has_value());

        // DNS over TCP is a proxied flow: the server sees the host's own id.
        const auto tcpQuery = testing::dnsQuery(0x4242, "tcp.example.");
        const auto tcpReply = host.ns.run([&] { return tcpDNS("10.201.0.2", tcpQuery); });
        ASSERT_GE(tcpReply.size(), 12u);
        EXPECT_EQ(idOf(tcpReply.data()), 0x4242);
        {
            std::lock_guard lock(log.mu);
            // Exactly one query arrived over TCP, and its id is unchanged.
            EXPECT_EQ(log.tcpIDs, std::vector<std::uint16_t>{0x4242});
        }
        // Both flows end and give their slots back (DNS over TCP has a pool of its own).
        EXPECT_TRUE(eventually([&] {
            // The flows end in the background, hence the wait. It also gives the later checks a
            // clean base: the echo flow is expected to bring counter 15 from 0 to 1.
            return OVCounter(handle, 15) == 0 && OVCounter(handle, 26) == 0 && OVCounter(handle, 24) == 0;
        }));

        // DNS over UDP is answered through the node under fresh ids.
        const std::vector<std::uint16_t> hostIDs = {0x1111, 0x2222, 0x3333};
        for (const std::uint16_t id : hostIDs) {
            const auto reply = host.ns.run([&] { return udpExchange("10.201.0.2", 53, testing::dnsQuery(id, "www.example.")); });
            ASSERT_GE(reply.size(), 12u);
            EXPECT_EQ(idOf(reply.data()), id);
            EXPECT_EQ(reply[7], 1);  // one answer
        }
        {
            std::lock_guard lock(log.mu);
            // Three ids for three queries also shows that none was sent twice.
            ASSERT_EQ(log.udpIDs.size(), 3u);
            // Compares the whole lists in order, so a single fresh id that happens to equal the
            // host's does not fail the test.
            EXPECT_NE(log.udpIDs, hostIDs);
            EXPECT_EQ(std::set<std::uint16_t>(log.udpIDs.begin(), log.udpIDs.end()).size(), 3u);
        }
        // A reply above 1,252 bytes arrives truncated, with the host's id.
        const auto big = host.ns.run([&] { return udpExchange("10.201.0.2", 53, testing::dnsQuery(0x5555, "big.example.")); });
        ASSERT_GE(big.size(), 12u);
        // 512 bytes is the classic limit for DNS over UDP. With the records gone, only the header
        // and the question are left.
        EXPECT_LE(big.size(), 512u);
        EXPECT_EQ(idOf(big.data()), 0x5555);
        EXPECT_NE(big[2] & 0x02, 0);  // TC
        EXPECT_EQ(big[3] & 0x20, 0);  // AD cleared
        EXPECT_EQ(big[5], 1);         // the question
        // The low bytes of the answer, authority and additional counts: the truncated reply
        // carries no records.
        EXPECT_EQ(big[7] + big[9] + big[11], 0);
        EXPECT_EQ(OVCounter(handle, 21), 1u);  // one DNS upstream session

        // UDP echo: a flow of its own.
        const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g', '-', 'u', 'd', 'p'};
        // One try only, so that a repeated ping cannot disturb the counters.
        const auto pong = host.ns.run([&] { return udpExchange("10.201.0.2", 7777, ping, 1); });
        EXPECT_EQ(pong, ping);
        EXPECT_EQ(OVCounter(handle, 15), 1u);
        EXPECT_EQ(OVCounter(handle, 16), 1u);

        // The reply's size by parts: 33 + 2 + 23 + 33 = 91 bytes.
        const std::size_t httpBytes = std::string("HTTP/1.1 200 OK\r\nContent-Length: ").size() +
                                      std::to_string(httpBody.size()).size() +
                                      std::string("\r\nConnection: close\r\n\r\n").size() + httpBody.size();
        // Runs the server's own function again to get the size: 2 bytes of prefix and a 45-byte
        // answer make 47, so counter 22 should read 91 + 47 = 138.
        const std::size_t dnsTCPBytes = 2 + dnsAnswer(tcpQuery.data(), tcpQuery.size()).size();
        EXPECT_EQ(OVCounter(handle, 0), 2u);                               // curl and DNS over TCP
        EXPECT_EQ(OVCounter(handle, 2), 5u);                               // 4 intercepted queries, 1 UDP flow
        // A lower bound, since one TCP reply may arrive in several reads.
        EXPECT_GE(OVCounter(handle, 4), 2u + 4u + 1u);                     // TCP reads, DNS replies, the echo
        EXPECT_EQ(OVCounter(handle, 22), httpBytes + dnsTCPBytes);
        EXPECT_EQ(OVCounter(handle, 26), 0u);
        EXPECT_EQ(OVCounter(handle, 25), 0u);
        // With the checks above, this covers each counter from 0 to 27 at least once, so an
        // unexpected event shows up whichever of them it lands in.
        for (const int zero : {1, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20, 27})
            EXPECT_EQ(OVCounter(handle, zero), 0u) << "counter " << zero;
        EXPECT_TRUE(node.node->waitFor("tcp 10.201.0.2:53 connected").has_value());
    }
    OVStop(handle);
    // Counter 0 read 2 a moment ago. After OVStop the same handle gives 0.
    EXPECT_EQ(OVCounter(handle, 0), 0u);
    EXPECT_TRUE(node.node->waitFor("peer-closed").has_value());
}

// Sends one connection that the engine has to refuse itself and one that it has to pass on, and
// tells them apart by the node's log and by counters 1 and 5.
TEST_F(LabChain, ADevProofGrantReachesOnlyTheDefaultResolver) {
    orvinta::lab::Namespace engineNs, nodeNs;
    orvinta::lab::connect({&engineNs, "e0", "10.202.0.1/24", ""}, {&nodeNs, "n0", "10.202.0.2/24", ""});
    nodeNs.ip({"link", "set", "lo", "up"});
    TestIssuer issuer;
    const contract::Grant grant = testing::proofGrant(testing::wallSeconds(), "10.202.0.2:4433", "dev");
    const std::string token = tokenFor(issuer, grant);
    TokenNode node(token, "10.202.0.2:4433", {}, {"ip", "netns", "exec", nodeNs.name()});
    ASSERT_EQ(node.node->port(), 4433);
    // A server really listens here, so the failed connection below cannot be explained by a closed
    // port.
    const int httpFd = nodeNs.run([] { return boundSocket(SOCK_STREAM, "10.202.0.2", 8080); });
    ASSERT_GE(httpFd, 0);
    server http(httpFd, serveHTTP);

    EngineConfig config;
    // No dns_target and no fixtures are given.
    config.fields = {{"grant", token}, {"issuer_public_key", issuerKeyText(issuer)}, {"server_ca", node.ca}};
    const uintptr_t handle = engineNs.run([&] { return start(config.text()); });
    ASSERT_NE(handle, 0u);
    {
        hostSide host(handle);
        // A server the node could reach, but outside the two allowed
        // destinations: reset at once, the node never asked.
        const auto refused = runIn(host.ns, {"curl", "-s", "--max-time", "5", "http://10.202.0.2:8080/"});
        // 7 is curl's code for a failed connection. A connection that was silently dropped would
        // end in 28, the timeout, after 5 s.
        EXPECT_EQ(refused.status, 7);
        EXPECT_EQ(OVCounter(handle, 5), 1u);
        // The resolver's port 443 is allowed: admitted and proxied, and the
        // node, which has no route there, refuses it.
        runIn(host.ns, {"curl", "-s", "--max-time", "8", "http://1.1.1.1:443/"});
        // curl's own result is ignored, because the node's log shows how far the connection got.
        EXPECT_TRUE(node.node->waitFor("tcp 1.1.1.1:443 refused").has_value());
        EXPECT_TRUE(eventually([&] { return OVCounter(handle, 1) == 1u; }));
        // Both attempts count here, also the one that was reset.
        EXPECT_EQ(OVCounter(handle, 0), 2u);
        // Still 1: the second connection was not turned away by the engine.
        EXPECT_EQ(OVCounter(handle, 5), 1u);
        EXPECT_EQ(OVCounter(handle, 23), 16u);
    }
    OVStop(handle);
}

TEST_F(LabChain, ProofGrantFixturesMapTheirTargetsAndEverythingElseIsReset) {
    // Everything but the client namespace on this namespace's loopback.
    TestIssuer issuer;
    // Chosen before the node starts, because the signed grant has to carry the endpoint.
    const std::uint16_t port = freeUDPPort();
    const contract::Grant grant = testing::proofGrant(testing::wallSeconds(), "127.0.0.1:" + std::to_string(port));
    const std::string token = tokenFor(issuer, grant);
    TokenNode node(token, "127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(node.node->port(), port);
    const int httpFd = boundSocket(SOCK_STREAM, "127.0.0.1", 0);
    const int echoFd = boundSocket(SOCK_DGRAM, "127.0.0.1", 0);
    // The sockets were bound to port 0, so the port the kernel picked is read back, in host byte
    // order.
    auto portOf = [](int fd) {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(a.sin_port);
    };
    const std::string httpTarget = "127.0.0.1:" + std::to_string(portOf(httpFd));
    const std::string echoTarget = "127.0.0.1:" + std::to_string(portOf(echoFd));
    server http(httpFd, serveHTTP);
    server echo(echoFd, serveEcho);

    EngineConfig config;
    config.fields = {{"grant", token}, {"issuer_public_key", issuerKeyText(issuer)}, {"server_ca", node.ca}};
    config.fixtures = std::map<std::string, std::string>{{"198.18.0.100:443", httpTarget},
                                                         {"198.18.0.100:42420", echoTarget}};
    const uintptr_t handle = start(config.text());
    ASSERT_NE(handle, 0u);
    {
        hostSide host(handle);
        const auto curl = runIn(host.ns, {"curl", "-s", "--max-time", "10", "http://198.18.0.100:443/"});
        EXPECT_EQ(curl.output, httpBody);
        // The node's log names the mapped target, not the address that curl used.
        EXPECT_TRUE(node.node->waitFor("tcp " + httpTarget + " connected").has_value());
        const std::vector<std::uint8_t> ping = {'f', 'i', 'x'};
        EXPECT_EQ(host.ns.run([&] { return udpExchange("198.18.0.100", 42420, ping, 1); }), ping);

        // Outside the two targets: a reset at once.
        const auto refused = runIn(host.ns, {"curl", "-s", "-o", "/dev/null", "--max-time", "5", "http://198.18.0.100:80/"});
        // Port 80 is not in the map, though the address is. The match is on address and port
        // together.
        EXPECT_EQ(refused.status, 7);  // curl: could not connect
        EXPECT_EQ(OVCounter(handle, 5), 1u);
        EXPECT_EQ(OVCounter(handle, 0), 2u);
        EXPECT_EQ(OVCounter(handle, 2), 1u);
        EXPECT_EQ(OVCounter(handle, 23), 16u);
        EXPECT_TRUE(eventually([&] { return OVCounter(handle, 26) == 0; }));
    }
    OVStop(handle);
}

// Marks the socket with ctx (0: leaves it unmarked) and answers that it is
// protected either way.
int32_t markSocket(int32_t fd, uintptr_t mark) {
    // Passed to OVStartProtected with the mark as its context value. It returns 0 only when a mark
    // was asked for and could not be set, for instance without the needed privilege.
    const int value = static_cast<int>(mark);
    if (value != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) return 0;
    return 1;
}

// -errno of sending one datagram from an unmarked socket, or 0.
int unmarkedSend(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // errno is taken in the same expression, before close can overwrite it.
    const int result = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1 ? 0 : -errno;
    ::close(fd);
    return result;
}

// Routes to the node only for marked packets, shows that an unmarked start fails, and then runs
// traffic over a marked one.
TEST_F(LabChain, OnlyTheProtectedMarkedSocketReachesANodeRoutedByMark) {
    orvinta::lab::Namespace engineNs, nodeNs;
    // A /32 on the engine's end: no route to the node in the main table.
    orvinta::lab::connect({&engineNs, "e0", "10.203.0.1/32", ""}, {&nodeNs, "n0", "10.203.0.2/24", ""});
    nodeNs.ip({"link", "set", "lo", "up"});
    // Table 77 is decimal while the mark 0x77 is 119; only the rule below ties them together. src
    // sets the source address that the node's log is checked for.
    engineNs.ip({"route", "add", "10.203.0.2/32", "dev", "e0", "src", "10.203.0.1", "table", "77"});
    engineNs.ip({"rule", "add", "fwmark", "0x77", "lookup", "77"});
    // Replies from the node carry no mark, so a reverse path check would find no route back and
    // drop them. The kernel applies the higher of the "all" and the interface value, so both have
    // to be 0.
    engineNs.exec({"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0"});
    engineNs.exec({"sysctl", "-q", "-w", "net.ipv4.conf.e0.rp_filter=0"});
    // Confirms the setup first: without the mark there is no route, so a later success can only
    // come from the marked socket.
    ASSERT_EQ(engineNs.run([] { return unmarkedSend("10.203.0.2", 4433); }), -ENETUNREACH);

    TestIssuer issuer;
    const contract::Grant grant = testing::sessionGrant(testing::wallSeconds(), "10.203.0.2:4433", "dev");
    const std::string token = tokenFor(issuer, grant);
    TokenNode node(token, "10.203.0.2:4433", {"--flow-profile", "bounded-v1"}, {"ip", "netns", "exec", nodeNs.name()});
    ASSERT_EQ(node.node->port(), 4433);
    const int httpFd = nodeNs.run([] { return boundSocket(SOCK_STREAM, "10.203.0.2", 8080); });
    const int echoFd = nodeNs.run([] { return boundSocket(SOCK_DGRAM, "10.203.0.2", 7777); });
    ASSERT_GE(httpFd, 0);
    ASSERT_GE(echoFd, 0);
    server http(httpFd, serveHTTP);
    server echo(echoFd, serveEcho);

    EngineConfig config;
    config.fields = {{"grant", token},
                     {"issuer_public_key", issuerKeyText(issuer)},
                     {"server_ca", node.ca},
                     {"expected_runtime", "apple"},
                     {"expected_environment", "dev"},
                     {"dns_target", "10.203.0.2:53"}};
    const std::string text = config.text();
    // Both starts use the same configuration text and callback and differ only in the mark. text
    // has to live through the calls, as only a pointer to it is passed.
    const auto startWith = [&](uintptr_t mark) {
        return engineNs.run([&] {
            return OVStartProtected(text.data(), static_cast<int32_t>(text.size()), markSocket, mark);
        });
    };
    // Protected but unmarked: the connection has no way to the node.
    EXPECT_EQ(startWith(0), 0u);
    // Waits for something that must not happen, hence the short limit of 300 ms.
    EXPECT_FALSE(node.node->waitFor("connection from", 300ms).has_value());

    const uintptr_t handle = startWith(0x77);
    ASSERT_NE(handle, 0u);
    const auto from = node.node->waitFor("connection from");
    ASSERT_TRUE(from.has_value());
    EXPECT_NE(from->find("10.203.0.1:"), std::string::npos) << *from;
    {
        hostSide host(handle);
        const auto curl = runIn(host.ns, {"curl", "-s", "--max-time", "10", "http://10.203.0.2:8080/"});
        EXPECT_EQ(curl.status, 0);
        EXPECT_EQ(curl.output, httpBody);
        EXPECT_TRUE(node.node->waitFor("tcp 10.203.0.2:8080 connected").has_value());
        const std::vector<std::uint8_t> ping = {'m', 'a', 'r', 'k', 'e', 'd'};
        EXPECT_EQ(host.ns.run([&] { return udpExchange("10.203.0.2", 7777, ping, 1); }), ping);
        EXPECT_EQ(OVCounter(handle, 0), 1u);
        EXPECT_EQ(OVCounter(handle, 2), 1u);
        EXPECT_EQ(OVCounter(handle, 1) + OVCounter(handle, 27), 0u);
    }
    OVStop(handle);
    EXPECT_TRUE(node.node->waitFor("peer-closed").has_value());
}

// A TCP connection of the host that stays open; recv's result.
struct heldConnection {
    // -1 after a failed connect; exchange then returns an empty string and the destructor closes
    // nothing. The object owns the descriptor, so a copy would close it twice.
    int fd = -1;
    explicit heldConnection(const std::string& ip, std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~heldConnection() {
        if (fd >= 0) ::close(fd);
    }
    std::string exchange(const std::string& text) const {
        // A partial send counts as a failure, so the loop below can expect as many bytes back as
        // text has.
        if (fd < 0 || ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return {};
        std::string got;
        char buffer[256];
        // An echo may come in pieces. After 3 s of silence, or at the end of the stream, what has
        // arrived is returned, and the caller's comparison fails if it is short.
        while (got.size() < text.size() && readable(fd, 3000)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True once the bridge has ended the connection (end of stream or reset).
    bool ended(int ms) const {
        if (!readable(fd, ms)) return false;
        char c;
        // 0 is an orderly end and -1 a reset. A byte of data still waiting gives false and is
        // consumed.
        return ::recv(fd, &c, 1, 0) <= 0;
    }
};

// One UDP socket of the host kept across exchanges: one host flow.
struct heldDatagrams {
    // Created in the namespace of the constructing thread. The socket gets its source port at the
    // first send and keeps it, so the bridge sees later exchanges as coming from the same host
    // address and port.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~heldDatagrams() { ::close(fd); }
    std::string exchange(const std::string& ip, std::uint16_t port, const std::string& text) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (!readable(fd, 3000)) return {};
        char buffer[2048];
        // Takes the first datagram that arrives as the reply, whoever sent it.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

// Opens one TCP and one UDP flow through the first node, supplies a second grant, and checks that
// both flows end and that new traffic goes through the second node.
TEST_F(LabChain, ARenewalSwapEndsTheOldConnectionsFlowsAndNewFlowsUseTheNewOne) {
    // Two nodes behind one endpoint: the first accepts revision 1, the second revision 2.
    TestIssuer issuer;
    const std::int64_t now = testing::wallSeconds();
    // port is the endpoint both grants name and the switch listens on. The nodes themselves listen
    // on portA and portB behind it.
    const std::uint16_t port = freeUDPPort(), portA = freeUDPPort(), portB = freeUDPPort();
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    const contract::Grant first = testing::proofGrant(now, endpoint);
    // A copy, so that the two grants differ only in the three fields set below.
    contract::Grant second = first;
    second.Revision = 2;
    second.IssuedAt = now + 1;
    second.ExpiresAt = first.ExpiresAt + 1;
    const std::string firstToken = tokenFor(issuer, first), secondToken = tokenFor(issuer, second);
    TokenNode nodeA(firstToken, "127.0.0.1:" + std::to_string(portA));
    TokenNode nodeB(secondToken, "127.0.0.1:" + std::to_string(portB));
    ASSERT_NE(nodeA.node->port(), 0);
    ASSERT_NE(nodeB.node->port(), 0);
    testing::NodeSwitch front("127.0.0.1", port,
                              {testing::NodeSwitch::address("127.0.0.1", portA),
                               testing::NodeSwitch::address("127.0.0.1", portB)});
    rushline_node::testing::TcpEcho tcpEcho;
    rushline_node::testing::UdpEcho udpEcho;

    EngineConfig config;
    // Both certificates go in from the start, because the renewal supplies only a grant and the
    // engine has to accept the second node as well.
    config.fields = {{"grant", firstToken}, {"issuer_public_key", issuerKeyText(issuer)}, {"server_ca", nodeA.ca + nodeB.ca}};
    config.fixtures = std::map<std::string, std::string>{{"198.18.0.100:443", tcpEcho.address()},
                                                         {"198.18.0.100:42420", udpEcho.address()}};
    const uintptr_t handle = start(config.text());
    ASSERT_NE(handle, 0u);
    {
        hostSide host(handle);
        // The pointer carries the object out of run. Its socket stays in the host namespace and
        // can then be used from this thread.
        auto tcp = host.ns.run([] { return std::make_unique<heldConnection>("198.18.0.100", 443); });
        auto udpIn = host.ns.run([] { return std::make_unique<heldDatagrams>(); });
        EXPECT_EQ(tcp->exchange("before"), "before");
        EXPECT_EQ(udpIn->exchange("198.18.0.100", 42420, "before"), "before");
        EXPECT_TRUE(nodeA.node->waitFor("tcp " + tcpEcho.address() + " connected").has_value());
        // The TCP and the UDP flow count in 15, and the UDP flow alone in 16.
        EXPECT_EQ(OVCounter(handle, 15), 2u);
        EXPECT_EQ(OVCounter(handle, 16), 1u);

        ASSERT_EQ(OVSupplyGrant(handle, secondToken.data(), static_cast<int32_t>(secondToken.size())), 1);
        EXPECT_TRUE(eventually([&] { return OVRevision(handle) == 2u; }));
        EXPECT_TRUE(nodeB.node->waitFor("auth accepted").has_value());
        EXPECT_TRUE(nodeA.node->waitFor("peer-closed").has_value());

        // The old connection's flows end with it, the host's UDP flow
        // without waiting for 10 s of silence.
        EXPECT_TRUE(tcp->ended(3000));
        // The limit of 3 s is well below the 10 s of silence, so flows that merely idled out would
        // come too late to pass.
        EXPECT_TRUE(eventually([&] { return OVCounter(handle, 15) == 0 && OVCounter(handle, 16) == 0; }, 3000ms));

        // The same host UDP flow and a new TCP connection go through the new one.
        EXPECT_EQ(udpIn->exchange("198.18.0.100", 42420, "after"), "after");
        auto again = host.ns.run([] { return std::make_unique<heldConnection>("198.18.0.100", 443); });
        EXPECT_EQ(again->exchange("after"), "after");
        EXPECT_TRUE(nodeB.node->waitFor("tcp " + tcpEcho.address() + " connected").has_value());
        // The first node logged a tcp line earlier, which the wait above has matched. This check
        // relies on waitFor going on from there, and looks for a new one.
        EXPECT_FALSE(nodeA.node->waitFor("tcp ", 200ms).has_value());
        EXPECT_EQ(front.clients(), 2u);
        EXPECT_EQ(OVCounter(handle, 0), 2u);
        // One host socket, counted twice: its flow ended with the old connection and a second one
        // was opened on the new.
        EXPECT_EQ(OVCounter(handle, 2), 2u);
        EXPECT_EQ(OVCounter(handle, 1) + OVCounter(handle, 27), 0u);
    }
    OVStop(handle);
}

}  // namespace labchain
}  // namespace orvinta::rushline::cinterfacetest
