/*
 * Gathers log output and supplies fixed key and certificate text for tests. A capture registers a
 * destination with the log when built and removes it when destroyed; in between, entries are
 * appended under a lock, and the readers work on a copy taken under that same lock.
 */
#include "support/TestSupport.hpp"

#include <mutex>

#include "CorvaneUtils/Data.hpp"

namespace corvane::testing {

class LogCapture::Destination : public LogDestination {
public:
    using LogDestination::LogDestination;
    void write(const LogEntry& entry) override {
        std::lock_guard guard(lock);
        lines.push_back({entry.level, std::string(entry.function), std::string(entry.message)});
    }
    mutable std::mutex lock;
    std::vector<Line> lines;
};

LogCapture::LogCapture(LogLevel minimum) : destination_(std::make_shared<Destination>(minimum)) {
    log::addDestination(destination_);
}

LogCapture::~LogCapture() { log::removeDestination(destination_); }

std::vector<LogCapture::Line> LogCapture::lines() const {
    // The guard outlives the copy made by the return, so a write on another thread cannot change
    // the vector halfway through.
    std::lock_guard guard(destination_->lock);
    return destination_->lines;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
}

std::string LogCapture::joined() const {
    std::string out;
    for (const auto& message : messages()) out += message + "\n";
    return out;
}

std::vector<std::string> staticKeyLines() {
    Data bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    const std::string hex = toHex(bytes);
    std::vector<std::string> lines{"-----BEGIN OpenVPN Static key V1-----"};
    // 256 bytes give 512 digits, so steps of 32 make 16 lines; the first covers bytes 0 to 15.
    for (std::size_t i = 0; i < hex.size(); i += 32) lines.push_back(hex.substr(i, 32));
    lines.push_back("-----END OpenVPN Static key V1-----");
    return lines;
}

std::string caPEM() {
    return "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ2E=\n-----END CERTIFICATE-----";
}

}  // namespace corvane::testing
