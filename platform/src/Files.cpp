/*
 * Finds the user's home and the running program's name and folder, and creates folders, reads
 * whole files, replaces files atomically and holds an exclusive file lock. Lookups answer with an
 * empty optional and reading answers with a status, while folder creation, writing and locking
 * throw system_error with the errno. A written file goes through a temporary neighbour and a
 * rename, so a reader opening the name finds either the old contents or the new.
 */
#include "platform/Files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace orvinta::platform::files {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// Repeats a call interrupted by a signal; on any other failure errno is still that of the last
// attempt. Not for close: on Linux the descriptor is gone even after EINTR, and a repeat could
// close another thread's file.
int retrying(auto call) {
    int result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

std::optional<std::filesystem::path> homeDirectory() {
    if (auto home = absoluteFromEnvironment("HOME")) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A zero return with `found` still null means the user has no entry. The text lives in
    // `buffer`, so it is copied into the returned path.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails here too, since its first character is the terminator.
    if (!value || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

namespace {
std::optional<std::filesystem::path> executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    std::string text = path.string();
    constexpr std::string_view deleted = " (deleted)";
    // Linux adds this suffix to the link once the running executable has been unlinked: "/opt/app
    // (deleted)" is cut from 18 characters to 8, "/opt/app".
    if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return std::filesystem::path(text);
}
}  // namespace

std::string programName() {
    std::string name;
    if (auto path = executablePath()) name = path->filename().string();
    std::string clean;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (plain) clean += c;
    }
    // Characters outside the plain set were dropped, so "my app(1)" gives "myapp1". An empty
    // result or one with a leading dot, which would make a hidden name, takes the fixed name.
    if (clean.empty() || clean.front() == '.') return "orvinta";
    return clean;
}

std::optional<std::filesystem::path> programFolder() {
    auto path = executablePath();
    if (!path) return std::nullopt;
    return path->parent_path();
}

void makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        struct stat existing {};
        if (stat(current.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
        if (mkdir(current.c_str(), 0700) == 0) continue;
        const int error = errno;
        // EEXIST is let through because another process may have made the folder since the stat.
        // If the entry is something else, a later step or the final check reports it.
        if (error != EEXIST) fail("cannot create " + current.string(), error);
    }
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) fail("cannot open " + folder.string(), errno);
    if (!S_ISDIR(info.st_mode)) fail(folder.string() + " is not a folder", ENOTDIR);
}

ReadStatus readFile(const std::filesystem::path& file, std::string& contents) {
    contents.clear();
    const int fd = retrying([&] { return open(file.c_str(), O_RDONLY | O_CLOEXEC); });
    // ENOTDIR means a parent in the path is not a folder, so the file cannot exist either.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadStatus::missing : ReadStatus::failed;
    char buffer[16384];
    ReadStatus status = ReadStatus::ok;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            contents.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            status = ReadStatus::failed;
            break;
        }
    }
    close(fd);
    // A read that fails midway leaves no partial text behind.
    if (status != ReadStatus::ok) contents.clear();
    return status;
}

void writeAtomically(const std::filesystem::path& file, std::string_view contents, mode_t mode) {
    const std::filesystem::path folder = file.parent_path();
    // The temporary file sits in the target's own folder because rename works only within one
    // filesystem.
    std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create a temporary file in " + folder.string(), errno);
    // mkostemp has replaced the X's in `pattern` with the name it chose.
    const std::filesystem::path temp = pattern;
    auto abandon = [&](const std::string& what, int error) {
        close(fd);
        unlink(temp.c_str());
        fail(what, error);
    };
    // The file starts as 0600; fchmod applies `mode` exactly, without the umask.
    if (fchmod(fd, mode) != 0) abandon("cannot set the mode of " + temp.string(), errno);
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            abandon("cannot write " + temp.string(), errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushing comes before the rename; the other way round, a crash could leave the final name on
    // incomplete contents.
    if (retrying([&] { return fsync(fd); }) != 0) abandon("cannot flush " + temp.string(), errno);
    // A failed close does not go through `abandon`, which would close the descriptor a second
    // time.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        fail("cannot close " + temp.string(), error);
    }
    if (rename(temp.c_str(), file.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        fail("cannot replace " + file.string(), error);
    }
    // Make the rename itself durable.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the file is already replaced, so a failure here is not reported.
    if (dir >= 0) {
        retrying([&] { return fsync(dir); });
        close(dir);
    }
}

FileLock::FileLock(const std::filesystem::path& lockFile) {
    fd_ = retrying([&] { return open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd_ < 0) fail("cannot open the lock file " + lockFile.string(), errno);
    // Waits until the lock is free. The descriptor is closed by hand on failure because a
    // constructor that throws gets no destructor call.
    if (retrying([&] { return flock(fd_, LOCK_EX); }) != 0) {
        const int error = errno;
        close(fd_);
        fail("cannot lock " + lockFile.string(), error);
    }
}

// Closing drops the lock; the lock file itself stays on disk.
FileLock::~FileLock() { close(fd_); }

}  // namespace orvinta::platform::files
