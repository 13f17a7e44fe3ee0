#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvintaCore/Core/Candidate.hpp"
#include "OrvintaCore/Core/Page.hpp"
#include "OrvintaCore/Core/Region.hpp"
#include "OrvintaCore/Core/SessionCreate.hpp"
#include "OrvintaCore/Core/VPNProtocol.hpp"

namespace orvinta::RegionRecommendation {

// Region code → latency in milliseconds.
using LatencyMap = std::map<std::string, double>;

// Reads one page of node candidates from the backend: the API client's
// authorised GET of the path (which carries its query), decoded as a page:
//   [&api](std::string path) { return api.get<Page<Candidate>>(std::move(path)); }
// A failure (any exception) only makes the region try its next protocol.
using NodeCandidates = std::function<boost::asio::awaitable<Page<Candidate>>(std::string path)>;

// Measures candidates, stamping them with the page's server time
// (NodeProbe::measure).
using Measurer =
    std::function<boost::asio::awaitable<std::vector<NodeMeasurement>>(std::vector<Candidate>, Date observedAt)>;

// The protocol raw values a preference accepts, in the order they are tried:
// "auto" stands for "orvinta_hush" then "wireguard".
std::vector<std::string> acceptedProtocols(VPNProtocol preference);

// The available regions offering an accepted protocol, in input order, with
// "cn" moved to the front.
std::vector<Region> eligibleRegions(const std::vector<Region>& regions, VPNProtocol preference);

// Why no region can be offered for Hushveil ("auto" or "orvinta_hush"), in the
// chosen language; nothing when a region is eligible or no reason is known.
std::optional<std::string> unavailableMessage(const std::vector<Region>& regions, VPNProtocol preference);

// The path and query of one node-candidates request.
std::string nodeCandidatesPath(std::string_view protocol, std::string_view regionCode);

// Measures the eligible regions, four at a time: a region's latency is the
// best median of up to eight of its nodes for the first accepted protocol
// that gives a usable one (0...3000 ms). Never fails; empty when the caller is
// cancelled. Runs on the caller's executor, which must be serialised.
boost::asio::awaitable<LatencyMap> latencies(NodeCandidates api, std::vector<Region> regions,
                                             VPNProtocol preference);
// The same with another measurer (tests).
boost::asio::awaitable<LatencyMap> latencies(NodeCandidates api, std::vector<Region> regions,
                                             VPNProtocol preference, Measurer measure);

// The code with the smallest latency in 0...3000 ms (ties: the first code in
// ascending order); nothing when no entry is in range.
std::optional<std::string> fastest(const LatencyMap& latencies);

// fastest(latencies(api, regions, preference)).
boost::asio::awaitable<std::optional<std::string>> fastest(NodeCandidates api, std::vector<Region> regions,
                                                           VPNProtocol preference);

}  // namespace orvinta::RegionRecommendation
