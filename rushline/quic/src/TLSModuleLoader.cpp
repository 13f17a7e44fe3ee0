#include "TLSModuleLoader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvintaCoding/DataFiles.hpp"
#include "rushline/quic/Errors.hpp"

#if !defined(RUSHLINE_TLS_MODULE_INSTALLED) || !defined(RUSHLINE_TLS_MODULE_BUILT)
#error "RUSHLINE_TLS_MODULE_INSTALLED and RUSHLINE_TLS_MODULE_BUILT must be set by the build"
#endif

namespace orvinta::rushline::quic::tlsmodule {

namespace {

// Root's or our own, and nobody else may change it.
bool trusted(const struct stat& info) {
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The module's folder trusted, and each one above it trusted or sticky (its
// entries of root's cannot be replaced by others): nobody else can put
// another file in the module's place.
bool folderTrusted(const std::filesystem::path& folder) {
    struct stat info {};
    if (!folder.is_absolute() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !trusted(info))
        return false;
    for (std::filesystem::path up = folder.parent_path();; up = up.parent_path()) {
        if (::stat(up.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        if (!trusted(info) && (info.st_mode & S_ISVTX) == 0) return false;
        if (up == up.parent_path()) return true;
    }
}

// The file is checked through a descriptor of its own; the folders' checks
// keep anyone else from putting another file in its place before the load,
// and the load must find the file that was checked.
Loaded loadFrom(const std::filesystem::path& path) {
    const auto refuse = [&](const std::string& why) { return Loaded{nullptr, "the TLS module " + path.string() + " " + why}; };
    if (!folderTrusted(path.parent_path())) return refuse("lies in a folder that others may change");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return refuse("cannot be opened (a link is not followed)");
    struct stat file {};
    const bool fileTrusted = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && trusted(file);
    ::close(fd);
    if (!fileTrusted) return refuse("is not a file that only root or this user may change");
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return refuse(std::string("does not load: ") + (why != nullptr ? why : "unknown error"));
    }
    struct stat loaded {};
    if (::stat(path.c_str(), &loaded) != 0 || loaded.st_dev != file.st_dev || loaded.st_ino != file.st_ino)
        return refuse("changed while it was loaded");
    // Never unloaded: its sessions may live until the process ends.
    const auto function = reinterpret_cast<EntryFunction>(::dlsym(handle, kEntrySymbol));
    const Entry* entry = function != nullptr ? function() : nullptr;
    if (entry == nullptr || entry->version != kVersion || entry->configSize != sizeof(TLSHandshakeConfig) ||
        entry->secretSize != sizeof(TrafficSecret) || entry->create == nullptr)
        return refuse("is not the one of this build");
    return Loaded{entry, {}};
}

}  // namespace

std::vector<std::filesystem::path> places() {
    std::vector<std::filesystem::path> found;
    if (const auto prefix = datafiles::installPrefix()) found.push_back(*prefix / "lib" / "orvinta" / kFileName);
    found.emplace_back(RUSHLINE_TLS_MODULE_INSTALLED);
    found.emplace_back(RUSHLINE_TLS_MODULE_BUILT);
    return found;
}

Loaded loadFirst(const std::vector<std::filesystem::path>& places) {
    for (const auto& place : places) {
        struct stat info {};
        if (::lstat(place.c_str(), &info) == 0) return loadFrom(place);
    }
    std::string looked;
    for (const auto& place : places) looked += (looked.empty() ? "" : ", ") + place.string();
    return Loaded{nullptr, "the TLS module is not installed (looked for " + looked + ")"};
}

const Entry& module() {
    static const Loaded loaded = loadFirst(places());
    if (loaded.entry == nullptr) throw Error("tls: " + loaded.failure);
    return *loaded.entry;
}

}  // namespace orvinta::rushline::quic::tlsmodule
