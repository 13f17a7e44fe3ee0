#include "OrvintaCore/Connection/NodeProbe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Probing/LaterWait.hpp"
#include "support/VirtualTime.hpp"

using namespace orvinta;
namespace asio = boost::asio;
using orvinta::testing::LaterWait;
using orvinta::testing::VirtualTime;
using orvinta::testing::waitAfter;

namespace {

Candidate candidate(std::string nodeID, std::optional<std::string> endpoint) {
    return Candidate{std::move(nodeID), "jp", {"wireguard"}, "low", std::move(endpoint)};
}

// A prober on virtual time: each host answers its scripted round trips after
// its scripted duration.
class ScriptedProber {
public:
    struct Script {
        double seconds = 1;
        std::vector<double> roundTrips{10, 11, 12};
    };

    explicit ScriptedProber(VirtualTime& time) : time_(time) {}

    std::map<std::string, Script> scripts;
    std::vector<std::string> hosts;
    int inFlight = 0;
    int mostInFlight = 0;
    int cancelled = 0;

    NodeProbe::Prober prober() {
        return [this](std::string host) { return measure(this, std::move(host)); };
    }

private:
    static asio::awaitable<std::vector<double>> measure(ScriptedProber* self, std::string host) {
        self->hosts.push_back(host);
        const auto script = self->scripts.contains(host) ? self->scripts.at(host) : Script{};
        self->mostInFlight = std::max(self->mostInFlight, ++self->inFlight);
        const bool finished = co_await self->time_.sleep(script.seconds);
        --self->inFlight;
        if (!finished) {
            ++self->cancelled;
            co_return std::vector<double>{};
        }
        co_return script.roundTrips;
    }

    VirtualTime& time_;
};

class NodeProbing : public ::testing::Test {
protected:
    std::vector<NodeMeasurement> measure(std::vector<Candidate> candidates,
                                         std::optional<double> cancelAt = std::nullopt) {
        auto result =
            time.complete(NodeProbe::measure(std::move(candidates), observedAt, prober.prober()), cancelAt);
        EXPECT_TRUE(result) << "the call never ended";
        return result.value_or(std::vector<NodeMeasurement>{});
    }

    asio::io_context io;
    VirtualTime time{io};
    ScriptedProber prober{time};
    const Date observedAt = Date::fromEpochSeconds(1'900'000'000.5);
};

}  // namespace

TEST(NodeProbeRules, MedianOfUsableRoundTrips) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<double> roundTrips;
        std::optional<double> expected;
    };
    const std::vector<Case> cases{
        {{12.0, 10.0, 11.0}, 11.0},
        {{10.0, 20.0, 30.0, 40.0}, 25.0},
        {{10.0, 20.0}, std::nullopt},
        {{}, std::nullopt},
        {{1, 2, nan, infinity, -1, 1500.5, 3}, 2.0},
        {{-0.0, 0.0, 5.0}, 0.0},
        {{1500, 1500, 1500}, 1500.0},
        {{10.25, 10.5, 10.75, 11.5}, 10.625},
        {{nan, 1, 2}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto median = NodeProbe::median(c.roundTrips);
        EXPECT_EQ(median, c.expected) << ::testing::PrintToString(c.roundTrips);
        if (median) {
            EXPECT_FALSE(std::signbit(*median));
        }
    }
}

TEST(NodeProbeRules, OnlyPlainICMPEndpointsAreProbed) {
    struct Case {
        std::optional<std::string> endpoint;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases{
        {"icmp://203.0.113.7", "203.0.113.7"},
        {"icmp://[2001:db8::7]", "2001:db8::7"},
        {"icmp://node.example", "node.example"},
        {std::nullopt, std::nullopt},
        {"ICMP://203.0.113.7", std::nullopt},
        {"icmp://203.0.113.7/", std::nullopt},
        {"icmp://203.0.113.7:7", std::nullopt},
        {"icmp://203.0.113.7?x=1", std::nullopt},
        {"icmp://203.0.113.7#f", std::nullopt},
        {"icmp://user@203.0.113.7", std::nullopt},
        {"icmp://user:secret@203.0.113.7", std::nullopt},
        {"https://203.0.113.7", std::nullopt},
        {"icmp:203.0.113.7", std::nullopt},
        {"icmp://", std::nullopt},
        {"203.0.113.7:443", std::nullopt},
        {"icmp://203.0.113.7 ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NodeProbe::probeHost(c.endpoint), c.host) << c.endpoint.value_or("(none)");
}

TEST_F(NodeProbing, EmptyListEndsAtOnce) {
    EXPECT_TRUE(measure({}).empty());
    EXPECT_EQ(time.now(), 0);
    EXPECT_TRUE(prober.hosts.empty());
}

TEST_F(NodeProbing, FirstEightAreProbedAllAtOnce) {
    std::vector<Candidate> candidates;
    for (int index = 0; index < 10; ++index) {
        const std::string host = "198.51.100." + std::to_string(index);
        candidates.push_back(candidate("node-" + std::to_string(index), "icmp://" + host));
        prober.scripts[host] = {1.0 + 0.1 * index, {20.0 + index, 10.0 + index, 30.0 + index}};
    }
    const auto measurements = measure(candidates);

    EXPECT_EQ(prober.hosts.size(), 8u);
    EXPECT_EQ(prober.mostInFlight, 8);
    EXPECT_DOUBLE_EQ(time.now(), 1.7);  // as long as the slowest, not the sum
    ASSERT_EQ(measurements.size(), 8u);
    for (int index = 0; index < 8; ++index) {
        EXPECT_EQ(measurements[index].node_id, "node-" + std::to_string(index));
        EXPECT_EQ(measurements[index].rtt_ms, 20.0 + index);
        EXPECT_EQ(measurements[index].observed_at, observedAt);
    }
}

TEST_F(NodeProbing, RejectedEndpointsStillUseUpTheFirstEight) {
    std::vector<Candidate> candidates{
        candidate("a", "icmp://198.51.100.1"), candidate("b", std::nullopt), candidate("c", "icmp://198.51.100.3:1"),
        candidate("d", "udp://198.51.100.4"),  candidate("e", "icmp://198.51.100.5/"), candidate("f", "icmp://[2001:db8::6]"),
        candidate("g", std::nullopt),          candidate("h", std::nullopt),          candidate("i", "icmp://198.51.100.9"),
    };
    const auto measurements = measure(candidates);
    ASSERT_EQ(measurements.size(), 2u);
    EXPECT_EQ(measurements[0].node_id, "a");
    EXPECT_EQ(measurements[1].node_id, "f");
    EXPECT_EQ(prober.hosts, (std::vector<std::string>{"198.51.100.1", "2001:db8::6"}));
}

TEST_F(NodeProbing, ResultIsSortedWhateverTheFinishingOrder) {
    prober.scripts["198.51.100.1"] = {3.0, {5, 5, 5}};
    prober.scripts["198.51.100.2"] = {2.0, {6, 6}};  // too few replies: no median
    prober.scripts["198.51.100.3"] = {1.0, {7, 7, 7}};
    const auto measurements = measure({candidate("alpha", "icmp://198.51.100.1"), candidate("beta", "icmp://198.51.100.2"),
                                       candidate("gamma", "icmp://198.51.100.3")});
    ASSERT_EQ(measurements.size(), 3u);
    EXPECT_EQ(measurements[0], (NodeMeasurement{"alpha", 5.0, observedAt}));
    EXPECT_EQ(measurements[1], (NodeMeasurement{"beta", std::nullopt, observedAt}));
    EXPECT_EQ(measurements[2], (NodeMeasurement{"gamma", 7.0, observedAt}));
}

TEST_F(NodeProbing, CancellationKeepsOnlyFinishedMeasurements) {
    prober.scripts["198.51.100.1"] = {1.0, {5, 5, 5}};
    prober.scripts["198.51.100.2"] = {2.0, {6, 6, 6}};
    prober.scripts["198.51.100.3"] = {2.0, {7, 7, 7}};
    const auto measurements = measure({candidate("a", "icmp://198.51.100.1"), candidate("b", "icmp://198.51.100.2"),
                                       candidate("c", "icmp://198.51.100.3")},
                                      1.5);
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0].node_id, "a");
    EXPECT_EQ(prober.cancelled, 2);
    EXPECT_DOUBLE_EQ(time.now(), 1.5);
}

TEST(NodeProbeDefault, NamesAreMeasuredWithoutRoundTrip) {
    // The real prober never resolves names: nothing is sent for this one.
    asio::io_context io;
    const Date observedAt = Date::fromEpochSeconds(1'900'000'000);
    std::vector<NodeMeasurement> measurements;
    asio::co_spawn(io, NodeProbe::measure({candidate("n1", "icmp://node.invalid")}, observedAt),
                   [&](std::exception_ptr, std::vector<NodeMeasurement> value) { measurements = std::move(value); });
    io.run();
    ASSERT_EQ(measurements.size(), 1u);
    EXPECT_EQ(measurements[0], (NodeMeasurement{"n1", std::nullopt, observedAt}));
}

TEST_F(NodeProbing, ACallerCancelledWhileProbesRunStaysCancelled) {
    struct Case {
        std::string name;
        std::optional<double> cancelAt;
        LaterWait expected;
    };
    const std::vector<Case> cases{
        {"not cancelled", std::nullopt, LaterWait::completed},
        {"cancelled while the second probe runs", 1.5, LaterWait::cancelled},
    };
    for (const auto& c : cases) {
        prober.scripts["198.51.100.1"] = {1.0, {5, 5, 5}};
        prober.scripts["198.51.100.2"] = {2.0, {6, 6, 6}};
        std::vector<Candidate> candidates{candidate("a", "icmp://198.51.100.1"), candidate("b", "icmp://198.51.100.2")};
        const auto outcome = time.complete(
            waitAfter(NodeProbe::measure(std::move(candidates), observedAt, prober.prober())),
            c.cancelAt ? std::optional<double>(time.now() + *c.cancelAt) : std::nullopt);
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(*outcome, c.expected) << c.name;
    }
    EXPECT_EQ(prober.cancelled, 1);
}
