// The prober against the kernel's ping sockets, inside network namespaces of
// the test's own: each scenario runs on a thread that unshares its network
// namespace, so only that thread (and the prober's worker threads it starts)
// sees the namespace's loopback, and the namespace goes away with the thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "OrvintaCore/Connection/ICMPPinger.hpp"
#include "OrvintaCore/Connection/NodeProbe.hpp"
#include "OrvintaCore/Connection/RegionRecommendation.hpp"

using namespace orvinta;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct NamespaceSetup {
    bool pingAllowed = true;
    bool echoIgnored = false;
};

bool writeSetting(const std::string& path, const std::string& value) {
    std::ofstream file(path);
    file << value;
    file.flush();
    return static_cast<bool>(file);
}

// Why the namespace could not be made, or nothing once `body` has run in it.
std::optional<std::string> inNamespace(const NamespaceSetup& setup, const std::function<void()>& body) {
    std::optional<std::string> problem;
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            problem = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
            return;
        }
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        const bool loopbackUp = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                                (request.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
        if (control >= 0) ::close(control);
        if (!loopbackUp) {
            problem = std::string("cannot bring up the namespace's loopback: ") + std::strerror(errno);
            return;
        }
        if (!writeSetting("/proc/sys/net/ipv4/ping_group_range", setup.pingAllowed ? "0 2147483647" : "1 0")) {
            problem = "cannot set net.ipv4.ping_group_range in the namespace";
            return;
        }
        if (setup.echoIgnored && (!writeSetting("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1") ||
                                  !writeSetting("/proc/sys/net/ipv6/icmp/echo_ignore_all", "1"))) {
            problem = "cannot make the namespace ignore echo requests";
            return;
        }
        body();
    });
    worker.join();
    return problem;
}

// Whether this thread may open an ICMP datagram socket.
bool pingSocketAllowed() {
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (descriptor < 0) return false;
    ::close(descriptor);
    return true;
}

template <class T>
T runToEnd(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        if (error) std::rethrow_exception(error);
        result = std::move(value);
    });
    io.run();
    return std::move(*result);
}

struct Timed {
    std::vector<double> roundTrips;
    double seconds = 0;
};

Timed measureTimed(const std::string& host) {
    asio::io_context io;
    const auto start = Clock::now();
    Timed timed;
    timed.roundTrips = runToEnd(io, ICMPPinger::measure(host));
    timed.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return timed;
}

// The threads of this process now.
std::size_t processThreadCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

#define SKIP_UNLESS_MADE(problem) \
    if (problem) GTEST_SKIP() << *problem

}  // namespace

TEST(ICMPPingerNamespace, LoopbackRepliesAreMatched) {
    Timed v4, v6;
    const auto problem = inNamespace({}, [&] {
        v4 = measureTimed("127.0.0.1");
        v6 = measureTimed("::1");
    });
    SKIP_UNLESS_MADE(problem);

    for (const auto* run : {&v4, &v6}) {
        ASSERT_EQ(run->roundTrips.size(), 5u);
        for (const double rtt : run->roundTrips) {
            EXPECT_GE(rtt, 0);
            EXPECT_LT(rtt, 100);
        }
        // Five requests 200 ms apart, ended by the fifth reply.
        EXPECT_GE(run->seconds, 0.79);
        EXPECT_LT(run->seconds, 1.5);
    }
}

TEST(ICMPPingerNamespace, UnansweredRequestsTimeOut) {
    Timed timed;
    const auto problem = inNamespace({.echoIgnored = true}, [&] { timed = measureTimed("127.0.0.1"); });
    SKIP_UNLESS_MADE(problem);

    EXPECT_TRUE(timed.roundTrips.empty());
    EXPECT_GE(timed.seconds, 2.29);
    EXPECT_LT(timed.seconds, 3.5);
}

TEST(ICMPPingerNamespace, RefusedPingSocketsGiveNothingAtOnce) {
    bool refused = false;
    Timed v4, v6;
    const auto problem = inNamespace({.pingAllowed = false}, [&] {
        // Even root is refused: the kernel checks only the group range.
        refused = !pingSocketAllowed();
        v4 = measureTimed("127.0.0.1");
        v6 = measureTimed("::1");
    });
    SKIP_UNLESS_MADE(problem);

    ASSERT_TRUE(refused) << "ping sockets still allowed with ping_group_range 1 0";
    for (const auto* run : {&v4, &v6}) {
        EXPECT_TRUE(run->roundTrips.empty());
        EXPECT_LT(run->seconds, 0.2);
    }
}

TEST(ICMPPingerNamespace, CancellingTheCallerEndsTheMeasurementEmpty) {
    std::vector<double> roundTrips{-1};
    double seconds = 0;
    const auto problem = inNamespace({}, [&] {
        asio::io_context io;
        asio::cancellation_signal signal;
        // Taken before the timer is armed, so the measured time cannot come out short.
        const auto start = Clock::now();
        asio::steady_timer timer(io, std::chrono::milliseconds(500));
        timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
        asio::co_spawn(io, ICMPPinger::measure("127.0.0.1"),
                       asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, std::vector<double> value) {
                           roundTrips = std::move(value);
                           seconds = std::chrono::duration<double>(Clock::now() - start).count();
                       }));
        io.run();
    });
    SKIP_UNLESS_MADE(problem);

    // Three replies were in by then; a cancelled call still returns nothing.
    EXPECT_TRUE(roundTrips.empty());
    EXPECT_GE(seconds, 0.5);
    EXPECT_LT(seconds, 0.7);
}

TEST(ICMPPingerNamespace, RegionLatencyOverRealProbes) {
    std::vector<NodeMeasurement> measurements;
    std::optional<std::string> fastest;
    const auto problem = inNamespace({}, [&] {
        const Date serverTime = Date::fromEpochSeconds(1.9e9);
        const std::vector<Candidate> candidates{
            {"n-loop", "jp", {"wireguard"}, "low", "icmp://127.0.0.1"},
            {"n-loop6", "jp", {"wireguard"}, "low", "icmp://[::1]"},
            {"n-name", "jp", {"wireguard"}, "low", "icmp://node.invalid"},
        };
        {
            asio::io_context io;
            measurements = runToEnd(io, NodeProbe::measure(candidates, serverTime));
        }
        const std::vector<Region> regions{{"jp", "Japan", true, {"wireguard"}, "JP", std::nullopt},
                                          {"sg", "Singapore", true, {"wireguard"}, "SG", std::nullopt}};
        RegionRecommendation::NodeCandidates api = [&](std::string path) -> asio::awaitable<Page<Candidate>> {
            // Singapore's nodes answer nothing usable: a name cannot be probed.
            if (path.find("region_code=sg") != std::string::npos)
                co_return Page<Candidate>{{{"n-sg", "sg", {"wireguard"}, "low", "icmp://node.invalid"}},
                                          std::nullopt,
                                          serverTime};
            co_return Page<Candidate>{candidates, std::nullopt, serverTime};
        };
        asio::io_context io;
        fastest = runToEnd(io, RegionRecommendation::fastest(api, regions, VPNProtocol::auto_));
    });
    SKIP_UNLESS_MADE(problem);

    ASSERT_EQ(measurements.size(), 3u);
    EXPECT_EQ(measurements[0].node_id, "n-loop");
    ASSERT_TRUE(measurements[0].rtt_ms);
    EXPECT_LT(*measurements[0].rtt_ms, 100);
    EXPECT_EQ(measurements[1].node_id, "n-loop6");
    EXPECT_TRUE(measurements[1].rtt_ms);
    EXPECT_EQ(measurements[2].node_id, "n-name");
    EXPECT_FALSE(measurements[2].rtt_ms);
    for (const auto& measurement : measurements) EXPECT_EQ(measurement.observed_at, Date::fromEpochSeconds(1.9e9));
    EXPECT_EQ(fastest, "jp");
}

TEST(ICMPPingerNamespace, DestroyingTheContextMidMeasurementEndsTheWorker) {
    std::size_t before = 0, during = 0, after = 0;
    bool resumed = false;
    const auto problem = inNamespace({}, [&] {
        before = processThreadCount();
        {
            asio::io_context io;
            asio::co_spawn(io, ICMPPinger::measure("127.0.0.1"),
                           [&](std::exception_ptr, std::vector<double>) { resumed = true; });
            // About half of the requests are out when the context goes away.
            io.run_for(std::chrono::milliseconds(100));
            during = processThreadCount();
        }
        after = processThreadCount();
        // A worker left behind would still hand its result to the freed
        // context: let it, so that the address sanitizer reports it here.
        for (int wait = 0; wait < 300 && processThreadCount() > before; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    SKIP_UNLESS_MADE(problem);

    EXPECT_EQ(during, before + 1) << "no measurement was running";
    EXPECT_EQ(after, before) << "the worker outlived the context";
    EXPECT_FALSE(resumed);
}
