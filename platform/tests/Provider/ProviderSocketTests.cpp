/*
 * Tests that drive NWTCPConnection and NWUDPSession against real Linux sockets, routes and veth
 * links. The fixture builds two network namespaces, starts plain TCP and UDP echo threads in the
 * peer one, then stays in the client one, where a factory creates marked sockets. Observers and
 * completions run on other threads and write into a shared, locked report object; the test thread
 * blocks on that object until the expected value appears or a timeout passes. Route changes made
 * with ip commands in the client namespace are what trigger the better-path reports. Small helpers
 * read socket marks, descriptor copies and context switches from the kernel, so the tests can
 * check effects the API does not show.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/netext/NWSocketFactory.hpp"
#include "platform/netext/NWTCPConnection.hpp"
#include "platform/netext/NWUDPSession.hpp"
#include "lab/NetworkLab.hpp"

using namespace orvinta::platform;
using namespace std::chrono_literals;

namespace {

// Given to the factory, read back from sockets with SO_MARK, and used in a policy routing rule,
// where std::to_string turns it into decimal 20306. The places must agree, or marked sockets would
// not match the rule.
constexpr std::uint32_t kSocketTestMark = 0x4f52;

// What observers and completions reported, waited on from the test thread.
template <class State>
class SocketReports {
public:
    // The value is added under the lock, and the lock is released before notifying, so a woken
    // waiter does not at once block on it again. The same pattern holds for the other reporting
    // methods.
    void state(State value) {
        {
            std::lock_guard guard(lock_);
            states_.push_back(value);
        }
        changed_.notify_all();
    }
    void betterPath(bool value) {
        {
            std::lock_guard guard(lock_);
            betterPaths_.push_back(value);
        }
        changed_.notify_all();
    }
    void data(const std::string& text) {
        {
            std::lock_guard guard(lock_);
            data_ += text;
        }
        changed_.notify_all();
    }
    // Searches the whole history, so a state that came and went before the call still counts, and
    // waiting twice for one value returns at once the second time. Gives false after 5 seconds.
    bool waitForState(State value) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 5s, [&] { return std::find(states_.begin(), states_.end(), value) != states_.end(); });
    }
    // Looks only at the latest report, unlike waitForState: after true, a wait for false needs a
    // new report. With no report yet it keeps waiting, even for false. The 10 seconds leave time
    // for a route change to be noticed.
    bool waitForBetterPath(bool value) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 10s, [&] { return !betterPaths_.empty() && betterPaths_.back() == value; });
    }
    // Needs the whole text to be equal, not just contained. The text is never cleared, so callers
    // pass everything received since the object was made: after "a;" and a batch of three the
    // expected text is "a;b;c;d;". Extra or reordered data makes the wait time out.
    bool waitForData(const std::string& text) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 5s, [&] { return data_ == text; });
    }
    // Returns a copy taken under the lock, so the caller can walk it while more reports arrive.
    std::vector<State> states() {
        std::lock_guard guard(lock_);
        return states_;
    }
    std::string data() {
        std::lock_guard guard(lock_);
        return data_;
    }

private:
    // Guards the three containers below; the condition variable is shared by the waits, so each of
    // them rechecks its own predicate after a wake-up.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<State> states_;
    std::vector<bool> betterPaths_;
    std::string data_;
};

// Whether the states reported only ever go forward through `order`.
template <class State>
bool statesGoForward(const std::vector<State>& seen, const std::vector<State>& order) {
    std::size_t at = 0;
    for (const auto state : seen) {
        // The search starts at the last match, not after it, so repeats pass and states may be
        // skipped. With the order invalid, connecting, connected, cancelled, the sequence
        // connecting, connected, connected moves through 1, 2, 2 and passes; connected followed by
        // connecting searches from 2, finds nothing and fails.
        const auto found = std::find(order.begin() + static_cast<long>(at), order.end(), state);
        if (found == order.end()) return false;
        at = static_cast<std::size_t>(found - order.begin());
    }
    return true;
}

// A client namespace with two uplinks (va 10.51.0.1, wa 10.52.0.1) to a peer
// namespace, whose echo servers answer on 10.60.0.1 and 10.60.0.2 (TCP 7000,
// UDP 7001).
// The client's default route leaves through va until a test moves it.
class ProviderSocketsOverVeth : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves the pointers null and the descriptors at -1. GoogleTest still calls
        // TearDown after a skip, which is why that method checks the descriptors before using
        // them.
        const auto reason = orvinta::lab::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        client_ = std::make_unique<orvinta::lab::Namespace>();
        peer_ = std::make_unique<orvinta::lab::Namespace>();
        for (const auto& [near, far, subnet] : {std::tuple{"va", "vb", "51"}, std::tuple{"wa", "wb", "52"}}) {
            client_->ip({"link", "add", near, "type", "veth", "peer", "name", far, "netns", peer_->name()});
            client_->ip({"addr", "add", std::string("10.") + subnet + ".0.1/24", "dev", near});
            peer_->ip({"addr", "add", std::string("10.") + subnet + ".0.2/24", "dev", far});
            client_->ip({"link", "set", near, "up"});
            peer_->ip({"link", "set", far, "up"});
        }
        peer_->ip({"link", "set", "lo", "up"});
        // The servers' addresses sit on loopback, outside both uplink subnets, so the client
        // reaches them only through its routes and either uplink can carry the traffic.
        peer_->ip({"addr", "add", "10.60.0.1/32", "dev", "lo"});
        peer_->ip({"addr", "add", "10.60.0.2/32", "dev", "lo"});
        // Added after va has its address and is up, because the gateway must be reachable for the
        // kernel to accept the route.
        client_->ip({"route", "add", "default", "via", "10.51.0.2", "dev", "va"});

        // A socket stays in the network namespace it was created in, so the server sockets are
        // made between enter and leave and keep serving the peer's addresses after the test thread
        // moves on. A failed ASSERT inside startEchoServers returns from that helper alone, so
        // leave still runs.
        peer_->enter();
        startEchoServers();
        peer_->leave();
        client_->enter();
        // Created after entering the client namespace, so that what it opens belongs there and
        // uses the client's routes.
        factory_ = std::make_unique<NWSocketFactory>(kSocketTestMark);
    }

    void TearDown() override {
        factory_.reset();
        // Set before the shutdown below: the UDP loop can be woken with a length of 0, which is
        // also what an empty datagram gives, and only this flag tells the two apart.
        stopping_ = true;
        // Shutdown wakes the threads blocked in accept4 and recvfrom. The descriptors are closed
        // only after the joins, so no thread can still be using a number that has been closed and
        // handed out again.
        if (tcpServer_ >= 0) ::shutdown(tcpServer_, SHUT_RDWR);
        if (udpServer_ >= 0) ::shutdown(udpServer_, SHUT_RDWR);
        // The accept thread joins its connection threads before it ends, so this waits until the
        // client side of each accepted connection has closed.
        for (auto& thread : servers_) thread.join();
        if (tcpServer_ >= 0) ::close(tcpServer_);
        if (udpServer_ >= 0) ::close(udpServer_);
    }

    void moveDefaultRouteToSecondUplink() {
        client_->ip({"route", "replace", "default", "via", "10.52.0.2", "dev", "wa"});
    }

    void startEchoServers() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        tcpServer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(tcpServer_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        address.sin_port = htons(7000);
        ASSERT_EQ(::bind(tcpServer_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(tcpServer_, 8), 0);
        // Replies must come from the address asked, so UDP listens on one.
        udpServer_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Room for a burst of a test's datagrams while it echoes.
        const int room = 4 << 20;
        ::setsockopt(udpServer_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        ::inet_pton(AF_INET, "10.60.0.1", &address.sin_addr);
        address.sin_port = htons(7001);
        ASSERT_EQ(::bind(udpServer_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        servers_.emplace_back([this] {
            // Local to the accept thread, which alone adds to it and joins it, so it needs no
            // lock.
            std::vector<std::thread> connections;
            for (;;) {
                // Fails once TearDown shuts the listener down, which ends the loop.
                const int connection = ::accept4(tcpServer_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) break;
                connections.emplace_back([connection] {
                    char buffer[4096];
                    // Echoes until the client ends its sending side and read gives 0. The socket
                    // is then closed, which the client sees as the end of the stream, after the
                    // echoed bytes.
                    for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;)
                        if (::write(connection, buffer, static_cast<std::size_t>(n)) != n) break;
                    ::close(connection);
                });
            }
            for (auto& thread : connections) thread.join();
        });
        servers_.emplace_back([this] {
            char buffer[4096];
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(udpServer_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                // The flag is checked after the blocking call returns, so a wake-up from shutdown
                // ends the loop while a real empty datagram is echoed like the rest.
                if (n < 0 || stopping_) break;
                ::sendto(udpServer_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        });
    }

    // A failed query gives 0, which differs from the test mark, so a comparison with the mark
    // fails rather than passing by accident.
    static std::uint32_t socketMark(int fd) {
        std::uint32_t mark = 0;
        socklen_t length = sizeof mark;
        if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length) != 0) return 0;
        return mark;
    }

    // Connects a TCP connection with observers on the reports.
    std::shared_ptr<NWTCPConnection> connectTCP(const std::shared_ptr<SocketReports<NWTCPConnectionState>>& reports, const char* port = "7000") {
        auto connection = factory_->createTCPConnectionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.1", port));
        // The observers hold the reports by shared pointer, so a callback that comes after the
        // test's own pointer is gone still has a live object to write to.
        connection->addStateObserver([reports](NWTCPConnectionState state) { reports->state(state); }, true);
        connection->addBetterPathObserver([reports](bool better) { reports->betterPath(better); });
        return connection;
    }

    // Needs a connection with no unread bytes and no other read outstanding, or the reply would be
    // mixed with older data. A fresh report object is used on each call, so the exact comparison
    // covers this text alone.
    void echoOverTCP(NWTCPConnection& connection, const std::string& text) {
        auto reports = std::make_shared<SocketReports<int>>();
        connection.write(NWTCPConnection::Bytes(text.begin(), text.end()), [](std::optional<PlatformError> error) {
            // GoogleTest evaluates the streamed message only when the expectation fails, so what()
            // is not called on an empty optional.
            EXPECT_FALSE(error.has_value()) << error->what();
        });
        // Asks for exactly the bytes sent, so an echo that arrives in several pieces is still
        // handed over as one result.
        connection.readLength(text.size(), [reports](std::optional<NWTCPConnection::Bytes> data, std::optional<PlatformError> error) {
            EXPECT_FALSE(error.has_value());
            if (data) reports->data(std::string(data->begin(), data->end()));
        });
        EXPECT_TRUE(reports->waitForData(text)) << "echo of " << text << ", got \"" << reports->data() << "\"";
    }

    std::unique_ptr<orvinta::lab::Namespace> client_;
    std::unique_ptr<orvinta::lab::Namespace> peer_;
    std::unique_ptr<NWSocketFactory> factory_;
    // -1 means not opened, which TearDown tests before shutting down or closing.
    int tcpServer_ = -1;
    int udpServer_ = -1;
    // Atomic because the test thread sets it while the UDP echo thread reads it.
    std::atomic<bool> stopping_{false};
    // These must be joined before the fixture is destroyed, as destroying a joinable std::thread
    // terminates the process.
    std::vector<std::thread> servers_;
};

TEST_F(ProviderSocketsOverVeth, TCPConnectsWithTheMarkEchoesAndCancels) {
    auto reports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    auto connection = connectTCP(reports);
    ASSERT_TRUE(reports->waitForState(NWTCPConnectionState::connected));
    EXPECT_EQ(socketMark(connection->socketDescriptor()), kSocketTestMark);
    EXPECT_TRUE(connection->isViable());
    EXPECT_EQ(connection->remoteAddress(), NWHostEndpoint::endpointWithHostname("10.60.0.1", "7000"));
    ASSERT_TRUE(connection->localAddress().has_value());
    // The kernel picks the source address from the route: the default route leaves through va, so
    // the local end is 10.51.0.1.
    EXPECT_EQ(connection->localAddress()->hostname, "10.51.0.1");
    echoOverTCP(*connection, "hello over TCP");

    // A read that cannot be met fails when the connection is cancelled.
    auto pending = std::make_shared<SocketReports<int>>();
    // The server only echoes and nothing more has been written, so no byte can arrive and the read
    // stays open until the cancel.
    connection->readMinimumLength(1, 100, [pending](std::optional<NWTCPConnection::Bytes> data, std::optional<PlatformError> error) {
        // Reports only the exact outcome wanted, no data together with ECANCELED. Any other result
        // leaves the report empty and the wait below times out.
        if (!data && error && error->code() == ECANCELED) pending->state(1);
    });
    connection->cancel();
    ASSERT_TRUE(reports->waitForState(NWTCPConnectionState::cancelled));
    EXPECT_TRUE(pending->waitForState(1));
    EXPECT_FALSE(connection->isViable());
    EXPECT_TRUE(statesGoForward(reports->states(), {NWTCPConnectionState::invalid, NWTCPConnectionState::connecting,
                                                   NWTCPConnectionState::connected, NWTCPConnectionState::cancelled}));
}

TEST_F(ProviderSocketsOverVeth, TCPToAClosedPortDisconnectsWithTheError) {
    auto reports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    // Nothing listens on port 7999, so the peer's kernel answers the connection attempt with a
    // reset, which the client gets as ECONNREFUSED.
    auto connection = connectTCP(reports, "7999");
    ASSERT_TRUE(reports->waitForState(NWTCPConnectionState::disconnected));
    ASSERT_TRUE(connection->error().has_value());
    EXPECT_EQ(connection->error()->domain(), NSPOSIXErrorDomain);
    EXPECT_EQ(connection->error()->code(), ECONNREFUSED);
    // The reports are copied once so that begin and end come from the same vector; two calls to
    // states() would give iterators into different copies.
    const auto seen = reports->states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), NWTCPConnectionState::connected), 0);
}

TEST_F(ProviderSocketsOverVeth, TCPWritesGoOutInOrderAndTheStreamEndReadsAsNoData) {
    auto reports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    auto connection = connectTCP(reports);
    ASSERT_TRUE(reports->waitForState(NWTCPConnectionState::connected));
    auto received = std::make_shared<SocketReports<int>>();
    // The writes are queued without waiting for each other, so the text received at the end shows
    // whether their order was kept.
    for (int i = 0; i < 5; ++i) {
        const std::string part = std::to_string(i);
        connection->write(NWTCPConnection::Bytes(part.begin(), part.end()), nullptr);
    }
    // Closes only the sending side. The queued writes must go out before it, or "01234" would come
    // back cut short, and reading must still work for the echo to arrive.
    connection->writeClose();
    // The function starts the next read from inside the completion of the last. It refers to
    // itself and to the connection through weak pointers, as strong ones would form a cycle that
    // never frees them. The local pointer here keeps it alive until the test ends.
    auto readMore = std::make_shared<std::function<void()>>();
    *readMore = [received, weakConnection = std::weak_ptr(connection), weakMore = std::weak_ptr(readMore)] {
        const auto connection = weakConnection.lock();
        if (!connection) return;
        // At most 3 bytes a read, so the five echoed bytes need at least two, for instance "012"
        // and then "34".
        connection->readMinimumLength(1, 3, [received, weakMore](std::optional<NWTCPConnection::Bytes> data,
                                                                 std::optional<PlatformError> error) {
            EXPECT_FALSE(error.has_value());
            // The end of the stream shows as neither data nor an error. No further read is started
            // after it, and since it is reported after the data, the text is complete once the
            // wait for 1 succeeds.
            if (!data) return received->state(1);  // the end
            EXPECT_LE(data->size(), 3u);
            received->data(std::string(data->begin(), data->end()));
            if (const auto more = weakMore.lock()) (*more)();
        });
    };
    (*readMore)();
    EXPECT_TRUE(received->waitForState(1));
    EXPECT_EQ(received->data(), "01234");
}

TEST_F(ProviderSocketsOverVeth, UDPBecomesReadyWithTheMarkAndEchoesBatches) {
    auto reports = std::make_shared<SocketReports<NWUDPSessionState>>();
    auto session = factory_->createUDPSessionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.1", "7001"));
    session->addStateObserver([reports](NWUDPSessionState state) { reports->state(state); }, true);
    ASSERT_TRUE(reports->waitForState(NWUDPSessionState::ready));
    EXPECT_EQ(socketMark(session->socketDescriptor()), kSocketTestMark);
    EXPECT_EQ(session->resolvedEndpoint(), NWHostEndpoint::endpointWithHostname("10.60.0.1", "7001"));
    EXPECT_TRUE(statesGoForward(reports->states(),
                                {NWUDPSessionState::invalid, NWUDPSessionState::preparing, NWUDPSessionState::ready}));

    auto received = std::make_shared<SocketReports<int>>();
    session->setReadHandler(
        [received](std::optional<std::vector<NWUDPSession::Bytes>> datagrams, std::optional<PlatformError> error) {
            EXPECT_FALSE(error.has_value());
            if (!datagrams) return;
            EXPECT_LE(datagrams->size(), 2u);
            // The separator keeps datagram boundaries visible: two datagrams give "a;b;", while
            // one joined datagram would give "ab;".
            for (const auto& datagram : *datagrams) received->data(std::string(datagram.begin(), datagram.end()) + ";");
        },
        2);
    session->writeDatagram({'a'}, [](std::optional<PlatformError> error) { EXPECT_FALSE(error.has_value()); });
    ASSERT_TRUE(received->waitForData("a;"));
    auto written = std::make_shared<SocketReports<int>>();
    // Three datagrams against a limit of two per handler call, so the answers need at least two
    // calls.
    session->writeMultipleDatagrams({{'b'}, {'c'}, {'d'}}, [written](std::optional<PlatformError> error) {
        EXPECT_FALSE(error.has_value());
        written->state(1);
    });
    EXPECT_TRUE(written->waitForState(1));
    EXPECT_TRUE(received->waitForData("a;b;c;d;"));
    session->cancel();
    EXPECT_TRUE(reports->waitForState(NWUDPSessionState::cancelled));
    auto refused = std::make_shared<SocketReports<int>>();
    // The session is already cancelled, so the completion is expected to carry an error; a
    // completion without one would leave the wait to time out.
    session->writeDatagram({'e'}, [refused](std::optional<PlatformError> error) {
        if (error) refused->state(1);
    });
    EXPECT_TRUE(refused->waitForState(1)) << "a write after cancel fails";
}

// Open descriptors of this socket, the session's own included.
int copiesOfSocket(ino_t socket) {
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat about {};
        if (::stat(entry.path().c_str(), &about) == 0 && about.st_ino == socket) ++copies;
    }
    return copies;
}

TEST_F(ProviderSocketsOverVeth, UDPReadOnAnotherQueueArrivesThereInOrderAndEndsWithTheSession) {
    auto reports = std::make_shared<SocketReports<NWUDPSessionState>>();
    auto session = factory_->createUDPSessionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.1", "7001"));
    session->addStateObserver([reports](NWUDPSessionState state) { reports->state(state); }, true);
    ASSERT_TRUE(reports->waitForState(NWUDPSessionState::ready));
    struct stat about {};
    ASSERT_EQ(::fstat(session->socketDescriptor(), &about), 0);
    // Taken while the session is open, because its descriptor can no longer be asked after the
    // cancel.
    const ino_t socket = about.st_ino;

    boost::asio::io_context queue;
    // Keeps run() from returning while the queue has no handlers pending; without it the thread
    // could end before the read handler is set.
    auto work = boost::asio::make_work_guard(queue);
    std::thread queueThread([&queue] { queue.run(); });
    const auto queueId = queueThread.get_id();
    // Captured by reference in the handler, so it has to outlive the handler's last call; the join
    // at the end of the test comes before it goes out of scope.
    std::atomic<bool> elsewhere = false;
    auto received = std::make_shared<SocketReports<int>>();
    session->setReadHandler(
        [received, queueId, &elsewhere](std::optional<std::vector<NWUDPSession::Bytes>> datagrams,
                                        std::optional<PlatformError> error) {
            EXPECT_FALSE(error.has_value());
            if (std::this_thread::get_id() != queueId) elsewhere = true;
            if (!datagrams) return;
            EXPECT_LE(datagrams->size(), 2u);
            for (const auto& datagram : *datagrams) received->data(std::string(datagram.begin(), datagram.end()) + ";");
        },
        2, queue.get_executor());
    // Five datagrams with a limit of two per call take at least three calls, which tests the order
    // across calls as well as within one.
    session->writeMultipleDatagrams({{'a'}, {'b'}, {'c'}, {'d'}, {'e'}}, [](std::optional<PlatformError> error) {
        EXPECT_FALSE(error.has_value());
    });
    EXPECT_TRUE(received->waitForData("a;b;c;d;e;"));
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(copiesOfSocket(socket), 2) << "the session's and the queue's";

    // Ended, the session closes its socket and the queue its copy.
    session->cancel();
    ASSERT_TRUE(reports->waitForState(NWUDPSessionState::cancelled));
    // The descriptors are closed on other threads some time after the cancel is reported, so the
    // count is polled, for up to 100 times 20 ms, or 2 seconds.
    for (int i = 0; i < 100 && copiesOfSocket(socket) != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(copiesOfSocket(socket), 0);
    // Dropping the guard lets run() return once no handlers remain; joining before that would wait
    // forever.
    work.reset();
    queueThread.join();
}

// Voluntary context switches of this process's threads with that name.
std::uint64_t wakeupsOf(const std::string& name) {
    std::uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string found;
        std::getline(comm, found);
        // A thread that ended during the walk leaves an empty name and is passed over; threads
        // sharing the name are added together.
        if (found != name) continue;
        // The counter is matched at the start of the line, so "nonvoluntary_ctxt_switches:" does
        // not count. The number is read from after the colon, and stoull skips the tab in front of
        // it.
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

TEST_F(ProviderSocketsOverVeth, UDPReadOnAnotherQueueLeavesTheIOThreadAsleep) {
    auto reports = std::make_shared<SocketReports<NWUDPSessionState>>();
    auto session = factory_->createUDPSessionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.1", "7001"));
    session->addStateObserver([reports](NWUDPSessionState state) { reports->state(state); }, true);
    ASSERT_TRUE(reports->waitForState(NWUDPSessionState::ready));
    boost::asio::io_context queue;
    auto work = boost::asio::make_work_guard(queue);
    std::thread queueThread([&queue] { queue.run(); });
    auto received = std::make_shared<SocketReports<int>>();
    session->setReadHandler(
        [received](std::optional<std::vector<NWUDPSession::Bytes>> datagrams, std::optional<PlatformError>) {
            if (!datagrams) return;
            for (const auto& datagram : *datagrams) received->data(std::string(datagram.begin(), datagram.end()));
        },
        8, queue.get_executor());
    // Builds the expected text from what has arrived so far, so it must be called only when no
    // earlier answer is still on its way. It returns after the answer is in, which makes each call
    // a separate round trip.
    const auto echo = [&](const std::string& text) {
        std::string expected = received->data() + text;
        session->sendMultipleDatagrams({NWUDPSession::Bytes(text.begin(), text.end())},
                                       [](std::optional<PlatformError> error) { EXPECT_FALSE(error.has_value()); });
        return received->waitForData(expected);
    };
    // One round trip first, so that the work of setting up the queue's reading is done before the
    // counter is read.
    ASSERT_TRUE(echo("a"));
    // Each answer comes on its own; the queue takes them, the I/O thread
    // sleeps on (a few wake-ups for the machine's own reasons).
    const std::uint64_t before = wakeupsOf("provider-io");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(echo("b"));
    // An I/O thread that woke once for each answer would add about 100 switches here, well above
    // the limit of 20.
    EXPECT_LT(wakeupsOf("provider-io") - before, 20u);
    // Reading moves back to the I/O thread: answers still come.
    session->setReadHandler(
        [received](std::optional<std::vector<NWUDPSession::Bytes>> datagrams, std::optional<PlatformError>) {
            if (!datagrams) return;
            for (const auto& datagram : *datagrams) received->data(std::string(datagram.begin(), datagram.end()));
        },
        8);
    EXPECT_TRUE(echo("c"));
    const std::string expected = received->data() + "d";
    // Uses the write call rather than the send call used by echo, so both ways out are tried after
    // the reading has moved back.
    session->writeDatagram({'d'}, [](std::optional<PlatformError> error) { EXPECT_FALSE(error.has_value()); });
    EXPECT_TRUE(received->waitForData(expected));
    session->cancel();
    ASSERT_TRUE(reports->waitForState(NWUDPSessionState::cancelled));
    work.reset();
    queueThread.join();
}

TEST_F(ProviderSocketsOverVeth, UDPSendsOnTheCallersThreadOnlyWithNothingWaiting) {
    auto reports = std::make_shared<SocketReports<NWUDPSessionState>>();
    auto session = factory_->createUDPSessionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.1", "7001"));
    session->addStateObserver([reports](NWUDPSessionState state) { reports->state(state); }, true);
    ASSERT_TRUE(reports->waitForState(NWUDPSessionState::ready));
    int buffer = 0;
    socklen_t size = sizeof buffer;
    ASSERT_EQ(::getsockopt(session->socketDescriptor(), SOL_SOCKET, SO_RCVBUF, &buffer, &size), 0);
    // 4 << 20 is 4194304 bytes. Linux reports a receive buffer at twice the size that was asked
    // for, to cover its own bookkeeping.
    EXPECT_GE(buffer, 4 << 20) << "room for a server's burst";

    auto received = std::make_shared<SocketReports<int>>();
    session->setReadHandler(
        [received](std::optional<std::vector<NWUDPSession::Bytes>> datagrams, std::optional<PlatformError>) {
            if (!datagrams) return;
            for (const auto& datagram : *datagrams) received->data(std::string(datagram.begin(), datagram.end()) + ";");
        },
        8);
    // Behind a write that waits for the I/O thread: sent after it, in order.
    auto done = std::make_shared<SocketReports<int>>();
    session->writeDatagram({'a'}, [done](std::optional<PlatformError> error) {
        EXPECT_FALSE(error.has_value());
        done->state(1);
    });
    session->sendMultipleDatagrams({{'b'}, {'c'}}, [done](std::optional<PlatformError> error) {
        EXPECT_FALSE(error.has_value());
        done->state(2);
    });
    // Both completions and all three answers are awaited so that nothing is queued when the next
    // send is made.
    ASSERT_TRUE(done->waitForState(1));
    ASSERT_TRUE(done->waitForState(2));
    EXPECT_TRUE(received->waitForData("a;b;c;"));

    // Nothing waiting: out on this thread, the completion before the call returns.
    const auto caller = std::this_thread::get_id();
    // Starts empty, so a completion that has not run by the time the call returns fails the
    // comparison below just as one on another thread does.
    auto completedOn = std::make_shared<std::optional<std::thread::id>>();
    auto completions = std::make_shared<std::mutex>();
    session->sendMultipleDatagrams({{'d'}, {'e'}, {'f'}}, [completedOn, completions](std::optional<PlatformError> error) {
        EXPECT_FALSE(error.has_value());
        std::lock_guard guard(*completions);
        *completedOn = std::this_thread::get_id();
    });
    {
        // The lock matters when the expectation does not hold: a completion on another thread
        // could be writing the value at this moment.
        std::lock_guard guard(*completions);
        EXPECT_EQ(*completedOn, std::optional(caller)) << "completed on this thread within the call";
    }
    EXPECT_TRUE(received->waitForData("a;b;c;d;e;f;"));

    session->cancel();
    ASSERT_TRUE(reports->waitForState(NWUDPSessionState::cancelled));
    auto refused = std::make_shared<SocketReports<int>>();
    session->sendMultipleDatagrams({{'g'}}, [refused](std::optional<PlatformError> error) {
        if (error) refused->state(1);
    });
    EXPECT_TRUE(refused->waitForState(1)) << "a send after cancel fails";
}

TEST_F(ProviderSocketsOverVeth, UDPBatchesOfManySizesArriveDatagramByDatagram) {
    // Sent together, datagrams of one size go out as one segmented message;
    // the peer still gets each one as it was, in order.
    auto reports = std::make_shared<SocketReports<NWUDPSessionState>>();
    auto session = factory_->createUDPSessionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.1", "7001"));
    session->addStateObserver([reports](NWUDPSessionState state) { reports->state(state); }, true);
    ASSERT_TRUE(reports->waitForState(NWUDPSessionState::ready));
    auto received = std::make_shared<SocketReports<int>>();
    session->setReadHandler(
        [received](std::optional<std::vector<NWUDPSession::Bytes>> datagrams, std::optional<PlatformError>) {
            if (!datagrams) return;
            for (const auto& d : *datagrams) {
                // For an empty datagram all_of is true without calling the lambda, so front() is
                // not touched; the line below checks for empty as well. Bytes from two datagrams
                // joined by mistake would show as "mixed".
                const bool same = std::all_of(d.begin(), d.end(), [&](std::uint8_t b) { return b == d.front(); });
                received->data((d.empty() ? std::string("-") : std::to_string(d.front())) + ":" + std::to_string(d.size()) +
                               (same ? ";" : "mixed;"));
            }
        },
        64);
    // More than one message can take of one size; a shorter one ends a run,
    // a longer one starts another; an empty datagram; 64 KB at most a message.
    std::vector<std::size_t> sizes(70, 1000);
    for (const std::size_t size : {1000, 1000, 300, 1200, 1200, 50, 0, 7, 7, 7}) sizes.push_back(size);
    // These 60 datagrams hold 84000 bytes, more than one 64 KB message can carry, so the run has
    // to be split by size as well as by count.
    sizes.insert(sizes.end(), 60, 1400);
    std::vector<NWUDPSession::Bytes> datagrams;
    std::string expected;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // There are 70 + 10 + 60 = 140 datagrams, so the index fits in a byte and each one has its
        // own tag.
        const auto tag = static_cast<std::uint8_t>(i);
        // Builds a datagram of sizes[i] bytes, each equal to the tag. Number 72 is expected as
        // "72:300;", the empty number 76 as "-:0;" and number 80 as "80:1400;".
        datagrams.emplace_back(sizes[i], tag);
        expected += (sizes[i] == 0 ? std::string("-") : std::to_string(tag)) + ":" + std::to_string(sizes[i]) + ";";
    }
    // Half is 70, so the first call carries only datagrams of 1000 bytes and the second begins
    // with two more of them, followed by the mixed sizes and the long run.
    const auto half = static_cast<std::ptrdiff_t>(datagrams.size() / 2);
    auto done = std::make_shared<SocketReports<int>>();
    session->sendMultipleDatagrams({datagrams.begin(), datagrams.begin() + half}, [done](std::optional<PlatformError> error) {
        EXPECT_FALSE(error.has_value());
        done->state(1);
    });
    // And from the I/O thread.
    session->writeMultipleDatagrams({datagrams.begin() + half, datagrams.end()}, [done](std::optional<PlatformError> error) {
        EXPECT_FALSE(error.has_value());
        done->state(2);
    });
    // Only the second batch's completion is awaited; the text compared next covers both batches
    // and their order.
    ASSERT_TRUE(done->waitForState(2));
    EXPECT_TRUE(received->waitForData(expected)) << received->data();
    session->cancel();
    ASSERT_TRUE(reports->waitForState(NWUDPSessionState::cancelled));
}

TEST_F(ProviderSocketsOverVeth, MovingTheDefaultRouteGivesABetterPathAndTheUpgradeTakesIt) {
    auto tcpReports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    auto connection = connectTCP(tcpReports);
    auto udpReports = std::make_shared<SocketReports<NWUDPSessionState>>();
    auto session = factory_->createUDPSessionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.1", "7001"));
    session->addStateObserver([udpReports](NWUDPSessionState state) { udpReports->state(state); }, true);
    session->addBetterPathObserver([udpReports](bool better) { udpReports->betterPath(better); });
    ASSERT_TRUE(tcpReports->waitForState(NWTCPConnectionState::connected));
    ASSERT_TRUE(udpReports->waitForState(NWUDPSessionState::ready));
    // Checked before the route moves, so that the true seen later can come only from the change.
    EXPECT_FALSE(connection->hasBetterPath());
    EXPECT_FALSE(session->hasBetterPath());

    moveDefaultRouteToSecondUplink();
    // The observers are awaited before hasBetterPath is asked, since the route change is noticed
    // on another thread.
    ASSERT_TRUE(tcpReports->waitForBetterPath(true));
    ASSERT_TRUE(udpReports->waitForBetterPath(true));
    EXPECT_TRUE(connection->hasBetterPath());
    EXPECT_TRUE(session->hasBetterPath());

    auto upgradedReports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    auto upgraded = NWTCPConnection::initWithUpgradeForConnection(connection);
    ASSERT_NE(upgraded, nullptr);
    ASSERT_NE(upgraded, connection);
    upgraded->addStateObserver([upgradedReports](NWTCPConnectionState state) { upgradedReports->state(state); }, true);
    ASSERT_TRUE(upgradedReports->waitForState(NWTCPConnectionState::connected));
    EXPECT_EQ(upgraded->endpoint(), connection->endpoint());
    // A new socket follows the moved default route, so its source address is that of wa, while the
    // old connection keeps 10.51.0.1.
    EXPECT_EQ(upgraded->localAddress()->hostname, "10.52.0.1");
    EXPECT_FALSE(upgraded->hasBetterPath());
    EXPECT_EQ(socketMark(upgraded->socketDescriptor()), kSocketTestMark);
    echoOverTCP(*upgraded, "over the new path");
    // The old connection is left as it was.
    EXPECT_EQ(connection->state(), NWTCPConnectionState::connected);

    auto upgradedSession = NWUDPSession::initWithUpgradeForSession(session);
    ASSERT_NE(upgradedSession, nullptr);
    auto upgradedSessionReports = std::make_shared<SocketReports<NWUDPSessionState>>();
    upgradedSession->addStateObserver([upgradedSessionReports](NWUDPSessionState state) { upgradedSessionReports->state(state); }, true);
    ASSERT_TRUE(upgradedSessionReports->waitForState(NWUDPSessionState::ready));
    auto received = std::make_shared<SocketReports<int>>();
    upgradedSession->setReadHandler(
        [received](std::optional<std::vector<NWUDPSession::Bytes>> datagrams, std::optional<PlatformError>) {
            if (datagrams)
                for (const auto& datagram : *datagrams) received->data(std::string(datagram.begin(), datagram.end()));
        },
        8);
    upgradedSession->writeDatagram({'u', 'p'}, nullptr);
    EXPECT_TRUE(received->waitForData("up"));
    EXPECT_FALSE(upgradedSession->hasBetterPath());

    // Back to the first uplink: the old ones lose the better path again.
    client_->ip({"route", "replace", "default", "via", "10.51.0.2", "dev", "va"});
    // The last report here was true, so this succeeds only when a new report of false arrives.
    EXPECT_TRUE(tcpReports->waitForBetterPath(false));
}

TEST_F(ProviderSocketsOverVeth, TheMarkChoosesTheRouteOfTheSocketAndOfTheBetterPathCheck) {
    // Marked traffic has a table of its own that leaves through wa; the main
    // table keeps va.
    client_->ip({"route", "add", "default", "via", "10.52.0.2", "dev", "wa", "table", "77"});
    // Packets with the mark are looked up in table 77 first: priority 100 comes before the main
    // table's 32766. The table is filled before the rule is added, so marked lookups find a route
    // from the start.
    client_->ip({"rule", "add", "fwmark", std::to_string(kSocketTestMark), "lookup", "77", "priority", "100"});
    auto reports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    auto connection = connectTCP(reports);
    ASSERT_TRUE(reports->waitForState(NWTCPConnectionState::connected));
    EXPECT_EQ(connection->localAddress()->hostname, "10.52.0.1") << "the mark was set before the connect";

    // A second connection, to the peer's other address.
    auto otherReports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    // Both connections start on the marked default route through wa; the different destination
    // lets a /32 route move one of them without touching the other.
    auto other = factory_->createTCPConnectionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.2", "7000"));
    other->addStateObserver([otherReports](NWTCPConnectionState state) { otherReports->state(state); }, true);
    other->addBetterPathObserver([otherReports](bool better) { otherReports->betterPath(better); });
    ASSERT_TRUE(otherReports->waitForState(NWTCPConnectionState::connected));

    // The marked route to the other address moves to va; then a new link
    // changes the path. Both connections are checked on that news: the other
    // one has a better path now; the first does not, as its marked route is
    // unchanged (the main table's route through va is not its route).
    client_->ip({"route", "add", "10.60.0.2/32", "via", "10.51.0.2", "dev", "va", "table", "77"});
    // The link and its address come after the route, so that the route is already in place when
    // this news starts the check.
    client_->addLink("orvsock9");
    client_->ip({"addr", "add", "10.53.0.1/24", "dev", "orvsock9"});
    // The change that must happen is awaited first. That nothing changed cannot be waited for, so
    // the first connection is looked at only afterwards.
    ASSERT_TRUE(otherReports->waitForBetterPath(true));
    EXPECT_FALSE(connection->hasBetterPath());
}

TEST_F(ProviderSocketsOverVeth, ANewSourceAddressOnTheSameUplinkIsABetterPathANewGatewayIsNot) {
    client_->ip({"addr", "add", "10.51.0.3/24", "dev", "va"});
    peer_->ip({"addr", "add", "10.51.0.4/24", "dev", "vb"});
    auto tcpReports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    auto connection = connectTCP(tcpReports);
    auto udpReports = std::make_shared<SocketReports<NWUDPSessionState>>();
    auto session = factory_->createUDPSessionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.1", "7001"));
    session->addStateObserver([udpReports](NWUDPSessionState state) { udpReports->state(state); }, true);
    session->addBetterPathObserver([udpReports](bool better) { udpReports->betterPath(better); });
    // A witness whose route moves to the other uplink in the same change:
    // once it has its better path, the others have been checked too.
    auto witnessReports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    auto witness = factory_->createTCPConnectionToEndpoint(NWHostEndpoint::endpointWithHostname("10.60.0.2", "7000"));
    witness->addStateObserver([witnessReports](NWTCPConnectionState state) { witnessReports->state(state); }, true);
    witness->addBetterPathObserver([witnessReports](bool better) { witnessReports->betterPath(better); });
    ASSERT_TRUE(tcpReports->waitForState(NWTCPConnectionState::connected));
    ASSERT_TRUE(udpReports->waitForState(NWUDPSessionState::ready));
    ASSERT_TRUE(witnessReports->waitForState(NWTCPConnectionState::connected));
    EXPECT_EQ(connection->localAddress()->hostname, "10.51.0.1");

    // Another gateway on the same uplink: the sockets' packets follow it.
    client_->ip({"route", "replace", "default", "via", "10.51.0.4", "dev", "va"});
    client_->ip({"route", "add", "10.60.0.2/32", "via", "10.52.0.2", "dev", "wa"});
    client_->addLink("orvsock8");
    client_->ip({"addr", "add", "10.54.0.1/24", "dev", "orvsock8"});
    ASSERT_TRUE(witnessReports->waitForBetterPath(true));
    EXPECT_FALSE(connection->hasBetterPath());
    EXPECT_FALSE(session->hasBetterPath());
    // Shows that the established connection still carries data although its gateway has changed,
    // which is why no better path is due.
    echoOverTCP(*connection, "through the new gateway");

    // The uplink's route now picks another source address: a socket from the
    // old one is on the worse path.
    client_->ip({"route", "replace", "default", "via", "10.51.0.4", "dev", "va", "src", "10.51.0.3"});
    // Another new link and address, added once the route is in place, so the check sees the new
    // source address.
    client_->addLink("orvsock7");
    client_->ip({"addr", "add", "10.55.0.1/24", "dev", "orvsock7"});
    ASSERT_TRUE(tcpReports->waitForBetterPath(true));
    ASSERT_TRUE(udpReports->waitForBetterPath(true));

    auto upgraded = NWTCPConnection::initWithUpgradeForConnection(connection);
    ASSERT_NE(upgraded, nullptr);
    auto upgradedReports = std::make_shared<SocketReports<NWTCPConnectionState>>();
    upgraded->addStateObserver([upgradedReports](NWTCPConnectionState state) { upgradedReports->state(state); }, true);
    ASSERT_TRUE(upgradedReports->waitForState(NWTCPConnectionState::connected));
    // The route's src setting gives the new socket 10.51.0.3. Its own address now matches what the
    // route picks, so it has no better path.
    EXPECT_EQ(upgraded->localAddress()->hostname, "10.51.0.3");
    EXPECT_FALSE(upgraded->hasBetterPath());
}

}  // namespace
