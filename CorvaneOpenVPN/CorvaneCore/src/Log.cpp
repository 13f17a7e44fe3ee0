/*
 * Passes log entries to the registered destinations whose minimum level they reach. The list is
 * guarded by a mutex, while the lowest level any destination wants is cached in an atomic so that
 * isEnabled() needs no lock.
 */
#include "CorvaneCore/Log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace corvane {
namespace {

struct Logger {
    std::mutex lock;
    std::vector<std::shared_ptr<LogDestination>> destinations;
    // One past the highest level when no destination exists.
    std::atomic<int> lowestLevel{static_cast<int>(LogLevel::error) + 1};

    // Call with the lock held, after each change to the list. Minimum levels are sampled only
    // here, so a destination that lowers its own level later does not change isEnabled() until the
    // list changes again.
    void recompute() {
        int lowest = static_cast<int>(LogLevel::error) + 1;
        for (const auto& d : destinations) lowest = std::min(lowest, static_cast<int>(d->minimumLevel()));
        lowestLevel.store(lowest);
    }
};

Logger& logger() {
    static Logger instance;
    return instance;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::verbose: return "VERBOSE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    }
    return "INFO";
}

namespace log {

void addDestination(std::shared_ptr<LogDestination> destination) {
    auto& l = logger();
    std::lock_guard guard(l.lock);
    l.destinations.push_back(std::move(destination));
    l.recompute();
}

void removeDestination(const std::shared_ptr<LogDestination>& destination) {
    auto& l = logger();
    std::lock_guard guard(l.lock);
    // Removes every entry with this pointer, so one call undoes repeated adds.
    std::erase(l.destinations, destination);
    l.recompute();
}

bool isEnabled(LogLevel level) { return static_cast<int>(level) >= logger().lowestLevel.load(); }

void write(LogLevel level, std::string_view file, std::string_view function, int line, std::string_view message) {
    auto& l = logger();
    const LogEntry entry{level, file, function, line, message};
    std::lock_guard guard(l.lock);
    for (const auto& d : l.destinations) {
        // The lock is held during the call, so a destination must not log, add or remove
        // destinations from its write().
        if (level >= d->minimumLevel()) d->write(entry);
    }
}

}  // namespace log
}  // namespace corvane
