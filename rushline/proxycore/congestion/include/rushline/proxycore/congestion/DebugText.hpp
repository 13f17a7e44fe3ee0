#pragma once

#include <string>
#include <string_view>

#include "rushline/proxycore/congestion/Bandwidth.hpp"

namespace orvinta::rushline::proxycore::congestion {

// Whether an environment variable switches debug lines on: "1", "t", "T",
// "TRUE", "true" or "True".
bool DebugSwitchedOn(const char* variable);
bool IsTrueText(std::string_view text);

// A bit rate as "%.2f %s": divided by 1000 while above 1000, at most three
// times, with the unit bps, Kbps, Mbps or Gbps.
std::string FormatBitRate(Bandwidth bitsPerSecond);

// A duration the way the node's tools print one: "35.2ms", "1.5s", "0s".
std::string FormatDuration(Duration duration);

// Writes "[<tag>] [HH:MM:SS] <message>\n" to standard output, local wall time.
void PrintDebugLine(std::string_view tag, std::string_view message);

}  // namespace orvinta::rushline::proxycore::congestion
