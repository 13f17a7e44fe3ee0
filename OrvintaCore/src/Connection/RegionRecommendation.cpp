/*
 * Finds which region answers fastest. Regions that are available and offer an accepted protocol
 * are measured a few at a time: for each one, node candidates are requested, handed to a measurer,
 * and the lowest usable round trip becomes the region's latency. The results gather in a map of
 * region code to latency, from which fastest() picks the winner. Request and measuring failures
 * cost a region one protocol and do not end the run, while cancelling the caller yields an empty
 * map.
 */
#include "OrvintaCore/Connection/RegionRecommendation.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <set>
#include <utility>

#include "OrvintaCore/Connection/NodeProbe.hpp"
#include "OrvintaCore/Connection/RecentMeasurements.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "TaskGroup.hpp"

namespace asio = boost::asio;

namespace orvinta::RegionRecommendation {
namespace {

// Both the capacity of the task group and the number of regions started up front, so the group's
// limit on running children holds.
constexpr std::size_t regionsAtOnce = 4;
// Equals the limit=8 written into nodeCandidatesPath(); change the two together.
constexpr std::size_t candidatesPerRegion = 8;
constexpr double latencyLimit = 3000;

constexpr std::string_view approvalRequiredMessage =
    "当前客户端的 Hushveil 兼容性尚未获批，请使用其他协议或联系支持。";
constexpr std::string_view bindingRequiredMessage = "请重新登录并登记此设备后使用 Hushveil。";

using RegionLatency = std::optional<std::pair<std::string, double>>;

bool contains(const std::vector<std::string>& values, std::string_view value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Both ends count: 0 and 3000 pass, while 3000.5, negative values, NaN and infinity do not.
bool usable(double latency) { return std::isfinite(latency) && latency >= 0 && latency <= latencyLimit; }

bool isCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Percent-encodes whatever is outside letters, digits and "-._~", byte by byte, so "a b" becomes
// "a%20b" and a two-byte UTF-8 character becomes two escapes.
void appendQueryValue(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : value) {
        // Where char is signed, a byte of 0x80 or more would be negative and index before the
        // start of hex; the unsigned copy keeps both halves in 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
}

// Tries the accepted protocols in order and returns at the first one with a usable measurement, so
// a later protocol is never compared with an earlier one. The parameters are taken by value
// because the coroutine runs as a child task and must own what it reads after suspending.
asio::awaitable<RegionLatency> regionLatency(NodeCandidates api, Region region, VPNProtocol preference,
                                             Measurer measure) {
    // Cancellation no longer throws at a co_await, where the catch-all handlers below would
    // swallow it; it is polled at the start of each protocol's round instead.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (const auto& protocol : acceptedProtocols(preference)) {
        if (!contains(region.available_protocols, protocol)) continue;
        const auto state = co_await asio::this_coro::cancellation_state;
        if (isCancelled(state)) co_return std::nullopt;

        Page<Candidate> page;
        try {
            page = co_await api(nodeCandidatesPath(protocol, region.code));
        } catch (...) {
            continue;  // a failed request only moves on to the next protocol
        }

        std::vector<Candidate> candidates;
        // The reply is filtered again by region and protocol, and the cap counts accepted items
        // only: with two mismatches among ten items, the other eight are all kept.
        for (auto& item : page.items) {
            if (candidates.size() == candidatesPerRegion) break;
            if (item.region_code == region.code && contains(item.protocols, protocol))
                candidates.push_back(std::move(item));
        }
        if (candidates.empty()) continue;

        // The ids are noted before the candidates are moved into the measurer; afterwards the
        // vector can no longer be read.
        std::set<std::string> measured;
        for (const auto& candidate : candidates) measured.insert(candidate.node_id);
        std::vector<NodeMeasurement> measurements;
        try {
            measurements = co_await measure(std::move(candidates), page.server_time);
        } catch (...) {
            continue;
        }

        std::optional<double> best;
        for (const auto& measurement : measurements) {
            // The presence test has to come before the dereference. Measurements for unknown nodes
            // are dropped too, so 3200, 80 and 45 ms from known nodes give 45.
            if (!measured.contains(measurement.node_id) || !measurement.rtt_ms || !usable(*measurement.rtt_ms))
                continue;
            if (!best || *measurement.rtt_ms < *best) best = *measurement.rtt_ms;
        }
        if (best) co_return std::pair{region.code, *best};
    }
    co_return std::nullopt;
}

// Keeps a sliding window of running regions: with ten eligible, four start at once and each
// collected result starts one more until all ten have run. Regions without a latency are left out
// of the map.
asio::awaitable<LatencyMap> allLatencies(NodeCandidates api, std::vector<Region> regions, VPNProtocol preference,
                                         Measurer measure) {
    const auto eligible = eligibleRegions(regions, preference);
    const auto executor = co_await asio::this_coro::executor;
    detail::TaskGroup<RegionLatency> group(executor, regionsAtOnce);
    std::size_t started = 0;
    for (; started < eligible.size() && started < regionsAtOnce; ++started)
        group.spawn(regionLatency(api, eligible[started], preference, measure));

    LatencyMap map;
    for (;;) {
        auto result = co_await group.next();
        if (!result) break;
        // No child may be spawned after a cancellation, so the loop goes on collecting, without
        // storing or refilling, until next() reports the group empty.
        if (group.cancelled()) continue;  // draining the cancelled tasks
        if (*result) map[(*result)->first] = (*result)->second;
        if (started < eligible.size()) group.spawn(regionLatency(api, eligible[started++], preference, measure));
    }
    // The group notices a cancellation only while it waits for a child. With no eligible region it
    // never waits, so the coroutine's own state is checked as well. Partial results are discarded.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (group.cancelled() || isCancelled(state)) co_return LatencyMap{};
    co_return map;
}

}  // namespace

// The order matters: regionLatency() stops at the first protocol that yields a latency, so under
// auto_ wireguard is measured only when orvinta_hush gave none.
std::vector<std::string> acceptedProtocols(VPNProtocol preference) {
    if (preference == VPNProtocol::auto_)
        return {std::string(rawValue(VPNProtocol::orvinta_hush)), std::string(rawValue(VPNProtocol::wireguard))};
    return {std::string(rawValue(preference))};
}

std::vector<Region> eligibleRegions(const std::vector<Region>& regions, VPNProtocol preference) {
    const auto accepted = acceptedProtocols(preference);
    std::vector<Region> kept;
    for (const auto& region : regions) {
        if (!region.available) continue;
        const bool offers = std::any_of(accepted.begin(), accepted.end(), [&](const std::string& protocol) {
            return contains(region.available_protocols, protocol);
        });
        if (offers) kept.push_back(region);
    }
    // Moves "cn" to the front and leaves the rest in the order given: us, cn, jp becomes cn, us,
    // jp. Regions at the front are also measured first.
    std::stable_partition(kept.begin(), kept.end(), [](const Region& region) { return region.code == "cn"; });
    return kept;
}

// Explains an empty choice only when orvinta_hush is among the accepted protocols. Reasons are
// gathered from all regions, and a required approval outranks a required device binding when both
// occur.
std::optional<std::string> unavailableMessage(const std::vector<Region>& regions, VPNProtocol preference) {
    if (!eligibleRegions(regions, preference).empty()) return std::nullopt;
    if (preference != VPNProtocol::auto_ && preference != VPNProtocol::orvinta_hush) return std::nullopt;

    const std::string hush(rawValue(VPNProtocol::orvinta_hush));
    std::set<std::string> reasons;
    for (const auto& region : regions) {
        if (!region.unavailableReasons) continue;
        const auto reason = region.unavailableReasons->find(hush);
        if (reason != region.unavailableReasons->end()) reasons.insert(reason->second);
    }
    if (reasons.contains("protocol_approval_required")) return L10n::text(approvalRequiredMessage);
    if (reasons.contains("device_binding_required")) return L10n::text(bindingRequiredMessage);
    return std::nullopt;
}

// Both values are escaped, so a "&" or "=" inside one cannot start another query parameter.
std::string nodeCandidatesPath(std::string_view protocol, std::string_view regionCode) {
    std::string path = "/v1/node-candidates?protocol=";
    appendQueryValue(path, protocol);
    path += "&region_code=";
    appendQueryValue(path, regionCode);
    path += "&selection=quality&limit=8";
    return path;
}

asio::awaitable<LatencyMap> latencies(NodeCandidates api, std::vector<Region> regions, VPNProtocol preference) {
    co_return co_await latencies(
        std::move(api), std::move(regions), preference,
        [](std::vector<Candidate> candidates, Date observedAt) -> asio::awaitable<std::vector<NodeMeasurement>> {
            // Kept for the connect attempt that may follow.
            std::vector<NodeMeasurement> measured = co_await NodeProbe::measure(candidates, observedAt);
            RecentMeasurements::shared().keep(candidates, measured);
            co_return measured;
        });
}

// An empty map can mean that no region had a usable latency or that the caller was cancelled; a
// caller that needs the difference must check its own cancellation state.
asio::awaitable<LatencyMap> latencies(NodeCandidates api, std::vector<Region> regions, VPNProtocol preference,
                                      Measurer measure) {
    // The caller's cancellation ends the regions' measurements, not the collecting of them.
    return withoutCancellationThrow(allLatencies(std::move(api), std::move(regions), preference, std::move(measure)));
}

// Applies the latency limits again, since the map may come from elsewhere. With cn at 80, jp at 40
// and us at 40 the result is jp; with no usable entry it is nullopt.
std::optional<std::string> fastest(const LatencyMap& latencies) {
    std::optional<std::pair<std::string, double>> best;
    for (const auto& [code, latency] : latencies) {
        if (!usable(latency)) continue;
        // Ascending key order: on a tie the earlier code stays.
        if (!best || latency < best->second) best = std::pair{code, latency};
    }
    if (!best) return std::nullopt;
    return best->first;
}

asio::awaitable<std::optional<std::string>> fastest(NodeCandidates api, std::vector<Region> regions,
                                                    VPNProtocol preference) {
    const LatencyMap measured = co_await latencies(std::move(api), std::move(regions), preference);
    co_return fastest(measured);
}

}  // namespace orvinta::RegionRecommendation
