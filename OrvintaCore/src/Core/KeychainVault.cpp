#include "OrvintaCore/Core/KeychainVault.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/Directories.hpp"

namespace orvinta {
namespace {

using platform::KeychainStatus;

APIProblem lockUnavailable() { return APIProblem::local("keychain_lock_unavailable"); }

APIProblem keychainProblem(KeychainStatus status) {
    return APIProblem::local("keychain_" + std::to_string(static_cast<std::int32_t>(status)));
}

// Lock files (device, inode) that this thread holds an flock on. A second open
// of the same file would wait on the first one forever.
thread_local std::vector<std::pair<dev_t, ino_t>> heldLockFiles;

// Holds the flock of one open lock file; unlocks and closes on destruction.
// The descriptor is closed in every case; a file that this thread already
// holds, or that cannot be locked, is "keychain_lock_unavailable".
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) fail();
        identity_ = {st.st_dev, st.st_ino};
        if (std::find(heldLockFiles.begin(), heldLockFiles.end(), identity_) != heldLockFiles.end()) fail();
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) fail();
        }
        heldLockFiles.push_back(identity_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        heldLockFiles.erase(std::find(heldLockFiles.begin(), heldLockFiles.end(), identity_));
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

    std::pair<dev_t, ino_t> identity() const { return identity_; }

private:
    [[noreturn]] void fail() {
        ::close(fd_);
        throw lockUnavailable();
    }

    int fd_;
    std::pair<dev_t, ino_t> identity_{};
};

// Sets a flag for the object's life.
class FlagSet {
public:
    explicit FlagSet(bool& flag) : flag_(flag) { flag_ = true; }
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;
    ~FlagSet() { flag_ = false; }

private:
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
    // holds the file locks: a call from inside a transform.
    if (fileLocked_) throw lockUnavailable();
    // The items' own lock, found through the keychain folder: every vault over
    // these items takes it, whatever lock file it was given.
    int itemsFd = -1;
    if (const auto opened = keychain_.openTransactionLock(itemsFd); !opened.ok()) throw keychainProblem(opened.status);
    FileLock itemsLock(itemsFd);
    const auto folder = lockURL_.parent_path();
    if (!folder.empty()) platform::createPrivateDirectories(folder);
    const int fd = ::open(lockURL_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw lockUnavailable();
    // Declared after `guard`: the file locks go first, the recursive lock last.
    std::optional<FileLock> ownLock;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && std::pair{st.st_dev, st.st_ino} == itemsLock.identity()) {
        ::close(fd);  // the vault's lock file is the items' lock itself
    } else {
        ownLock.emplace(fd);
    }
    FlagSet flag(fileLocked_);
    body();
}

void KeychainVault::write(const std::optional<Bytes>& data, const std::string& key) {
    serialised([&] { store(data, key); });
}

void KeychainVault::update(const std::string& key, const Transform& transform) {
    serialised([&] { store(transform(read(key)), key); });
}

}  // namespace orvinta
