/*
 * Finds the JSON routing files on disk, looking first under the prefix the running program was
 * installed to and then under the full data directory fixed at build time. A folder set through
 * the testing override replaces both. The override is shared by all threads, so it is read and
 * written only under its mutex.
 */
#include "OrvintaCoding/DataFiles.hpp"

#include <mutex>
#include <string>
#include <system_error>

#if !defined(ORVINTA_DATADIR) || !defined(ORVINTA_FULL_DATADIR)
#error "ORVINTA_DATADIR and ORVINTA_FULL_DATADIR must be set by the build"
#endif

namespace orvinta::datafiles {
namespace {

std::mutex folderMutex;
std::optional<std::filesystem::path> folderOverride;

// The error_code overload keeps a failed lookup from throwing; it simply counts as no file.
bool isFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

// Works on the path text alone. "/usr/bin/tool" gives "/usr", and
// "/usr/lib/orvinta/providers/tool" also gives "/usr", because that layout sits two levels deeper.
std::filesystem::path installPrefixOf(const std::filesystem::path& program) {
    const std::filesystem::path folder = program.parent_path();
    const std::filesystem::path parent = folder.parent_path();
    const std::filesystem::path lib = parent.parent_path();
    if (folder.filename() == "providers" && parent.filename() == "orvinta" && lib.filename() == "lib") {
        return lib.parent_path();
    }
    return parent;
}

std::optional<std::filesystem::path> installPrefix() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return installPrefixOf(program);
}

std::vector<std::filesystem::path> folders() {
    {
        std::lock_guard lock(folderMutex);
        if (folderOverride) return {*folderOverride};
    }
    std::vector<std::filesystem::path> found;
    const std::filesystem::path datadir(ORVINTA_DATADIR);
    const auto prefix = installPrefix();
    // An absolute datadir would replace the prefix when joined with "/", so only a relative one is
    // searched this way.
    if (prefix && datadir.is_relative()) found.push_back(*prefix / datadir / "orvinta");
    found.emplace_back(ORVINTA_FULL_DATADIR "/orvinta");
    return found;
}

std::optional<std::filesystem::path> locateRoutingFile(std::string_view name) {
    const std::string file = std::string(name) + ".json";
    for (const auto& folder : folders()) {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) continue;
        if (auto inRouting = folder / "routing" / file; isFile(inRouting)) return inRouting;
        if (auto atTop = folder / file; isFile(atTop)) return atTop;
        // The first folder that exists decides alone: a file absent there is not looked for in
        // later folders, which keeps data of two installations from mixing.
        return std::nullopt;
    }
    return std::nullopt;
}

void setFolderForTesting(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(folderMutex);
    folderOverride = std::move(folder);
}

}  // namespace orvinta::datafiles
