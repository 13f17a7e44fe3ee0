/*
 * Tests a store that keeps typed values in one JSON file per suite: which kinds survive a round
 * trip, where the files live and with what permissions, and what happens with several writers or a
 * damaged file. The fixture points the group and config folders into a temporary folder, so stores
 * opened in a test find their files there. Stores opened under the same name share the file, and
 * many tests use this by writing through one path and reading through another. Reads answer a
 * missing or mismatched value with nullopt, while writes that cannot be done throw.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include "platform/PreferenceStore.hpp"
#include "support/TempFolder.hpp"

using namespace orvinta::platform;
using orvinta::testing::ScopedVariable;
using orvinta::testing::TempFolder;

namespace {

// Must keep temp as its first member, because the variables below are built from its path and
// members are set up in the order written.
class PreferenceStoreTest : public ::testing::Test {
protected:
    TempFolder temp;
    ScopedVariable group{"ORVINTA_GROUP_DIR", (temp / "group").string()};
    ScopedVariable config{"XDG_CONFIG_HOME", (temp / "config").string()};

    static mode_t mode(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        // Drops the file type bits and keeps the permission bits, so the result compares directly
        // with values such as 0600.
        return info.st_mode & 07777;
    }
    // Writes the file directly, past the store's own locking, to play another program or to plant
    // damaged contents.
    static void writeFile(const std::filesystem::path& path, const std::string& contents) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << contents;
    }
};

TEST_F(PreferenceStoreTest, ValuesKeepTheirKind) {
    const auto store = PreferenceStore::suite("group.test.dev");
    // An integer, a text and a real side by side inside a dictionary show that kinds are also kept
    // below the top level.
    const PropertyValue::Dictionary nested{{"inner", PropertyValue(PropertyValue::Array{1, "two", 3.5})}};
    store.set("text", "zh-Hant");
    store.set("integer", 42);
    store.set("boolean", true);
    store.set("real", 2.0);
    // These bytes are not valid text, so they show that data is not stored as a plain string.
    store.set("data", PropertyValue::Data{0x00, 0xff, 0x10});
    store.set("labels", PropertyValue::Array{"a", "b"});
    store.set("map", nested);

    EXPECT_EQ(store.string("text"), "zh-Hant");
    EXPECT_EQ(store.integer("integer"), 42);
    EXPECT_EQ(store.boolean("boolean"), true);
    EXPECT_EQ(store.real("real"), 2.0);  // stays a real although it is whole
    EXPECT_EQ(store.data("data"), (PropertyValue::Data{0x00, 0xff, 0x10}));
    EXPECT_EQ(store.stringArray("labels"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.object("map"), PropertyValue(nested));

    // A value of another kind is not a text, an integer is not a real, and so on.
    EXPECT_EQ(store.string("integer"), std::nullopt);
    EXPECT_EQ(store.string("data"), std::nullopt);
    EXPECT_EQ(store.integer("real"), std::nullopt);
    EXPECT_EQ(store.real("integer"), std::nullopt);
    EXPECT_EQ(store.boolean("integer"), std::nullopt);
    EXPECT_EQ(store.stringArray("map"), std::nullopt);
    EXPECT_EQ(store.string("missing"), std::nullopt);

    // One element that is not a text disqualifies the whole array; the result is nullopt and not a
    // shortened list.
    store.set("mixed", PropertyValue::Array{"a", 1});
    EXPECT_EQ(store.stringArray("mixed"), std::nullopt);
    // Seven keys from the first block plus "mixed". Asking for "missing" did not create it.
    EXPECT_EQ(store.entries().size(), 8u);
}

TEST_F(PreferenceStoreTest, ExtremeIntegersAndRemoval) {
    const auto store = PreferenceStore::suite("group.test.dev");
    // A double holds integers exactly only up to 2^53, so a store that passed numbers through one
    // would turn the maximum, 9223372036854775807, into 9223372036854775808.
    store.set("min", std::numeric_limits<std::int64_t>::min());
    store.set("max", std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(store.integer("min"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(store.integer("max"), std::numeric_limits<std::int64_t>::max());
    store.remove("min");
    // Removing a key that is not there is no error.
    store.remove("never-set");
    EXPECT_EQ(store.object("min"), std::nullopt);
    EXPECT_EQ(store.integer("max"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(PreferenceStoreTest, NonFiniteNumberIsRefusedAndChangesNothing) {
    const auto store = PreferenceStore::suite("group.test.dev");
    store.set("kept", "yes");
    // JSON has no way to write NaN or infinity.
    EXPECT_THROW(store.set("bad", std::nan("")), std::invalid_argument);
    // The same refusal applies inside an array, so nested values have to be checked too.
    EXPECT_THROW(store.set("bad", PropertyValue::Array{std::numeric_limits<double>::infinity()}), std::invalid_argument);
    // Just "kept" is left: neither refused call stored "bad" in any form.
    EXPECT_EQ(store.entries().size(), 1u);
}

TEST_F(PreferenceStoreTest, FilesArePrivateAndWrittenWhole) {
    const auto store = PreferenceStore::suite("group.test.prod");
    store.set("a", "1");
    // A second write replaces an existing file, so anything left behind by replacing it would show
    // in the listing below.
    store.set("b", "2");
    const auto folder = temp / "group" / "Preferences";
    EXPECT_EQ(store.path(), folder / "group.test.prod.json");
    // The store made both folders itself, so these are the permissions it chose.
    EXPECT_EQ(mode(temp / "group"), 0700u);
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(store.path()), 0600u);
    // Only the store and its lock file remain: no temp files.
    std::vector<std::string> names;
    // The iterator's order is unspecified, hence the sort before comparing.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".group.test.prod.json.lock", "group.test.prod.json"}));
}

TEST_F(PreferenceStoreTest, EveryReadSeesWhatAnotherWriterStored) {
    const auto first = PreferenceStore::suite("group.test.dev");
    const auto second = PreferenceStore::suite("group.test.dev");
    // Two separate objects take turns writing and reading, so neither may keep answering from what
    // it loaded earlier.
    first.set("app-language", "ja");
    EXPECT_EQ(second.string("app-language"), "ja");
    second.set("app-language", "ko");
    EXPECT_EQ(first.string("app-language"), "ko");
    // A write by hand, as another program would do it, is seen too.
    writeFile(first.path(), R"({"app-language":{"text":"fr"}})");
    // On disk a value is an object whose key names its kind, here "text". A file in that form is
    // accepted whoever wrote it.
    EXPECT_EQ(second.string("app-language"), "fr");
}

// A file read when its times were settled is not parsed again while it stays
// as it was; each change below keeps the file's size and modification time,
// so only its inode or its change time tells.
TEST_F(PreferenceStoreTest, ASettledFileChangedBehindTheReaderIsReadAgain) {
    // A suite of its own for each kind of change, so that both files can settle during the same
    // wait.
    struct Change {
        const char* suite;
        std::function<void(const std::filesystem::path&, const std::string&)> write;
    };
    // The first change rewrites the same inode, which leaves the change time as the clue. The
    // second renames another file over the path, which brings a new inode.
    const std::vector<Change> changes = {
        {"group.test.in-place",
         [](const std::filesystem::path& path, const std::string& contents) {
             std::ofstream(path, std::ios::trunc) << contents;
         }},
        {"group.test.replaced",
         [](const std::filesystem::path& path, const std::string& contents) {
             const auto beside = path.parent_path() / "beside.json";
             std::ofstream(beside) << contents;
             std::filesystem::rename(beside, path);
         }},
    };
    // Both codes used have two letters, so the contents, such as {"app-language":{"text":"fr"}},
    // keep the same length.
    const auto language = [](const char* code) { return std::string(R"({"app-language":{"text":")") + code + "\"}}"; };
    // The original modification times, kept so that they can be put back after each change.
    std::vector<timespec> modified;
    for (const auto& change : changes) {
        const auto path = PreferenceStore::suite(change.suite).path();
        writeFile(path, language("fr"));
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        modified.push_back(info.st_mtim);
    }
    // Past the two seconds after which a read is kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    for (std::size_t index = 0; index < changes.size(); ++index) {
        const auto& change = changes[index];
        SCOPED_TRACE(change.suite);
        const auto store = PreferenceStore::suite(change.suite);
        ASSERT_EQ(store.string("app-language"), "fr");
        // The second read is the one that may be answered without parsing; the change below must
        // end that.
        ASSERT_EQ(store.string("app-language"), "fr");
        change.write(store.path(), language("ja"));
        // One value for the access time and one for the modification time. Setting them moves the
        // change time to now, and this call cannot set that one back.
        const timespec times[2] = {modified[index], modified[index]};
        ASSERT_EQ(utimensat(AT_FDCWD, store.path().c_str(), times, 0), 0);
        EXPECT_EQ(store.string("app-language"), "ja");
        EXPECT_EQ(store.entries().size(), 1u);
    }
}

// Each set has to read the file, add a key and write everything back. Two processes doing so
// without taking turns would erase each other's keys.
TEST_F(PreferenceStoreTest, ConcurrentWritersInTwoProcessesLoseNothing) {
    const auto store = PreferenceStore::suite("group.test.dev");
    constexpr int perWriter = 40;
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            // An exception must not travel up into the child's copy of the test runner, so it
            // becomes exit status 1 for the parent to check.
            try {
                for (int i = 0; i < perWriter; ++i) {
                    store.set("w" + std::to_string(writer) + "-" + std::to_string(i), i);
                }
            } catch (...) {
                status = 1;
            }
            // _exit skips destructors and exit handlers; otherwise the child would run the
            // fixture's cleanup while others still use the folder.
            _exit(status);
        }
        children.push_back(pid);
    }
    // Readers meanwhile always see a whole file.
    for (int i = 0; i < 200; ++i) {
        std::string contents;
        // Reads the file directly and takes no lock, so it can only see a whole file if the
        // writers put it in place in one step.
        std::ifstream in(store.path());
        // The first write may not have happened yet.
        if (!in) continue;
        contents.assign(std::istreambuf_iterator<char>(in), {});
        if (!contents.empty()) {
            // A whole file ends with the brace that closes its object; one cut short would usually
            // end elsewhere.
            ASSERT_EQ(contents.back(), '}') << contents;
        }
    }
    // Both writers must have finished before the entries are counted.
    for (pid_t pid : children) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto entries = store.entries();
    // 2 x 40 = 80 entries; the loop below then finds each writer's keys with their own values.
    EXPECT_EQ(entries.size(), 2u * perWriter);
    for (int writer = 0; writer < 2; ++writer) {
        for (int i = 0; i < perWriter; ++i) {
            EXPECT_EQ(store.integer("w" + std::to_string(writer) + "-" + std::to_string(i)), i);
        }
    }
}

// Threads need their own check: a lock that belongs to the process, as POSIX record locks do,
// would not keep them apart. Each thread opens its own store, and 4 x 15 keys make the 60
// expected.
TEST_F(PreferenceStoreTest, ConcurrentWritersInOneProcessLoseNothing) {
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 4; ++writer) {
        threads.emplace_back([writer] {
            const auto store = PreferenceStore::suite("group.test.dev");
            for (int i = 0; i < 15; ++i) store.set("t" + std::to_string(writer) + "-" + std::to_string(i), true);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(PreferenceStore::suite("group.test.dev").entries().size(), 60u);
}

TEST_F(PreferenceStoreTest, DamagedFileReadsEmptyAndIsReplacedOnWrite) {
    const auto store = PreferenceStore::suite("group.test.dev");
    // Three depths of damage: text that is not JSON, JSON that is not an object, and an object
    // whose values lack a kind or do not fit it, such as a number under "text". All read as empty
    // instead of throwing.
    for (const std::string damaged : {"{not json", "[1,2]", R"({"a":"untagged","b":{"text":1},"c":{"data":"zz"}})"}) {
        writeFile(store.path(), damaged);
        EXPECT_EQ(store.object("a"), std::nullopt) << damaged;
        EXPECT_EQ(store.object("b"), std::nullopt) << damaged;
        EXPECT_EQ(store.object("c"), std::nullopt) << damaged;
        EXPECT_TRUE(store.entries().empty()) << damaged;
    }
    // Writes over the last of the three files, which is valid JSON but holds no usable value.
    store.set("fresh", "value");
    EXPECT_EQ(store.string("fresh"), "value");
}

TEST_F(PreferenceStoreTest, WriteOverAFileThatDoesNotParseKeepsItsContentAside) {
    const auto store = PreferenceStore::suite("group.test.dev");
    const auto folder = store.path().parent_path();
    // Binary mode and no store in between, so the comparison is byte for byte.
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    // Finds the copies by the start of their name, since the rest of it varies.
    auto setAside = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("group.test.dev.json.damaged-")) found.push_back(entry);
        }
        return found;
    };
    const std::string whole = R"({"app-language":{"text":"ja"},"count":{"integer":3}})";
    // The first cut drops nine characters and ends in "count":{"int, the second leaves a single
    // brace. The third is valid JSON, but an array holds no keys, so it is kept aside as well.
    for (const std::string& damaged : {whole.substr(0, whole.size() - 9), whole.substr(0, 1), std::string("[1,2]")}) {
        SCOPED_TRACE(damaged);
        // Clears copies from the previous round, so that the count below belongs to this one.
        std::filesystem::remove_all(folder);
        writeFile(store.path(), damaged);
        // A removal that changes nothing leaves the file alone.
        store.remove("app-language");
        EXPECT_EQ(read(store.path()), damaged);
        EXPECT_TRUE(setAside().empty());

        // Two writes in a row: the first sets the damaged file aside, the second finds a good file
        // and must not make another copy.
        store.set("fresh", "value");
        store.set("other", 1);
        EXPECT_EQ(store.string("fresh"), "value");
        EXPECT_EQ(store.integer("other"), 1);
        const auto aside = setAside();
        // Fatal, because the next line needs an element to read.
        ASSERT_EQ(aside.size(), 1u) << "the damaged file is kept once, under a new name";
        EXPECT_EQ(read(aside[0]), damaged);
    }
}

// A suite's name becomes a file name, so separators, leading dots and spaces are refused. Opening
// and writing throw, while reading just finds nothing.
TEST_F(PreferenceStoreTest, UnsafeSuiteNamesAreNotUsable) {
    for (const char* name : {"", "../escape", "a/b", ".hidden", "spaced name"}) {
        const auto store = PreferenceStore::suite(name);
        EXPECT_TRUE(store.problem().has_value()) << name;
        EXPECT_THROW(store.open(), PreferenceError) << name;
        EXPECT_THROW(store.set("k", "v"), PreferenceError) << name;
        EXPECT_EQ(store.string("k"), std::nullopt) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "escape.json"));
    // The refusal comes before any folder is created.
    EXPECT_FALSE(std::filesystem::exists(temp / "group"));
}

TEST_F(PreferenceStoreTest, GroupFolderSettingMustBeAbsolute) {
    // Overrides the fixture's value for this test. A relative folder would depend on the directory
    // the program happens to run in.
    ScopedVariable relative("ORVINTA_GROUP_DIR", "relative/folder");
    const auto store = PreferenceStore::suite("group.test.dev");
    EXPECT_TRUE(store.problem().has_value());
    EXPECT_THROW(store.open(), PreferenceError);
}

// The blocks limit how long each variable is overridden; afterwards the fixture's own settings
// apply again.
TEST_F(PreferenceStoreTest, DefaultLocations) {
    {
        ScopedVariable unset("ORVINTA_GROUP_DIR", std::nullopt);
        // Without a group folder the suite goes below the data folder, in a folder named orvinta.
        ScopedVariable data("XDG_DATA_HOME", (temp / "data").string());
        EXPECT_EQ(PreferenceStore::suite("group.x.dev").path(), temp / "data" / "orvinta" / "Preferences" / "group.x.dev.json");
    }
    {
        ScopedVariable unset("ORVINTA_GROUP_DIR", "");
        // A relative XDG_DATA_HOME is passed over in favour of the default below HOME, unlike a
        // relative group folder, which is an error.
        ScopedVariable data("XDG_DATA_HOME", "not/absolute");
        ScopedVariable home("HOME", (temp / "home").string());
        EXPECT_EQ(PreferenceStore::suite("group.x.dev").path(),
                  temp / "home" / ".local" / "share" / "orvinta" / "Preferences" / "group.x.dev.json");
        // With no config folder set, the standard store also falls back to HOME.
        ScopedVariable noConfig("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(PreferenceStore::standard().path().parent_path(), temp / "home" / ".config" / "orvinta");
    }
    // The standard store is named after the running program.
    EXPECT_EQ(PreferenceStore::standard().path(), temp / "config" / "orvinta" / "OrvintaPlatform_Preferences_tests.json");
    // The standard store has no suite name; its file name comes from elsewhere, so name() stays
    // empty.
    EXPECT_TRUE(PreferenceStore::standard().name().empty());
}

TEST_F(PreferenceStoreTest, StandardStoreIsSeparateFromSuites) {
    const auto standard = PreferenceStore::standard();
    standard.set("app-language", "de");
    // The same key in a suite stays unset, since the standard store writes a different file.
    EXPECT_EQ(PreferenceStore::suite("group.test.dev").string("app-language"), std::nullopt);
    EXPECT_EQ(PreferenceStore::standard().string("app-language"), "de");
    // The private permissions hold for the config folder's file too, not just for suites.
    EXPECT_EQ(mode(standard.path()), 0600u);
}

}  // namespace
