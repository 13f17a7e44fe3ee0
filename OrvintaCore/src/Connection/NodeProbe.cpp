/*
 * Measures round-trip times to a page's candidate nodes. Each usable endpoint becomes a probe in a
 * task group; the probes' replies are reduced to a median and the results are sorted by node ID.
 * The prober is passed in, with ICMPPinger as the default.
 */
#include "OrvintaCore/Connection/NodeProbe.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <utility>

#include "OrvintaCore/Connection/ICMPPinger.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "TaskGroup.hpp"

namespace asio = boost::asio;

namespace orvinta::NodeProbe {
namespace {

constexpr std::size_t candidateLimit = 8;
constexpr double roundTripLimit = 1500;
constexpr std::size_t minimumReplies = 3;

asio::awaitable<std::optional<NodeMeasurement>> probe(std::string nodeID, std::string host, Date observedAt,
                                                      Prober prober) {
    // Without this, a co_await in a cancelled probe could throw; instead the state is checked
    // below and the probe ends with no result.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto roundTrips = co_await prober(std::move(host));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        co_return std::nullopt;
    // Too few replies still give a measurement, only with an empty median; a cancelled probe gives
    // none.
    co_return NodeMeasurement{std::move(nodeID), median(roundTrips), observedAt};
}

asio::awaitable<std::vector<NodeMeasurement>> measureAll(std::vector<Candidate> candidates, Date observedAt,
                                                         Prober prober) {
    const auto executor = co_await asio::this_coro::executor;
    detail::TaskGroup<std::optional<NodeMeasurement>> group(executor, candidateLimit);
    // Only the first eight candidates are looked at. One skipped for an unusable endpoint is not
    // replaced by the ninth.
    const std::size_t considered = std::min(candidates.size(), candidateLimit);
    for (std::size_t index = 0; index < considered; ++index) {
        auto host = probeHost(candidates[index].probe_endpoint);
        if (!host) continue;
        group.spawn(probe(candidates[index].node_id, std::move(*host), observedAt, prober));
    }

    std::vector<NodeMeasurement> measurements;
    for (;;) {
        // Two levels of optional: an empty outer one means the group has nothing more to deliver,
        // an empty inner one is a cancelled probe.
        auto result = co_await group.next();
        if (!result) break;
        if (*result) measurements.push_back(std::move(**result));
    }
    // Probes may finish in any order; sorting makes the output independent of it.
    std::stable_sort(measurements.begin(), measurements.end(),
                     [](const NodeMeasurement& a, const NodeMeasurement& b) { return a.node_id < b.node_id; });
    co_return measurements;
}

}  // namespace

// Accepts an icmp URI with a host and nothing else. Even a trailing slash is refused, since it
// makes the path non-empty.
std::optional<std::string> probeHost(const std::optional<std::string>& endpoint) {
    if (!endpoint) return std::nullopt;
    const auto parsed = boost::urls::parse_uri(*endpoint);
    if (!parsed) return std::nullopt;
    const auto& url = *parsed;
    if (url.scheme() != "icmp") return std::nullopt;
    if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
    if (url.has_port() || !url.encoded_path().empty()) return std::nullopt;
    if (url.has_query() || url.has_fragment() || url.has_userinfo()) return std::nullopt;

    std::string host(url.encoded_host());
    // An IPv6 literal stands in brackets inside a URI; the prober gets it without them.
    const auto bracket = [](char c) { return c == '[' || c == ']'; };
    while (!host.empty() && bracket(host.front())) host.erase(host.begin());
    while (!host.empty() && bracket(host.back())) host.pop_back();
    return host;
}

std::optional<double> median(const std::vector<double>& roundTrips) {
    std::vector<double> kept;
    // Negative zero passes the range check and is stored as plain zero. NaN, infinities and times
    // above 1500 are dropped before counting.
    for (const double value : roundTrips)
        if (std::isfinite(value) && value >= 0 && value <= roundTripLimit) kept.push_back(value == 0 ? 0.0 : value);
    if (kept.size() < minimumReplies) return std::nullopt;
    std::sort(kept.begin(), kept.end());
    const std::size_t middle = kept.size() / 2;
    if (kept.size() % 2 == 1) return kept[middle];
    // Replies 40, 10, 30, 20 give (20 + 30) / 2 = 25. With 10, 2000, 30, 20 the 2000 is dropped,
    // three remain and the median is 20.
    return (kept[middle - 1] + kept[middle]) / 2;
}

asio::awaitable<std::vector<NodeMeasurement>> measure(std::vector<Candidate> candidates, Date observedAt) {
    Prober prober(&ICMPPinger::measure);
    co_return co_await measure(std::move(candidates), observedAt, std::move(prober));
}

asio::awaitable<std::vector<NodeMeasurement>> measure(std::vector<Candidate> candidates, Date observedAt,
                                                      Prober prober) {
    // The caller's cancellation ends the probes, not the collecting of them.
    return withoutCancellationThrow(measureAll(std::move(candidates), observedAt, std::move(prober)));
}

}  // namespace orvinta::NodeProbe
