#pragma once

// The kit's one process-wide leveled logger. Destinations are added by the
// program (the provider sets up console and file destinations at start); with
// none, nothing is written. Messages are fixed English texts; anything private
// in them is masked by the caller before the call.

#include <memory>
#include <string>
#include <string_view>

namespace corvane {

enum class LogLevel { verbose, debug, info, warning, error };

std::string_view logLevelName(LogLevel level);

struct LogEntry {
    LogLevel level;
    std::string_view file;
    std::string_view function;
    int line;
    std::string_view message;
};

class LogDestination {
public:
    explicit LogDestination(LogLevel minimumLevel) : minimumLevel_(minimumLevel) {}
    virtual ~LogDestination() = default;
    LogLevel minimumLevel() const { return minimumLevel_; }
    // Called under the logger's lock, one entry at a time.
    virtual void write(const LogEntry& entry) = 0;

private:
    LogLevel minimumLevel_;
};

namespace log {
void addDestination(std::shared_ptr<LogDestination> destination);
void removeDestination(const std::shared_ptr<LogDestination>& destination);
// Whether any destination takes entries of this level.
bool isEnabled(LogLevel level);
void write(LogLevel level, std::string_view file, std::string_view function, int line, std::string_view message);
}  // namespace log

}  // namespace corvane

// Logs `message` (evaluated only when some destination takes the level) with
// this source file and line and the given function name.
#define CORVANE_LOG_FROM(level, function, message)                                         \
    do {                                                                                  \
        if (::corvane::log::isEnabled(level)) {                                           \
            ::corvane::log::write(level, __FILE__, function, __LINE__, (message));        \
        }                                                                                 \
    } while (0)
#define CORVANE_LOG(level, message) CORVANE_LOG_FROM(level, __func__, message)
