/*
 * Exercises link classification, the path's type query and the path monitor, the latter against
 * real kernel links in a separate network namespace. The fixture enters the namespace before a
 * test body creates its monitor. From then on the test thread changes links and routes with ip
 * commands, the monitor passes each new path to a Recorder, and the test blocks until the latest
 * path matches what it expects. Those waits give up after ten seconds. What the handler refers to
 * has to outlive the monitor's last call, so it is declared before the monitor or the monitor is
 * cancelled first.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PathMonitor.hpp"
#include "lab/NetworkLab.hpp"
#include "lab/ThreadState.hpp"

using namespace orvinta::platform;
using NetworkNamespace = orvinta::lab::Namespace;
using namespace std::chrono_literals;

namespace {

// The rows pin down which trait wins when several apply. Hardware type ARPHRD_ETHER alone gives
// wiredEthernet, but the same hardware type with the kind "tun" gives other, so the kind outweighs
// the hardware type.
TEST(ClassifyLink, MapsLinkKindsToInterfaceTypes) {
    struct Case {
        const char* what;
        LinkTraits link;
        InterfaceType expected;
    };
    // The link's values are its kind, hardware type, loopback flag, wireless folder flag and
    // DEVTYPE. The monitor mode row carries both Wi-Fi marks and is still other, because its
    // hardware type is not Ethernet.
    const Case cases[] = {
        {"loopback flag", {"", ARPHRD_LOOPBACK, true, false, ""}, InterfaceType::loopback},
        {"Ethernet hardware", {"", ARPHRD_ETHER, false, false, ""}, InterfaceType::wiredEthernet},
        {"virtual NIC of a container", {"veth", ARPHRD_ETHER, false, false, ""}, InterfaceType::wiredEthernet},
        {"bridge over a NIC", {"bridge", ARPHRD_ETHER, false, false, "bridge"}, InterfaceType::wiredEthernet},
        {"VLAN", {"vlan", ARPHRD_ETHER, false, false, "vlan"}, InterfaceType::wiredEthernet},
        {"bond", {"bond", ARPHRD_ETHER, false, false, "bond"}, InterfaceType::wiredEthernet},
        {"Wi-Fi by wireless folder", {"", ARPHRD_ETHER, false, true, ""}, InterfaceType::wifi},
        {"Wi-Fi by DEVTYPE", {"", ARPHRD_ETHER, false, false, "wlan"}, InterfaceType::wifi},
        {"Wi-Fi in monitor mode", {"", ARPHRD_IEEE80211_RADIOTAP, false, true, "wlan"}, InterfaceType::other},
        {"WWAN kind", {"wwan", ARPHRD_NONE, false, false, ""}, InterfaceType::cellular},
        {"rmnet", {"rmnet", 519, false, false, ""}, InterfaceType::cellular},
        {"raw-IP modem", {"", 519, false, false, ""}, InterfaceType::cellular},
        {"Ethernet-framed modem", {"", ARPHRD_ETHER, false, false, "wwan"}, InterfaceType::cellular},
        {"TUN", {"tun", ARPHRD_NONE, false, false, ""}, InterfaceType::other},
        {"TAP", {"tun", ARPHRD_ETHER, false, false, ""}, InterfaceType::other},
        {"WireGuard", {"wireguard", ARPHRD_NONE, false, false, ""}, InterfaceType::other},
        {"IP in IP", {"ipip", ARPHRD_TUNNEL, false, false, ""}, InterfaceType::other},
        {"GRE over Ethernet", {"gretap", ARPHRD_ETHER, false, false, ""}, InterfaceType::other},
        {"VXLAN", {"vxlan", ARPHRD_ETHER, false, false, ""}, InterfaceType::other},
        {"dummy", {"dummy", ARPHRD_ETHER, false, false, ""}, InterfaceType::other},
        {"PPP", {"", ARPHRD_PPP, false, false, ""}, InterfaceType::other},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run names each wrong
    // row.
    for (const auto& c : cases) EXPECT_EQ(classifyLink(c.link), c.expected) << c.what;
}

TEST(NetworkPath, UsesATypeOnlyThroughAnInterfaceWithTheDefaultRoute) {
    NetworkPath path;
    // Each entry is name, index, type and whether it carries a default route. wlan0 is present
    // without the route, so wifi is not in use; no entry at all has the type other.
    path.availableInterfaces = {{"wlan0", 3, InterfaceType::wifi, false}, {"eth0", 2, InterfaceType::wiredEthernet, true}};
    EXPECT_TRUE(path.usesInterfaceType(InterfaceType::wiredEthernet));
    EXPECT_FALSE(path.usesInterfaceType(InterfaceType::wifi));
    EXPECT_FALSE(path.usesInterfaceType(InterfaceType::other));
}

// Paths the monitor delivered, for waiting on.
class Recorder {
public:
    // The returned closure holds a bare pointer to this recorder, so the recorder must stay alive
    // until the monitor makes no more calls.
    PathMonitor::UpdateHandler handler() {
        return [this](const NetworkPath& path) {
            // The monitor calls in from another thread while the test reads the list, so both
            // sides take the lock.
            std::lock_guard guard(lock_);
            paths_.push_back(path);
            changed_.notify_all();
        };
    }

    // Waits until the latest path satisfies the predicate; returns it.
    NetworkPath waitFor(const std::function<bool(const NetworkPath&)>& predicate, const char* what) {
        // Judges the newest path alone: a match that a later path has already replaced goes
        // unnoticed. If the newest path matches on entry, this returns without waiting.
        std::unique_lock guard(lock_);
        // The emptiness check has to come first, since back() on an empty vector is undefined.
        const bool ok = changed_.wait_for(guard, 10s, [&] { return !paths_.empty() && predicate(paths_.back()); });
        // A timeout is recorded as a nonfatal failure and the test goes on with the newest path,
        // or with a default one if none ever arrived.
        EXPECT_TRUE(ok) << "no path where " << what;
        return paths_.empty() ? NetworkPath{} : paths_.back();
    }

    // Hands out a copy, so the caller can walk the list without the lock while updates may still
    // arrive.
    std::vector<NetworkPath> paths() {
        std::lock_guard guard(lock_);
        return paths_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<NetworkPath> paths_;
};

// The result points into the given path and is valid only while that path lives and its list is
// unchanged. Assigning a new path to the same variable ends the use of earlier pointers. Null
// means no interface has that name.
const NetworkInterface* find(const NetworkPath& path, const std::string& name) {
    for (const auto& i : path.availableInterfaces)
        if (i.name == name) return &i;
    return nullptr;
}

// Both links are in the path, each carrying a default route.
std::function<bool(const NetworkPath&)> bothCarryTheDefaultRoute(std::string first, std::string second) {
    // The closure owns both names, because it outlives this function's parameters.
    return [first = std::move(first), second = std::move(second)](const NetworkPath& p) {
        const auto* a = find(p, first);
        const auto* b = find(p, second);
        // The null checks let the predicate run on paths that lack one or both links, which is
        // normal while the links are still being set up.
        return a && a->carriesDefaultRoute && b && b->carriesDefaultRoute;
    };
}

class NamespaceTest : public ::testing::Test {
protected:
    // A skip returns from here at once, so the body does not run and ns stays null. TearDown still
    // runs and copes with that.
    void SetUp() override {
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        ns = std::make_unique<NetworkNamespace>();
        ns->enter();
    }
    // Tunnels that the test did not close itself are closed before the namespace object goes.
    // Monitors local to the test body are already destroyed by then.
    void TearDown() override {
        for (int fd : tuns) ::close(fd);
        ns.reset();
    }
    // release() moves ownership of the descriptor into tuns; from here on the fixture has to close
    // it.
    int tun(const std::string& name) {
        tuns.push_back(orvinta::lab::openTun(name).release());
        return tuns.back();
    }
    void closeTun(int fd) {
        // Forgetting the descriptor first keeps TearDown from closing the same number again, which
        // by then could belong to something else.
        std::erase(tuns, fd);
        ::close(fd);
    }
    // Adds a link with an address and returns once a monitor that runs has
    // reported it: by then a monitor that still ran would have too.
    void addLateLinkSeenByAWitness() {
        // Declared before the monitor, so it is destroyed after it.
        Recorder witness;
        auto watching = makePathMonitor();
        watching->start(witness.handler(), "test.path-witness");
        // Waiting for the first path proves the witness is running before the link appears.
        witness.waitFor([](const NetworkPath&) { return true; }, "the witness has its first path");
        // The link also needs an address: one with nothing but an IPv6 link-local address is not
        // reported.
        ns->addLink("orvlate0");
        ns->ip({"addr", "add", "10.2.0.1/24", "dev", "orvlate0"});
        witness.waitFor([](const NetworkPath& p) { return find(p, "orvlate0") != nullptr; }, "the witness saw the link");
        watching->cancel();
    }

    std::unique_ptr<NetworkNamespace> ns;
    std::vector<int> tuns;
};

using PathMonitorTest = NamespaceTest;

// Walks one namespace through a series of states. Each step builds on the links, metrics and
// routes left by the earlier ones, so the order of the blocks matters.
TEST_F(PathMonitorTest, ReportsTheNamespacesLinksWithTheirTypesAsTheyChange) {
    Recorder recorder;
    auto monitor = makePathMonitor();
    monitor->start(recorder.handler(), "test.path-monitor");

    // A new namespace does have a loopback link, but it starts down, hence the empty list.
    recorder.waitFor([](const NetworkPath& p) { return p.status == PathStatus::unsatisfied && p.availableInterfaces.empty(); },
                     "a fresh namespace has nothing usable");

    ns->ip({"link", "set", "lo", "up"});
    // Being listed and making the path satisfied are separate: loopback appears, yet the status
    // stays unsatisfied because no default route exists.
    auto path = recorder.waitFor([](const NetworkPath& p) { return find(p, "lo") != nullptr; }, "loopback is up");
    EXPECT_EQ(find(path, "lo")->type, InterfaceType::loopback);
    EXPECT_EQ(path.status, PathStatus::unsatisfied);

    // An IPv6 link-local address alone does not make a link usable.
    ns->addLink("orvsix0");
    // The kernel assigns the link-local address some time after the link comes up. This polls for
    // up to 100 x 20 ms, about two seconds; without it, the later check that orvsix0 is absent
    // could pass merely because the link had no address yet.
    for (int i = 0; i < 100; ++i) {
        if (orvinta::lab::runCommand({"ip", "-n", ns->name(), "-6", "addr", "show", "dev", "orvsix0"})
                .output.find("fe80") != std::string::npos)
            break;
        std::this_thread::sleep_for(20ms);
    }
    // orvwire0 doubles as a marker: it is changed after orvsix0, so a path that shows it was built
    // when orvsix0 already existed.
    ns->addLink("orvwire0");
    ns->ip({"addr", "add", "10.1.0.1/24", "dev", "orvwire0"});
    path = recorder.waitFor([](const NetworkPath& p) { return find(p, "orvwire0") != nullptr; }, "the veth has an address");
    EXPECT_EQ(find(path, "orvsix0"), nullptr);
    EXPECT_EQ(find(path, "orvwire0")->type, InterfaceType::wiredEthernet);
    // Interface numbers belong to a namespace, so this lookup is only meaningful because the test
    // thread has entered it.
    EXPECT_EQ(find(path, "orvwire0")->index, if_nametoindex("orvwire0"));
    EXPECT_FALSE(find(path, "orvwire0")->carriesDefaultRoute);
    EXPECT_EQ(path.status, PathStatus::unsatisfied) << "no default route yet";

    // nodad skips duplicate address detection, so the address is usable at once instead of staying
    // tentative for a while.
    ns->ip({"-6", "addr", "add", "2001:db8:6::1/64", "dev", "orvsix0", "nodad"});
    // The metrics 300 here and 100 for orvwire0 fix the order checked further down: the lower
    // metric is preferred, whichever route was added first.
    ns->ip({"-6", "route", "add", "default", "dev", "orvsix0", "metric", "300"});
    ns->ip({"route", "add", "default", "dev", "orvwire0", "metric", "100"});
    path = recorder.waitFor(bothCarryTheDefaultRoute("orvsix0", "orvwire0"), "both links carry a default route");
    EXPECT_EQ(path.status, PathStatus::satisfied);
    EXPECT_TRUE(path.usesInterfaceType(InterfaceType::wiredEthernet));

    // A tunnel taking the default route with a better metric comes first, as other.
    const int tunFd = tun("orvtun0");
    ns->ip({"link", "set", "orvtun0", "up"});
    ns->ip({"addr", "add", "10.9.0.2/32", "dev", "orvtun0"});
    // Metric 50 beats 100 and 300, so the expected order is orvtun0, orvwire0, orvsix0 and then
    // lo, which has no default route.
    ns->ip({"route", "add", "default", "dev", "orvtun0", "metric", "50"});
    path = recorder.waitFor(
        [](const NetworkPath& p) { return find(p, "orvtun0") && find(p, "orvtun0")->carriesDefaultRoute; },
        "the tunnel carries the default route");
    // Fatal on purpose: the indexing below needs all four entries.
    ASSERT_EQ(path.availableInterfaces.size(), 4u);
    EXPECT_EQ(path.availableInterfaces[0].name, "orvtun0");
    EXPECT_EQ(path.availableInterfaces[0].type, InterfaceType::other);
    EXPECT_EQ(path.availableInterfaces[1].name, "orvwire0");
    EXPECT_EQ(path.availableInterfaces[2].name, "orvsix0");
    EXPECT_EQ(path.availableInterfaces[3].name, "lo") << "interfaces without a default route come last";
    EXPECT_TRUE(path.usesInterfaceType(InterfaceType::other));

    ns->ip({"link", "set", "orvwire0", "down"});
    path = recorder.waitFor([](const NetworkPath& p) { return find(p, "orvwire0") == nullptr; }, "the veth is down");
    EXPECT_NE(find(path, "orvtun0"), nullptr);

    // The kernel drops the link's IPv4 routes without telling anyone.
    ns->ip({"link", "set", "orvwire0", "up"});
    // The IPv4 address survives the link going down, so the link returns to the list without a new
    // address. Its default route does not return, and a monitor that kept the old route in memory
    // would still show it here.
    path = recorder.waitFor([](const NetworkPath& p) { return find(p, "orvwire0") != nullptr; }, "the veth is back");
    EXPECT_FALSE(find(path, "orvwire0")->carriesDefaultRoute);

    ns->ip({"link", "del", "orvsix0"});
    // A tunnel interface made through a descriptor goes away when that descriptor is closed, so no
    // link deletion is needed.
    closeTun(tunFd);
    path = recorder.waitFor(
        [](const NetworkPath& p) { return find(p, "orvtun0") == nullptr && find(p, "orvsix0") == nullptr; },
        "the tunnel and the IPv6 link are gone");
    // No default route remains: those of the tunnel and orvsix0 went with their links, and
    // orvwire0 lost its own when it was taken down.
    EXPECT_EQ(path.status, PathStatus::unsatisfied) << "only loopback is left";

    // The path that can be asked for must equal the last one delivered.
    EXPECT_EQ(monitor->currentPath(), path);
    const auto paths = recorder.paths();
    // Compares each update with the one before it, starting at the second. Kernel notifications
    // that leave the path the same must not reach the handler.
    for (size_t i = 1; i < paths.size(); ++i) EXPECT_NE(paths[i], paths[i - 1]) << "update " << i << " changed nothing";
    monitor->cancel();
}

// Every hop of a multipath default route carries it; after a burst of
// thousands of route notifications the path is still the namespace's own.
TEST_F(PathMonitorTest, FollowsMultipathDefaultRoutesAndBurstsOfRoutes) {
    Recorder recorder;
    auto monitor = makePathMonitor();
    monitor->start(recorder.handler(), "test.path-monitor");
    recorder.waitFor([](const NetworkPath&) { return true; }, "the first path arrived");

    ns->addLink("orvhopa0");
    ns->addLink("orvhopb0");
    ns->ip({"addr", "add", "10.3.0.1/24", "dev", "orvhopa0"});
    ns->ip({"addr", "add", "10.4.0.1/24", "dev", "orvhopb0"});
    // One route with two next hops, so a single route entry has to mark both links.
    ns->ip({"route", "add", "default", "metric", "20", "nexthop", "via", "10.3.0.2", "dev", "orvhopa0", "nexthop", "via",
            "10.4.0.2", "dev", "orvhopb0"});
    auto path = recorder.waitFor(bothCarryTheDefaultRoute("orvhopa0", "orvhopb0"), "both hops carry the default route");
    EXPECT_EQ(path.status, PathStatus::satisfied);

    // The namespace's name is part of the file name, which keeps runs in different namespaces from
    // sharing a batch file.
    const std::string batch = (std::filesystem::temp_directory_path() / ("orvinta-routes-" + ns->name())).string();
    {
        std::ofstream routes(batch);
        for (int i = 0; i < 4000; ++i)
            routes << "route add 172." << (16 + i / 256) << "." << (i % 256) << ".0/24 dev orvhopa0\n";
    }
    // One ip process adds the whole batch, so the notifications come in a dense burst.
    ns->ip({"-batch", batch});
    std::filesystem::remove(batch);
    // This link marks the end of the burst. Its metric 5 beats the multipath route's 20, so a
    // monitor that has caught up lists it first.
    ns->addLink("orvlast0");
    ns->ip({"addr", "add", "10.5.0.1/24", "dev", "orvlast0"});
    ns->ip({"route", "add", "default", "dev", "orvlast0", "metric", "5"});
    path = recorder.waitFor(
        [](const NetworkPath& p) { return find(p, "orvlast0") && find(p, "orvlast0")->carriesDefaultRoute; },
        "the link added after the burst carries the default route");
    EXPECT_EQ(path.availableInterfaces.front().name, "orvlast0");
    EXPECT_EQ(monitor->currentPath(), path);
    monitor->cancel();
}

TEST_F(PathMonitorTest, DeliversNothingAfterCancel) {
    Recorder recorder;
    auto monitor = makePathMonitor();
    monitor->start(recorder.handler(), "test.path-monitor");
    recorder.waitFor([](const NetworkPath&) { return true; }, "the first path arrived");
    monitor->cancel();
    // A second cancel must be harmless.
    monitor->cancel();
    // Counted after cancel has returned, when no delivery may still be on its way.
    const auto count = recorder.paths().size();

    addLateLinkSeenByAWitness();
    EXPECT_EQ(recorder.paths().size(), count);
}

using orvinta::lab::threadAsleep;

// Stages two overlapping cancels. The first delivery holds the monitor's thread inside the
// handler, a second thread calls cancel and blocks, and then the handler cancels too. Neither call
// may wait for the other.
TEST_F(PathMonitorTest, CancelFromTheHandlerWhileAnotherThreadCancels) {
    auto monitor = makePathMonitor();
    std::promise<void> inHandler;
    std::promise<pid_t> go;
    auto goFuture = go.get_future();
    std::atomic<bool> cancelling{false};
    std::atomic<int> calls{0};
    monitor->start(
        [&](const NetworkPath&) {
            // Only the first delivery takes part: the promise may be fulfilled just once, and a
            // second set_value would throw.
            if (calls++ != 0) return;
            inHandler.set_value();
            const pid_t other = goFuture.get();
            while (!cancelling) std::this_thread::yield();
            // The flag is raised just before the other thread calls cancel, so it does not show
            // that the call has blocked. The thread's state does.
            EXPECT_TRUE(threadAsleep(other)) << "the other thread is joining by now";
            monitor->cancel();
        },
        "test.path-monitor");
    // The other thread may start only once the handler is running; an earlier cancel could end the
    // monitor before its first delivery.
    inHandler.get_future().wait();
    // launch::async forces a thread of its own. A deferred task would not run until someone waited
    // for its result.
    auto cancelled = std::async(std::launch::async, [&] {
        // Passes the kernel's thread id, and does so before raising the flag, because the handler
        // takes the id first and then watches the flag.
        go.set_value(::gettid());
        cancelling = true;
        monitor->cancel();
    });
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready) << "the two cancels wait on each other";
    EXPECT_EQ(calls.load(), 1);
}

// Destroys the monitor on the very thread that is running its handler, so destruction can neither
// wait for that thread to end nor leave it delivering afterwards.
TEST_F(PathMonitorTest, MayBeDroppedFromItsOwnHandler) {
    std::unique_ptr<PathMonitor> monitor = makePathMonitor();
    std::promise<void> dropped;
    std::atomic<int> calls{0};
    monitor->start(
        [&](const NetworkPath&) {
            if (calls++ == 0) {
                // The handler still uses its captures after this line, so the closure has to
                // survive the monitor object until the call returns.
                monitor.reset();
                dropped.set_value();
            }
        },
        "test.path-monitor");
    ASSERT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
    // Changes the namespace after the drop; the count must stay at the one call that did the
    // dropping.
    addLateLinkSeenByAWitness();
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
