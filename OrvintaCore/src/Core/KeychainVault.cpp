#include "OrvintaCore/Core/KeychainVault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/Directories.hpp"

namespace orvinta {
namespace {

using platform::KeychainStatus;

APIProblem lockUnavailable() { return APIProblem("keychain_lock_unavailable", 0, ""); }

APIProblem keychainProblem(KeychainStatus status) {
    return APIProblem("keychain_" + std::to_string(static_cast<std::int32_t>(status)), 0, "");
}

// Lock files (device, inode) that this thread holds an flock on. A second open
// of the same file would wait on the first one forever.
thread_local std::vector<std::pair<dev_t, ino_t>> heldLockFiles;

// Holds the flock of one open lock file; unlocks and closes on destruction.
class FileLock {
public:
    FileLock(int fd, std::pair<dev_t, ino_t> identity, bool& flag) : fd_(fd), identity_(identity), flag_(flag) {
        heldLockFiles.push_back(identity_);
        flag_ = true;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        flag_ = false;
        heldLockFiles.erase(std::find(heldLockFiles.begin(), heldLockFiles.end(), identity_));
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

private:
    int fd_;
    std::pair<dev_t, ino_t> identity_;
    bool& flag_;
};

}  // namespace

KeychainVault::KeychainVault(std::string service, std::optional<std::string> accessGroup,
                             std::filesystem::path lockURL, KeychainStorage storage, platform::Keychain keychain)
    : service_(std::move(service)),
      group_(std::move(accessGroup)),
      lockURL_(std::move(lockURL)),
      storage_(storage),
      keychain_(std::move(keychain)) {}

platform::KeychainQuery KeychainVault::query(const std::string& key) const {
    platform::KeychainQuery query;
    query.service = service_;
    query.account = key;
    if (group_ && !group_->empty()) query.accessGroup = group_;
    query.useDataProtectionKeychain = storage_ == KeychainStorage::dataProtection;
    return query;
}

std::optional<Bytes> KeychainVault::read(const std::string& key) const {
    auto result = keychain_.read(query(key));
    if (result.status == KeychainStatus::itemNotFound) return std::nullopt;
    if (!result.ok()) throw keychainProblem(result.status);
    if (!result.item) throw keychainProblem(KeychainStatus::success);
    return std::move(result.item->data);
}

// Runs with both locks held.
void KeychainVault::store(const std::optional<Bytes>& data, const std::string& key) const {
    const auto item = query(key);
    if (!data) {
        const auto result = keychain_.remove(item);
        if (!result.ok() && result.status != KeychainStatus::itemNotFound) throw keychainProblem(result.status);
        return;
    }
    platform::KeychainAttributes attributes;
    attributes.data = *data;
    if (storage_ == KeychainStorage::dataProtection)
        attributes.accessible = platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    auto result = keychain_.update(item, attributes);
    if (result.status == KeychainStatus::itemNotFound) result = keychain_.add(item, attributes);
    if (!result.ok()) throw keychainProblem(result.status);
}

template <class Body>
void KeychainVault::serialised(Body&& body) {
    std::lock_guard guard(lock_);
    // Holding the recursive lock while the flag is set means this very thread
    // holds the file lock: a call from inside a transform.
    if (fileLocked_) throw lockUnavailable();
    const auto folder = lockURL_.parent_path();
    if (!folder.empty()) platform::createPrivateDirectories(folder);
    const int fd = ::open(lockURL_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw lockUnavailable();
    struct stat st {};
    const auto held = [&] {
        return std::find(heldLockFiles.begin(), heldLockFiles.end(), std::pair{st.st_dev, st.st_ino}) !=
               heldLockFiles.end();
    };
    if (::fstat(fd, &st) != 0 || held()) {
        ::close(fd);
        throw lockUnavailable();
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            ::close(fd);
            throw lockUnavailable();
        }
    }
    // Declared after `guard`: the file lock goes first, the recursive lock last.
    FileLock fileLock(fd, {st.st_dev, st.st_ino}, fileLocked_);
    body();
}

void KeychainVault::write(const std::optional<Bytes>& data, const std::string& key) {
    serialised([&] { store(data, key); });
}

void KeychainVault::update(const std::string& key, const Transform& transform) {
    serialised([&] { store(transform(read(key)), key); });
}

}  // namespace orvinta
