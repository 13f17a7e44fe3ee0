/*
 * Looks up translated strings in JSON tables kept in a resource folder. A bundle is found among
 * candidate folders, can be narrowed to a language subfolder, and then answers keys from a named
 * table. Parsed tables are shared by all bundles in a process-wide cache, keyed by path and
 * checked against the file's current stamp on every lookup.
 */
#include "platform/ResourceBundle.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/Files.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

namespace orvinta::platform {
namespace {

// stat follows symbolic links, so a link to a folder counts as one.
bool isFolder(const std::filesystem::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A name that stays inside its folder.
bool plainName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    // The explicit length 2 keeps the NUL in the set. A NUL inside a name would otherwise end the
    // path early when it is passed on as a C string.
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

struct Table {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;
    std::map<std::string, std::string, std::less<>> entries;
};

std::mutex cacheMutex;
// Guarded by cacheMutex. Tables do not change once stored, and shared ownership keeps one alive
// for a caller still using it after its entry is replaced.
std::map<std::string, std::shared_ptr<const Table>> cache;

bool sameFile(const Table& table, const struct stat& info) {
    return table.device == info.st_dev && table.inode == info.st_ino && table.size == info.st_size &&
           table.modified.tv_sec == info.st_mtim.tv_sec && table.modified.tv_nsec == info.st_mtim.tv_nsec;
}

std::shared_ptr<const Table> loadTable(const std::filesystem::path& file) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    {
        std::lock_guard lock(cacheMutex);
        auto found = cache.find(file.string());
        if (found != cache.end() && sameFile(*found->second, info)) return found->second;
    }
    std::string contents;
    // Reading and parsing run without the lock, so two threads may load the same table at once;
    // the later one to finish stays in the cache. The stamp was taken before the read, so a file
    // whose stamp changes after that no longer matches and is loaded again at the next lookup.
    if (files::readFile(file, contents) != files::ReadStatus::ok) return nullptr;
    auto table = std::make_shared<Table>();
    table->device = info.st_dev;
    table->inode = info.st_ino;
    table->modified = info.st_mtim;
    table->size = info.st_size;
    const auto document = jsonlimits::parse<nlohmann::json>(contents);
    // A file that does not parse is not cached.
    if (document.is_discarded() || !document.is_object()) return nullptr;
    for (const auto& [key, value] : document.items()) {
        // Members that are not strings are skipped, and their keys then count as missing.
        if (value.is_string()) table->entries.emplace(key, value.get<std::string>());
    }
    std::lock_guard lock(cacheMutex);
    cache[file.string()] = table;
    return table;
}

}  // namespace

std::optional<ResourceBundle> ResourceBundle::firstExisting(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& candidate : candidates) {
        if (!candidate.empty() && isFolder(candidate)) return ResourceBundle(candidate);
    }
    return std::nullopt;
}

std::optional<ResourceBundle> ResourceBundle::localization(std::string_view languageCode) const {
    if (!plainName(languageCode)) return std::nullopt;
    // "de" leads to the subfolder "de.lproj".
    auto folder = folder_ / (std::string(languageCode) + ".lproj");
    if (!isFolder(folder)) return std::nullopt;
    return ResourceBundle(std::move(folder));
}

std::optional<std::string> ResourceBundle::localizedString(std::string_view key, std::string_view table) const {
    if (!plainName(table)) return std::nullopt;
    const auto loaded = loadTable(folder_ / (std::string(table) + ".json"));
    if (!loaded) return std::nullopt;
    const auto found = loaded->entries.find(key);
    if (found == loaded->entries.end()) return std::nullopt;
    return found->second;
}

}  // namespace orvinta::platform
