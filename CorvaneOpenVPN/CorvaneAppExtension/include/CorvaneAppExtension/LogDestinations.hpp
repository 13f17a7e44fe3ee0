#pragma once

// The destinations the provider logs to, and the line format they share.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneCore/Log.hpp"

namespace corvane {

// "$D<date pattern>$d $L $N.$F:$l - $M": the date between $D and $d with the
// pattern letters yyyy MM dd HH mm ss SSS, the level's name ($L), the source
// file's name without folder and extension ($N), the function ($F), the line
// ($l) and the message ($M); other text stands as it is.
class LogFormat {
public:
    static constexpr const char* defaultFormat = "$Dyyyy-MM-dd HH:mm:ss.SSS$d $L $N.$F:$l - $M";

    explicit LogFormat(std::string format = defaultFormat) : format_(std::move(format)) {}
    std::string line(const LogEntry& entry) const;

private:
    std::string format_;
};

// Lines appended to a file (0600), which starts over once it holds
// `maxSize` bytes.
class FileLogDestination final : public LogDestination {
public:
    FileLogDestination(std::filesystem::path file, LogLevel minimumLevel, LogFormat format, std::uint64_t maxSize);
    void write(const LogEntry& entry) override;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    LogFormat format_;
    std::uint64_t maxSize_;
};

// Lines to the system log (syslog).
class SystemLogDestination final : public LogDestination {
public:
    SystemLogDestination(LogLevel minimumLevel, LogFormat format);
    void write(const LogEntry& entry) override;

private:
    LogFormat format_;
};

// Keeps the formatted lines in memory, oldest first, at most `maxLines`.
class MemoryDestination final : public LogDestination {
public:
    explicit MemoryDestination(LogLevel minimumLevel = LogLevel::verbose, LogFormat format = LogFormat());

    std::optional<std::size_t> maxLines() const;
    void setMaxLines(std::optional<std::size_t> maxLines);
    // Replaces the buffer.
    void start(std::vector<std::string> lines);
    // Writes the lines joined with line feeds, atomically; a failure is ignored.
    void flush(const std::filesystem::path& url) const;
    std::vector<std::string> buffer() const;
    // The lines joined with line feeds.
    std::string description() const;

    void write(const LogEntry& entry) override;

private:
    mutable std::mutex lock_;
    LogFormat format_;
    std::vector<std::string> buffer_;
    std::optional<std::size_t> maxLines_;
};

}  // namespace corvane
