#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "OrvintaCore/Core/Vault.hpp"
#include "platform/Keychain.hpp"

namespace orvinta {

// Which keychain holds a vault's items.
enum class KeychainStorage {
    dataProtection,
    userDefault,
};

// A vault whose values are keychain generic-password items of one service.
// Items are shared with every vault, in this process or another, of the same
// service, group and storage. `write` and `update` are serialised by a
// recursive lock within the process and, across processes, by an exclusive
// flock on the keychain folder's own transaction lock (so every vault over the
// same items serialises with every other, whatever lock file it was given),
// then on `lockURL`; `read` takes no lock.
//
// A transform given to `update` must not call `write` or `update` of a vault
// over the same keychain folder, or with the same lock file: such a call fails
// with "keychain_lock_unavailable" instead of waiting for itself. It is
// detected on the calling thread, by this vault's own "file lock held" flag and
// by the device and inode of the lock files this thread has locked.
//
// Failures: APIProblem (status 0) "keychain_lock_unavailable" when the lock
// file cannot be opened or locked (a symbolic link is refused, not followed);
// "keychain_<status>" for a keychain status other than success, the opening of
// the keychain folder's lock included; a failure to create the lock file's
// folder is the std::filesystem::filesystem_error.
class KeychainVault final : public Vault {
public:
    // Touches neither the keychain nor the file system.
    KeychainVault(std::string service, std::optional<std::string> accessGroup, std::filesystem::path lockURL,
                  KeychainStorage storage, platform::Keychain keychain = platform::Keychain::standard());
    KeychainVault(const KeychainVault&) = delete;
    KeychainVault& operator=(const KeychainVault&) = delete;

    const std::string& service() const { return service_; }
    const std::optional<std::string>& group() const { return group_; }
    const std::filesystem::path& lockURL() const { return lockURL_; }
    KeychainStorage storage() const { return storage_; }

    std::optional<Bytes> read(const std::string& key) const override;
    void write(const std::optional<Bytes>& data, const std::string& key) override;
    void update(const std::string& key, const Transform& transform) override;

private:
    platform::KeychainQuery query(const std::string& key) const;
    void store(const std::optional<Bytes>& data, const std::string& key) const;
    template <class Body>
    void serialised(Body&& body);

    std::string service_;
    std::optional<std::string> group_;
    std::filesystem::path lockURL_;
    KeychainStorage storage_;
    std::recursive_mutex lock_;
    platform::Keychain keychain_;
    bool fileLocked_ = false;  // guarded by lock_
};

}  // namespace orvinta
