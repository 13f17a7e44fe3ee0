#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Core/Candidate.hpp"
#include "OrvintaCore/Core/SessionCreate.hpp"

namespace orvinta {

// Node measurements kept for a short while after they were taken, so that a
// connect attempt sends what the connect screen's latency measurement found a
// moment ago instead of probing the same nodes again (five echoes, about a
// second). A measurement stands for a node while it is fresh and its probe
// host has not changed; it keeps the time stamp of the page it was measured
// for. Thread-safe.
class RecentMeasurements {
public:
    using Clock = std::chrono::steady_clock;
    using Measure =
        std::function<boost::asio::awaitable<std::vector<NodeMeasurement>>(std::vector<Candidate>, Date observedAt)>;

    // How long a measurement stands for its node.
    static constexpr std::chrono::seconds freshFor{60};
    // Nodes kept at most; beyond it the oldest go.
    static constexpr std::size_t capacity = 256;

    explicit RecentMeasurements(std::function<Clock::time_point()> now = &Clock::now);

    // The process's: RegionRecommendation::latencies fills it, the connection
    // controller's default prober reads it.
    static RecentMeasurements& shared();

    // Keeps the measurements of the candidates that NodeProbe probes (the
    // first eight with an acceptable probe endpoint), each with its host.
    void keep(const std::vector<Candidate>& candidates, const std::vector<NodeMeasurement>& measurements);
    // The fresh measurement of the candidate at its current probe host.
    std::optional<NodeMeasurement> fresh(const Candidate& candidate) const;
    void clear();

    // What NodeProbe::measure would give for the candidates, with the fresh
    // measurements taken from here: `measure` gets only the candidates
    // without one (and is not called when none is missing), and what it
    // measures is kept. Sorted by node_id.
    boost::asio::awaitable<std::vector<NodeMeasurement>> measure(std::vector<Candidate> candidates, Date observedAt,
                                                                 Measure measure);

private:
    struct Entry {
        std::string host;
        NodeMeasurement measurement;
        Clock::time_point taken;
    };

    bool isFresh(const Entry& entry, Clock::time_point now) const;

    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;  // by node_id
};

}  // namespace orvinta
