/*
 * Remembers recent node measurements so that a new request probes only the nodes without a fresh
 * one. measure() splits the candidates into known and missing, probes the missing, stores their
 * results and returns both sets sorted by node ID. The entries are shared between callers under a
 * mutex, which is not held while probes run.
 */
#include "OrvintaCore/Connection/RecentMeasurements.hpp"

#include <algorithm>
#include <utility>

#include "OrvintaCore/Connection/NodeProbe.hpp"

namespace asio = boost::asio;

namespace orvinta {
namespace {

// NodeProbe looks at this many candidates of a page.
constexpr std::size_t probedPerPage = 8;

// The candidates NodeProbe probes, each with its host.
std::vector<std::pair<const Candidate*, std::string>> probed(const std::vector<Candidate>& candidates) {
    // The pointers refer into the caller's vector, which must stay alive and unchanged while the
    // result is used.
    std::vector<std::pair<const Candidate*, std::string>> result;
    const std::size_t considered = std::min(candidates.size(), probedPerPage);
    for (std::size_t index = 0; index < considered; ++index) {
        if (auto host = NodeProbe::probeHost(candidates[index].probe_endpoint))
            result.emplace_back(&candidates[index], std::move(*host));
    }
    return result;
}

}  // namespace

RecentMeasurements::RecentMeasurements(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

RecentMeasurements& RecentMeasurements::shared() {
    // Never destroyed: probes may still end while the process exits.
    static auto* recent = new RecentMeasurements();
    return *recent;
}

bool RecentMeasurements::isFresh(const Entry& entry, Clock::time_point now) const {
    // An entry dated after now is not fresh either, so a clock that steps back cannot extend its
    // life. An age of exactly freshFor is already too old.
    return now >= entry.taken && now - entry.taken < freshFor;
}

void RecentMeasurements::keep(const std::vector<Candidate>& candidates,
                              const std::vector<NodeMeasurement>& measurements) {
    const auto hosts = probed(candidates);
    // Age counts from the moment of storing, not from the measurement's own observation time. The
    // clock function is called before the lock is taken, so it never runs under the mutex.
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    for (const NodeMeasurement& measurement : measurements) {
        const auto match = std::find_if(hosts.begin(), hosts.end(),
                                        [&](const auto& entry) { return entry.first->node_id == measurement.node_id; });
        // Without a probed candidate there is no host to store, and fresh() could not compare it
        // later.
        if (match == hosts.end()) continue;
        entries_.insert_or_assign(measurement.node_id, Entry{match->second, measurement, now});
    }
    // Stale entries go first, so the capacity loop evicts fresh ones only when those alone exceed
    // the limit.
    std::erase_if(entries_, [&](const auto& entry) { return !isFresh(entry.second, now); });
    while (entries_.size() > capacity) {
        const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.taken < b.second.taken;
        });
        entries_.erase(oldest);
    }
}

std::optional<NodeMeasurement> RecentMeasurements::fresh(const Candidate& candidate) const {
    const auto host = NodeProbe::probeHost(candidate.probe_endpoint);
    if (!host) return std::nullopt;
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(candidate.node_id);
    // A node whose endpoint now names another host counts as unknown, because the old time was
    // measured to a different machine.
    if (found == entries_.end() || found->second.host != *host || !isFresh(found->second, now)) return std::nullopt;
    return found->second.measurement;
}

void RecentMeasurements::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

asio::awaitable<std::vector<NodeMeasurement>> RecentMeasurements::measure(std::vector<Candidate> candidates,
                                                                          Date observedAt, Measure measure) {
    std::vector<NodeMeasurement> result;
    std::vector<Candidate> missing;
    // Candidates beyond the first eight, or without a usable host, end up in neither list and so
    // get no result.
    for (const auto& [candidate, host] : probed(candidates)) {
        if (auto known = fresh(*candidate)) {
            result.push_back(std::move(*known));
        } else {
            missing.push_back(*candidate);
        }
    }
    if (!missing.empty()) {
        // The list is passed on without being moved, because keep() needs it afterwards to find
        // each node's host.
        std::vector<NodeMeasurement> measured = co_await measure(missing, observedAt);
        keep(missing, measured);
        result.insert(result.end(), std::make_move_iterator(measured.begin()), std::make_move_iterator(measured.end()));
    }
    // Known and new results were appended in two blocks; sorting merges them into one order by
    // node ID.
    std::stable_sort(result.begin(), result.end(),
                     [](const NodeMeasurement& a, const NodeMeasurement& b) { return a.node_id < b.node_id; });
    co_return result;
}

}  // namespace orvinta
