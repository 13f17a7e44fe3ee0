/*
 * Filters log lines by one process-wide level and writes them to standard error. log() asks
 * logs(), which compares against the atomic that setLogLevel stores; parseLogLevel matches text
 * against levelName, so parsing and printing share the same words.
 */
#include "tunneld/Log.hpp"

#include <unistd.h>

#include <atomic>

namespace orvinta::tunneld {
namespace {

std::atomic<LogLevel> currentLevel{LogLevel::info};

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::error: return "error";
        case LogLevel::warning: return "warning";
        case LogLevel::info: return "info";
        case LogLevel::debug: return "debug";
    }
    return "?";
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
    for (const LogLevel level : {LogLevel::error, LogLevel::warning, LogLevel::info, LogLevel::debug}) {
        if (text == levelName(level)) return level;
    }
    return std::nullopt;
}

void setLogLevel(LogLevel level) { currentLevel = level; }

// Relies on the numeric order of LogLevel: a level passes when its value is no greater than the
// current one.
bool logs(LogLevel level) { return static_cast<int>(level) <= static_cast<int>(currentLevel.load()); }

void log(LogLevel level, std::string_view message) {
    if (!logs(level)) return;
    std::string line = "orvinta-tunneld: ";
    line += levelName(level);
    line += ": ";
    line += message;
    line += '\n';
    // One write per line, so lines of the service and its provider (which
    // shares standard error) do not interleave.
    for (std::string_view rest = line; !rest.empty();) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        // A failed write drops the rest of the line; after a short one the loop goes on.
        if (written <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace orvinta::tunneld
