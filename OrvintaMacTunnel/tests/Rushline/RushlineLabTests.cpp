// The whole Rushline tunnel with real packets: the runtime, the local backend
// and the Rushline engine in an engine namespace, the Rushline test node with
// an HTTP server and a UDP echo in a node namespace behind a veth link, and
// the provider's packet flow on a TUN in a client namespace whose default
// route leads into it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <thread>

#include "NodeProcess.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "RushlineWorld.hpp"
#include "lab/NetworkLab.hpp"
#include "support/RushlineTestNode.hpp"

namespace orvinta::tunnel {
namespace {

using namespace std::chrono_literals;

const std::string kPage = "a page from behind the rushline node\n";

// A timeout (0) and a poll error (-1) both give false. A closed peer counts as readable, so the
// caller's next read has to deal with a result of 0 or less.
bool readableWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// The socket belongs to the network namespace of the calling thread, so this has to run inside the
// namespace that owns `ip`. The caller owns the descriptor; -1 means that the bind failed.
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
    if (type == SOCK_STREAM) ::listen(fd, 16);
    return fd;
}

// Serves a bound socket on a thread of its own until destroyed.
class Served {
public:
    // Takes over the descriptor. The thread starts in the constructor's body, when the stop flag
    // it reads is already initialized. A body must look at that flag regularly, or the destructor
    // waits for ever.
    Served(int fd, std::function<void(int, const std::atomic<bool>&)> body) : fd_(fd) {
        thread_ = std::thread([this, body = std::move(body)] { body(fd_, stop_); });
    }
    ~Served() {
        // The order matters: the descriptor is closed only after the thread has ended, as
        // otherwise the body could poll a number that is already closed or in use elsewhere.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void servePage(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
        // The short wait bounds how long a stop goes unnoticed while no client connects.
        if (!readableWithin(fd, 50)) continue;
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string request;
        char buffer[2048];
        // Reads up to the blank line that ends the request's head. Three silent seconds or a
        // closed connection end the reading too, and the page is sent all the same.
        while (request.find("\r\n\r\n") == std::string::npos && readableWithin(c, 3000)) {
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPage.size()) +
                                  "\r\nConnection: close\r\n\r\n" + kPage;
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

void serveEcho(int fd, const std::atomic<bool>& stop) {
    char buffer[2048];
    while (!stop) {
        if (!readableWithin(fd, 50)) continue;
        sockaddr_storage from{};
        // Set anew for each datagram, because recvfrom overwrites it with the length of the
        // sender's address.
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n > 0) ::sendto(fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

// Returns the reply, or an empty string when none came. A datagram may be lost, so it is sent up
// to three times with 3 s of waiting each, about 9 s at most.
std::string udpExchange(const std::string& ip, std::uint16_t port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string reply;
    for (int attempt = 0; attempt < 3 && reply.empty(); ++attempt) {
        ::send(fd, text.data(), text.size(), 0);
        if (!readableWithin(fd, 3000)) continue;
        char buffer[2048];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) reply.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts and a limit of zero still checks once.
    return condition();
}

class RushlineLab : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = lab::unavailableReason();
        // The skip returns from SetUp and the test body does not run, so a machine that cannot
        // build the namespaces reports a skip and not a failure.
        if (!reason.empty()) GTEST_SKIP() << reason;
        testing::useDevBuild();
    }
    void TearDown() override { platform::mainbundle::setInfoDictionaryForTesting(std::nullopt); }
};

TEST_F(RushlineLab, ATunnelCarriesCurlAndUDPThroughTheNodeAndRenewsItsGrantOnTheWay) {
    // The client namespace gets no link to the other two. Its only way out is the TUN, so a page
    // or an echo that arrives there has passed through the tunnel.
    lab::Namespace engineSpace, nodeSpace, clientSpace;
    lab::connect({&engineSpace, "e0", "10.212.0.1/24", ""}, {&nodeSpace, "n0", "10.212.0.2/24", ""});
    engineSpace.ip({"link", "set", "lo", "up"});
    nodeSpace.ip({"link", "set", "lo", "up"});

    // The node accepts the grant that the backend hands out.
    const testing::TestFolderPath folder;
    testing::RushlineTestNode rushNode(nodeSpace, folder.path, "10.212.0.2", 4433, {"--flow-profile", "bounded-v1"});
    rushline_node::testing::NodeProcess& node = rushNode.process();
    ASSERT_EQ(node.port(), 4433);
    // Only the creation has to happen in the node's namespace. A socket keeps the namespace it was
    // made in, so the serving threads can run outside it.
    const int pageFd = nodeSpace.run([] { return boundSocket(SOCK_STREAM, "10.212.0.2", 8080); });
    const int echoFd = nodeSpace.run([] { return boundSocket(SOCK_DGRAM, "10.212.0.2", 7777); });
    ASSERT_GE(pageFd, 0);
    ASSERT_GE(echoFd, 0);
    Served page(pageFd, servePage);
    Served echo(echoFd, serveEcho);

    // The backend, the runtime's executor and the engine live in the engine namespace.
    auto io = engineSpace.run([] { return std::make_unique<testing::IOThread>(); });
    // A thread inherits the network namespace of its creator, so whatever threads these objects
    // start while being built open their sockets in the engine's namespace.
    auto backend = engineSpace.run([] { return std::make_unique<tools::LocalBackend>(); });
    tools::LocalBackend::RushlineNode where;
    where.dnsServer = "10.212.0.2";
    rushNode.serve(*backend, where);
    testing::RushlineAccount account(*io, *backend);
    const VPNSession session = account.createSession();
    const auto client = account.extensionClient(session.id);

    lab::Fd tun = clientSpace.openTun("rl0");
    // Done before the link comes up, so that the kernel sends no IPv6 traffic of its own into the
    // TUN.
    clientSpace.exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
    clientSpace.ip({"link", "set", "rl0", "mtu", "1280", "up"});
    clientSpace.ip({"addr", "add", "10.77.0.2/32", "dev", "rl0"});
    // The link has to be up by now, since a route through a device that is down is refused.
    clientSpace.ip({"route", "add", "default", "dev", "rl0"});
    auto provider = std::make_shared<testing::RecordingProvider>();
    // The flow takes the descriptor over from `tun`; it is closed through the flow at the end of
    // the test.
    provider->flow = std::make_shared<platform::NEPacketTunnelFlow>(tun.release());
    auto runtime = TunnelRuntime::create(io->executor());
    // The runtime's fields belong to its strand, so the test reads and changes them there. The
    // call blocks until the body has run and must therefore not be made from the strand itself.
    const auto onStrand = [&](auto body) {
        std::packaged_task<decltype(body())()> task(std::move(body));
        auto result = task.get_future();
        boost::asio::post(runtime->strand(), [&task] { task(); });
        return result.get();
    };
    // The 0 is the generation of a runtime that has never been stopped, and the absent start data
    // makes the start fetch its credentials from the backend.
    io->run(runtime->startRushline(provider, client, session, 0, std::nullopt));
    const std::uint64_t handle = onStrand([&] { return runtime->handle.value_or(0); });
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(node.waitFor("auth accepted").has_value());
    EXPECT_EQ(OVRevision(handle), 1u);

    const auto fetch = [&] {
        lab::ProgramOptions curl;
        curl.argv = {"curl", "-s", "--max-time", "10", "http://10.212.0.2:8080/"};
        return clientSpace.runProgram(curl);
    };
    const auto first = fetch();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.output, kPage);
    EXPECT_EQ(clientSpace.run([] { return udpExchange("10.212.0.2", 7777, "ping over rushline"); }), "ping over rushline");
    EXPECT_TRUE(onStrand([&] { return runtime->receivedData && runtime->rushline().received() > 0 && runtime->rushline().sent() > 0; }));

    // A path change asks for a renewal: the backend moves the session to
    // revision 2, the next pass hands its grant to the engine, which goes on
    // over a connection authenticated with it.
    const std::uint64_t before = OVCounter(handle, 4);
    onStrand([&] { runtime->rebind(true, runtime->generation); });
    // Compared with `>=` because the counter may go on rising between the test's reading and the
    // rebind.
    EXPECT_TRUE(onStrand([&] { return runtime->rushline().proofBaseline() >= before; }));
    EXPECT_TRUE(eventually([&] { return OVRevision(handle) == 2u; }));
    EXPECT_TRUE(node.waitFor("auth accepted").has_value());
    EXPECT_EQ(rushNode.grants(), 2);
    EXPECT_EQ(backend->requests("POST", "/v1/vpn-sessions/" + session.id + "/renew").size(), 1u);
    // Taking up the new grant clears receivedData, so when it is set again after the second fetch,
    // that data came in after the change.
    EXPECT_TRUE(onStrand([&] { return runtime->current && runtime->current->revision == "2" && !runtime->receivedData; }));
    const auto second = fetch();
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.output, kPage);
    EXPECT_TRUE(onStrand([&] { return runtime->receivedData && runtime->rushline().proofBaseline() < OVCounter(handle, 4); }));

    // The backend refuses the next renewal: the tunnel ends with that
    // problem and the engine's instance is gone.
    backend->script("POST", "/v1/vpn-sessions/" + session.id + "/renew", tools::Answer::error(403, "forbidden"), -1);
    onStrand([&] { runtime->rushline().requestRefresh(); });
    ASSERT_TRUE(provider->waitFor([&] { return !provider->cancellations.empty(); }) ||
                eventually([&] {
                    // eventually() knows nothing of the provider, so this condition has to take
                    // the mutex itself before it looks at the list.
                    std::lock_guard guard(provider->mutex);
                    return !provider->cancellations.empty();
                }));
    // For a handle without a live instance the revision reads 0, which shows that the failure
    // released the engine and did not merely forget the handle.
    EXPECT_EQ(OVRevision(handle), 0u);
    EXPECT_TRUE(node.waitFor("peer-closed").has_value());
    EXPECT_FALSE(onStrand([&] { return runtime->handle.has_value(); }));

    io->run(runtime->stop());
    provider->flow->close();
}

}  // namespace
}  // namespace orvinta::tunnel
