/*
 * Creates a path one component at a time, giving each folder it makes mode 0700 and leaving the
 * mode of existing ones alone. An existing entry passes only if it is a directory, directly or
 * through a symbolic link. The first failure throws, and folders made before it stay.
 */
#include "platform/Directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace orvinta::platform {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

void createPrivateDirectories(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    for (const auto& part : path.lexically_normal()) {
        prefix /= part;
        // These parts, including the empty one after a trailing slash, name nothing to create.
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // mkdir's mode is filtered by the umask.
            if (::chmod(prefix.c_str(), 0700) != 0) fail("cannot set directory mode", prefix, errno);
            continue;
        }
        const int error = errno;
        if (error != EEXIST) fail("cannot create directory", prefix, error);
        struct stat st {};
        if (::stat(prefix.c_str(), &st) != 0) fail("cannot examine directory", prefix, errno);
        if (!S_ISDIR(st.st_mode)) fail("cannot create directory", prefix, ENOTDIR);
    }
}

}  // namespace orvinta::platform
