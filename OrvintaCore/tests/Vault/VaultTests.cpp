/*
 * Exercises the stores for small secrets: first the behaviour that the memory vault and both kinds
 * of keychain vault share, then the lock files, permissions, error codes and concurrency of the
 * keychain vault. The shared tests run once for each kind through a parameterised fixture. The
 * keychain tests build several vaults over one temporary folder and also look into the store
 * behind the vault's back. Concurrency is checked with a counter that threads or child processes
 * raise through read-modify-write updates, so a lost update shows as a total that is too low.
 * Tests that could deadlock run under a watchdog that ends the program.
 */
#include <gtest/gtest.h>

#include "Files.hpp"
#include "TempFolder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/KeychainVault.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "support/ChildProcess.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using orvinta::testing::exitStatus;
namespace fs = std::filesystem;

namespace {

using orvinta::testing::bytes;
using orvinta::testing::contents;
using orvinta::testing::mode;
using orvinta::testing::problemOf;
using orvinta::testing::put;
using orvinta::testing::TempFolder;

// A type of its own lets a test tell the transform's exception from an error raised by the vault.
struct TransformFailed : std::runtime_error {
    TransformFailed() : std::runtime_error("transform failed") {}
};

void expectProblem(const std::function<void()>& call, const std::string& code) {
    // Compares the whole problem with a locally made one, so a status or request identifier that
    // does not belong there fails as well.
    EXPECT_EQ(problemOf(call), APIProblem::local(code));
}

// An absent value counts as 0, so a counter needs no first write. Text that is not a number makes
// std::stoll throw, which the callers see as a failure.
std::int64_t counterValue(const std::optional<Bytes>& value) {
    return value ? std::stoll(std::string(value->begin(), value->end())) : 0;
}

// Turns an absent value into "1" and "41" into "42". Two callers that read the same value would
// both store the same result, and one step would be missing from the total.
Bytes increment(std::optional<Bytes> value) { return bytes(std::to_string(counterValue(value) + 1)); }

// Runs `call` `rounds` times and counts the rounds that threw.
int countFailures(int rounds, const std::function<void()>& call) {
    int failed = 0;
    for (int i = 0; i < rounds; ++i) {
        try {
            call();
        } catch (const std::exception&) {
            // The exception must stop here, because one that leaves a std::thread function
            // terminates the whole program.
            ++failed;
        }
    }
    return failed;
}

// Ends the test program when the guarded scope outlives its limit: a deadlock
// would otherwise hang the run until the test times out.
class Watchdog {
public:
    explicit Watchdog(const char* what, std::chrono::seconds limit = std::chrono::seconds(30))
        : thread_([this, what, limit] {
              std::unique_lock guard(mutex_);
              // The predicate covers spurious wake-ups and a scope that ended before this thread
              // began to wait. The result is false only when the limit has passed with done_ still
              // unset.
              if (!done_cv_.wait_for(guard, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "deadlocked: %s\n", what);
                  // Ends the process without running destructors or exit handlers, which might
                  // block on the very locks that are stuck.
                  std::_Exit(3);
              }
          }) {}
    ~Watchdog() {
        {
            // The flag is set under the mutex so that the change cannot fall between the waiter's
            // check and its sleep. The notification would then be missed and the join below could
            // take until the limit.
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        // The mutex is already released at this point. The waiting thread needs it to wake up, so
        // joining inside the block above would deadlock.
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    // Must stay the last member. Members are initialised in declaration order, and the thread uses
    // the mutex, the condition variable and the flag as soon as it starts.
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// What every vault does.

enum class Kind { memory, keychain, legacyKeychain };

// Runs every test below once per kind, each time with a new vault in a new folder.
class VaultSemantics : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        switch (GetParam()) {
        case Kind::memory:
            vault = std::make_shared<MemoryVault>();
            break;
        case Kind::keychain:
        case Kind::legacyKeychain:
            // The two keychain kinds differ in the storage argument alone.
            vault = std::make_shared<KeychainVault>(
                "org.example.vpn.test", std::nullopt, dir.path() / "lock" / "vault.lock",
                GetParam() == Kind::keychain ? KeychainStorage::dataProtection : KeychainStorage::userDefault,
                platform::Keychain(dir.path() / "keychain"));
            break;
        }
    }

    // Declared before the vault, so the vault is destroyed first and does not outlive its folder
    // object.
    TempFolder dir;
    std::shared_ptr<Vault> vault;
};

TEST_P(VaultSemantics, WriteStoresReplacesAndNoDataDeletes) {
    EXPECT_EQ(vault->read("session"), std::nullopt);
    vault->write(std::nullopt, "session");  // deleting an absent key
    EXPECT_EQ(vault->read("session"), std::nullopt);

    vault->write(bytes("one"), "session");
    vault->write(bytes("other key"), "device");
    EXPECT_EQ(vault->read("session"), bytes("one"));
    vault->write(bytes("two"), "session");
    EXPECT_EQ(vault->read("session"), bytes("two"));

    // Zero bytes at both ends, 0xFF and a line break show that values are stored by length and not
    // as text.
    const Bytes binary{0, 0xFF, '\n', 0};
    vault->write(binary, "session");
    EXPECT_EQ(vault->read("session"), binary);
    vault->write(Bytes{}, "session");  // empty bytes are a value, not absence
    EXPECT_EQ(vault->read("session"), Bytes{});

    vault->write(std::nullopt, "session");
    EXPECT_EQ(vault->read("session"), std::nullopt);
    vault->write(std::nullopt, "session");
    // Replacing and deleting one key must leave the other untouched.
    EXPECT_EQ(vault->read("device"), bytes("other key"));
}

TEST_P(VaultSemantics, UpdateIsReadModifyWrite) {
    std::vector<std::optional<Bytes>> seen;
    // Builds a transform that notes the value it was given and returns a fixed result. The result
    // is captured by value because the parameter is gone by the time the transform runs.
    auto record = [&](std::optional<Bytes> result) {
        return [&seen, result](std::optional<Bytes> current) {
            seen.push_back(current);
            return result;
        };
    };
    vault->update("k", record(bytes("a")));
    vault->update("k", record(bytes("b")));
    EXPECT_EQ(vault->read("k"), bytes("b"));
    vault->update("k", record(std::nullopt));
    EXPECT_EQ(vault->read("k"), std::nullopt);
    vault->update("k", record(std::nullopt));  // none for an absent key
    EXPECT_EQ(vault->read("k"), std::nullopt);
    // The transform is told of an absent key at the start and again after the third update deleted
    // it.
    const std::vector<std::optional<Bytes>> expected{std::nullopt, bytes("a"), bytes("b"), std::nullopt};
    EXPECT_EQ(seen, expected);
}

TEST_P(VaultSemantics, ThrowingTransformWritesNothing) {
    vault->write(bytes("kept"), "k");
    auto fail = [](std::optional<Bytes>) -> std::optional<Bytes> { throw TransformFailed(); };
    EXPECT_THROW(vault->update("k", fail), TransformFailed);
    EXPECT_EQ(vault->read("k"), bytes("kept"));
    // A failed update of an absent key must not leave an empty entry behind.
    EXPECT_THROW(vault->update("absent", fail), TransformFailed);
    EXPECT_EQ(vault->read("absent"), std::nullopt);
    // Still usable afterwards.
    vault->update("k", [](std::optional<Bytes> current) -> std::optional<Bytes> {
        // The transform running again with the old value shows that the exception released
        // whatever the vault held during the failed call.
        EXPECT_EQ(current, bytes("kept"));
        return bytes("7");
    });
    EXPECT_EQ(vault->read("k"), bytes("7"));
}

TEST_P(VaultSemantics, ConcurrentUpdatesOfOneInstanceLoseNothing) {
    // Declared first and so destroyed last: its time limit covers the joins as well.
    Watchdog watchdog("concurrent updates");
    constexpr int threads = 4, rounds = 25;
    // Several threads add to this, so it has to be atomic.
    std::atomic<int> failures = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] { failures += countFailures(rounds, [&] { vault->update("counter", increment); }); });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures, 0);
    // Four threads with 25 rounds each must give exactly 100.
    EXPECT_EQ(counterValue(vault->read("counter")), threads * rounds);
}

// The returned text becomes part of each test's name, so it must be unique and must not contain
// blanks or punctuation. The return after the switch is for values outside the enumeration.
INSTANTIATE_TEST_SUITE_P(Kinds, VaultSemantics, ::testing::Values(Kind::memory, Kind::keychain, Kind::legacyKeychain),
                         [](const auto& info) {
                             switch (info.param) {
                             case Kind::memory:
                                 return "memory";
                             case Kind::keychain:
                                 return "keychain";
                             case Kind::legacyKeychain:
                                 return "legacyKeychain";
                             }
                             return "";
                         });

TEST(MemoryVault, TransformMayReenterTheSameVault) {
    MemoryVault vault;
    vault.write(bytes("old"), "k");
    // The memory vault must not block when its own transform calls it. The nested update stores
    // "inner" at once, but the outer result is stored last and wins, while the nested write to
    // another key remains.
    vault.update("k", [&](std::optional<Bytes> current) -> std::optional<Bytes> {
        EXPECT_EQ(current, bytes("old"));
        vault.write(bytes("nested"), "other");
        vault.update("k", [](std::optional<Bytes>) -> std::optional<Bytes> { return bytes("inner"); });
        EXPECT_EQ(vault.read("k"), bytes("inner"));
        return bytes("outer");
    });
    EXPECT_EQ(vault.read("k"), bytes("outer"));
    EXPECT_EQ(vault.read("other"), bytes("nested"));
}

// ---------------------------------------------------------------------------
// Keychain vaults.

class KeychainVaultTest : public ::testing::Test {
protected:
    // Two folder levels that do not exist at first, so the first write has to create both.
    fs::path lockPath() const { return dir.path() / "support" / "app" / "vault.lock"; }
    // Each call gives a new object over the same folder. The items live in files there, so all
    // these objects see the same ones.
    platform::Keychain keychain() const { return platform::Keychain(dir.path() / "keychain"); }
    // Returns a separate instance on each call. With the default arguments the instances share
    // their items and their lock file, which the tests use to stand in for independent users of
    // one store.
    std::unique_ptr<KeychainVault> make(std::optional<std::string> group = std::nullopt,
                                        KeychainStorage storage = KeychainStorage::dataProtection,
                                        std::string service = "org.example.vpn.test",
                                        std::optional<fs::path> lock = std::nullopt) const {
        return std::make_unique<KeychainVault>(std::move(service), std::move(group), lock.value_or(lockPath()),
                                               storage, keychain());
    }
    // Addresses an item directly in the store, past the vault. The last argument picks between the
    // data-protection items and the legacy ones.
    platform::KeychainQuery query(std::string account, bool dataProtection = true) const {
        return {"org.example.vpn.test", std::move(account), std::nullopt, dataProtection};
    }

    TempFolder dir;
};

TEST_F(KeychainVaultTest, CreationAndReadsTouchNoFiles) {
    const auto vault = make("TEAM.group", KeychainStorage::userDefault);
    EXPECT_EQ(vault->service(), "org.example.vpn.test");
    EXPECT_EQ(vault->group(), "TEAM.group");
    EXPECT_EQ(vault->lockURL(), lockPath());
    EXPECT_EQ(vault->storage(), KeychainStorage::userDefault);
    // Reading a missing key must report absence without creating the store or the lock folder, as
    // the next two checks confirm.
    EXPECT_EQ(vault->read("session"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "support"));
    EXPECT_FALSE(fs::exists(dir.path() / "keychain"));
}

TEST_F(KeychainVaultTest, WritesCreateAPrivateLockFileThatStays) {
    // With the mask cleared, the modes below come from the vault's own choice. A strict mask could
    // hide a folder or file that was created too open. The mask belongs to the whole process, so
    // it is restored before the checks.
    const mode_t saved = ::umask(0);
    make()->write(bytes("v"), "k");
    ::umask(saved);
    EXPECT_EQ(mode(dir.path() / "support"), 0700u);
    EXPECT_EQ(mode(dir.path() / "support" / "app"), 0700u);
    EXPECT_EQ(mode(lockPath()), 0600u);
    EXPECT_EQ(fs::file_size(lockPath()), 0u);
    make()->write(std::nullopt, "k");
    // The lock file outlives the items. If it were removed while another process held or awaited
    // it, a third could create and lock a new file of the same name, and two would write at once.
    EXPECT_TRUE(fs::exists(lockPath()));
    EXPECT_EQ(fs::file_size(lockPath()), 0u);
}

TEST_F(KeychainVaultTest, ItemsAreSharedByServiceGroupAndStorage) {
    make()->write(bytes("base"), "session");
    struct Case {
        const char* what;
        std::unique_ptr<KeychainVault> vault;
        bool shares;
    };
    // Service, group and storage decide which items a vault sees, while the lock file path has no
    // influence. An empty group name is treated like no group.
    Case cases[] = {
        {"another instance, other lock file", make(std::nullopt, KeychainStorage::dataProtection,
                                                   "org.example.vpn.test", dir.path() / "other.lock"),
         true},
        {"empty group is no group", make(""), true},
        {"named group", make("TEAM.group"), false},
        {"legacy keychain", make(std::nullopt, KeychainStorage::userDefault), false},
        {"other service", make(std::nullopt, KeychainStorage::dataProtection, "org.example.vpn.prod"), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.vault->read("session"), c.shares ? std::optional(bytes("base")) : std::nullopt);
    }
    // Checks the same equivalence in the other direction, with a write through the empty group.
    make("")->write(bytes("through empty group"), "session");
    EXPECT_EQ(make()->read("session"), bytes("through empty group"));
}

TEST_F(KeychainVaultTest, AccessibilityFollowsStorage) {
    using platform::KeychainAccessibility;
    // An item made without accessibility gets it on the first data-protection write.
    ASSERT_TRUE(keychain().add(query("k"), {bytes("old"), std::nullopt}).ok());
    // The item already exists, so this takes the path that replaces data. It must set the
    // accessibility too, not just the bytes.
    make()->write(bytes("new"), "k");
    auto item = keychain().read(query("k")).item;
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, bytes("new"));
    EXPECT_EQ(item->accessible, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);
    // Creates the item through update, so that path has to set the accessibility as well.
    make()->update("fresh", [](std::optional<Bytes>) -> std::optional<Bytes> { return bytes("x"); });
    EXPECT_EQ(keychain().read(query("fresh")).item->accessible, KeychainAccessibility::afterFirstUnlockThisDeviceOnly);

    // Uses the same account name "k" in the legacy storage, which is a separate item and gets no
    // accessibility.
    make(std::nullopt, KeychainStorage::userDefault)->write(bytes("legacy"), "k");
    item = keychain().read(query("k", false)).item;
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, bytes("legacy"));
    EXPECT_EQ(item->accessible, std::nullopt);
}

TEST_F(KeychainVaultTest, UncreatableLockFolderIsAFileSystemError) {
    make()->write(bytes("kept"), "k");
    put(dir.path() / "blocker", "a file");
    // "blocker" is a regular file, so a folder cannot be created below it and the system answers
    // with "not a directory".
    const auto vault = make(std::nullopt, KeychainStorage::dataProtection, "org.example.vpn.test",
                            dir.path() / "blocker" / "sub" / "vault.lock");
    auto expectFileSystemError = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "expected a file-system error";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::not_a_directory);
        }
    };
    bool called = false;
    expectFileSystemError([&] { vault->write(bytes("lost"), "k"); });
    expectFileSystemError([&] {
        vault->update("k", [&](std::optional<Bytes>) -> std::optional<Bytes> {
            called = true;
            return std::nullopt;
        });
    });
    // The transform must not have run, which shows that the lock is taken before the update calls
    // it.
    EXPECT_FALSE(called);
    // Reading still works with an unusable lock path, because reads take no lock.
    EXPECT_EQ(vault->read("k"), bytes("kept"));
}

TEST_F(KeychainVaultTest, SymlinkedLockFileIsRefused) {
    make()->write(bytes("kept"), "k");
    struct Case {
        const char* what;
        bool targetExists;
    };
    // The dangling link matters because opening it with the create flag and following it would
    // produce a new file at the target.
    for (const Case c : {Case{"link to a file", true}, Case{"dangling link", false}}) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir.path() / "target";
        const fs::path link = dir.path() / "link.lock";
        // Clears what the previous round left. Removing a missing file is no error, and removing a
        // link leaves its target alone.
        fs::remove(target);
        fs::remove(link);
        if (c.targetExists) put(target, "untouched");
        fs::create_symlink(target, link);
        const auto vault = make(std::nullopt, KeychainStorage::dataProtection, "org.example.vpn.test", link);

        bool called = false;
        expectProblem([&] { vault->write(bytes("lost"), "k"); }, "keychain_lock_unavailable");
        expectProblem([&] { vault->write(std::nullopt, "k"); }, "keychain_lock_unavailable");
        expectProblem(
            [&] {
                vault->update("k", [&](std::optional<Bytes>) -> std::optional<Bytes> {
                    called = true;
                    return std::nullopt;
                });
            },
            "keychain_lock_unavailable");
        EXPECT_FALSE(called);
        EXPECT_EQ(vault->read("k"), bytes("kept"));
        // The target must be as it was: neither created through the dangling link nor deleted
        // along with the refused calls.
        EXPECT_EQ(fs::exists(target), c.targetExists);
        if (c.targetExists) {
            EXPECT_EQ(contents(target), "untouched");
        }
    }
}

TEST_F(KeychainVaultTest, KeychainStatusesBecomeProblemsAndTheVaultStaysUsable) {
    const auto vault = make();
    auto setValue = [](std::optional<Bytes>) -> std::optional<Bytes> { return bytes("set"); };

    // The item file replaced by a link: refused (errSecWrPerm).
    const fs::path item = keychain().itemPath(query("k"));
    // This first write also creates the store's folder, which must exist before a link can be
    // placed in it.
    vault->write(bytes("v"), "other");
    fs::create_symlink(dir.path() / "elsewhere", item);
    expectProblem([&] { (void)vault->read("k"); }, "keychain_-61");
    expectProblem([&] { vault->write(bytes("x"), "k"); }, "keychain_-61");
    expectProblem([&] { vault->write(std::nullopt, "k"); }, "keychain_-61");
    expectProblem([&] { vault->update("k", setValue); }, "keychain_-61");
    // Once the link is gone the same vault object works again, so an error leaves no lasting state
    // in it.
    fs::remove(item);
    vault->write(bytes("again"), "k");
    EXPECT_EQ(vault->read("k"), bytes("again"));

    // A damaged item file (errSecDecode).
    put(item, "damaged");
    expectProblem([&] { (void)vault->read("k"); }, "keychain_-26275");
    // A write is refused as well, so damaged data is not silently replaced. Deleting the item is
    // the way out.
    expectProblem([&] { vault->write(bytes("x"), "k"); }, "keychain_-26275");
    vault->write(std::nullopt, "k");  // a damaged item can be deleted
    EXPECT_EQ(vault->read("k"), std::nullopt);

    // The store's folder unusable (errSecIO).
    fs::remove_all(dir.path() / "keychain");
    // A regular file now stands where the folder should be, so no item can be reached and even
    // deletion reports an error instead of absence.
    put(dir.path() / "keychain", "a file");
    expectProblem([&] { (void)vault->read("k"); }, "keychain_-36");
    expectProblem([&] { vault->write(bytes("x"), "k"); }, "keychain_-36");
    expectProblem([&] { vault->write(std::nullopt, "k"); }, "keychain_-36");
    expectProblem([&] { vault->update("k", setValue); }, "keychain_-36");
    fs::remove(dir.path() / "keychain");
    // With the obstacle gone, the update creates the folder and the item anew.
    vault->update("k", setValue);
    EXPECT_EQ(vault->read("k"), bytes("set"));
}

TEST_F(KeychainVaultTest, NestedWriteFromATransformFailsInsteadOfDeadlocking) {
    Watchdog watchdog("nested keychain vault call");
    const auto vault = make();
    const auto sibling = make();  // same lock file, another instance
    // Another lock file does not make a vault over the same items independent.
    const auto separate =
        make(std::nullopt, KeychainStorage::dataProtection, "org.example.vpn.test", dir.path() / "separate.lock");
    // Differs from the others in the keychain folder as well as the lock file, so it has no lock
    // in common with them.
    const auto elsewhere = std::make_unique<KeychainVault>("org.example.vpn.test", std::nullopt,
                                                           dir.path() / "elsewhere.lock", KeychainStorage::dataProtection,
                                                           platform::Keychain(dir.path() / "other-keychain"));
    auto value = [](const char* text) {
        return [text](std::optional<Bytes>) -> std::optional<Bytes> { return bytes(text); };
    };
    vault->write(bytes("old"), "k");

    // While the transform runs, the vault holds its locks. A nested write from the same thread
    // would wait for itself, so it has to fail at once, even for another key or through another
    // instance.
    vault->update("k", [&](std::optional<Bytes> current) -> std::optional<Bytes> {
        EXPECT_EQ(current, bytes("old"));
        expectProblem([&] { vault->write(bytes("nested"), "k"); }, "keychain_lock_unavailable");
        expectProblem([&] { vault->write(std::nullopt, "n"); }, "keychain_lock_unavailable");
        expectProblem([&] { vault->update("n", value("nested")); }, "keychain_lock_unavailable");
        expectProblem([&] { sibling->write(bytes("nested"), "n"); }, "keychain_lock_unavailable");
        expectProblem([&] { sibling->update("n", value("nested")); }, "keychain_lock_unavailable");
        // This vault has its own lock file and is refused all the same, so the keychain folder
        // must have a lock too.
        expectProblem([&] { separate->write(bytes("nested"), "n"); }, "keychain_lock_unavailable");
        expectProblem([&] { separate->update("n", value("nested")); }, "keychain_lock_unavailable");
        // Reads take no lock; a vault over another keychain folder is independent.
        EXPECT_EQ(vault->read("k"), bytes("old"));
        elsewhere->write(bytes("independent"), "s");
        return bytes("outer");
    });

    // The refused nested calls do not spoil the outer update, whose result is stored as usual.
    EXPECT_EQ(vault->read("k"), bytes("outer"));
    EXPECT_EQ(vault->read("n"), std::nullopt);
    EXPECT_EQ(elsewhere->read("s"), bytes("independent"));
    // The independent vault uses the same service and no group, yet its item is not visible here
    // because its folder is another one.
    EXPECT_EQ(vault->read("s"), std::nullopt);
    // Nothing stays locked afterwards.
    vault->update("n", value("later"));
    sibling->write(bytes("later too"), "k");
    EXPECT_EQ(vault->read("n"), bytes("later"));
    EXPECT_EQ(vault->read("k"), bytes("later too"));
}

TEST_F(KeychainVaultTest, ReadsDoNotWaitForAWriter) {
    Watchdog watchdog("read while a writer holds the locks");
    const auto vault = make();
    vault->write(bytes("old"), "k");
    // Two signals put the threads in a fixed order without sleeping: "inside" says that the
    // transform is running, "readDone" lets it finish.
    std::promise<void> inside, readDone;
    auto writer = std::async(std::launch::async, [&] {
        vault->update("k", [&](std::optional<Bytes>) -> std::optional<Bytes> {
            inside.set_value();
            // Holds the update open until both reads are done. If a read waited for the writer,
            // each side would wait for the other and the watchdog would end the program.
            readDone.get_future().wait();
            return bytes("new");
        });
    });
    inside.get_future().wait();
    // The old value is still visible, since the new one is stored after the transform returns.
    EXPECT_EQ(vault->read("k"), bytes("old"));
    EXPECT_EQ(make()->read("k"), bytes("old"));
    readDone.set_value();
    // Waits for the write to finish and rethrows an exception from the writer's thread. The last
    // read depends on this order.
    writer.get();
    EXPECT_EQ(vault->read("k"), bytes("new"));
}

TEST_F(KeychainVaultTest, InstancesSharingALockFileSerialiseAcrossThreads) {
    Watchdog watchdog("threads of separate instances");
    constexpr int threads = 4, rounds = 25;
    std::atomic<int> failures = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            // Each thread has its own instance, so a mutex inside the vault object would not be
            // enough to keep the updates apart.
            const auto own = make();
            failures += countFailures(rounds, [&] { own->update("counter", increment); });
        });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(counterValue(make()->read("counter")), threads * rounds);
}

TEST_F(KeychainVaultTest, TwoProcessesUpdatingOneCounterLoseNoUpdate) {
    constexpr int processes = 2, rounds = 60;
    // A pipe serves as the starting gate. Nothing is ever written to it: the read in each child
    // returns at end of file, once every copy of the write end is closed. Each child therefore
    // closes its own copy first, or it would wait for itself.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            (void)::read(gate[0], &byte, 1);  // wait until every writer is ready
            int status = 0;
            // An exception must not leave this block, or the child would go on running the copied
            // test program. It becomes exit status 1 instead.
            try {
                // Created after the fork, so the writers have nothing in common but the files.
                KeychainVault own("org.example.vpn.test", std::nullopt, lockPath(), KeychainStorage::dataProtection,
                                  keychain());
                for (int i = 0; i < rounds; ++i) {
                    own.update("counter", [](std::optional<Bytes> current) -> std::optional<Bytes> {
                        ::usleep(300);  // widen the window between read and write
                        return increment(std::move(current));
                    });
                }
            } catch (...) {
                status = 1;
            }
            // Leaves without destructors or exit handlers, so the child neither cleans up objects
            // that belong to the parent nor reports test results a second time.
            std::_Exit(status);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // opens the gate for all children at once

    for (const pid_t child : children) EXPECT_EQ(exitStatus(child), 0) << "writer process " << child;
    // Two processes with 60 rounds each must give 120. A smaller total means that one writer
    // overwrote the other's step.
    EXPECT_EQ(counterValue(make()->read("counter")), processes * rounds);
}

// Writers that reach one keychain folder share its lock however each is set
// up: a lock file of its own, or the folder through another path.
TEST_F(KeychainVaultTest, ProcessesOverOneKeychainFolderLoseNoUpdateHoweverConfigured) {
    // Created in advance so that the link below leads to an existing folder from the start.
    fs::create_directories(dir.path() / "keychain");
    fs::create_directory_symlink(dir.path() / "keychain", dir.path() / "keychain-link");
    struct Writer {
        fs::path lock;
        fs::path root;
    };
    struct Case {
        const char* what;
        std::vector<Writer> writers;
    };
    // In the first two cases the writers have just the keychain folder in common, once under two
    // different paths. In the third they share the lock file as well, and locking both must not
    // make the writers fail or block each other for good.
    const Case cases[] = {
        {"a lock file each",
         {{dir.path() / "first" / "vault.lock", dir.path() / "keychain"},
          {dir.path() / "second" / "vault.lock", dir.path() / "keychain"}}},
        {"a lock file each, the folder through a link",
         {{dir.path() / "first" / "vault.lock", dir.path() / "keychain"},
          {dir.path() / "second" / "vault.lock", dir.path() / "keychain-link"}}},
        {"one lock file, the folder through a link",
         {{lockPath(), dir.path() / "keychain"}, {lockPath(), dir.path() / "keychain-link"}}},
    };
    constexpr int rounds = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Deletes the total of the previous case, so each count starts from an absent value.
        make()->write(std::nullopt, "counter");
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> children;
        for (const auto& writer : c.writers) {
            // The child gets the gate by copy of the open descriptors and uses it as in the test
            // above, closing its own write end first.
            children.push_back(orvinta::testing::runInChild([&] {
                ::close(gate[1]);
                char byte;
                (void)::read(gate[0], &byte, 1);  // wait until every writer is ready
                // Each writer has its own lock path and its own path to the folder, which is what
                // the cases vary.
                KeychainVault own("org.example.vpn.test", std::nullopt, writer.lock, KeychainStorage::dataProtection,
                                  platform::Keychain(writer.root));
                for (int i = 0; i < rounds; ++i) {
                    own.update("counter", [](std::optional<Bytes> current) -> std::optional<Bytes> {
                        ::usleep(300);  // widen the window between read and write
                        return increment(std::move(current));
                    });
                }
                return 0;
            }));
            // A negative process id means that no child was started, and waiting for it would make
            // no sense.
            ASSERT_GE(children.back(), 0);
        }
        ::close(gate[0]);
        ::close(gate[1]);  // opens the gate for all writers at once
        for (const pid_t child : children) EXPECT_EQ(exitStatus(child), 0) << "writer process " << child;
        // Taken from the length of the writer list, so a case with more writers needs no other
        // change. With two writers it is 2 × 60 = 120.
        EXPECT_EQ(counterValue(make()->read("counter")), static_cast<std::int64_t>(c.writers.size()) * rounds);
    }
}

}  // namespace
