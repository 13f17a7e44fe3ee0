#include "platform/PreferenceStore.hpp"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/Files.hpp"
#include "platform/PropertyCoding.hpp"
#include "OrvintaCoding/JSONLimits.hpp"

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
    Json document = jsonlimits::parse<Json>(contents);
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

// What a file held when it was last read, by path. A file that still has
// the same inode, size and modification and change times is not read again.
// Only a file whose times were over two seconds old when it was read is kept:
// a change within the file system's timestamp tick would leave them as they were.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit FileStamp(const struct stat& info)
        : device(info.st_dev), inode(info.st_ino), size(info.st_size), modified(info.st_mtim), changed(info.st_ctim) {}
    bool operator==(const FileStamp& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
    bool settled() const {
        timespec now{};
        if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
        constexpr time_t margin = 2;
        return modified.tv_sec + margin < now.tv_sec && changed.tv_sec + margin < now.tv_sec;
    }
};

struct ReadDocument {
    FileStamp stamp;
    Json document;
};

std::mutex readDocumentsMutex;
std::map<std::string, ReadDocument, std::less<>> readDocuments;

// Like readEntries, without reading a file again that has not changed since.
Json readEntriesOnce(const std::filesystem::path& path) {
    FileState state;
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::lock_guard lock(readDocumentsMutex);
        readDocuments.erase(path.string());
        return readEntries(path, state);
    }
    const FileStamp stamp(info);
    {
        std::lock_guard lock(readDocumentsMutex);
        const auto found = readDocuments.find(path.string());
        if (found != readDocuments.end() && found->second.stamp == stamp) return found->second.document;
    }
    // Read after the stamp was taken: a change in between is read now and
    // changes the stamp, so the next read reads the file again.
    Json document = readEntries(path, state);
    std::lock_guard lock(readDocumentsMutex);
    if (state == FileState::ok && stamp.settled()) {
        readDocuments.insert_or_assign(path.string(), ReadDocument{stamp, document});
    } else {
        readDocuments.erase(path.string());
    }
    return document;
}

std::filesystem::path lockPath(const std::filesystem::path& file) {
    return file.parent_path() / ("." + file.filename().string() + ".lock");
}

// "<uid>:<gid>", both decimal.
template <typename Owner>
std::optional<Owner> parseOwner(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Owner owner;
    const auto number = [](std::string_view part, std::uint32_t& out) {
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
        return !part.empty() && error == std::errc() && end == part.data() + part.size();
    };
    if (!number(text.substr(0, colon), owner.uid) || !number(text.substr(colon + 1), owner.gid)) return std::nullopt;
    return owner;
}

// With an owner, this thread's file accesses are those of that user (uid,
// gid and no other group) until the guard ends. File identities are per thread on
// Linux, hence the raw setgroups call, which glibc would apply to every
// thread; root's own file identity comes back afterwards.
class FileIdentity {
public:
    template <typename Owner>
    explicit FileIdentity(const std::optional<Owner>& owner) {
        if (!owner) return;
        const std::uint32_t uid = owner->uid;
        const std::uint32_t gid = owner->gid;
        const int count = getgroups(0, nullptr);
        if (count < 0) fail();
        groups_.resize(static_cast<std::size_t>(count));
        if (count > 0 && getgroups(count, groups_.data()) != count) fail();
        const gid_t only = gid;
        if (syscall(SYS_setgroups, 1, &only) != 0) fail();
        gid_ = static_cast<gid_t>(setfsgid(gid));
        uid_ = static_cast<uid_t>(setfsuid(uid));
        active_ = true;
        // setfsuid answers the earlier value whether or not it changed it.
        if (static_cast<std::uint32_t>(setfsuid(static_cast<uid_t>(-1))) != uid ||
            static_cast<std::uint32_t>(setfsgid(static_cast<gid_t>(-1))) != gid) {
            restore();
            fail();
        }
    }
    ~FileIdentity() { restore(); }
    FileIdentity(const FileIdentity&) = delete;
    FileIdentity& operator=(const FileIdentity&) = delete;

private:
    [[noreturn]] static void fail() { throw PreferenceError("cannot take the file identity of the group folder's owner"); }
    void restore() {
        if (!active_) return;
        active_ = false;
        setfsuid(uid_);
        setfsgid(gid_);
        if (syscall(SYS_setgroups, groups_.size(), groups_.data()) != 0) {
            syslog(LOG_CRIT, "Preferences: cannot restore this thread's groups");
            std::abort();
        }
    }

    std::vector<gid_t> groups_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool active_ = false;
};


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
    std::optional<Owner> owner;
    if (const char* setting = std::getenv("ORVINTA_GROUP_OWNER"); setting && *setting && geteuid() == 0) {
        owner = parseOwner<Owner>(setting);
        if (!owner) return PreferenceStore(suiteName, {}, "ORVINTA_GROUP_OWNER must be <uid>:<gid>");
    }
    return PreferenceStore(suiteName, group / "Preferences" / (suiteName + ".json"), std::nullopt, owner);
}

PreferenceStore PreferenceStore::atPath(std::filesystem::path file) {
    return PreferenceStore("", std::move(file), std::nullopt);
}

void PreferenceStore::open() const {
    if (problem_) throw PreferenceError(*problem_);
    const FileIdentity identity(owner_);
    openFolder();
}

void PreferenceStore::openFolder() const {
    const auto folder = path_.parent_path();
    try {
        files::makeFolders(folder);
    } catch (const std::system_error& error) {
        throw PreferenceError(error.what());
    }
    // AT_EACCESS: checked with the file identity in force, not the real uid.
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        throw PreferenceError("cannot write to " + folder.string());
}

std::optional<PropertyValue> PreferenceStore::object(std::string_view key) const {
    const Json entries = readDocument();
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
    const Json document = readDocument();
    PropertyValue::Dictionary out;
    for (const auto& [key, item] : document.items()) {
        if (auto value = coding::decode(item)) out.emplace(key, std::move(*value));
    }
    return out;
}

nlohmann::json PreferenceStore::readDocument() const {
    try {
        const FileIdentity identity(owner_);
        return readEntriesOnce(path_);
    } catch (const PreferenceError&) {
        return Json::object();  // reads never fail
    }
}

void PreferenceStore::set(std::string_view key, const PropertyValue& value) const { update(key, &value); }

void PreferenceStore::remove(std::string_view key) const { update(key, nullptr); }

void PreferenceStore::update(std::string_view key, const PropertyValue* value) const {
    // Encode first: a value that cannot be stored changes nothing.
    std::optional<Json> encoded;
    if (value) encoded = coding::encode(*value);
    if (problem_) throw PreferenceError(*problem_);
    const FileIdentity identity(owner_);
    openFolder();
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
