/*
 * Checks how regions are filtered, ordered and compared by latency, from the plain rules up to the
 * concurrent run over all of them. The RegionRules tests call the rules directly with built
 * regions and maps. The RegionLatencies tests run the whole coroutine: a fake backend answers
 * candidate pages by request path, the candidates taken from a page go to a scripted measurer, and
 * the resulting map is compared with the scripted figures. Measurements sleep on virtual time, so
 * how many run at once, how long the run takes and when it is cancelled are exact numbers. Pages
 * and round trips must be set up before the call, because the fakes look them up while it runs.
 */
#include "OrvintaCore/Connection/RegionRecommendation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "Probing/LaterWait.hpp"
#include "support/VirtualTime.hpp"

using namespace orvinta;
using namespace orvinta::RegionRecommendation;
namespace asio = boost::asio;
using orvinta::testing::LaterWait;
using orvinta::testing::VirtualTime;
using orvinta::testing::waitAfter;

namespace {

using Reasons = std::map<std::string, std::string>;

// The name is derived from the code and the reasons are keyed by protocol, so a test spells out
// just what its rule looks at.
Region region(std::string code, std::vector<std::string> protocols, bool available = true,
              std::optional<Reasons> reasons = std::nullopt) {
    return Region{code, code + " name", available, std::move(protocols), std::nullopt, std::move(reasons)};
}

// Keeps the order of the regions, so comparing the result also checks their order.
std::vector<std::string> codes(const std::vector<Region>& regions) {
    std::vector<std::string> result;
    for (const auto& r : regions) result.push_back(r.code);
    return result;
}

// Every node shares one endpoint. That does no harm here, since the scripted measurer finds its
// figure by node id and not by host.
Candidate node(std::string id, std::string regionCode, std::string protocol) {
    return Candidate{std::move(id), std::move(regionCode), {std::move(protocol)}, "low", "icmp://192.0.2.1"};
}

// These are the source texts. The expected values pass them through L10n::text, so the comparison
// follows the language in use.
const std::string approvalText = "当前客户端的 Hushveil 兼容性尚未获批，请使用其他协议或联系支持。";
const std::string bindingText = "请重新登录并登记此设备后使用 Hushveil。";

// The backend's node-candidates answers, by request path.
class FakeBackend {
public:
    // Keyed by the full path with its query, so a request that differs in any parameter misses its
    // page and gets the 404.
    std::map<std::string, Page<Candidate>> pages;
    std::set<std::string> failing;
    std::vector<std::string> requests;

    // The server time matters to the tests: it is the time stamp the measurer is expected to
    // receive for this page's candidates.
    void add(const std::string& protocol, const std::string& regionCode, std::vector<Candidate> items,
             double serverTime = 1.9e9) {
        pages[nodeCandidatesPath(protocol, regionCode)] =
            Page<Candidate>{std::move(items), "next", Date::fromEpochSeconds(serverTime)};
    }

    // The returned function holds a pointer to this backend, which must therefore outlive the run.
    NodeCandidates api() {
        return [this](std::string path) { return get(this, std::move(path)); };
    }

private:
    // A static coroutine that takes its state as parameters: they are kept in the coroutine frame,
    // whereas captures of a lambda coroutine would live in the lambda object and could be gone by
    // the time the body runs.
    static asio::awaitable<Page<Candidate>> get(FakeBackend* self, std::string path) {
        // Recorded before the failure checks, so requests that end in an error are counted too.
        self->requests.push_back(path);
        if (self->failing.contains(path)) throw APIProblem("server_error", 503, "req-1");
        const auto page = self->pages.find(path);
        if (page == self->pages.end()) throw APIProblem("not_found", 404, "req-2");
        co_return page->second;
    }
};

// Measurements on virtual time: every call takes `seconds` and reports the
// scripted round trip of each node (none when unscripted).
class ScriptedMeasurer {
public:
    explicit ScriptedMeasurer(VirtualTime& time) : time_(time) {}

    double seconds = 1;
    // A node scripted as nullopt and a node missing here give the same result, a measurement
    // without a round trip.
    std::map<std::string, std::optional<double>> roundTrips;
    std::vector<NodeMeasurement> extra;  // reported on top, e.g. for nodes never asked for
    std::vector<std::vector<Candidate>> calls;
    std::vector<Date> stamps;
    int inFlight = 0;
    // The peak of inFlight over the whole test; it shows how many regions were measured side by
    // side.
    int mostInFlight = 0;
    // Counts the calls whose sleep was cut short. They still appear in calls, which is filled
    // before the sleep.
    int cancelled = 0;

    Measurer measurer() {
        return [this](std::vector<Candidate> candidates, Date observedAt) {
            return measure(this, std::move(candidates), observedAt);
        };
    }

private:
    // Static for the same reason as the backend's coroutine: the state travels as a parameter
    // instead of a lambda capture.
    static asio::awaitable<std::vector<NodeMeasurement>> measure(ScriptedMeasurer* self,
                                                                 std::vector<Candidate> candidates, Date observedAt) {
        self->calls.push_back(candidates);
        self->stamps.push_back(observedAt);
        // The increment happens before the comparison, so the peak includes this call.
        self->mostInFlight = std::max(self->mostInFlight, ++self->inFlight);
        // The sleep reports false when it is cancelled, which lets the code below do its counting
        // instead of being unwound by an exception.
        const bool finished = co_await self->time_.sleep(self->seconds);
        // Done before the check, so a cancelled call leaves the count as well.
        --self->inFlight;
        if (!finished) {
            ++self->cancelled;
            co_return std::vector<NodeMeasurement>{};
        }
        std::vector<NodeMeasurement> result = self->extra;
        for (const auto& candidate : candidates) {
            const auto scripted = self->roundTrips.find(candidate.node_id);
            result.push_back({candidate.node_id, scripted == self->roundTrips.end() ? std::nullopt : scripted->second,
                              observedAt});
        }
        co_return result;
    }

    VirtualTime& time_;
};

// Member order matters: the clock is built on io and the measurer keeps a reference to the clock,
// so each must be declared after what it uses.
class RegionLatencies : public ::testing::Test {
protected:
    // cancelAt is a moment on the virtual clock, not a delay from the start of the call; the two
    // agree only while the clock is still at zero.
    LatencyMap latencies(std::vector<Region> regions, VPNProtocol preference,
                         std::optional<double> cancelAt = std::nullopt) {
        auto result = time.complete(
            RegionRecommendation::latencies(backend.api(), std::move(regions), preference, measurer.measurer()),
            cancelAt);
        EXPECT_TRUE(result) << "the call never ended";
        return result.value_or(LatencyMap{});
    }

    asio::io_context io;
    VirtualTime time{io};
    FakeBackend backend;
    ScriptedMeasurer measurer{time};
};

}  // namespace

// The order counts for auto_: it is the order in which the protocols are tried for a region.
TEST(RegionRules, AcceptedProtocols) {
    EXPECT_EQ(acceptedProtocols(VPNProtocol::auto_), (std::vector<std::string>{"orvinta_hush", "wireguard"}));
    EXPECT_EQ(acceptedProtocols(VPNProtocol::openvpn), (std::vector<std::string>{"openvpn"}));
    EXPECT_EQ(acceptedProtocols(VPNProtocol::orvinta_rushline), (std::vector<std::string>{"orvinta_rushline"}));
}

// For auto_, cn moves from sixth place to the front while jp and hk keep their input order. sg is
// dropped as unavailable, and tw because it offers no protocol.
TEST(RegionRules, EligibleRegions) {
    const std::vector<Region> regions{
        region("jp", {"wireguard"}),
        region("us-east", {"openvpn"}),
        region("sg", {"wireguard"}, false),
        region("hk", {"orvinta_hush", "ikev2"}),
        region("tw", {}),
        region("cn", {"wireguard", "openvpn"}),
        region("de", {"WireGuard"}),  // raw values compare exactly
    };
    struct Case {
        VPNProtocol preference;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {VPNProtocol::auto_, {"cn", "jp", "hk"}},
        {VPNProtocol::wireguard, {"cn", "jp"}},
        {VPNProtocol::openvpn, {"cn", "us-east"}},
        {VPNProtocol::ikev2, {"hk"}},
        {VPNProtocol::orvinta_rushline, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codes(eligibleRegions(regions, c.preference)), c.expected) << rawValue(c.preference);

    // Only the exact code "cn" moves to the front.
    EXPECT_EQ(codes(eligibleRegions({region("jp", {"wireguard"}), region("CN", {"wireguard"}),
                                     region("cn-south", {"wireguard"})},
                                    VPNProtocol::wireguard)),
              (std::vector<std::string>{"jp", "CN", "cn-south"}));
}

// A message is due only when no region is eligible and the preference includes orvinta_hush. In
// the first case the binding reason comes first in the list, yet approval wins, and it is read
// from a region that is itself unavailable.
TEST(RegionRules, UnavailableMessage) {
    const Reasons approval{{"orvinta_hush", "protocol_approval_required"}};
    const Reasons binding{{"orvinta_hush", "device_binding_required"}};
    const Reasons otherProtocol{{"wireguard", "protocol_approval_required"}};
    struct Case {
        const char* name;
        std::vector<Region> regions;
        VPNProtocol preference;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"approval wins over binding",
         {region("a", {"openvpn"}, true, binding), region("b", {"openvpn"}, false, approval)},
         VPNProtocol::auto_,
         L10n::text(approvalText)},
        {"binding", {region("a", {"openvpn"}, true, binding)}, VPNProtocol::orvinta_hush, L10n::text(bindingText)},
        {"a region is eligible", {region("a", {"wireguard"}), region("b", {"openvpn"}, true, approval)},
         VPNProtocol::auto_, std::nullopt},
        {"not a Hushveil preference", {region("a", {"wireguard"}, true, approval)}, VPNProtocol::openvpn,
         std::nullopt},
        {"reason of another protocol", {region("a", {"openvpn"}, true, otherProtocol)}, VPNProtocol::auto_,
         std::nullopt},
        {"unknown reason", {region("a", {}, true, Reasons{{"orvinta_hush", "maintenance"}})}, VPNProtocol::auto_,
         std::nullopt},
        {"no reasons at all", {region("a", {}), region("b", {}, true, Reasons{})}, VPNProtocol::auto_, std::nullopt},
        {"no regions", {}, VPNProtocol::auto_, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unavailableMessage(c.regions, c.preference), c.expected) << c.name;
}

TEST(RegionRules, NodeCandidatesPath) {
    EXPECT_EQ(nodeCandidatesPath("orvinta_hush", "us-east"),
              "/v1/node-candidates?protocol=orvinta_hush&region_code=us-east&selection=quality&limit=8");
    // Reserved characters must be escaped, or the "&" in the code would start a new query
    // parameter. The "é" becomes its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(nodeCandidatesPath("wireguard", "a b&c=d/é"),
              "/v1/node-candidates?protocol=wireguard&region_code=a%20b%26c%3Dd%2F%C3%A9&selection=quality&limit=8");
}

// Negative, NaN and infinite figures are not usable, while 0 is. A figure of exactly 3000 still
// counts, and on a tie the code that sorts first wins: hk before jp, both at 20.
TEST(RegionRules, FastestOfAMap) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        LatencyMap latencies;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{{"jp", 20}, {"hk", 20}, {"sg", 5000}}, "hk"},
        {{{"jp", 30}, {"hk", 40}}, "jp"},
        {{{"jp", -1}, {"hk", nan}, {"sg", std::numeric_limits<double>::infinity()}}, std::nullopt},
        {{{"jp", 3000}, {"hk", 3000.5}}, "jp"},
        {{{"jp", 0.25}, {"hk", 0}}, "hk"},
    };
    for (const auto& c : cases) EXPECT_EQ(fastest(c.latencies), c.expected) << ::testing::PrintToString(c.latencies);
}

// Each measurement takes one virtual second. With seven regions, four run from 0 to 1 and the
// other three from 1 to 2, hence the end at 2.0; one at a time would take 7. cn is given last but
// requested first.
TEST_F(RegionLatencies, FourRegionsAtATimeInEligibleOrder) {
    std::vector<Region> regions;
    for (const char* code : {"r1", "r2", "r3", "r4", "r5", "r6", "cn"}) {
        regions.push_back(region(code, {"wireguard"}));
        backend.add("wireguard", code, {node(std::string("n-") + code, code, "wireguard")});
        measurer.roundTrips[std::string("n-") + code] = 10.5;
    }
    const auto map = latencies(regions, VPNProtocol::wireguard);

    EXPECT_EQ(measurer.mostInFlight, 4);
    EXPECT_DOUBLE_EQ(time.now(), 2.0);
    ASSERT_EQ(backend.requests.size(), 7u);
    EXPECT_EQ(backend.requests[0], nodeCandidatesPath("wireguard", "cn"));
    EXPECT_EQ(backend.requests[1], nodeCandidatesPath("wireguard", "r1"));
    EXPECT_EQ(backend.requests[6], nodeCandidatesPath("wireguard", "r6"));
    EXPECT_EQ(map.size(), 7u);
    EXPECT_EQ(map.at("r4"), 10.5);
}

// h1 is measured but has no round trip, so the hush page yields nothing and WireGuard is tried
// next. The region lists wireguard first, yet orvinta_hush is requested first: the order comes
// from the accepted protocols. Of 42.5 and 17.25 the smaller stands for the region.
TEST_F(RegionLatencies, AutoFallsBackToWireGuard) {
    backend.add("orvinta_hush", "jp", {node("h1", "jp", "orvinta_hush")});
    backend.add("wireguard", "jp", {node("w1", "jp", "wireguard"), node("w2", "jp", "wireguard")});
    measurer.roundTrips = {{"h1", std::nullopt}, {"w1", 42.5}, {"w2", 17.25}};

    const auto map = latencies({region("jp", {"wireguard", "orvinta_hush"})}, VPNProtocol::auto_);
    EXPECT_EQ(map, (LatencyMap{{"jp", 17.25}}));
    EXPECT_EQ(backend.requests,
              (std::vector<std::string>{nodeCandidatesPath("orvinta_hush", "jp"), nodeCandidatesPath("wireguard", "jp")}));
}

// jp gets an empty hush page and hk a 503; neither ends the run, and both go on to WireGuard. sg
// offers no second protocol, so its 404 leaves it without an entry.
TEST_F(RegionLatencies, FailedOrEmptyPagesMoveOnToTheNextProtocol) {
    backend.add("orvinta_hush", "jp", {});
    backend.failing.insert(nodeCandidatesPath("orvinta_hush", "hk"));
    backend.add("wireguard", "jp", {node("w1", "jp", "wireguard")});
    backend.add("wireguard", "hk", {node("w2", "hk", "wireguard")});
    measurer.roundTrips = {{"w1", 30}, {"w2", 40}};

    const auto map = latencies({region("jp", {"orvinta_hush", "wireguard"}), region("hk", {"orvinta_hush", "wireguard"}),
                                region("sg", {"orvinta_hush"})},  // no page at all: left out
                               VPNProtocol::auto_);
    EXPECT_EQ(map, (LatencyMap{{"jp", 30}, {"hk", 40}}));
    // Just the two WireGuard pages reach the measurer; an empty page is not measured.
    EXPECT_EQ(measurer.calls.size(), 2u);
}

// Candidates are matched on region and protocol before the cut to eight. Cutting first would leave
// only n0 to n4, because three of the first eight items do not match.
TEST_F(RegionLatencies, OnlyTheFirstEightMatchingCandidatesAreMeasured) {
    std::vector<Candidate> items{node("other-region", "hk", "wireguard"), node("other-protocol", "jp", "openvpn")};
    for (int index = 0; index < 12; ++index) items.push_back(node("n" + std::to_string(index), "jp", "wireguard"));
    // Lands between n2 and n3, so a candidate that does not match is also skipped in the middle of
    // the page. Its code jp-2 merely begins with jp, which is not enough.
    items.insert(items.begin() + 5, node("other-region-2", "jp-2", "wireguard"));
    backend.add("wireguard", "jp", items, 1'900'000'123);
    measurer.roundTrips["n3"] = 12;

    const auto map = latencies({region("jp", {"wireguard"})}, VPNProtocol::wireguard);
    ASSERT_EQ(measurer.calls.size(), 1u);
    std::vector<std::string> measured;
    for (const auto& candidate : measurer.calls[0]) measured.push_back(candidate.node_id);
    EXPECT_EQ(measured, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"}));
    // The measurements are stamped with the page's server time, not with a local clock.
    EXPECT_EQ(measurer.stamps[0], Date::fromEpochSeconds(1'900'000'123));
    EXPECT_EQ(map, (LatencyMap{{"jp", 12}}));
}

// a lies above the limit of 3000, b is negative and c is not a number, so d at 2999.5 is the one
// left.
TEST_F(RegionLatencies, UnusableMeasurementsAreIgnored) {
    backend.add("orvinta_hush", "jp", {node("a", "jp", "orvinta_hush"), node("b", "jp", "orvinta_hush"),
                                       node("c", "jp", "orvinta_hush"), node("d", "jp", "orvinta_hush")});
    measurer.roundTrips = {{"a", 3000.5}, {"b", -1}, {"c", std::numeric_limits<double>::quiet_NaN()}, {"d", 2999.5}};
    // At 1.0 this would be the fastest figure, so the result shows that nodes outside the request
    // are left out.
    measurer.extra = {{"stranger", 1.0, Date{}}};  // a node that was not asked for

    EXPECT_EQ(latencies({region("jp", {"orvinta_hush"})}, VPNProtocol::orvinta_hush), (LatencyMap{{"jp", 2999.5}}));

    // Now d is over the limit too. With no usable figure the region gets no entry at all, rather
    // than a placeholder.
    measurer.roundTrips["d"] = 3001;
    EXPECT_TRUE(latencies({region("jp", {"orvinta_hush"})}, VPNProtocol::orvinta_hush).empty());
}

// jp offers orvinta_hush as well, but the preference limits the requests to wireguard. sg is
// unavailable and hk has no accepted protocol, so neither costs a request.
TEST_F(RegionLatencies, IneligibleRegionsAndProtocolsAreNeverRequested) {
    backend.add("wireguard", "jp", {node("w1", "jp", "wireguard")});
    measurer.roundTrips["w1"] = 5;
    const auto map = latencies({region("jp", {"orvinta_hush", "wireguard"}), region("sg", {"wireguard"}, false),
                                region("hk", {"openvpn"})},
                               VPNProtocol::wireguard);
    EXPECT_EQ(map, (LatencyMap{{"jp", 5}}));
    EXPECT_EQ(backend.requests, (std::vector<std::string>{nodeCandidatesPath("wireguard", "jp")}));
}

// Everything is dropped on cancellation, with no partial map. The clock stops at 0.5 although the
// measurements would run until 1, so the call ends without waiting for them.
TEST_F(RegionLatencies, CancellationGivesAnEmptyMap) {
    std::vector<Region> regions;
    for (const char* code : {"r1", "r2", "r3", "r4", "r5", "r6"}) {
        regions.push_back(region(code, {"wireguard"}));
        backend.add("wireguard", code, {node(std::string("n-") + code, code, "wireguard")});
        measurer.roundTrips[std::string("n-") + code] = 10;
    }
    measurer.seconds = 1;
    // With nothing to measure, r1 gives up its place at time 0 and r5 takes it. At 0.5 the four
    // regions r2 to r5 are asleep, which gives the four cancelled measurements and five requests
    // below.
    backend.pages[nodeCandidatesPath("wireguard", "r1")].items.clear();  // r1 ends at once, r5 starts

    EXPECT_TRUE(latencies(regions, VPNProtocol::wireguard, 0.5).empty());
    EXPECT_EQ(measurer.cancelled, 4);
    EXPECT_EQ(backend.requests.size(), 5u);  // r6 is never started
    EXPECT_DOUBLE_EQ(time.now(), 0.5);
}

// The call turns cancellation into an ordinary empty map, so its caller could miss it. The outcome
// tells whether a wait that follows the call still sees the cancellation.
TEST_F(RegionLatencies, ACallerCancelledWhileRegionsAreMeasuredStaysCancelled) {
    struct Case {
        std::string name;
        std::optional<double> cancelAt;
        LaterWait expected;
    };
    const std::vector<Case> cases{
        {"not cancelled", std::nullopt, LaterWait::completed},
        {"cancelled while the regions are measured", 0.5, LaterWait::cancelled},
    };
    std::vector<Region> regions;
    for (const char* code : {"r1", "r2"}) {
        regions.push_back(region(code, {"wireguard"}));
        backend.add("wireguard", code, {node(std::string("n-") + code, code, "wireguard")});
        measurer.roundTrips[std::string("n-") + code] = 10;
    }
    for (const auto& c : cases) {
        // Both cases share one clock, which the first has already moved on, so the delay is added
        // to the present time.
        const auto outcome = time.complete(
            waitAfter(RegionRecommendation::latencies(backend.api(), regions, VPNProtocol::wireguard,
                                                            measurer.measurer())),
            c.cancelAt ? std::optional<double>(time.now() + *c.cancelAt) : std::nullopt);
        ASSERT_TRUE(outcome) << c.name;
        EXPECT_EQ(*outcome, c.expected) << c.name;
    }
    // Both regions were being measured when the second case was cancelled; the first case adds
    // none.
    EXPECT_EQ(measurer.cancelled, 2);
}

TEST_F(RegionLatencies, FastestCombinesBothSteps) {
    backend.add("wireguard", "jp", {node("w1", "jp", "wireguard")});
    backend.add("wireguard", "hk", {node("w2", "hk", "wireguard")});
    measurer.roundTrips = {{"w1", 50}, {"w2", 20}};
    // The public form measures with the real prober; drive the same rule here.
    const auto map = latencies({region("jp", {"wireguard"}), region("hk", {"wireguard"})}, VPNProtocol::auto_);
    // 20 beats 50, although jp comes first in the list.
    EXPECT_EQ(fastest(map), "hk");
}
