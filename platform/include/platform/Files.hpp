#pragma once

// File helpers of the file-backed stand-ins, the tunnel service and the
// engines' files.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvinta::platform::files {

// $HOME when absolute, else the password database's home of the user.
std::optional<std::filesystem::path> homeDirectory();
// An absolute directory named by an environment variable, or nothing.
std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name);
// The running executable's file name ("orvinta", "orvinta-tunnel").
std::string programName();
// The running executable's folder, when it can be found.
std::optional<std::filesystem::path> programFolder();

// Creates every missing folder of the path with mode 0700. Throws std::system_error.
void makeFolders(const std::filesystem::path& folder);

enum class ReadStatus { ok, missing, failed };
ReadStatus readFile(const std::filesystem::path& file, std::string& contents);

// Replaces the file with the contents: a temp file of the mode in the same
// folder, written and flushed to disk, then renamed over the file, and the
// folder flushed. Throws std::system_error with the failing call's error (a
// file bound over the path fails the rename with EBUSY).
void writeAtomically(const std::filesystem::path& file, std::string_view contents, mode_t mode = 0600);

// An exclusive flock(2) on a lock file (created 0600, never followed through a
// symbolic link), held for the object's life. Throws std::system_error.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& lockFile);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

}  // namespace orvinta::platform::files
