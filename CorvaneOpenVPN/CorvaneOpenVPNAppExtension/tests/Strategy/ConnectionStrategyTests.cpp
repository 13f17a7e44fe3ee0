/*
 * Drives ConnectionStrategy through lists of remotes and checks which endpoint each request opens,
 * when names are resolved and how the list runs out. The fixture's request() posts createSocket to
 * the resolver lab's queue and waits for its outcome, while next() posts tryNextEndpoint the same
 * way. The lab answers the names, the recording opener notes each endpoint it is asked for, and
 * the fake socket carries that endpoint back for endpointOf() to read. Masking of private data is
 * a process-wide switch, which the fixture turns on again after each test. The last two tests use
 * neither the lab nor the fixture.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <future>
#include <mutex>

#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneOpenVPNAppExtension/ConnectionStrategy.hpp"
#include "CorvaneOpenVPNCore/ConfigurationError.hpp"
#include "support/ResolverLab.hpp"
#include "support/TestSupport.hpp"

namespace corvane {
namespace {

using testing::LogCapture;
using testing::NameAnswer;
using testing::ResolverLab;
using namespace std::chrono_literals;

// Opens no connection. It exists to carry the endpoint it was made for, so that a test can tell
// which one the strategy picked.
class FakeSocket : public GenericSocket {
public:
    explicit FakeSocket(Endpoint endpoint) : endpoint(std::move(endpoint)) {}
    std::optional<std::string> remoteAddress() const override { return endpoint.address; }
    bool hasBetterPath() const override { return false; }
    bool isShutdown() const override { return false; }
    std::shared_ptr<GenericSocketDelegate> delegate() const override { return delegate_.lock(); }
    // The delegate is held weakly, so the socket doesn't keep its owner alive, and the getter
    // returns null once the owner is gone.
    void setDelegate(const std::weak_ptr<GenericSocketDelegate>& delegate) override { delegate_ = delegate; }
    void observe(const boost::asio::any_io_executor&, int) override {}
    void unobserve() override {}
    void shutdown() override {}
    std::shared_ptr<GenericSocket> upgraded() override { return nullptr; }
    std::string description() const override { return maskedDescription(endpoint); }

    Endpoint endpoint;

private:
    std::weak_ptr<GenericSocketDelegate> delegate_;
};

// Succeeds for each endpoint and keeps them in the order of the calls, repeats included.
class RecordingOpener : public SocketOpening {
public:
    std::shared_ptr<GenericSocket> openSocket(const Endpoint& endpoint) override {
        // Sockets are opened on the queue's thread while the tests run on another. The tests read
        // the list after request() has returned, when the socket of that request is already noted.
        std::lock_guard guard(lock);
        opened.push_back(endpoint);
        return std::make_shared<FakeSocket>(endpoint);
    }
    std::mutex lock;
    std::vector<Endpoint> opened;
};

// The type decides the protocol and UDP is merely the default: with SocketType::tcp this builds a
// TCP endpoint.
Endpoint udp(std::string address, std::uint16_t port = 1194, SocketType type = SocketType::udp) {
    return Endpoint(std::move(address), EndpointProtocol(type, port));
}

// Sets the remotes even when the list is empty, which is a different case from a configuration
// that never had any.
OpenVPN::Configuration withRemotes(std::vector<Endpoint> remotes) {
    OpenVPN::ConfigurationBuilder builder(false);
    builder.remotes = std::move(remotes);
    return builder.build();
}

// Gives each test the shared resolver lab with a known set of answers, and its own opener.
class ConnectionStrategyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        lab = ResolverLab::shared(reason);
        // Where the lab can't be had, the tests are skipped with its reason instead of failing.
        // The skip leaves SetUp and keeps the test body from running, so the bodies can use the
        // lab without a null check.
        if (!lab) GTEST_SKIP() << reason;
        lab->setAnswer("three.strategy.test", NameAnswer::addresses({"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
        lab->setAnswer("good.strategy.test", NameAnswer::addresses({"198.51.100.20"}));
        lab->setAnswer("dual.strategy.test", NameAnswer::addresses({"198.51.100.30"}, {"2001:db8::30"}));
        lab->setAnswer("v4only.strategy.test", NameAnswer::addresses({"198.51.100.40"}));
        // This name gets no reply, which is what the timeout test needs. The name
        // "missing.strategy.test" is given no entry here.
        lab->setAnswer("silent.strategy.test", NameAnswer::none());
    }
    // Runs after a failed assertion too, so a test that turned masking off can't affect the next
    // one.
    void TearDown() override { CoreConfiguration::setMasksPrivateData(true); }

    // Runs on the lab's queue, as the provider runs on its tunnel queue.
    template <class F>
    auto onQueue(F&& work) {
        // The task lives in this call's frame and the queue refers to it there, which holds
        // because get() waits until it has run. An exception thrown by the work comes out of get()
        // in the caller.
        std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(work));
        auto future = task.get_future();
        boost::asio::post(lab->queue(), [&task] { task(); });
        return future.get();
    }

    ConnectionStrategy::Outcome request(ConnectionStrategy& strategy, int timeoutMs = 2000) {
        // The outcome can arrive long after the posted work has returned, so the completion shares
        // ownership of the promise. A promise can't be copied, but the shared pointer to it can.
        auto done = std::make_shared<std::promise<ConnectionStrategy::Outcome>>();
        auto future = done->get_future();
        onQueue([&] {
            strategy.createSocket(opener, timeoutMs, lab->queue(),
                                  [done](ConnectionStrategy::Outcome outcome) { done->set_value(std::move(outcome)); });
            return 0;
        });
        // The wait happens on the test's thread, which leaves the queue free to run the resolver's
        // completion.
        return future.get();
    }

    // True means that the strategy has something left to try, in this remote or a later one; false
    // means that the remotes are used up.
    bool next(ConnectionStrategy& strategy) {
        return onQueue([&] { return strategy.tryNextEndpoint(); });
    }

    // The cast fits because the opener makes nothing but FakeSocket. An error outcome gives no
    // endpoint, so comparing it with an expected one fails the test without throwing.
    static std::optional<Endpoint> endpointOf(const ConnectionStrategy::Outcome& outcome) {
        if (const auto* socket = std::get_if<std::shared_ptr<GenericSocket>>(&outcome))
            return std::static_pointer_cast<FakeSocket>(*socket)->endpoint;
        return std::nullopt;
    }
    static std::optional<CorvaneOpenVPNError> errorOf(const ConnectionStrategy::Outcome& outcome) {
        if (const auto* error = std::get_if<CorvaneOpenVPNError>(&outcome)) return *error;
        return std::nullopt;
    }

    ResolverLab* lab = nullptr;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

TEST_F(ConnectionStrategyTest, AFirstRemoteThatDoesNotResolveMovesOnToTheSecond) {
    LogCapture log;
    ConnectionStrategy strategy(withRemotes({udp("missing.strategy.test"), udp("good.strategy.test", 443, SocketType::tcp)}));

    EXPECT_EQ(errorOf(request(strategy)), CorvaneOpenVPNError::dnsFailure);
    // At least one and not exactly one, since a single resolution may send several queries, such
    // as one for each address family.
    EXPECT_GE(lab->queryCount("missing.strategy.test"), 1);
    // A failed resolution must not reach the opener.
    EXPECT_TRUE(opener->opened.empty());
    EXPECT_FALSE(strategy.remotes()[0]->isResolved);

    // The first remote has no endpoints to go through, so a single move passes it.
    EXPECT_TRUE(next(strategy));
    EXPECT_EQ(strategy.currentRemoteIndex(), 1u);
    // The address comes from the resolver, while port 443 and TCP come from the remote itself.
    EXPECT_EQ(endpointOf(request(strategy)), udp("198.51.100.20", 443, SocketType::tcp));
    EXPECT_EQ(opener->opened, (std::vector<Endpoint>{udp("198.51.100.20", 443, SocketType::tcp)}));

    const auto text = log.joined();
    EXPECT_NE(text.find("DNS resolution failed!\nNo endpoints available\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Exhausted endpoints, try next remote\n"), std::string::npos) << text;
    for (const auto& line : log.lines()) {
        // Other lines are free to have another level; these two report the failure and must be
        // errors.
        if (line.message == "DNS resolution failed!" || line.message == "No endpoints available") {
            EXPECT_EQ(line.level, LogLevel::error);
        }
    }
}

TEST_F(ConnectionStrategyTest, EachMoveTakesTheNextAddressWithoutResolvingAgain) {
    LogCapture log;
    ConnectionStrategy strategy(withRemotes({udp("three.strategy.test")}));

    EXPECT_EQ(endpointOf(request(strategy)), udp("192.0.2.1"));
    // Counted after the first resolution, so the later comparison holds however many queries that
    // took.
    const int queries = lab->queryCount("three.strategy.test");
    // A reconnection without a move reuses the endpoint.
    EXPECT_EQ(endpointOf(request(strategy)), udp("192.0.2.1"));
    EXPECT_TRUE(next(strategy));
    EXPECT_EQ(endpointOf(request(strategy)), udp("192.0.2.2"));
    EXPECT_TRUE(next(strategy));
    EXPECT_EQ(endpointOf(request(strategy)), udp("192.0.2.3"));
    EXPECT_EQ(lab->queryCount("three.strategy.test"), queries);

    // Three addresses allow two moves. The third finds neither another address nor another remote.
    EXPECT_FALSE(next(strategy));
    EXPECT_NE(log.joined().find("Exhausted endpoints, try next remote\nExhausted remotes, giving up\n"),
              std::string::npos);
    // Exhausted for good.
    EXPECT_EQ(errorOf(request(strategy)), CorvaneOpenVPNError::exhaustedEndpoints);
    // Moving again after the end must not start over from the first address.
    EXPECT_FALSE(next(strategy));
    EXPECT_EQ(errorOf(request(strategy)), CorvaneOpenVPNError::exhaustedEndpoints);
    // The first address was opened twice and the other two once each, which makes four. The
    // requests after exhaustion opened nothing.
    EXPECT_EQ(opener->opened.size(), 4u);
}

TEST_F(ConnectionStrategyTest, TheThirdMoveLeavesForTheNextRemote) {
    ConnectionStrategy strategy(withRemotes({udp("three.strategy.test"), udp("good.strategy.test", 1195)}));
    EXPECT_EQ(endpointOf(request(strategy)), udp("192.0.2.1"));
    EXPECT_TRUE(next(strategy));
    EXPECT_TRUE(next(strategy));
    // Two moves reach 192.0.2.3. This one leaves the remote, and it still returns true because
    // another remote follows.
    EXPECT_TRUE(next(strategy));
    EXPECT_EQ(strategy.currentRemoteIndex(), 1u);
    EXPECT_EQ(endpointOf(request(strategy)), udp("198.51.100.20", 1195));
    // The second remote has a single address, so there is nothing behind it.
    EXPECT_FALSE(next(strategy));
}

TEST_F(ConnectionStrategyTest, ARemoteNeverResolvedIsPassedInOneMove) {
    // The name would resolve if asked, so the zero queries at the end show that the move itself
    // never resolves.
    lab->setAnswer("untried.strategy.test", NameAnswer::addresses({"192.0.2.77"}));
    ConnectionStrategy strategy(withRemotes({udp("untried.strategy.test"), udp("good.strategy.test")}));
    // No request was made, so the remote has no endpoints to step through and one move is enough.
    EXPECT_TRUE(next(strategy));
    EXPECT_EQ(strategy.currentRemoteIndex(), 1u);
    EXPECT_EQ(endpointOf(request(strategy)), udp("198.51.100.20"));
    EXPECT_EQ(lab->queryCount("untried.strategy.test"), 0);
}

TEST_F(ConnectionStrategyTest, SocketTypesKeepTheirFamily) {
    // A remote together with the endpoints that it must resolve to, in order.
    struct Case {
        Endpoint remote;
        std::optional<std::vector<Endpoint>> endpoints;  // nothing: dnsFailure
    };
    const std::vector<Case> cases{
        {udp("v4only.strategy.test", 443, SocketType::tcp6), std::nullopt},
        {udp("v4only.strategy.test", 1194, SocketType::udp6), std::nullopt},
        {udp("dual.strategy.test", 1194, SocketType::udp4), std::vector{udp("198.51.100.30", 1194, SocketType::udp4)}},
        {udp("dual.strategy.test", 443, SocketType::tcp6), std::vector{udp("2001:db8::30", 443, SocketType::tcp6)}},
        {udp("v4only.strategy.test", 443, SocketType::tcp4), std::vector{udp("198.51.100.40", 443, SocketType::tcp4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote.rawValue());
        ConnectionStrategy strategy(withRemotes({c.remote}));
        auto outcome = request(strategy);
        // A name that resolves but has no address of the wanted family reports the same error as
        // one that fails to resolve. The remote's isResolved tells the two apart.
        if (!c.endpoints) {
            EXPECT_EQ(errorOf(outcome), CorvaneOpenVPNError::dnsFailure);
            // Resolved, but nothing of the remote's family.
            EXPECT_TRUE(strategy.remotes()[0]->isResolved);
            EXPECT_TRUE(strategy.remotes()[0]->resolvedEndpoints.empty());
        } else {
            EXPECT_EQ(endpointOf(outcome), c.endpoints->front());
            EXPECT_EQ(strategy.remotes()[0]->resolvedEndpoints, *c.endpoints);
        }
    }

    // Family-free types keep every record, in the resolver's order.
    ConnectionStrategy both(withRemotes({udp("dual.strategy.test", 1194, SocketType::tcp)}));
    ASSERT_TRUE(endpointOf(request(both)));
    auto endpoints = both.remotes()[0]->resolvedEndpoints;
    ASSERT_EQ(endpoints.size(), 2u);
    // The second request must return the first endpoint in the list, whichever family the resolver
    // put there.
    EXPECT_EQ(endpointOf(request(both)), endpoints[0]);
    std::sort(endpoints.begin(), endpoints.end(), [](auto& a, auto& b) { return a.address < b.address; });
    EXPECT_EQ(endpoints, (std::vector{udp("198.51.100.30", 1194, SocketType::tcp), udp("2001:db8::30", 1194, SocketType::tcp)}));
}

TEST_F(ConnectionStrategyTest, LiteralAddressesGoThroughTheResolverToo) {
    LogCapture log;
    ConnectionStrategy strategy(withRemotes({udp("203.0.113.9", 1194, SocketType::udp6), udp("203.0.113.9")}));
    // An IPv4 literal for an IPv6-only remote yields nothing.
    EXPECT_EQ(errorOf(request(strategy)), CorvaneOpenVPNError::dnsFailure);
    // The second remote has the same literal but accepts IPv4, so the failure came from the family
    // and not from the address.
    EXPECT_TRUE(next(strategy));
    EXPECT_EQ(endpointOf(request(strategy)), udp("203.0.113.9"));
    EXPECT_TRUE(strategy.remotes()[1]->isResolved);
    EXPECT_NE(log.joined().find("No resolved endpoints, will resort to DNS resolution\nDNS resolve address: "),
              std::string::npos);
    // The resolver answers a literal itself: no query reaches the name server.
    EXPECT_EQ(lab->queryCount("203.0.113.9"), 0);
}

TEST_F(ConnectionStrategyTest, AResolutionPastItsTimeoutIsADNSFailure) {
    ConnectionStrategy strategy(withRemotes({udp("silent.strategy.test"), udp("good.strategy.test")}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf(request(strategy, 300)), CorvaneOpenVPNError::dnsFailure);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The bounds show that the 300 ms passed in are what counts. The lower one leaves 10 ms of
    // slack, and the upper one stays below the 2000 ms that request() uses by default.
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 1500ms);
    // A timeout is treated like any other failed resolution: one move goes on to the next remote.
    EXPECT_TRUE(next(strategy));
    EXPECT_EQ(endpointOf(request(strategy)), udp("198.51.100.20"));
}

TEST_F(ConnectionStrategyTest, MaskingHidesEveryAddressAndName) {
    auto run = [&] {
        LogCapture log;
        ConnectionStrategy strategy(withRemotes({udp("missing.strategy.test"), udp("three.strategy.test")}));
        request(strategy);
        next(strategy);
        request(strategy);
        next(strategy);
        request(strategy);
        next(strategy);
        next(strategy);
        next(strategy);
        return log.joined();
    };
    const auto masked = run();
    // Fragments are enough: the common ending of the names, the common start of the addresses, and
    // the port. One hit anywhere in the log is a leak.
    for (const char* secret : {"strategy.test", "192.0.2.", "1194"}) {
        EXPECT_EQ(masked.find(secret), std::string::npos) << secret << " in\n" << masked;
    }
    EXPECT_NE(masked.find("DNS resolved addresses: <masked>\n"), std::string::npos) << masked;
    EXPECT_NE(masked.find("Unrolled endpoints: <masked>\n"), std::string::npos) << masked;
    EXPECT_NE(masked.find("Pick current endpoint: <masked>\n"), std::string::npos) << masked;
    EXPECT_NE(masked.find("Try next endpoint in current remote: <masked>\n"), std::string::npos)
        << masked;

    // The same walk without masking shows that the hidden values really are in these messages.
    // TearDown turns masking on again.
    CoreConfiguration::setMasksPrivateData(false);
    const auto plain = run();
    // The list is still empty in this line because the remote is logged before its resolution.
    EXPECT_NE(plain.find("DNS resolve address: {missing.strategy.test:UDP:1194, resolved: []}\n"), std::string::npos)
        << plain;
    EXPECT_NE(plain.find("DNS resolved addresses: [\"192.0.2.1\", \"192.0.2.2\", \"192.0.2.3\"]\n"), std::string::npos)
        << plain;
    // The second address is looked for because it appears as the pick only if the move took
    // effect.
    EXPECT_NE(plain.find("Pick current endpoint: 192.0.2.2:UDP:1194\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Try next endpoint in current remote: {three.strategy.test:UDP:1194, resolved: "
                         "[192.0.2.1:UDP:1194, 192.0.2.2:UDP:1194, 192.0.2.3:UDP:1194]}\n"),
              std::string::npos)
        << plain;
}

TEST(ConnectionStrategyCreation, NeedsARemote) {
    // An empty list and a list that was never set must be refused alike.
    for (const auto& configuration : {withRemotes({}), OpenVPN::Configuration()}) {
        try {
            ConnectionStrategy strategy(configuration);
            // Reached only when the constructor didn't throw.
            ADD_FAILURE() << "a strategy without remotes";
        } catch (const OpenVPN::ConfigurationError& error) {
            EXPECT_EQ(error, OpenVPN::ConfigurationError::missingConfiguration("remote"));
        }
    }
    ConnectionStrategy strategy(withRemotes({udp("a.example"), udp("b.example", 443, SocketType::tcp)}));
    ASSERT_EQ(strategy.remotes().size(), 2u);
    EXPECT_EQ(strategy.remotes()[1]->originalEndpoint, udp("b.example", 443, SocketType::tcp));
    // Creation resolves nothing, which is why this test can use made-up names without the lab.
    EXPECT_FALSE(strategy.remotes()[1]->isResolved);
    EXPECT_EQ(strategy.currentRemoteIndex(), 0u);
}

TEST(ResolvedRemoteTest, ResultsReplaceTheEndpointsAndKeepTheIndex) {
    ResolvedRemote remote(udp("host.example", 1194, SocketType::udp));
    // The flag marks an IPv6 record. The remote's type is plain UDP, so both families are kept.
    remote.handleResult(std::vector<DNSRecord>{{"192.0.2.1", false}, {"2001:db8::1", true}, {"192.0.2.1", false}});
    EXPECT_TRUE(remote.isResolved);
    // Duplicates and order are kept.
    EXPECT_EQ(remote.resolvedEndpoints, (std::vector{udp("192.0.2.1"), udp("2001:db8::1"), udp("192.0.2.1")}));
    // Points at the last of the three endpoints, so the failure below leaves the index past the
    // end of an empty list.
    remote.currentEndpointIndex = 2;
    remote.handleResult(CorvaneCoreError::dnsResolver(DNSError::timeout));
    EXPECT_FALSE(remote.isResolved);
    EXPECT_TRUE(remote.resolvedEndpoints.empty());
    EXPECT_EQ(remote.currentEndpointIndex, 2u);
    // With index 2 and no endpoints there is no current one, so the lookup has to check the range
    // instead of indexing straight away.
    EXPECT_EQ(remote.currentEndpoint(), std::nullopt);
}

}  // namespace
}  // namespace corvane
