#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace orvinta {

// "OrvintaStop phase=... status=... count=... active=... flag=... domain=...
// code=... problem=...", the error reduced to its domain, code and problem.
// -1 stands for a number without a value.
std::string stopLine(std::string_view phase, std::int64_t status, std::int64_t count, std::int64_t active,
                     std::int64_t flag, const std::exception_ptr& error);

// Where stop lines go; none: the system log.
using StopLineSink = std::function<void(const std::string& line)>;

// Writes one stop line to the sink, or to the system log (syslog, notice).
// Never fails.
void writeStopLine(const StopLineSink& sink, std::string_view phase, std::int64_t status, std::int64_t count,
                   std::int64_t active, std::int64_t flag, const std::exception_ptr& error) noexcept;

}  // namespace orvinta
