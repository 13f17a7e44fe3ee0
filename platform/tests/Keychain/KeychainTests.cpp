/*
 * Exercises a keychain that stores items as files, using real folders to check statuses, file
 * modes, locking, and the handling of links and damaged files. A query of service, account,
 * optional group and a flag selects an item, and itemPath gives the file that holds it. Several
 * tests plant or rewrite that file directly and then check what the store reports. The fixture's
 * root lies two levels below its temporary folder and is not created in advance, so the first
 * write has to make the path. Umask and environment variables belong to the whole process, so
 * tests that change them put the old values back.
 */
#include <gtest/gtest.h>

#include "support/Files.hpp"
#include "support/TempFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "platform/Directories.hpp"
#include "platform/Keychain.hpp"

using namespace orvinta::platform;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

using orvinta::testing::bytes;
using orvinta::testing::contents;
using orvinta::testing::mode;
using orvinta::testing::put;

class KeychainTest : public ::testing::Test {
protected:
    orvinta::testing::TempFolder folder;
    // Members are initialised in the order they are declared, so folder has to stay above base,
    // which asks it for its path.
    fs::path base = folder.path();
    fs::path root() const { return base / "data" / "keychain"; }
    Keychain keychain() const { return Keychain(root()); }
    KeychainQuery query{"org.example.vpn.dev", "session-key", std::nullopt, true};
};

// Deleting by service takes every account of that service and nothing of
// another service, group or keychain.
TEST_F(KeychainTest, RemoveAllTakesEveryAccountOfTheServiceOnly) {
    const auto store = keychain();
    // The empty account is not matched literally: the items removed through this query have
    // accounts a and b.
    KeychainQuery service{"org.example.personal", "", std::nullopt, true};
    // The root does not exist yet, and that counts as nothing found, not as an I/O error.
    EXPECT_EQ(store.removeAll(service).status, KeychainStatus::itemNotFound);
    const std::vector<KeychainQuery> mine = {{"org.example.personal", "a", std::nullopt, true},
                                             {"org.example.personal", "b", std::nullopt, true}};
    // The first three differ from the query in one respect each: a service name that merely starts
    // with the same text, a group, and the flag. The last belongs to an unrelated service.
    const std::vector<KeychainQuery> others = {{"org.example.personal2", "a", std::nullopt, true},
                                               {"org.example.personal", "a", std::string("group"), true},
                                               {"org.example.personal", "a", std::nullopt, false},
                                               query};
    for (const auto& item : mine) ASSERT_TRUE(store.add(item, {bytes("secret"), std::nullopt}).ok());
    for (const auto& item : others) ASSERT_TRUE(store.add(item, {bytes("keep"), std::nullopt}).ok());
    // A file of a foreign address copied under another name is not an item.
    fs::copy_file(store.itemPath(mine[0]), root() / ("0" + store.itemPath(mine[0]).filename().string()));

    EXPECT_TRUE(store.removeAll(service).ok());
    for (const auto& item : mine) EXPECT_EQ(store.read(item).status, KeychainStatus::itemNotFound);
    for (const auto& item : others) EXPECT_TRUE(store.read(item).ok());
    EXPECT_EQ(store.removeAll(service).status, KeychainStatus::itemNotFound);
}

TEST_F(KeychainTest, ItemLifecycleReportsPlatformStatuses) {
    const auto store = keychain();
    EXPECT_EQ(store.read(query).status, KeychainStatus::itemNotFound);
    // An update never creates an item; only add does.
    EXPECT_EQ(store.update(query, {bytes("x"), std::nullopt}).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(store.remove(query).status, KeychainStatus::itemNotFound);

    ASSERT_TRUE(store.add(query, {bytes("first"), KeychainAccessibility::afterFirstUnlockThisDeviceOnly}).ok());
    // A refused add must leave the stored data alone, which the read below confirms by still
    // finding the first value.
    EXPECT_EQ(store.add(query, {bytes("second"), std::nullopt}).status, KeychainStatus::duplicateItem);
    auto read = store.read(query);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.item->data, bytes("first"));
    EXPECT_EQ(read.item->accessible, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);

    // An update without accessibility keeps the stored one.
    ASSERT_TRUE(store.update(query, {bytes("third"), std::nullopt}).ok());
    read = store.read(query);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.item->data, bytes("third"));
    EXPECT_EQ(read.item->accessible, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);

    ASSERT_TRUE(store.remove(query).ok());
    EXPECT_EQ(store.read(query).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(store.remove(query).status, KeychainStatus::itemNotFound);
}

TEST_F(KeychainTest, ConcurrentAddsAndDeletesOfOneItemSucceedOnce) {
    const auto store = keychain();
    constexpr int threads = 8;
    for (int round = 0; round < 10; ++round) {
        // Several workers can increment the same counter at once, hence the atomics.
        std::atomic<int> added = 0, duplicates = 0, removed = 0, missing = 0;
        // Runs the call on eight threads and joins them all before returning, so the counters are
        // final when checked and the captured references outlive the workers. The index t is
        // captured by value because the loop changes it while threads are starting.
        auto race = [&](auto&& call) {
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) workers.emplace_back([&, t] { call(t); });
            for (auto& worker : workers) worker.join();
        };
        // A status that is neither success nor duplicate lands in missing. One success and seven
        // duplicates account for all eight calls, so missing is still 0 when the removals begin.
        race([&](int t) {
            const auto result = store.add(query, {bytes(std::to_string(t)), std::nullopt});
            (result.ok() ? added : result.status == KeychainStatus::duplicateItem ? duplicates : missing) += 1;
        });
        EXPECT_EQ(added, 1);
        EXPECT_EQ(duplicates, threads - 1);
        race([&](int) {
            const auto result = store.remove(query);
            (result.ok() ? removed : result.status == KeychainStatus::itemNotFound ? missing : duplicates) += 1;
        });
        // The single successful removal also leaves the address free, so the next round starts
        // without an item.
        EXPECT_EQ(removed, 1);
        EXPECT_EQ(missing, threads - 1);
    }
}

TEST_F(KeychainTest, BinaryAndEmptyDataRoundTrip) {
    const auto store = keychain();
    // Zero bytes, a newline and values above 0x7F would be cut or altered if the data were handled
    // as text.
    const Bytes binary{0, 1, 0xFF, 0, '\n', 0x80};
    ASSERT_TRUE(store.add(query, {binary, std::nullopt}).ok());
    EXPECT_EQ(store.read(query).item->data, binary);
    // Empty data is a stored value, not an absent item: the read below must succeed and return no
    // bytes.
    ASSERT_TRUE(store.update(query, {Bytes{}, std::nullopt}).ok());
    const auto read = store.read(query);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read.item->data.empty());
    // Neither the add nor the update gave an accessibility, so none may appear on reading.
    EXPECT_FALSE(read.item->accessible);
}

TEST_F(KeychainTest, EveryAddressFieldSeparatesItems) {
    const auto store = keychain();
    ASSERT_TRUE(store.add(query, {bytes("base"), std::nullopt}).ok());
    struct Case {
        const char* what;
        KeychainQuery query;
    };
    // An empty group is a different address from no group. In the shifted case, service and
    // account joined without lengths would give "org.example.vpn.devsession-key", exactly as the
    // base query does.
    const Case cases[] = {
        {"service", {"org.example.vpn.prod", query.account, std::nullopt, true}},
        {"account", {query.service, "session-key2", std::nullopt, true}},
        {"group", {query.service, query.account, "TEAM.group", true}},
        {"empty group", {query.service, query.account, "", true}},
        {"legacy keychain", {query.service, query.account, std::nullopt, false}},
        // Length prefixes keep field boundaries apart.
        {"shifted boundary", {"org.example.vpn.devs", "ession-key", std::nullopt, true}},
    };
    std::set<fs::path> paths{store.itemPath(query)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Checked before adding, so a hit here would mean that the address coincides with the base
        // item or an earlier case.
        EXPECT_EQ(store.read(c.query).status, KeychainStatus::itemNotFound);
        EXPECT_TRUE(store.add(c.query, {bytes(c.what), std::nullopt}).ok());
        EXPECT_EQ(store.read(c.query).item->data, bytes(c.what));
        // insert reports false for a path already in the set, so two queries sharing a file would
        // fail here.
        EXPECT_TRUE(paths.insert(store.itemPath(c.query)).second);
    }
    // The base item must come through all the other adds unchanged.
    EXPECT_EQ(store.read(query).item->data, bytes("base"));
}

TEST_F(KeychainTest, FolderAndFilesArePrivateAndNamedByDigest) {
    // With the umask cleared, the modes checked below are those the store asks for, not the result
    // of the caller's mask. It is restored before the first ASSERT, since a failing ASSERT leaves
    // the test at once.
    const mode_t saved = ::umask(0);
    const auto store = keychain();
    // The account is readable text, so the check for a purely hexadecimal name below also shows
    // that it does not appear in the file name.
    query.account = "mutation:secret-account-text";
    const auto added = store.add(query, {bytes("v"), std::nullopt});
    const auto updated = store.update(query, {bytes("w"), std::nullopt});
    ::umask(saved);
    ASSERT_TRUE(added.ok());
    ASSERT_TRUE(updated.ok());

    EXPECT_EQ(mode(base / "data"), 0700u);
    EXPECT_EQ(mode(root()), 0700u);
    EXPECT_EQ(mode(root() / ".lock"), 0600u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root()))
        if (entry.path().filename() != ".lock") names.push_back(entry.path().filename());
    ASSERT_EQ(names.size(), 1u) << "no temporary file may stay behind";
    const auto& name = names[0];
    EXPECT_EQ(root() / name, store.itemPath(query));
    EXPECT_EQ(mode(root() / name), 0600u);
    EXPECT_EQ(name.size(), 64u + 5u);
    // The first character outside lowercase hex is at index 64, the dot of ".item", so the 64
    // before it are all hex digits. With the five-character suffix the name is 69 long.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 64u);
    EXPECT_EQ(name.substr(64), ".item");
}

TEST_F(KeychainTest, SymlinkedItemFileIsNeverFollowed) {
    const auto store = keychain();
    // Adding another item first creates the folder, without which the link below could not be
    // placed.
    ASSERT_TRUE(store.add({query.service, "other", std::nullopt, true}, {bytes("o"), std::nullopt}).ok());
    const fs::path victim = base / "victim";
    put(victim, "keep");
    fs::create_symlink(victim, store.itemPath(query));

    const auto read = store.read(query);
    EXPECT_EQ(read.status, KeychainStatus::accessDenied);
    // ELOOP is what open reports on Linux when O_NOFOLLOW meets a symbolic link as the last part
    // of the path.
    EXPECT_EQ(read.systemError, ELOOP);
    EXPECT_FALSE(read.item);
    EXPECT_EQ(store.update(query, {bytes("x"), std::nullopt}).status, KeychainStatus::accessDenied);
    EXPECT_EQ(store.add(query, {bytes("x"), std::nullopt}).status, KeychainStatus::accessDenied);
    EXPECT_EQ(store.remove(query).status, KeychainStatus::accessDenied);
    // The refused calls must leave both the link and its target as they were.
    EXPECT_EQ(contents(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(store.itemPath(query)));
}

TEST_F(KeychainTest, DamagedOrMisplacedItemFileIsADecodeError) {
    const auto store = keychain();
    const KeychainQuery other{query.service, "other", std::nullopt, true};
    ASSERT_TRUE(store.add(other, {bytes("other data"), std::nullopt}).ok());
    ASSERT_TRUE(store.add(query, {bytes("data"), std::nullopt}).ok());
    // A valid file serves as the base for the damaged ones, so the truncated and extended cases
    // are each off by a single byte.
    const std::string good = contents(store.itemPath(query));
    struct Case {
        const char* what;
        std::string file;
    };
    // The file of the other item is well formed in itself; only comparing the address it holds
    // with the one asked for can reveal that it is misplaced.
    const Case cases[] = {
        {"empty", ""},
        {"garbage", "not an item"},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing bytes", good + "x"},
        {"another item's file", contents(store.itemPath(other))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(store.itemPath(query), c.file);
        EXPECT_EQ(store.read(query).status, KeychainStatus::decodeError);
        // Update has to examine the existing record before writing, otherwise it would replace a
        // damaged file and report success.
        EXPECT_EQ(store.update(query, {bytes("x"), std::nullopt}).status, KeychainStatus::decodeError);
    }
    // A damaged item can still be deleted and added afresh.
    EXPECT_TRUE(store.remove(query).ok());
    EXPECT_TRUE(store.add(query, {bytes("fresh"), std::nullopt}).ok());
    EXPECT_EQ(store.read(query).item->data, bytes("fresh"));
}

TEST_F(KeychainTest, UnusableFolderIsAnIOErrorWithErrno) {
    // A regular file takes the place of the root's parent, so the folder can be neither created
    // nor entered.
    put(base / "data", "a file where the folder should be");
    const auto store = keychain();
    const auto added = store.add(query, {bytes("x"), std::nullopt});
    EXPECT_EQ(added.status, KeychainStatus::ioError);
    EXPECT_EQ(added.systemError, ENOTDIR);
    // This differs from a folder that is simply absent, where the same call reports itemNotFound.
    EXPECT_EQ(store.read(query).status, KeychainStatus::ioError);
    EXPECT_EQ(store.update(query, {bytes("x"), std::nullopt}).status, KeychainStatus::ioError);
    EXPECT_EQ(store.remove(query).status, KeychainStatus::ioError);
}

// One transaction lock per folder, whatever path reaches it.
TEST_F(KeychainTest, TransactionLockIsOneFileInTheFolder) {
    const mode_t saved = ::umask(0);
    // The descriptor comes back through this argument, and the caller has to close it.
    int first = -1;
    const auto opened = keychain().openTransactionLock(first);
    ::umask(saved);
    ASSERT_TRUE(opened.ok());
    ASSERT_GE(first, 0);
    EXPECT_EQ(mode(root()), 0700u);
    EXPECT_EQ(mode(root() / ".transaction.lock"), 0600u);

    fs::create_directory_symlink(root(), base / "link");
    int second = -1;
    ASSERT_TRUE(Keychain(base / "link").openTransactionLock(second).ok());
    // Device and inode together identify a file, so equal pairs show that both paths reached the
    // same lock file, the second one through a linked folder.
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(first, &a), 0);
    ASSERT_EQ(::fstat(second, &b), 0);
    EXPECT_EQ(a.st_dev, b.st_dev);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ::close(first);
    ::close(second);

    // A link planted under the lock's name is refused, and a file in place of the folder.
    fs::remove(root() / ".transaction.lock");
    // The target does not exist, so an open that followed the link and was allowed to create would
    // make it; the exists check below would notice.
    fs::create_symlink(base / "elsewhere", root() / ".transaction.lock");
    int fd = -1;
    EXPECT_EQ(keychain().openTransactionLock(fd).status, KeychainStatus::accessDenied);
    // On failure the argument keeps its -1, so a caller cannot mistake it for an open descriptor.
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(fs::exists(base / "elsewhere"));
    fs::remove_all(root());
    put(root(), "a file where the folder should be");
    const auto blocked = keychain().openTransactionLock(fd);
    EXPECT_EQ(blocked.status, KeychainStatus::ioError);
    EXPECT_EQ(blocked.systemError, ENOTDIR);
    EXPECT_EQ(fd, -1);
}

// Sets a variable for the lifetime of the object, or removes it when value is null, and restores
// the earlier state on destruction. An empty string is a value of its own, distinct from null.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied because the pointer from getenv may become invalid once the
        // variable is changed.
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvironmentVariable() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name has to outlive the object, as the string literals used
    // here do.
    const char* name_;
    // Holds nothing if the variable was unset, which tells the destructor to remove it, not to set
    // it to an empty string.
    std::optional<std::string> saved_;
};

TEST(KeychainDefaultRoot, FollowsXDGDataHomeThenHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // Only an absolute XDG_DATA_HOME is used. When it is unset, empty or relative, the root falls
    // back to .local/share under HOME.
    const Case cases[] = {
        {"/xdg/data", "/home/u", "/xdg/data/orvinta/keychain"},
        {nullptr, "/home/u", "/home/u/.local/share/orvinta/keychain"},
        {"", "/home/u", "/home/u/.local/share/orvinta/keychain"},
        {"relative/data", "/home/u", "/home/u/.local/share/orvinta/keychain"},
    };
    for (const auto& c : cases) {
        // The null case needs a substitute text for the trace message.
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        // Both guards end with each pass of the loop, so a case starts from the original
        // environment and not from the previous case's values.
        EnvironmentVariable xdg("XDG_DATA_HOME", c.xdg);
        EnvironmentVariable home("HOME", c.home);
        EXPECT_EQ(Keychain::defaultRoot(), fs::path(c.expected));
        EXPECT_EQ(Keychain::standard().root(), fs::path(c.expected));
    }
}

TEST_F(KeychainTest, PrivateDirectoriesAreCreatedWith0700AndKeepExistingOnes) {
    fs::create_directory(base / "open");
    // The mode is set explicitly, 0700 + 0040 + 0010 = 0750, so it does not depend on the umask
    // and differs from the 0700 that new folders get.
    fs::permissions(base / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const mode_t saved = ::umask(0);
    // The trailing slash gives the path an empty last component, which must not get in the way of
    // creating b with the right mode.
    createPrivateDirectories(base / "open" / "a" / "b/");
    ::umask(saved);
    EXPECT_EQ(mode(base / "open"), 0750u);
    EXPECT_EQ(mode(base / "open" / "a"), 0700u);
    EXPECT_EQ(mode(base / "open" / "a" / "b"), 0700u);
    // Repeating the call on folders that already exist is not an error.
    EXPECT_NO_THROW(createPrivateDirectories(base / "open" / "a" / "b"));

    put(base / "file", "x");
    // The error is caught by hand because its code is checked as well as its type; ADD_FAILURE
    // covers the case where nothing is thrown.
    try {
        createPrivateDirectories(base / "file" / "sub");
        ADD_FAILURE() << "expected a file-system error";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
    }
}

}  // namespace
