#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CorvaneCore/Log.hpp"

namespace corvane::testing {

// Collects the log entries written while it lives.
class LogCapture {
public:
    explicit LogCapture(LogLevel minimum = LogLevel::verbose);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Line {
        LogLevel level;
        std::string function;
        std::string message;
    };
    std::vector<Line> lines() const;
    std::vector<std::string> messages() const;
    std::string joined() const;

private:
    class Destination;
    std::shared_ptr<Destination> destination_;
};

// The static key text (version 1) of the 256 bytes 0, 1, ..., 255, in 16 lines of 32 digits.
std::vector<std::string> staticKeyLines();
// A PEM text that stands for a CA certificate.
std::string caPEM();

}  // namespace corvane::testing
