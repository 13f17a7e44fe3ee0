/*
 * Turns log entries into text lines and delivers them to a file, to syslog or to a buffer in
 * memory. Each destination's write runs the entry through its own LogFormat first, then stores or
 * sends the result. The file is reopened for each entry, while the buffer lives behind a lock and
 * reaches disk only through flush. Failures to write are swallowed, so logging does not disturb
 * the caller.
 */
#include "CorvaneAppExtension/LogDestinations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace corvane {

namespace {

// Scans the pattern from left to right in local time and copies what matches no token. Case
// matters: MM is the month and mm the minute, so at five past nine "HH:mm" gives "09:05".
std::string formatDate(std::string_view pattern, std::chrono::system_clock::time_point now) {
    const auto time = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    ::localtime_r(&time, &parts);
    const auto two = [](int value) {
        char text[12];  // any int: sign, ten digits, NUL
        std::snprintf(text, sizeof text, "%02d", value);
        return std::string(text);
    };
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        // Near the end of the pattern substr returns fewer characters, which then do not match.
        const auto starts = [&](std::string_view token) { return pattern.substr(i, token.size()) == token; };
        if (starts("yyyy")) {
            // tm_year counts from 1900, and tm_mon below counts from 0.
            out += std::to_string(parts.tm_year + 1900);
            i += 4;
        } else if (starts("MM")) {
            out += two(parts.tm_mon + 1);
            i += 2;
        } else if (starts("dd")) {
            out += two(parts.tm_mday);
            i += 2;
        } else if (starts("HH")) {
            out += two(parts.tm_hour);
            i += 2;
        } else if (starts("mm")) {
            out += two(parts.tm_min);
            i += 2;
        } else if (starts("ss")) {
            out += two(parts.tm_sec);
            i += 2;
        } else if (starts("SSS")) {
            char text[12];
            std::snprintf(text, sizeof text, "%03d", static_cast<int>(millis));
            out += text;
            i += 3;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

std::string fileStem(std::string_view file) {
    const auto slash = file.find_last_of('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    const auto dot = file.find_last_of('.');
    // Only the last extension goes, so "a/b.c.cpp" gives "b.c"; a name whose only dot comes first,
    // such as ".profile", stays whole.
    if (dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
    return std::string(file);
}

}  // namespace

// Walks the format once. Inserted text is not scanned again, so a "$L" inside a message stays as
// written.
std::string LogFormat::line(const LogEntry& entry) const {
    std::string out;
    const std::string_view format = format_;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // A lone "$" at the very end is ordinary text.
        if (format[i] != '$' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        const char token = format[++i];
        switch (token) {
        case 'D': {
            // For "$Dyyyy$d $L", i is 1 and end is 6, so the pattern is the 4 characters from
            // index 2. i then moves to 7, the closing "d", and the loop steps past it. Without
            // "$d" the whole rest is the date pattern.
            const auto end = format.find("$d", i + 1);
            const auto pattern = format.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
            out += formatDate(pattern, std::chrono::system_clock::now());
            i = end == std::string_view::npos ? format.size() : end + 1;
            break;
        }
        case 'L': out += logLevelName(entry.level); break;
        case 'N': out += fileStem(entry.file); break;
        case 'F': out += entry.function; break;
        case 'l': out += std::to_string(entry.line); break;
        case 'M': out += entry.message; break;
        // An unknown token is kept together with its "$".
        default:
            out += '$';
            out += token;
        }
    }
    return out;
}

FileLogDestination::FileLogDestination(std::filesystem::path file, LogLevel minimumLevel, LogFormat format,
                                       std::uint64_t maxSize)
    : LogDestination(minimumLevel), file_(std::move(file)), format_(std::move(format)), maxSize_(maxSize) {}

void FileLogDestination::write(const LogEntry& entry) {
    const std::string text = format_.line(entry) + "\n";
    // O_APPEND puts the line at the file's current end, and O_NOFOLLOW makes the open fail when
    // the path is a symbolic link.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    struct stat info {};
    // The new line counts too: with a limit of 1000, a file of 950 bytes is emptied before a
    // 60-byte line, but not before a 50-byte one. A line longer than the limit is still written.
    if (::stat(file_.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) + text.size() > maxSize_) {
        flags |= O_TRUNC;
    }
    int fd = ::open(file_.c_str(), flags, 0600);
    // Creates the folder only when the open shows it is missing, then tries once more; any other
    // failure drops the line.
    if (fd < 0 && errno == ENOENT) {
        std::error_code ignored;
        std::filesystem::create_directories(file_.parent_path(), ignored);
        fd = ::open(file_.c_str(), flags, 0600);
    }
    if (fd < 0) return;
    const ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

SystemLogDestination::SystemLogDestination(LogLevel minimumLevel, LogFormat format)
    : LogDestination(minimumLevel), format_(std::move(format)) {}

void SystemLogDestination::write(const LogEntry& entry) {
    int priority = LOG_INFO;
    switch (entry.level) {
    case LogLevel::verbose:
    case LogLevel::debug: priority = LOG_DEBUG; break;
    case LogLevel::info: priority = LOG_INFO; break;
    case LogLevel::warning: priority = LOG_WARNING; break;
    case LogLevel::error: priority = LOG_ERR; break;
    }
    ::syslog(priority, "%s", format_.line(entry).c_str());
}

MemoryDestination::MemoryDestination(LogLevel minimumLevel, LogFormat format)
    : LogDestination(minimumLevel), format_(std::move(format)) {}

std::optional<std::size_t> MemoryDestination::maxLines() const {
    std::lock_guard guard(lock_);
    return maxLines_;
}

// Does not trim by itself: a longer buffer, also one set by start, shrinks at the next write.
void MemoryDestination::setMaxLines(std::optional<std::size_t> maxLines) {
    std::lock_guard guard(lock_);
    maxLines_ = maxLines;
}

void MemoryDestination::start(std::vector<std::string> lines) {
    std::lock_guard guard(lock_);
    buffer_ = std::move(lines);
}

std::vector<std::string> MemoryDestination::buffer() const {
    std::lock_guard guard(lock_);
    return buffer_;
}

std::string MemoryDestination::description() const {
    std::lock_guard guard(lock_);
    std::string text;
    for (std::size_t i = 0; i < buffer_.size(); ++i) text += (i ? "\n" : "") + buffer_[i];
    return text;
}

void MemoryDestination::flush(const std::filesystem::path& url) const {
    // Takes the lock only while joining the lines, so loggers do not wait for the disk.
    const std::string text = description();
    auto temporary = url;
    temporary += ".XXXXXX";
    std::string name = temporary.string();
    // The temporary file sits beside the target, as rename replaces a file atomically only within
    // one file system.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return;
    bool ok = true;
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync comes before the rename, so the new name does not appear ahead of its contents; it
    // runs even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    // On any failure the old file stays untouched and the temporary one is removed.
    if (!ok || ::rename(name.c_str(), url.c_str()) != 0) ::unlink(name.c_str());
}

void MemoryDestination::write(const LogEntry& entry) {
    // Formatted before locking to keep the locked part short.
    auto line = format_.line(entry);
    std::lock_guard guard(lock_);
    buffer_.push_back(std::move(line));
    // Without a limit the buffer grows freely; with a limit of 0 it ends up empty after each
    // write.
    if (maxLines_) {
        while (buffer_.size() > *maxLines_) buffer_.erase(buffer_.begin());
    }
}

}  // namespace corvane
