#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvinta::platform {

// Results of keychain calls, with the values of the Security framework's
// OSStatus codes so that a status reads the same as there.
enum class KeychainStatus : std::int32_t {
    success = 0,
    ioError = -36,           // errSecIO: the store's files could not be read or written
    accessDenied = -61,      // errSecWrPerm: refused by permissions, or not a plain item file
    duplicateItem = -25299,  // errSecDuplicateItem
    itemNotFound = -25300,   // errSecItemNotFound
    decodeError = -26275,    // errSecDecode: an item file that is damaged or belongs elsewhere
};

// When an item may be read; the one class the system uses.
enum class KeychainAccessibility : std::uint8_t {
    afterFirstUnlockThisDeviceOnly = 1,
};

// What identifies one generic-password item.
struct KeychainQuery {
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;  // an empty group is a group named ""
    bool useDataProtectionKeychain = true;   // false: the legacy (user default) keychain
};

// Attributes to store. On update, an absent attribute keeps its stored value;
// on add, absent data stores no bytes and absent accessibility stores none.
struct KeychainAttributes {
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<KeychainAccessibility> accessible;
};

struct KeychainItem {
    std::vector<std::uint8_t> data;
    std::optional<KeychainAccessibility> accessible;
};

struct KeychainResult {
    KeychainStatus status = KeychainStatus::success;
    int systemError = 0;  // the errno behind ioError or accessDenied, else 0
    bool ok() const { return status == KeychainStatus::success; }
};

struct KeychainReadResult : KeychainResult {
    std::optional<KeychainItem> item;  // set exactly when the status is success
};

// Generic-password items kept as files: one file per item, mode 0600, in a
// folder of mode 0700. A file's name is the SHA-256 digest of the item's
// address; writes go to a temporary file that is synced and renamed into
// place, then the folder is synced. Changes are serialised across processes by
// an flock on the folder's ".lock" file; reads take no lock. Users that need
// several calls as one step lock the folder's transaction lock around them. Item files that are
// symbolic links are never followed.
//
// A Keychain is a small value: copies address the same store.
class Keychain {
public:
    explicit Keychain(std::filesystem::path root);

    // The store at defaultRoot().
    static Keychain standard();
    // $XDG_DATA_HOME/orvinta/keychain, or ~/.local/share/orvinta/keychain
    // when XDG_DATA_HOME is unset or not absolute.
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const { return root_; }
    // The file that holds (or would hold) the item.
    std::filesystem::path itemPath(const KeychainQuery& query) const;

    // Opens the lock file that makes a sequence of calls (a read-modify-write)
    // one step against every other user of this store, in this process or
    // another: ".transaction.lock" inside the store's folder, so that all who
    // reach the folder, by whatever path, share one lock. The calls themselves
    // never take it. The folder (0700) and the file (0600) are created when
    // missing; a symbolic link is refused. On success `fd` is the open file,
    // which the caller locks and closes; failures are reported as for `add`.
    KeychainResult openTransactionLock(int& fd) const;

    // A persistent reference to the item the query names: bytes that a
    // configuration can carry in place of the secret (they are not secret)
    // and that queryForPersistentReference turns back into the query. The
    // item need not exist.
    static std::vector<std::uint8_t> persistentReference(const KeychainQuery& query);
    // The query a persistent reference names; nothing for bytes that are not one.
    static std::optional<KeychainQuery> queryForPersistentReference(const std::vector<std::uint8_t>& reference);

    // SecItemCopyMatching with data returned, one match.
    KeychainReadResult read(const KeychainQuery& query) const;
    // SecItemAdd: duplicateItem when the item exists.
    KeychainResult add(const KeychainQuery& query, const KeychainAttributes& attributes) const;
    // SecItemUpdate: itemNotFound when the item does not exist.
    KeychainResult update(const KeychainQuery& query, const KeychainAttributes& attributes) const;
    // SecItemDelete: itemNotFound when the item does not exist.
    KeychainResult remove(const KeychainQuery& query) const;
    // SecItemDelete with no account: every item of the service (in the
    // query's group and keychain, whatever its account); itemNotFound when
    // there was none.
    KeychainResult removeAll(const KeychainQuery& serviceQuery) const;

private:
    std::filesystem::path root_;
};

}  // namespace orvinta::platform
