#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvinta::tunneld {

// The service's log: one line per event on standard error (the journal under
// systemd). Lines name configurations by identifier only and never carry a
// configuration's contents or secrets.
enum class LogLevel { error = 0, warning = 1, info = 2, debug = 3 };

std::optional<LogLevel> parseLogLevel(std::string_view text);
void setLogLevel(LogLevel level);
bool logs(LogLevel level);
void log(LogLevel level, std::string_view message);

}  // namespace orvinta::tunneld
