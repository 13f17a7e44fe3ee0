#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCoding/Date.hpp"
#include "OrvintaCore/Core/Candidate.hpp"
#include "OrvintaCore/Core/SessionCreate.hpp"

namespace orvinta::NodeProbe {

// Measures one host: the round trips in milliseconds (ICMPPinger::measure).
using Prober = std::function<boost::asio::awaitable<std::vector<double>>(std::string host)>;

// Probes the first eight candidates whose probe endpoint is acceptable, all at
// once, and returns one measurement per probed candidate, sorted by `node_id`,
// each with the median round trip (absent below three usable replies) and
// `observedAt` (the server time of the page the candidates came from). Never
// fails; when the caller is cancelled, only the measurements complete by then.
boost::asio::awaitable<std::vector<NodeMeasurement>> measure(std::vector<Candidate> candidates, Date observedAt);
// The same with another prober (tests).
boost::asio::awaitable<std::vector<NodeMeasurement>> measure(std::vector<Candidate> candidates, Date observedAt,
                                                             Prober prober);

// The host to probe for an endpoint "icmp://host" (scheme exactly "icmp", no
// user, password, port, path, query or fragment), without IPv6 brackets;
// nothing when the endpoint is absent or not acceptable.
std::optional<std::string> probeHost(const std::optional<std::string>& endpoint);

// The median of the finite round trips within 0...1500 ms; nothing with fewer
// than three of them.
std::optional<double> median(const std::vector<double>& roundTrips);

}  // namespace orvinta::NodeProbe
