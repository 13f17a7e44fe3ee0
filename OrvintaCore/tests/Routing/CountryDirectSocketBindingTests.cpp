/*
 * Checks that direct sockets are pinned to a physical network interface, from the choice of
 * interface up to real packets. Most tests feed NetworkPath values through a scripted monitor into
 * a binding and then read its diagnostics, its change handler calls and the outcome of bindIPv4.
 * The wait in prepare is driven by a recording sleep that returns at once, so timeouts and late
 * arrivals need no real time; two tests use the default sleep to show that it waits and can be
 * interrupted. The last test runs the real monitor in a network namespace with a tunnel beside the
 * physical link.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "lab/NetworkLab.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Routing/CountryDirectSocketBinding.hpp"
#include "platform/SocketBinding.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using platform::InterfaceType;
using platform::NetworkInterface;
using platform::NetworkPath;
using platform::PathStatus;
using namespace std::chrono_literals;

namespace {

// A monitor whose paths the test hands over; the handler runs on the test's thread.
class ScriptedPathMonitor final : public platform::PathMonitor {
public:
    // State shared by the test and the monitor. The binding takes ownership of the monitor, so the
    // test keeps its own shared pointer to this part and can still inspect it after the binding is
    // gone.
    struct Script {
        std::mutex lock;
        UpdateHandler handler;
        std::string label;
        int starts = 0;
        int cancels = 0;

        void deliver(const NetworkPath& path) {
            UpdateHandler h;
            {
                // The handler is copied under the lock and called after its release. The mutex is
                // not recursive, so a handler that led to cancel() would otherwise deadlock, and
                // the copy stays valid even if cancel() clears the original meanwhile.
                std::lock_guard guard(lock);
                // Once cancelled, the script delivers nothing more, so a test that needs a path
                // recorded before a stop must deliver it first.
                if (cancels > 0) return;
                h = handler;
            }
            if (h) h(path);
        }
    };

    explicit ScriptedPathMonitor(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    void start(UpdateHandler handler, std::string label) override {
        std::lock_guard guard(script_->lock);
        script_->handler = std::move(handler);
        script_->label = std::move(label);
        ++script_->starts;
    }
    // Counts each call, not just the first, which lets a test see that a repeated stop reaches the
    // monitor again. Clearing the handler also releases whatever it captured.
    void cancel() override {
        std::lock_guard guard(script_->lock);
        ++script_->cancels;
        script_->handler = nullptr;
    }
    NetworkPath currentPath() const override { return {}; }

private:
    std::shared_ptr<Script> script_;
};

NetworkInterface wired(std::int64_t index, bool defaultRoute = true) {
    return {"eth" + std::to_string(index), index, InterfaceType::wiredEthernet, defaultRoute};
}
NetworkInterface wifi(std::int64_t index, bool defaultRoute = true) {
    return {"wlan" + std::to_string(index), index, InterfaceType::wifi, defaultRoute};
}
NetworkInterface cellular(std::int64_t index, bool defaultRoute = true) {
    return {"wwan" + std::to_string(index), index, InterfaceType::cellular, defaultRoute};
}
NetworkInterface tunnel(std::int64_t index, bool defaultRoute = true) {
    return {"tun" + std::to_string(index), index, InterfaceType::other, defaultRoute};
}
NetworkInterface loopback() { return {"lo", 1, InterfaceType::loopback, true}; }

NetworkPath satisfied(std::vector<NetworkInterface> interfaces) {
    return {PathStatus::satisfied, std::move(interfaces)};
}

TEST(SelectPhysicalInterface, PicksTheFirstUsablePhysicalInterfaceInUse) {
    struct Case {
        const char* what;
        NetworkPath path;
        std::optional<std::uint32_t> expected;
    };
    // The 32-bit rows guard the narrowing from a signed 64-bit index. 4294967295 is the largest
    // value that fits; 4294967296 would wrap to 0 and -1 to 4294967295 if simply cast, so both
    // must be passed over. Passing over an entry does not end the search: the row with 4294967296
    // goes on to Wi-Fi and gives 6.
    const Case cases[] = {
        {"unsatisfied path", {PathStatus::unsatisfied, {wired(2)}}, std::nullopt},
        {"no interfaces", satisfied({}), std::nullopt},
        {"only loopback and tunnels", satisfied({tunnel(9), loopback()}), std::nullopt},
        {"the tunnel holds the default route", satisfied({tunnel(9), wired(2)}), 2},
        {"Wi-Fi", satisfied({wifi(3)}), 3},
        {"cellular", satisfied({cellular(4)}), 4},
        {"two Wi-Fi interfaces: the first in order", satisfied({wifi(7), wifi(3)}), 7},
        {"a type the path does not use is skipped", satisfied({wifi(3, false), wired(2)}), 2},
        {"physical but nothing in use", satisfied({wifi(3, false), wired(2, false)}), std::nullopt},
        {"index 0 is never chosen", satisfied({wired(0), wired(5)}), 5},
        {"negative index", satisfied({wired(-1)}), std::nullopt},
        {"largest 32-bit index", satisfied({wired(4294967295)}), 4294967295u},
        {"index beyond 32 bits", satisfied({wired(4294967296), wifi(6)}), 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(selectPhysicalInterface(c.path.status, physicalInterfaceCandidates(c.path)), c.expected) << c.what;
    }
}

// Candidates are a plain translation of the path: tunnels and unused interfaces stay in the list
// with their flag, and order is kept. Filtering is left to selectPhysicalInterface, which relies
// on that order to take the first match.
TEST(SelectPhysicalInterface, CandidatesFollowThePathsOrderAndTypesInUse) {
    const auto path = satisfied({tunnel(9), wifi(3, false), wired(2)});
    const std::vector<PhysicalInterfaceCandidate> expected = {
        {9, InterfaceType::other, true},
        {3, InterfaceType::wifi, false},
        {2, InterfaceType::wiredEthernet, true},
    };
    EXPECT_EQ(physicalInterfaceCandidates(path), expected);
}

struct UDPSocket {
    // A failed socket() leaves fd at -1, which the destructor does not close.
    UDPSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~UDPSocket() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// Returns a marker for an absent key, so a misspelt or dropped counter shows up as a failed
// comparison with a readable value instead of an exception.
std::string diagnostic(const CountryDirectSocketBinding& binding, const std::string& key) {
    const auto all = binding.diagnostics();
    const auto found = all.find(key);
    return found == all.end() ? "<missing>" : found->second;
}

// Durations a binding asked to sleep for; each sleep returns at once and may
// run a step of the test.
struct RecordingSleep {
    std::vector<std::chrono::nanoseconds> sleeps;
    std::function<void(size_t)> onSleep;

    CountryDirectSocketBinding::Sleep sleep() {
        // The returned function captures this, so the recorder must outlive every use the binding
        // makes of it.
        return [this](std::chrono::nanoseconds d) -> boost::asio::awaitable<void> {
            // Recorded before the callback runs, so onSleep receives a count that includes the
            // current sleep: 1 for the first.
            sleeps.push_back(d);
            if (onSleep) onSleep(sleeps.size());
            co_return;
        };
    }
};

void runPrepare(const std::shared_ptr<CountryDirectSocketBinding>& binding) {
    boost::asio::io_context context;
    // The future carries the outcome out of the coroutine: run() returns once prepare has ended,
    // and get() then rethrows whatever prepare threw.
    auto done = boost::asio::co_spawn(context, binding->prepare(), boost::asio::use_future);
    context.run();
    done.get();
}

class BindingTest : public ::testing::Test {
protected:
    // Declaration order matters here. The binding is built from script and sleeper, so they must
    // come before it; members are destroyed in reverse, so the sleep function's captured recorder
    // also outlives the fixture's reference to the binding.
    std::shared_ptr<ScriptedPathMonitor::Script> script = std::make_shared<ScriptedPathMonitor::Script>();
    RecordingSleep sleeper;
    std::shared_ptr<CountryDirectSocketBinding> binding =
        CountryDirectSocketBinding::create(std::make_unique<ScriptedPathMonitor>(script), sleeper.sleep());
    int handlerCalls = 0;

    void SetUp() override {
        binding->setChangeHandler([this] { ++handlerCalls; });
    }
};

TEST_F(BindingTest, StartsTheMonitorOnItsOwnLabel) {
    EXPECT_EQ(script->starts, 1);
    EXPECT_TRUE(script->label.ends_with("country-physical-path")) << script->label;
    EXPECT_EQ(diagnostic(*binding, "direct_physical_ready"), "0");
    EXPECT_EQ(diagnostic(*binding, "direct_interface_changes"), "0");
}

TEST_F(BindingTest, CountsEveryChangeOfTheChosenInterfaceAndTellsTheHandler) {
    struct Step {
        const char* what;
        NetworkPath path;
        int changes;
        const char* ready;
    };
    // The change counts are running totals. Losing the interface counts as a change just like
    // gaining one: none to 2 gives 1, 2 to none gives 2, none to 2 gives 3, 2 to 3 gives 4, and 3
    // to none gives 5. Paths that leave the choice as it was add nothing and do not call the
    // handler.
    const Step steps[] = {
        {"nothing usable at first", {PathStatus::unsatisfied, {}}, 0, "0"},
        {"wired comes up", satisfied({wired(2)}), 1, "1"},
        {"the same path again", satisfied({wired(2)}), 1, "1"},
        {"a tunnel takes the default route", satisfied({tunnel(9), wired(2)}), 1, "1"},
        {"the path fails", {PathStatus::unsatisfied, {wired(2)}}, 2, "0"},
        {"still no path", {PathStatus::unsatisfied, {}}, 2, "0"},
        {"the same interface returns", satisfied({wired(2)}), 3, "1"},
        {"a move to Wi-Fi", satisfied({wifi(3), wired(2, false)}), 4, "1"},
        {"only the tunnel is left", satisfied({tunnel(9)}), 5, "0"},
    };
    for (const auto& step : steps) {
        script->deliver(step.path);
        EXPECT_EQ(diagnostic(*binding, "direct_interface_changes"), std::to_string(step.changes)) << step.what;
        EXPECT_EQ(handlerCalls, step.changes) << step.what;
        EXPECT_EQ(diagnostic(*binding, "direct_physical_ready"), step.ready) << step.what;
    }
}

TEST_F(BindingTest, PinsSocketsToTheChosenInterfaceAndCountsTheOutcome) {
    UDPSocket socket;
    ASSERT_GE(socket.fd, 0);
    EXPECT_FALSE(binding->bindIPv4(socket.fd)) << "no interface yet";

    // Loopback exists in every namespace; scripted as wired it takes a pin.
    const auto lo = static_cast<std::int64_t>(if_nametoindex("lo"));
    script->deliver(satisfied({wired(lo)}));
    EXPECT_TRUE(binding->bindIPv4(socket.fd));
    std::uint32_t pinned = 0;
    // Reads the pin back from the socket itself, so the test does not rest on the return value of
    // bindIPv4 alone. A false result here means no error.
    ASSERT_FALSE(platform::boundInterface(socket.fd, pinned));
    EXPECT_EQ(pinned, static_cast<std::uint32_t>(lo));

    // An interface is known by now, so these two refusals come from the descriptors. With the
    // earlier attempt made before any path arrived, they bring the rejected count to 3.
    EXPECT_FALSE(binding->bindIPv4(-1));
    EXPECT_FALSE(binding->bindIPv4(STDIN_FILENO)) << "not a socket";

    EXPECT_EQ(diagnostic(*binding, "direct_socket_bound"), "1");
    EXPECT_EQ(diagnostic(*binding, "direct_socket_rejected"), "3");
}

TEST_F(BindingTest, StopDropsTheInterfaceKeepsTheCountersAndRefusesEveryBind) {
    script->deliver(satisfied({wired(static_cast<std::int64_t>(if_nametoindex("lo")))}));
    UDPSocket first;
    ASSERT_TRUE(binding->bindIPv4(first.fd));
    EXPECT_EQ(handlerCalls, 1);

    binding->stop();
    // A second stop must be harmless to the binding's state; it is still passed on to the monitor,
    // hence two cancels.
    binding->stop();
    EXPECT_EQ(script->cancels, 2);
    const auto diagnostics = binding->diagnostics();
    EXPECT_EQ(diagnostics.at("direct_physical_ready"), "0");
    EXPECT_EQ(diagnostics.at("direct_socket_bound"), "1");
    EXPECT_EQ(diagnostics.at("direct_interface_changes"), "1") << "stopping is not a change";

    UDPSocket second;
    EXPECT_FALSE(binding->bindIPv4(second.fd));
    EXPECT_EQ(diagnostic(*binding, "direct_socket_rejected"), "1");
}

// recordInterface reports whether the stored choice changed. Recording 0 on an empty state is
// therefore no change, and after stop() neither a new index nor none is taken, so the count stays
// at the single change made by index 2.
TEST(PhysicalSocketBindingState, AStoppedStateTakesNoFurtherInterface) {
    PhysicalSocketBindingState state;
    EXPECT_FALSE(state.recordInterface(0)) << "0 counts as none";
    EXPECT_TRUE(state.recordInterface(2));
    state.stop();
    EXPECT_FALSE(state.recordInterface(3));
    EXPECT_FALSE(state.recordInterface(std::nullopt));
    EXPECT_FALSE(state.isReady());
    EXPECT_EQ(state.diagnostics().at("direct_interface_changes"), "1");
}

TEST_F(BindingTest, TheHandlerMayCallBackIntoTheBinding) {
    std::string readyInHandler;
    // Both calls are made from inside the running handler, so a binding that held a non-recursive
    // lock during the call would hang here. Replacing the handler also must not destroy the
    // function while it is still executing.
    binding->setChangeHandler([&] {
        readyInHandler = diagnostic(*binding, "direct_physical_ready");
        binding->setChangeHandler([this] { ++handlerCalls; });
    });
    script->deliver(satisfied({wired(2)}));
    EXPECT_EQ(readyInHandler, "1");
    script->deliver(satisfied({wifi(3)}));
    EXPECT_EQ(handlerCalls, 1) << "the handler set from inside the first one ran next";
}

TEST_F(BindingTest, ReplacingOrStoppingReleasesTheHandler) {
    // After token.reset() the handler's capture is the only owner left, so the weak pointer
    // expires exactly when the binding lets go of the handler. The same probe is used for
    // replacement and for stop().
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    binding->setChangeHandler([token] {});
    token.reset();
    EXPECT_FALSE(watch.expired());
    binding->setChangeHandler(nullptr);
    EXPECT_TRUE(watch.expired());

    token = std::make_shared<int>(0);
    watch = token;
    binding->setChangeHandler([token] {});
    token.reset();
    binding->stop();
    EXPECT_TRUE(watch.expired());
}

TEST_F(BindingTest, TheLastReferenceGoingStopsTheMonitorAndTheMonitorHoldsNoReference) {
    std::weak_ptr<CountryDirectSocketBinding> weak = binding;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    binding->setChangeHandler([token] {});
    token.reset();

    // Takes a copy of the path handler while the binding lives. The script stops delivering after
    // cancel, so a late path can only be imitated by calling this copy directly. Holding it also
    // makes the next check strict: a strong reference inside it would keep the binding alive.
    auto handler = [&] {
        std::lock_guard guard(script->lock);
        return script->handler;
    }();
    binding.reset();
    EXPECT_TRUE(weak.expired()) << "the path handler must not keep the binding alive";
    EXPECT_EQ(script->cancels, 1);
    EXPECT_TRUE(watch.expired());
    handler(satisfied({wired(2)}));  // a late path finds no binding
}

TEST_F(BindingTest, PrepareReturnsAtOnceWhenAnInterfaceIsKnown) {
    // Delivered before prepare starts, so the empty sleep list shows that readiness is checked
    // before the first sleep.
    script->deliver(satisfied({cellular(4)}));
    runPrepare(binding);
    EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(BindingTest, PrepareWaitsForAnInterfaceThatArrives) {
    sleeper.onSleep = [&](size_t n) {
        // The interface appears during the third sleep, and the check that follows finds it, so
        // there is no fourth.
        if (n == 3) script->deliver(satisfied({wifi(3)}));
    };
    runPrepare(binding);
    EXPECT_EQ(sleeper.sleeps.size(), 3u);
}

TEST_F(BindingTest, PrepareFailsAfterFiftyChecksWithoutAPhysicalInterface) {
    script->deliver(satisfied({loopback(), tunnel(9)}));
    struct Case {
        const char* what;
        bool stop;
    };
    // The second case records a usable interface and then stops, which proves that a stopped
    // binding does not fall back on what it knew. It still goes through the full wait: 50 sleeps
    // of 100 ms, about five seconds on a real clock.
    for (const auto& c : {Case{"no physical interface", false}, Case{"a stopped binding", true}}) {
        sleeper.sleeps.clear();
        if (c.stop) {
            script->deliver(satisfied({wired(2)}));
            binding->stop();
        }
        EXPECT_EQ(orvinta::testing::problemOf([&] { runPrepare(binding); }), APIProblem::local("network_unavailable"))
            << c.what;
        EXPECT_EQ(sleeper.sleeps.size(), 50u) << c.what;
        for (const auto d : sleeper.sleeps) EXPECT_EQ(d, 100ms) << c.what;
    }
}

// Runs prepare with a cancellation signal that `cancel` may emit; returns what it ended with.
std::exception_ptr prepareCancelled(const std::shared_ptr<CountryDirectSocketBinding>& binding,
                                    boost::asio::io_context& context, boost::asio::cancellation_signal& signal) {
    std::exception_ptr result;
    bool finished = false;
    // Suspend once first: Boost 1.81's co_spawn throws out of run() when a
    // cancelled coroutine ends without ever having suspended.
    auto prepare = [binding]() -> boost::asio::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        co_await binding->prepare();
    };
    // Binding the slot to the completion handler is what connects the signal to the coroutine; an
    // emitted terminal cancellation then reaches prepare through the awaiting wrapper. The stored
    // exception stays null if prepare ends normally.
    boost::asio::co_spawn(context, prepare(),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                              result = e;
                              finished = true;
                          }));
    context.run();
    EXPECT_TRUE(finished);
    return result;
}


TEST_F(BindingTest, PrepareEndsWithTheCancellationErrorWhenCancelledBeforeACheck) {
    boost::asio::io_context context;
    boost::asio::cancellation_signal signal;
    // The recorded sleep ignores the signal and returns normally, so prepare itself has to end the
    // wait. Exactly two sleeps show that it does not begin a third.
    sleeper.onSleep = [&](size_t n) {
        if (n == 2) signal.emit(boost::asio::cancellation_type::terminal);
    };
    EXPECT_TRUE(orvinta::testing::isOperationAborted(prepareCancelled(binding, context, signal)));
    EXPECT_EQ(sleeper.sleeps.size(), 2u);
}

TEST(CountryDirectSocketBinding, PrepareEndsWithTheCancellationErrorWhenCancelledWhileAsleep) {
    auto script = std::make_shared<ScriptedPathMonitor::Script>();
    auto binding = CountryDirectSocketBinding::create(std::make_unique<ScriptedPathMonitor>(script));
    boost::asio::io_context context;
    boost::asio::cancellation_signal signal;
    // The timer shares the context with prepare, so the signal is emitted on the thread that runs
    // the coroutine. It fires at 30 ms, well inside the first 100 ms sleep; the 90 ms limit below
    // would be missed if that sleep ran to its end.
    boost::asio::steady_timer later(context, 30ms);
    later.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(orvinta::testing::isOperationAborted(prepareCancelled(binding, context, signal)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 90ms) << "the sleep itself was cut short";
}

TEST(CountryDirectSocketBinding, PrepareSleepsOnARealClockByDefault) {
    auto script = std::make_shared<ScriptedPathMonitor::Script>();
    auto binding = CountryDirectSocketBinding::create(std::make_unique<ScriptedPathMonitor>(script));
    // The path arrives from another thread while the test's thread runs prepare. With 100 ms
    // between checks, an arrival at 250 ms is noticed at about 300 ms, which the bounds below
    // allow for.
    std::thread arrives([&] {
        // The default sleep is the thing tested: only real time shows it.
        std::this_thread::sleep_for(250ms);
        script->deliver(satisfied({wired(2)}));
    });
    const auto started = std::chrono::steady_clock::now();
    runPrepare(binding);
    const auto waited = std::chrono::steady_clock::now() - started;
    arrives.join();
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 1s);
}

// The binding over the real monitor, in a namespace where a tunnel holds the
// default route and a veth stands for the physical network.
TEST(CountryDirectSocketBindingInNamespace, PinsSocketsToThePhysicalLinkAndNeverToTheTunnel) {
    using NetworkNamespace = orvinta::lab::Namespace;
    if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    NetworkNamespace ns;
    ns.enter();
    ns.addUplink("orvphys0", "10.21.0.1/24", "2001:db8:21::1/64", 100);
    const int tunFd = orvinta::lab::openTun("orvtun0").release();
    // release() gives up ownership of the descriptor, so this guard closes it, also when a failed
    // ASSERT leaves the test early.
    struct CloseTun {
        int fd;
        ~CloseTun() { ::close(fd); }
    } closeTun{tunFd};
    ns.ip({"link", "set", "orvtun0", "up"});
    ns.ip({"addr", "add", "10.99.0.2/32", "dev", "orvtun0"});
    // Linux prefers the default route with the lowest metric. The later check on the plain socket
    // depends on this route winning.
    ns.ip({"route", "add", "default", "dev", "orvtun0", "metric", "10"});
    const unsigned physIndex = if_nametoindex("orvphys0");
    ASSERT_NE(physIndex, 0u);

    // The handler captures these by reference, so they are declared before the binding and
    // destroyed after it. The lock and condition variable let the test wait for a change reported
    // from another thread.
    std::mutex lock;
    std::condition_variable changed;
    int changes = 0;
    auto binding = CountryDirectSocketBinding::create();
    binding->setChangeHandler([&] {
        std::lock_guard guard(lock);
        ++changes;
        changed.notify_all();
    });
    ASSERT_NO_THROW(runPrepare(binding));
    // Taken after prepare has found the physical link, so that the wait near the end is not
    // satisfied by changes from the setup.
    const int changesBefore = [&] {
        std::lock_guard guard(lock);
        return changes;
    }();

    // Opened before anything is sent, so the pinned datagram cannot pass unseen.
    orvinta::lab::OutgoingCapture onPhys(physIndex);
    UDPSocket pinned, plain;
    ASSERT_TRUE(binding->bindIPv4(pinned.fd));
    std::uint32_t index = 0;
    ASSERT_FALSE(platform::boundInterface(pinned.fd, index));
    EXPECT_EQ(index, physIndex);

    // The destination lies outside the subnets configured above, so no directly connected route
    // applies and the way out depends on the pin or on the default route.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
    const auto sendText = [&](int fd, std::string_view text) {
        return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    ASSERT_EQ(sendText(pinned.fd, "direct"), 6);
    EXPECT_TRUE(onPhys.sawUDP("direct", 2s));

    // Unpinned traffic goes into the tunnel.
    ASSERT_EQ(sendText(plain.fd, "tunnelled"), 9);
    bool inTunnel = false;
    unsigned char packet[2048];
    // Up to 50 polls of 100 ms give the datagram about five seconds. Other packets may turn up in
    // the tunnel too; they fail the comparison and the loop reads on.
    for (int i = 0; i < 50 && !inTunnel; ++i) {
        pollfd pfd{tunFd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        const auto n = ::read(tunFd, packet, sizeof packet);
        // 28 is a 20-byte IPv4 header without options plus the 8-byte UDP header, so a 37-byte
        // packet leaves the 9 bytes of the text. Testing n first also keeps a failed read from
        // turning into a huge length.
        inTunnel = n >= 28 && std::string_view(reinterpret_cast<char*>(packet) + 28, n - 28) == "tunnelled";
    }
    EXPECT_TRUE(inTunnel);

    // The physical link going down takes the interface away.
    ns.ip({"link", "set", "orvphys0", "down"});
    {
        std::unique_lock guard(lock);
        // The predicate is checked before waiting, so a change reported before this point is not
        // missed.
        EXPECT_TRUE(changed.wait_for(guard, 10s, [&] { return changes > changesBefore; }));
    }
    EXPECT_EQ(diagnostic(*binding, "direct_physical_ready"), "0");
    UDPSocket late;
    EXPECT_FALSE(binding->bindIPv4(late.fd));
    binding->stop();
    // The counters outlive stop(): one bind for the pinned socket and one refusal for the late
    // one. The plain socket was never offered to the binding and counts in neither.
    EXPECT_EQ(diagnostic(*binding, "direct_socket_bound"), "1");
    EXPECT_EQ(diagnostic(*binding, "direct_socket_rejected"), "1");
}

}  // namespace
