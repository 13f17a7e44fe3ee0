#include "platform/PreferenceStore.hpp"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "Files.hpp"
#include "PropertyCoding.hpp"

namespace orvinta::platform {
namespace {

using Json = nlohmann::json;

// Suite names become file names: reverse-DNS style characters only.
bool validSuiteName(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (!plain) return false;
    }
    return true;
}

enum class FileState { ok, unreadable, damaged };

// A damaged or unreadable file reads as an empty store; `state` tells which.
Json readEntries(const std::filesystem::path& path, FileState& state) {
    state = FileState::ok;
    if (path.empty()) return Json::object();
    std::string contents;
    switch (files::readFile(path, contents)) {
    case files::ReadStatus::missing: return Json::object();
    case files::ReadStatus::failed: state = FileState::unreadable; return Json::object();
    case files::ReadStatus::ok: break;
    }
    Json document = Json::parse(contents, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        state = FileState::damaged;
        return Json::object();
    }
    return document;
}

// Renames a file that does not parse to "<name>.damaged-XXXXXX" beside it, so
// that a write starts afresh without losing what the file held. Runs with the
// store locked. Throws std::system_error.
void moveDamagedAside(const std::filesystem::path& file) {
    std::string aside = file.string() + ".damaged-XXXXXX";
    const int fd = mkostemp(aside.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot set aside the damaged " + file.string());
    close(fd);
    if (std::rename(file.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        unlink(aside.c_str());
        throw std::system_error(error, std::generic_category(), "cannot set aside the damaged " + file.string());
    }
    syslog(LOG_WARNING, "Preferences: %s did not parse; moved it to %s and started afresh", file.c_str(),
           aside.c_str());
}

std::filesystem::path lockPath(const std::filesystem::path& file) {
    return file.parent_path() / ("." + file.filename().string() + ".lock");
}

}  // namespace

PreferenceStore PreferenceStore::standard() {
    const std::string file = files::programName() + ".json";
    if (auto config = files::absoluteFromEnvironment("XDG_CONFIG_HOME")) {
        return PreferenceStore("", *config / "orvinta" / file, std::nullopt);
    }
    if (auto home = files::homeDirectory()) {
        return PreferenceStore("", *home / ".config" / "orvinta" / file, std::nullopt);
    }
    return PreferenceStore("", {}, "no home folder for the standard preferences");
}

PreferenceStore PreferenceStore::suite(std::string_view name) {
    std::string suiteName(name);
    if (!validSuiteName(name)) return PreferenceStore(suiteName, {}, "invalid preference suite name \"" + suiteName + "\"");
    std::filesystem::path group;
    if (const char* setting = std::getenv("ORVINTA_GROUP_DIR"); setting && *setting) {
        if (setting[0] != '/') return PreferenceStore(suiteName, {}, "ORVINTA_GROUP_DIR must be an absolute path");
        group = setting;
    } else if (auto data = files::absoluteFromEnvironment("XDG_DATA_HOME")) {
        group = *data / "orvinta";
    } else if (auto home = files::homeDirectory()) {
        group = *home / ".local" / "share" / "orvinta";
    } else {
        return PreferenceStore(suiteName, {}, "no group folder for the preference suite \"" + suiteName + "\"");
    }
    return PreferenceStore(suiteName, group / "Preferences" / (suiteName + ".json"), std::nullopt);
}

PreferenceStore PreferenceStore::atPath(std::filesystem::path file) {
    return PreferenceStore("", std::move(file), std::nullopt);
}

void PreferenceStore::open() const {
    if (problem_) throw PreferenceError(*problem_);
    const auto folder = path_.parent_path();
    try {
        files::makeFolders(folder);
    } catch (const std::system_error& error) {
        throw PreferenceError(error.what());
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) throw PreferenceError("cannot write to " + folder.string());
}

std::optional<PropertyValue> PreferenceStore::object(std::string_view key) const {
    FileState state;
    const Json entries = readEntries(path_, state);
    const auto found = entries.find(key);
    if (found == entries.end()) return std::nullopt;
    return coding::decode(*found);
}

std::optional<std::string> PreferenceStore::string(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->text()) return std::nullopt;
    return *value->text();
}

std::optional<std::int64_t> PreferenceStore::integer(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->integer()) return std::nullopt;
    return *value->integer();
}

std::optional<bool> PreferenceStore::boolean(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->boolean()) return std::nullopt;
    return *value->boolean();
}

std::optional<double> PreferenceStore::real(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->real()) return std::nullopt;
    return *value->real();
}

std::optional<PropertyValue::Data> PreferenceStore::data(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->data()) return std::nullopt;
    return *value->data();
}

std::optional<std::vector<std::string>> PreferenceStore::stringArray(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *value->array()) {
        if (!item.text()) return std::nullopt;
        out.push_back(*item.text());
    }
    return out;
}

PropertyValue::Dictionary PreferenceStore::entries() const {
    FileState state;
    const Json document = readEntries(path_, state);
    PropertyValue::Dictionary out;
    for (const auto& [key, item] : document.items()) {
        if (auto value = coding::decode(item)) out.emplace(key, std::move(*value));
    }
    return out;
}

void PreferenceStore::set(std::string_view key, const PropertyValue& value) const { update(key, &value); }

void PreferenceStore::remove(std::string_view key) const { update(key, nullptr); }

void PreferenceStore::update(std::string_view key, const PropertyValue* value) const {
    // Encode first: a value that cannot be stored changes nothing.
    std::optional<Json> encoded;
    if (value) encoded = coding::encode(*value);
    open();
    try {
        files::FileLock lock(lockPath(path_));
        FileState state;
        Json document = readEntries(path_, state);
        // Never replace a file that exists but could not be read; keep a
        // damaged one under another name.
        if (state == FileState::unreadable) throw PreferenceError("cannot read " + path_.string());
        if (encoded) {
            document[std::string(key)] = std::move(*encoded);
        } else {
            if (!document.contains(key)) return;
            document.erase(std::string(key));
        }
        std::string contents;
        try {
            contents = document.dump();
        } catch (const Json::type_error&) {
            throw std::invalid_argument("preference keys and texts must be UTF-8");
        }
        if (state == FileState::damaged) moveDamagedAside(path_);
        files::writeAtomically(path_, contents);
    } catch (const std::system_error& error) {
        throw PreferenceError(error.what());
    }
}

}  // namespace orvinta::platform
