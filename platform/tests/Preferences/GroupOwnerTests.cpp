// A root process writing its user's shared suite does so as that user.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/PreferenceStore.hpp"
#include "support/TempFolder.hpp"

using namespace orvinta::platform;
using orvinta::testing::ScopedVariable;
using orvinta::testing::TempFolder;

namespace {

// Files can be given to a numeric id without an account behind it. The two ids differ, so mixing
// up user and group would show.
constexpr uid_t kUser = 61'234;
constexpr gid_t kGroup = 61'235;

// Lays out a folder owned by the user and one that only root may enter, and points the store's
// settings at the first.
class GroupOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
        ::chmod(temp.path().c_str(), 0755);
        // Made by root, so root owns it until the chown below.
        std::filesystem::create_directory(userFolder);
        ASSERT_EQ(::chown(userFolder.c_str(), kUser, kGroup), 0);
        ::chmod(userFolder.c_str(), 0700);
        // Root's own folder, which the user must not reach through root.
        std::filesystem::create_directory(rootFolder);
        ::chmod(rootFolder.c_str(), 0700);
    }

    // lstat looks at a link itself rather than at what it points to, so the owner reported is that
    // of the entry in the folder.
    static struct stat statOf(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
        return info;
    }

    // Members are built in the order written: the paths need temp, and the variables need the
    // paths. Keep temp first.
    TempFolder temp;
    std::filesystem::path userFolder = temp / "user-group";
    std::filesystem::path rootFolder = temp / "root-only";
    ScopedVariable group{"ORVINTA_GROUP_DIR", userFolder.string()};
    // Gives the setting as uid:gid, here 61234:61235.
    ScopedVariable owner{"ORVINTA_GROUP_OWNER", std::to_string(kUser) + ":" + std::to_string(kGroup)};
};

TEST_F(GroupOwnerTest, FilesAndFoldersBelongToTheUser) {
    const auto store = PreferenceStore::suite("group.owner.test");
    store.set("state", "connected");
    EXPECT_EQ(store.string("state"), "connected");
    // Checks the folder as well as the file, since this root process created both during the first
    // write.
    for (const auto& path : {userFolder / "Preferences", store.path()}) {
        const struct stat info = statOf(path);
        EXPECT_EQ(info.st_uid, kUser) << path;
        EXPECT_EQ(info.st_gid, kGroup) << path;
    }
    // Root's own file identity is back after every call.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
    // An id of -1 is invalid, so the call changes nothing and returns the current id. This is how
    // the file identity can be read.
    EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
    // While the file uid is not 0, the kernel also withholds root's power to bypass file
    // permissions. Writing into this 0700 folder shows that it has come back.
    std::ofstream(rootFolder / "probe") << "root can still write its own files";
    EXPECT_TRUE(std::filesystem::exists(rootFolder / "probe"));
}

// Both parts depend on file access being judged as the user: whatever a link in the user's folder
// points to, root-only stays closed to that user.
TEST_F(GroupOwnerTest, LinksPlantedByTheUserCannotSteerRoot) {
    const std::filesystem::path secret = rootFolder / "secret.json";
    std::ofstream(secret) << R"({"token":"root's own"})";
    ::chmod(secret.c_str(), 0600);

    // The suite's folder swapped for a link into root's folder: the write is
    // refused and nothing lands there.
    std::filesystem::create_directory_symlink(rootFolder, userFolder / "Preferences");
    const auto store = PreferenceStore::suite("group.owner.test");
    EXPECT_THROW(store.set("state", "connected"), PreferenceError);
    // The lock file is checked next as well, because it too would be created in the folder the
    // link leads to.
    EXPECT_FALSE(std::filesystem::exists(rootFolder / "group.owner.test.json"));
    EXPECT_FALSE(std::filesystem::exists(rootFolder / ".group.owner.test.json.lock"));

    // The suite's file a link to root's secret: nothing of it is read, and
    // the secret stays as it was.
    std::filesystem::remove(userFolder / "Preferences");
    // Removing the link left root-only untouched. A real folder owned by the user replaces it, so
    // now just the file is a link.
    std::filesystem::create_directory(userFolder / "Preferences");
    ::chown((userFolder / "Preferences").c_str(), kUser, kGroup);
    std::filesystem::create_symlink(secret, store.path());
    // Reads report nothing instead of throwing, while the write below does throw.
    EXPECT_EQ(store.string("token"), std::nullopt);
    EXPECT_TRUE(store.entries().empty());
    EXPECT_THROW(store.set("token", "replaced"), PreferenceError);
    // The test reads this as root, directly and not through the store, to compare the exact bytes.
    std::ifstream in(secret);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"token":"root's own"})");
}

TEST(GroupOwnerSetting, MustBeUidColonGid) {
    if (::geteuid() != 0) GTEST_SKIP() << "the setting is read by root processes only";
    TempFolder temp;
    ScopedVariable group{"ORVINTA_GROUP_DIR", (temp / "group").string()};
    // Each entry breaks the form in its own way: no colon, no group, no user, a letter, a sign, a
    // third part.
    for (const char* bad : {"1234", "1234:", ":5", "12a:5", "-1:5", "1:2:3"}) {
        ScopedVariable owner{"ORVINTA_GROUP_OWNER", bad};
        const auto store = PreferenceStore::suite("group.owner.test");
        // The bad setting is reported by the store and makes writing fail, rather than being
        // ignored.
        EXPECT_TRUE(store.problem()) << bad;
        EXPECT_THROW(store.set("a", 1), PreferenceError) << bad;
    }
}

}  // namespace
