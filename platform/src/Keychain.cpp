/*
 * Keeps each keychain item as one regular file in a private folder, named by a digest of the
 * item's address and repeating that address ahead of its data. Writers hold an exclusive lock on
 * the folder until they return, and replace or unlink the file and then sync the folder. Plain
 * reads take no lock and rely on rename to show them the old file or the new one. The address
 * encoding is also the body of persistent references, so changing it breaks stored items and
 * references alike. Failures come back as status values, with an errno where there is one.
 */
#include "platform/Keychain.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/Directories.hpp"

namespace orvinta::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view fileMagic = "ORVKCHN1";
// Hashed ahead of the address, so changing it changes every file name and existing items are no
// longer found.
constexpr std::string_view digestLabel = "orvinta keychain item\n";

// Owns one descriptor and closes it on destruction; a negative value means none is held. Copying
// is disabled because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports close's own failure (errno), 0 on success.
    int close() {
        // The member is cleared first so that the destructor does not close the number again, even
        // when close reports a failure.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

KeychainResult status(KeychainStatus status, int systemError = 0) { return {status, systemError}; }

// ELOOP stands with the permission errors because an open with O_NOFOLLOW reports it for a
// symbolic link. ENOENT would fall to ioError, so callers that mean a missing item test for it
// first.
KeychainResult fromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case ELOOP:
    case EROFS:
        return status(KeychainStatus::accessDenied, error);
    default:
        return status(KeychainStatus::ioError, error);
    }
}

// Appends eight bytes, lowest first, whatever the host's byte order: 258 becomes 02 01 and six
// zeros.
void putNumber(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putText(Bytes& out, std::string_view text) {
    putNumber(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// Unambiguous encoding of an item's address: every text is length-prefixed.
Bytes address(const KeychainQuery& query) {
    // The group flag keeps a query without a group apart from one with an empty group, since both
    // write a zero-length text. Service "ab", account "c" and no group take 2 + 10 + 9 + 8 = 29
    // bytes.
    Bytes out;
    out.push_back(query.useDataProtectionKeychain ? 1 : 0);
    out.push_back(query.accessGroup ? 1 : 0);
    putText(out, query.service);
    putText(out, query.account);
    putText(out, query.accessGroup.value_or(""));
    return out;
}

// Hashes the label and address with SHA-256 and spells the 32 bytes in hex, high half first, so a
// name has 64 + 5 = 69 characters. Slashes or long texts in a service or account therefore never
// reach the file name.
std::string fileName(const KeychainQuery& query) {
    Bytes input(digestLabel.begin(), digestLabel.end());
    const Bytes key = address(query);
    input.insert(input.end(), key.begin(), key.end());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) std::abort();
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    for (unsigned int i = 0; i < length; ++i) {
        name.push_back(hex[digest[i] >> 4]);
        name.push_back(hex[digest[i] & 15]);
    }
    return name + ".item";
}

// File layout: magic, address, accessibility byte (0 for none), data length, data.
Bytes encodeItem(const KeychainQuery& query, const KeychainItem& item) {
    Bytes out(fileMagic.begin(), fileMagic.end());
    const Bytes key = address(query);
    out.insert(out.end(), key.begin(), key.end());
    out.push_back(item.accessible ? static_cast<std::uint8_t>(*item.accessible) : 0);
    putNumber(out, item.data.size());
    out.insert(out.end(), item.data.begin(), item.data.end());
    return out;
}

std::optional<KeychainItem> decodeItem(const KeychainQuery& query, const Bytes& file) {
    const Bytes key = address(query);
    // With a 29-byte address this is 8 + 29 + 1 + 8 = 46 bytes. Checking it first keeps the
    // comparisons and indexing below in range.
    const std::size_t header = fileMagic.size() + key.size() + 1 + 8;
    if (file.size() < header) return std::nullopt;
    if (!std::equal(fileMagic.begin(), fileMagic.end(), file.begin())) return std::nullopt;
    // The stored address must equal the query's, so a file put under another item's name is not
    // taken for that item.
    if (!std::equal(key.begin(), key.end(), file.begin() + static_cast<std::ptrdiff_t>(fileMagic.size())))
        return std::nullopt;
    std::size_t at = fileMagic.size() + key.size();
    KeychainItem item;
    switch (file[at++]) {
    case 0:
        break;
    // Zero already means "none", so the enumerator must differ from it. A new accessibility value
    // needs its own case here, or its items fail to decode.
    case static_cast<std::uint8_t>(KeychainAccessibility::afterFirstUnlockThisDeviceOnly):
        item.accessible = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
        break;
    default:
        return std::nullopt;
    }
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= std::uint64_t{file[at++]} << (8 * i);
    // The length must match exactly: a truncated file and one with trailing bytes are both
    // refused. The size check above keeps the subtraction from wrapping.
    if (length != file.size() - header) return std::nullopt;
    item.data.assign(file.begin() + static_cast<std::ptrdiff_t>(header), file.end());
    return item;
}

// Fills only the status part of the result and leaves the item unset.
KeychainReadResult failedRead(KeychainResult failure) {
    KeychainReadResult result;
    static_cast<KeychainResult&>(result) = failure;
    return result;
}

// Opens and decodes one item file without following a symbolic link.
KeychainReadResult readItem(int folder, const char* name, const KeychainQuery& query) {
    // O_NONBLOCK: a FIFO planted under an item's name must not hang the reader.
    FileDescriptor fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        return failedRead(error == ENOENT ? status(KeychainStatus::itemNotFound) : fromErrno(error));
    }
    struct stat st {};
    // Examining the open descriptor, not the name, ties the type check to the very file that is
    // read below.
    if (::fstat(fd.get(), &st) != 0) return failedRead(fromErrno(errno));
    if (!S_ISREG(st.st_mode)) return failedRead(status(KeychainStatus::accessDenied));
    Bytes file;
    // Only a hint for the allocation; the loop reads until end of file.
    file.reserve(static_cast<std::size_t>(st.st_size));
    std::array<std::uint8_t, 16384> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return failedRead(fromErrno(errno));
        }
        file.insert(file.end(), buffer.begin(), buffer.begin() + n);
    }
    auto item = decodeItem(query, file);
    if (!item) return failedRead(status(KeychainStatus::decodeError));
    KeychainReadResult result;
    result.item = std::move(*item);
    return result;
}

// The store's folder, open and locked against other writers (through the
// folder's ".lock" file) for the lifetime of the object.
class LockedFolder {
public:
    // With `create`, a missing folder is created; without it, a missing folder
    // reports itemNotFound.
    static KeychainResult open(const std::filesystem::path& root, bool create, std::optional<LockedFolder>& out) {
        if (create) {
            try {
                createPrivateDirectories(root);
            } catch (const std::filesystem::filesystem_error& error) {
                return fromErrno(error.code().value());
            }
        }
        const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            const int error = errno;
            return error == ENOENT && !create ? status(KeychainStatus::itemNotFound) : fromErrno(error);
        }
        // Both descriptors go into the object before the check, so a failed lock open still closes
        // the folder through reset. errno is saved first because that close can change it.
        out.emplace(folder, ::openat(folder, lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out->lock_.get() < 0) {
            const int error = errno;
            out.reset();
            return fromErrno(error);
        }
        // Waits as long as another holder keeps the lock; a signal only restarts the wait.
        while (::flock(out->lock_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                out.reset();
                return status(KeychainStatus::ioError, error);
            }
        }
        return {};
    }

    // Takes ownership of both descriptors. Public so that optional's emplace can call it.
    LockedFolder(int folder, int lock) : fd_(folder), lock_(lock) {}
    int fd() const { return fd_.get(); }

    // absent, a plain file (success), or something that is not ours to touch.
    KeychainResult entry(const std::string& name) const {
        struct stat st {};
        // Without AT_SYMLINK_NOFOLLOW a dangling link would pass for a missing item; this way it
        // is seen as a link and refused.
        if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            return error == ENOENT ? status(KeychainStatus::itemNotFound) : fromErrno(error);
        }
        if (S_ISLNK(st.st_mode)) return status(KeychainStatus::accessDenied, ELOOP);
        if (!S_ISREG(st.st_mode)) return status(KeychainStatus::accessDenied);
        return {};
    }

    // Replaces `name` atomically with `contents`.
    KeychainResult replace(const std::string& name, const Bytes& contents) const {
        // The leading dot and the ".tmp" ending keep this name out of the scan in removeAll.
        const std::string temp = "." + name + ".tmp";
        // Only a crashed writer leaves one behind; we hold the folder lock.
        ::unlinkat(fd(), temp.c_str(), 0);
        FileDescriptor file(::openat(fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0) return fromErrno(errno);
        auto fail = [&](int error) {
            ::unlinkat(fd(), temp.c_str(), 0);
            return fromErrno(error);
        };
        if (::fchmod(file.get(), 0600) != 0) return fail(errno);
        std::size_t written = 0;
        while (written < contents.size()) {
            const ssize_t n = ::write(file.get(), contents.data() + written, contents.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            written += static_cast<std::size_t>(n);
        }
        // The data is flushed before the rename; in the other order a crash could leave the final
        // name on incomplete contents.
        if (::fsync(file.get()) != 0) return fail(errno);
        if (const int error = file.close(); error != 0) return fail(error);
        if (::renameat(fd(), temp.c_str(), fd(), name.c_str()) != 0) return fail(errno);
        // Makes the rename durable. If this fails, the error is returned although the new contents
        // are already in place.
        if (::fsync(fd()) != 0) return fromErrno(errno);
        return {};
    }

    KeychainResult erase(const std::string& name) const {
        if (::unlinkat(fd(), name.c_str(), 0) != 0) {
            const int error = errno;
            return error == ENOENT ? status(KeychainStatus::itemNotFound) : fromErrno(error);
        }
        // Makes the removal durable; a failure is reported although the name is already gone.
        if (::fsync(fd()) != 0) return fromErrno(errno);
        return {};
    }

private:
    static constexpr const char* lockName = ".lock";
    FileDescriptor fd_;
    FileDescriptor lock_;  // closing it releases the lock
};

// An empty HOME counts as unset and leads to the password database, then to the root folder. The
// entry's text lives in the local buffer, so it is copied into the returned path.
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

}  // namespace

Keychain::Keychain(std::filesystem::path root) : root_(std::move(root)) {}

namespace {
constexpr std::string_view referenceMagic = "ORVKREF1";

// Reads back what putNumber wrote and moves `at` past it; with fewer than eight bytes left `at`
// stays put. `at` must not exceed the size, or the subtraction wraps.
std::optional<std::uint64_t> takeNumber(const Bytes& in, std::size_t& at) {
    if (in.size() - at < 8) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    at += 8;
    return value;
}

std::optional<std::string> takeText(const Bytes& in, std::size_t& at) {
    const auto size = takeNumber(in, at);
    // Comparing with the bytes left, instead of adding to `at`, keeps a huge stored length from
    // overflowing. After this failure `at` may stand past the length but still within the input,
    // so further calls remain valid.
    if (!size || *size > in.size() - at) return std::nullopt;
    std::string text(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + *size));
    at += *size;
    return text;
}
}  // namespace

// The reference holds the magic and the address but no item data, and is built without checking
// that the item exists.
std::vector<std::uint8_t> Keychain::persistentReference(const KeychainQuery& query) {
    Bytes out(referenceMagic.begin(), referenceMagic.end());
    const Bytes item = address(query);
    out.insert(out.end(), item.begin(), item.end());
    return out;
}

// Parses what persistentReference builds, without touching the store. Flag values above 1,
// leftover bytes and group text without its flag are refused, so two different references cannot
// yield the same query.
std::optional<KeychainQuery> Keychain::queryForPersistentReference(const std::vector<std::uint8_t>& reference) {
    if (reference.size() < referenceMagic.size() + 2 ||
        !std::equal(referenceMagic.begin(), referenceMagic.end(), reference.begin()))
        return std::nullopt;
    std::size_t at = referenceMagic.size();
    const std::uint8_t dataProtection = reference[at++];
    const std::uint8_t hasGroup = reference[at++];
    if (dataProtection > 1 || hasGroup > 1) return std::nullopt;
    auto service = takeText(reference, at);
    auto account = takeText(reference, at);
    auto group = takeText(reference, at);
    if (!service || !account || !group || at != reference.size()) return std::nullopt;
    if (!hasGroup && !group->empty()) return std::nullopt;
    KeychainQuery query;
    query.service = std::move(*service);
    query.account = std::move(*account);
    // A set flag with empty text gives an empty group, not an absent one.
    if (hasGroup) query.accessGroup = std::move(*group);
    query.useDataProtectionKeychain = dataProtection == 1;
    return query;
}

Keychain Keychain::standard() { return Keychain(defaultRoot()); }

// A relative or empty XDG_DATA_HOME is ignored. With the home folder /home/u the result is then
// /home/u/.local/share/orvinta/keychain.
std::filesystem::path Keychain::defaultRoot() {
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        data = xdg;
    } else {
        data = homeDirectory() / ".local" / "share";
    }
    return data / "orvinta" / "keychain";
}

std::filesystem::path Keychain::itemPath(const KeychainQuery& query) const { return root_ / fileName(query); }

// Creates the store's folder if needed and opens a lock file separate from the ".lock" that single
// operations use. It only opens the file and takes no lock on it. On success the caller owns `fd`
// and must close it; on failure `fd` is -1.
KeychainResult Keychain::openTransactionLock(int& fd) const {
    fd = -1;
    try {
        createPrivateDirectories(root_);
    } catch (const std::filesystem::filesystem_error& error) {
        return fromErrno(error.code().value());
    }
    FileDescriptor folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return fromErrno(errno);
    const int lock = ::openat(folder.get(), ".transaction.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return fromErrno(errno);
    fd = lock;
    return {};
}

// Needs no folder lock: a writer swaps files by rename, so a file already open here keeps its old
// contents to the end.
KeychainReadResult Keychain::read(const KeychainQuery& query) const {
    return readItem(AT_FDCWD, itemPath(query).c_str(), query);
}

// The lock spans the existence check and the write, so of two concurrent adds for one address the
// later gets duplicateItem. A regular file under the name counts as existing even if it would not
// decode. Absent data is stored as empty.
KeychainResult Keychain::add(const KeychainQuery& query, const KeychainAttributes& attributes) const {
    std::optional<LockedFolder> folder;
    if (auto result = LockedFolder::open(root_, true, folder); !result.ok()) return result;
    const std::string name = fileName(query);
    auto existing = folder->entry(name);
    if (existing.ok()) return status(KeychainStatus::duplicateItem);
    if (existing.status != KeychainStatus::itemNotFound) return existing;
    KeychainItem item{attributes.data.value_or(Bytes{}), attributes.accessible};
    return folder->replace(name, encodeItem(query, item));
}

// Reads, changes and writes under one lock, so concurrent updates do not undo each other's fields.
// Attributes left unset keep their stored values, which means an update cannot clear the
// accessibility. A missing folder gives itemNotFound and is not created.
KeychainResult Keychain::update(const KeychainQuery& query, const KeychainAttributes& attributes) const {
    std::optional<LockedFolder> folder;
    if (auto result = LockedFolder::open(root_, false, folder); !result.ok()) return result;
    const std::string name = fileName(query);
    auto current = readItem(folder->fd(), name.c_str(), query);
    if (!current.ok()) return current;
    KeychainItem item = std::move(*current.item);
    if (attributes.data) item.data = *attributes.data;
    if (attributes.accessible) item.accessible = attributes.accessible;
    return folder->replace(name, encodeItem(query, item));
}

KeychainResult Keychain::remove(const KeychainQuery& query) const {
    std::optional<LockedFolder> folder;
    if (auto result = LockedFolder::open(root_, false, folder); !result.ok()) return result;
    const std::string name = fileName(query);
    // Checked first so that a symbolic link or other non-regular file under the name is refused,
    // not unlinked. The contents are not decoded, so a damaged item can still be removed.
    if (auto existing = folder->entry(name); !existing.ok()) return existing;
    return folder->erase(name);
}

// Matches on service, access group and the data protection flag; the query's account plays no
// part. The first failed erase ends the run, and items erased before it stay erased.
KeychainResult Keychain::removeAll(const KeychainQuery& serviceQuery) const {
    std::optional<LockedFolder> folder;
    if (auto result = LockedFolder::open(root_, false, folder); !result.ok()) return result;
    // Names are gathered before anything is erased, because unlinking during the scan leaves it
    // open which entries the iteration still returns.
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".item") && name.front() != '.') names.push_back(name);
    }
    // An iteration error also ends the loop, so this keeps a partial list from being acted on.
    if (error) return fromErrno(error.value());
    bool removed = false;
    for (const auto& name : names) {
        if (!folder->entry(name).ok()) continue;
        // The address leads every item file: read only what it needs.
        FileDescriptor fd(::openat(folder->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (fd.get() < 0) continue;
        Bytes head(4096);
        const ssize_t n = ::read(fd.get(), head.data(), head.size());
        if (n <= 0) continue;
        head.resize(static_cast<std::size_t>(n));
        // The two extra bytes are the flags, which are read next without a check of their own;
        // takeText checks bounds for the rest.
        if (head.size() < fileMagic.size() + 2 || !std::equal(fileMagic.begin(), fileMagic.end(), head.begin())) continue;
        std::size_t at = fileMagic.size();
        KeychainQuery item;
        item.useDataProtectionKeychain = head[at++] == 1;
        const bool hasGroup = head[at++] == 1;
        const auto service = takeText(head, at);
        const auto account = takeText(head, at);
        const auto group = takeText(head, at);
        if (!service || !account || !group) continue;
        item.service = *service;
        item.account = *account;
        if (hasGroup) item.accessGroup = *group;
        // Only a file under its own address's name counts as the item.
        if (fileName(item) != name) continue;
        if (item.service != serviceQuery.service || item.accessGroup != serviceQuery.accessGroup ||
            item.useDataProtectionKeychain != serviceQuery.useDataProtectionKeychain) {
            continue;
        }
        if (auto erased = folder->erase(name); !erased.ok()) return erased;
        removed = true;
    }
    return removed ? KeychainResult{} : status(KeychainStatus::itemNotFound);
}

}  // namespace orvinta::platform
