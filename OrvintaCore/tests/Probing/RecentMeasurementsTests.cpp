#include "OrvintaCore/Connection/RecentMeasurements.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

using namespace orvinta;
namespace asio = boost::asio;
using Clock = RecentMeasurements::Clock;

namespace {

Candidate offeredNode(std::string nodeID, std::optional<std::string> endpoint) {
    return Candidate{std::move(nodeID), "jp-tyo", {"wireguard"}, "low", std::move(endpoint)};
}

Candidate icmpNode(std::string nodeID, const std::string& host) { return offeredNode(std::move(nodeID), "icmp://" + host); }

// Measures every candidate it is given, each with the round trip its call
// number gives, and remembers what it was asked to measure.
class CountingProbe {
public:
    std::vector<std::vector<std::string>> calls;

    RecentMeasurements::Measure measure() {
        return [this](std::vector<Candidate> candidates, Date observedAt) -> asio::awaitable<std::vector<NodeMeasurement>> {
            std::vector<std::string> asked;
            std::vector<NodeMeasurement> measured;
            for (const Candidate& each : candidates) {
                asked.push_back(each.node_id);
                measured.push_back({each.node_id, 10.0 * static_cast<double>(calls.size() + 1), observedAt});
            }
            calls.push_back(std::move(asked));
            co_return measured;
        };
    }
};

class RecentMeasuring : public ::testing::Test {
protected:
    std::vector<NodeMeasurement> measure(const std::vector<Candidate>& candidates, Date observedAt) {
        std::optional<std::vector<NodeMeasurement>> result;
        asio::co_spawn(io, recent.measure(candidates, observedAt, probe.measure()),
                       [&](std::exception_ptr, std::vector<NodeMeasurement> value) { result = std::move(value); });
        io.restart();
        io.run();
        EXPECT_TRUE(result) << "the call never ended";
        return result.value_or(std::vector<NodeMeasurement>{});
    }

    static std::vector<std::string> nodes(const std::vector<NodeMeasurement>& measurements) {
        std::vector<std::string> ids;
        for (const auto& each : measurements) ids.push_back(each.node_id);
        return ids;
    }

    asio::io_context io;
    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    RecentMeasurements recent{[this] { return now; }};
    CountingProbe probe;
    const Date screenPage = Date::fromEpochSeconds(1'900'000'000);
    const Date attemptPage = Date::fromEpochSeconds(1'900'000'030);
    const std::vector<Candidate> page = {icmpNode("node-b", "192.0.2.2"), icmpNode("node-a", "192.0.2.1"),
                                         icmpNode("node-c", "[2001:db8::3]")};
};

TEST_F(RecentMeasuring, AFreshMeasurementIsSentAgainInsteadOfProbingTheNodeAgain) {
    const auto first = measure(page, screenPage);
    ASSERT_EQ(probe.calls.size(), 1u);
    EXPECT_EQ(probe.calls[0], (std::vector<std::string>{"node-b", "node-a", "node-c"}));
    EXPECT_EQ(nodes(first), (std::vector<std::string>{"node-a", "node-b", "node-c"}));

    // Within the fresh span: nothing probed, the same figures with the time
    // stamp of the page they were measured for.
    now += RecentMeasurements::freshFor - std::chrono::seconds(1);
    const auto again = measure(page, attemptPage);
    EXPECT_EQ(probe.calls.size(), 1u);
    EXPECT_EQ(again, first);
    for (const auto& each : again) EXPECT_EQ(each.observed_at, screenPage);

    // Once it is no longer fresh, the nodes are probed again.
    now += std::chrono::seconds(1);
    const auto later = measure(page, attemptPage);
    ASSERT_EQ(probe.calls.size(), 2u);
    EXPECT_EQ(probe.calls[1], (std::vector<std::string>{"node-b", "node-a", "node-c"}));
    ASSERT_EQ(later.size(), 3u);
    EXPECT_EQ(later[0].rtt_ms, 20.0);
    EXPECT_EQ(later[0].observed_at, attemptPage);
}

// Only the nodes without a fresh measurement at the same probe host are
// probed; the answer is what NodeProbe gives: the first eight candidates with
// an icmp endpoint, sorted by node.
TEST_F(RecentMeasuring, OnlyTheNodesWithoutAFreshMeasurementAreProbed) {
    struct Case {
        const char* name;
        std::vector<Candidate> attempt;
        std::vector<std::string> probed;    // empty: no probe at all
        std::vector<std::string> answered;  // node ids, in order
    };
    const std::vector<Case> cases = {
        {"the same nodes", page, {}, {"node-a", "node-b", "node-c"}},
        {"a new node beside known ones", {icmpNode("node-d", "192.0.2.4"), page[0]}, {"node-d"}, {"node-b", "node-d"}},
        {"a known node at another host", {icmpNode("node-a", "192.0.2.9"), page[0]}, {"node-a"}, {"node-a", "node-b"}},
        {"endpoints NodeProbe refuses",
         {offeredNode("node-a", std::nullopt), offeredNode("node-b", "icmp://192.0.2.2:7"), offeredNode("node-e", "tcp://192.0.2.5")},
         {},
         {}},
        {"a known node after the eighth candidate",
         {icmpNode("n1", "198.51.100.1"), icmpNode("n2", "198.51.100.2"), icmpNode("n3", "198.51.100.3"), icmpNode("n4", "198.51.100.4"),
          icmpNode("n5", "198.51.100.5"), icmpNode("n6", "198.51.100.6"), icmpNode("n7", "198.51.100.7"), icmpNode("n8", "198.51.100.8"),
          page[1]},
         {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"},
         {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recent.clear();
        probe.calls.clear();
        recent.keep(page, {{"node-a", 12.5, screenPage}, {"node-b", std::nullopt, screenPage}, {"node-c", 30, screenPage}});
        const auto answer = measure(c.attempt, attemptPage);
        if (c.probed.empty()) {
            EXPECT_TRUE(probe.calls.empty());
        } else {
            ASSERT_EQ(probe.calls.size(), 1u);
            EXPECT_EQ(probe.calls[0], c.probed);
        }
        EXPECT_EQ(nodes(answer), c.answered);
        for (const auto& each : answer) {
            if (each.node_id == "node-b") {
                // A node that did not answer the screen's probe stays without a figure.
                EXPECT_FALSE(each.rtt_ms);
                EXPECT_EQ(each.observed_at, screenPage);
            }
        }
    }
}

// What keep() is given beyond the probed candidates is not taken, and the
// store keeps no more than its capacity.
TEST_F(RecentMeasuring, KeepsOnlyWhatWasProbedAndNoMoreThanItsCapacity) {
    recent.keep(page, {{"node-x", 5, screenPage}});
    EXPECT_FALSE(recent.fresh(icmpNode("node-x", "192.0.2.2")));

    std::vector<Candidate> many;
    for (std::size_t index = 0; index <= RecentMeasurements::capacity; ++index) {
        const std::vector<Candidate> one = {icmpNode("many-" + std::to_string(index), "203.0.113.1")};
        recent.keep(one, {{one[0].node_id, 1, screenPage}});
        many.push_back(one[0]);
        now += std::chrono::milliseconds(1);
    }
    EXPECT_FALSE(recent.fresh(many.front())) << "the oldest went";
    EXPECT_TRUE(recent.fresh(many.back()));
    EXPECT_TRUE(recent.fresh(many[1]));
}

}  // namespace
