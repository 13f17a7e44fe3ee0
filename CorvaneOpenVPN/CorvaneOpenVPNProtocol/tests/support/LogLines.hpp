/*
 * Captures log entries in a mutex-guarded list that a test can query. Construction registers a
 * shared destination with the log and destruction removes it, so the object's lifetime bounds the
 * capture. Queries work on a copy taken under the lock, so a search does not hold up threads that
 * are still logging.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneCore/Log.hpp"

namespace corvane::testing {

// Collects every log entry written while it lives.
class LogLines {
public:
    struct Line {
        LogLevel level;
        std::string message;
    };

    LogLines() : destination_(std::make_shared<Destination>()) { log::addDestination(destination_); }
    ~LogLines() { log::removeDestination(destination_); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(destination_->mutex);
        return destination_->lines;
    }
    std::string joined() const {
        std::string text;
        for (const auto& line : lines()) text += line.message + "\n";
        return text;
    }
    // Matches the level and the whole message; a message that merely contains the text does not
    // count.
    bool contains(LogLevel level, const std::string& message) const {
        for (const auto& line : lines()) {
            if (line.level == level && line.message == message) return true;
        }
        return false;
    }

private:
    struct Destination : LogDestination {
        Destination() : LogDestination(LogLevel::verbose) {}
        void write(const LogEntry& entry) override {
            std::lock_guard lock(mutex);
            lines.push_back({entry.level, std::string(entry.message)});
        }
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<Destination> destination_;
};

}  // namespace corvane::testing
