/*
 * Checks which module files loadFirst accepts and what it says about the ones it refuses. The
 * fixture gives each test a fresh folder, tests lay out copies of the built module with chosen
 * modes, owners or contents, and the paths go to loadFirst in search order. A result is judged by
 * its entry, null on refusal, and by its failure text. The built module must exist before a test
 * starts, since the copies are taken from it.
 */
#include <dlfcn.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../src/TLSModuleLoader.hpp"

namespace orvinta::rushline::quic::tlsmodule {
namespace {

namespace fs = std::filesystem;

// The module the build made: the last place programs look.
fs::path builtModule() { return places().back(); }

// A shared object without the module's entry: the GnuTLS library itself.
fs::path otherLibrary() {
    // dladdr maps the address of a GnuTLS function back to the path of the object that holds it,
    // and canonical resolves links to the real file. An empty path means the lookup failed.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&gnutls_check_version), &info) == 0 || info.dli_fname == nullptr) return {};
    return fs::canonical(info.dli_fname);
}

// A folder of root's (the test's user's) for each case's files.
class TLSModuleLoadTest : public ::testing::Test {
protected:
    fs::path folder;

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no case goes on without a
        // module to copy.
        ASSERT_TRUE(fs::exists(builtModule())) << builtModule();
        // The process id keeps test processes that run side by side apart; remove_all then clears
        // what an earlier process with the same id may have left.
        folder = fs::temp_directory_path() / ("rushline-tls-module-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Set outright because create_directories obeys the umask: with a umask of 0 this folder
        // would be 0777.
        fs::permissions(folder, fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(folder); }

    // Copies the module under the file name kFileName and gives it mode 0644, writable by its
    // owner alone. Cases start from this state and loosen one thing, so a refusal can be traced to
    // that change.
    fs::path copyOfModule(const fs::path& into) const {
        fs::create_directories(into);
        const fs::path to = into / kFileName;
        fs::copy_file(builtModule(), to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms(0644));
        return to;
    }
};

TEST_F(TLSModuleLoadTest, OnlyAModuleOfThisBuildInPlacesNobodyElseMayChangeLoads) {
    struct Case {
        const char* what;
        // Builds the case's files below the folder and returns the path to hand to loadFirst.
        std::function<fs::path(const fs::path& folder)> arrange;
        std::string refusal;  // empty: it loads
    };
    const auto copy = [this](const fs::path& into) { return copyOfModule(into); };
    const std::vector<Case> cases = {
        {"a copy in a folder of root's", [&](const fs::path& f) { return copy(f / "plain"); }, ""},
        {"the file writable by its group",
         [&](const fs::path& f) {
             const fs::path to = copy(f / "group");
             // Differs from 0644 in the group's write bit alone.
             fs::permissions(to, fs::perms(0664));
             return to;
         },
         "is not a file that only root or this user may change"},
        {"the file writable by everyone",
         [&](const fs::path& f) {
             const fs::path to = copy(f / "everyone");
             // The group stays read-only here, so the write bit for others has to be noticed by
             // itself.
             fs::permissions(to, fs::perms(0646));
             return to;
         },
         "is not a file that only root or this user may change"},
        {"a folder everyone may write to",
         [&](const fs::path& f) {
             const fs::path to = copy(f / "open");
             // The sticky bit stops users from removing each other's files, yet anyone can still
             // add some; the folder that holds the module is refused even so.
             fs::permissions(f / "open", fs::perms(01777));
             return to;
         },
         "lies in a folder that others may change"},
        {"a folder inside one everyone may write to",
         [&](const fs::path& f) {
             const fs::path to = copy(f / "open-above" / "inner");
             // Only the outer folder is opened. Whoever can write there could swap the inner one,
             // so looking at the direct parent is not enough.
             fs::permissions(f / "open-above", fs::perms(0777));
             return to;
         },
         "lies in a folder that others may change"},
        {"a link to the module",
         [&](const fs::path& f) {
             fs::create_directories(f / "link");
             // The expected text is that of a failed open, so the link itself must stop the load,
             // whatever it points to.
             fs::create_symlink(builtModule(), f / "link" / kFileName);
             return f / "link" / kFileName;
         },
         "cannot be opened"},
        {"a folder in place of the file",
         [&](const fs::path& f) {
             fs::create_directories(f / "folder" / kFileName);
             // Mode 0755 lets the owner alone write, so the permission bits give no reason to
             // refuse.
             fs::permissions(f / "folder" / kFileName, fs::perms(0755));
             return f / "folder" / kFileName;
         },
         "is not a file"},
        {"not a shared object",
         [&](const fs::path& f) {
             fs::create_directories(f / "text");
             // The temporary stream closes at the end of this statement, so the text is written
             // before the load.
             std::ofstream(f / "text" / kFileName) << "not a module\n";
             fs::permissions(f / "text" / kFileName, fs::perms(0644));
             return f / "text" / kFileName;
         },
         "does not load"},
        {"a shared object without the entry",
         [&](const fs::path& f) {
             fs::create_directories(f / "other");
             // A genuine shared object gets past the loading step that stops the text file, and
             // fails on the missing entry instead.
             fs::copy_file(otherLibrary(), f / "other" / kFileName);
             fs::permissions(f / "other" / kFileName, fs::perms(0644));
             return f / "other" / kFileName;
         },
         "is not the one of this build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = c.arrange(folder);
        // A list of one path ties the result to this case's file.
        const Loaded loaded = loadFirst({path});
        if (c.refusal.empty()) {
            // ASSERT rather than EXPECT, because the next lines dereference entry.
            ASSERT_NE(loaded.entry, nullptr) << loaded.failure;
            EXPECT_EQ(loaded.entry->version, kVersion);
            EXPECT_NE(loaded.entry->create, nullptr);
        } else {
            EXPECT_EQ(loaded.entry, nullptr);
            EXPECT_NE(loaded.failure.find(path.string()), std::string::npos) << loaded.failure;
            EXPECT_NE(loaded.failure.find(c.refusal), std::string::npos) << loaded.failure;
        }
    }
}

TEST_F(TLSModuleLoadTest, TheFirstModuleFoundIsTheAnswerAndAMissingOneIsNamed) {
    const fs::path refused = copyOfModule(folder / "first");
    // Mode 0666 makes this copy one that is found but refused.
    fs::permissions(refused, fs::perms(0666));
    const fs::path good = copyOfModule(folder / "second");
    const fs::path missing = folder / "missing" / kFileName;

    const Loaded skipping = loadFirst({missing, good});
    EXPECT_NE(skipping.entry, nullptr) << skipping.failure;

    // The good module comes last and must not be reached: a refused file ends the search, while a
    // missing one is passed over.
    const Loaded stopped = loadFirst({missing, refused, good});
    EXPECT_EQ(stopped.entry, nullptr);
    EXPECT_NE(stopped.failure.find(refused.string()), std::string::npos) << stopped.failure;

    const Loaded none = loadFirst({missing, folder / "also-missing" / kFileName});
    EXPECT_EQ(none.entry, nullptr);
    EXPECT_NE(none.failure.find("not installed"), std::string::npos) << none.failure;
    EXPECT_NE(none.failure.find(missing.string()), std::string::npos) << none.failure;
}

TEST_F(TLSModuleLoadTest, AModuleOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const fs::path path = copyOfModule(folder / "foreign");
    // The mode stays 0644, so the owner is the one thing that differs from a copy that loads. The
    // test runs as root here, and the new owner is neither root nor this user.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const Loaded loaded = loadFirst({path});
    EXPECT_EQ(loaded.entry, nullptr);
    EXPECT_NE(loaded.failure.find("is not a file that only root or this user may change"), std::string::npos)
        << loaded.failure;
}

}  // namespace
}  // namespace orvinta::rushline::quic::tlsmodule
