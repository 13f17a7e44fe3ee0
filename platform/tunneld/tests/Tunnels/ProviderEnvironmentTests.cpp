#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "tunneld/ProviderProcess.hpp"
#include "TempFolder.hpp"

using namespace orvinta::tunneld;

namespace {

// The lines of `env` as a provider program saw them.
std::vector<std::string> environmentOfProvider(const std::filesystem::path& folder,
                                               const std::optional<GroupFolder>& groupFolder,
                                               const std::filesystem::path& temporary = {}) {
    const auto output = folder / "environment";
    const auto program = folder / "provider";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nexec env > '" << output.string() << "'\n";
    }
    ::chmod(program.c_str(), 0700);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    auto process = spawnProvider(program, pair[1], groupFolder, temporary);
    ::close(pair[0]);
    ::close(pair[1]);
    int status = 0;
    ::waitpid(process.pid, &status, 0);
    std::vector<std::string> lines;
    std::ifstream seen(output);
    for (std::string line; std::getline(seen, line);)
        if (line.rfind("PWD=", 0) != 0 && line.rfind("SHLVL=", 0) != 0 && line.rfind("_=", 0) != 0)
            lines.push_back(line);  // the shell's own
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

TEST(ProviderEnvironment, HoldsPathAndTheOwnersGroupFolderOnly) {
    orvinta::testing::TempFolder folder;
    const std::string path = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    EXPECT_EQ(environmentOfProvider(folder.path(), std::nullopt), std::vector<std::string>{path});
    EXPECT_EQ(environmentOfProvider(folder.path(), GroupFolder{folder / "group", 1234, 567}),
              (std::vector<std::string>{"ORVINTA_GROUP_DIR=" + (folder / "group").string(), "ORVINTA_GROUP_OWNER=1234:567",
                                        path}));
    EXPECT_EQ(environmentOfProvider(folder.path(), std::nullopt, folder / "tmp"),
              (std::vector<std::string>{path, "TMPDIR=" + (folder / "tmp").string(), "XDG_DATA_HOME=" + (folder / "tmp").string()}));
}

// Every run has a private TMPDIR of its own, so two providers never share a
// file there (an OpenVPN provider keeps its CA file in it); a service that
// did not end cleanly leaves none behind at its next start.
TEST(ProviderEnvironment, EachRunGetsAPrivateTemporaryFolderThatLeftoversDoNotOutlive) {
    orvinta::testing::TempFolder state;
    const auto first = makeProviderTemporaryFolder(state.path());
    const auto second = makeProviderTemporaryFolder(state.path());
    EXPECT_NE(first, second);
    for (const auto& folder : {first, second}) {
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(folder.parent_path(), state.path());
    }
    std::ofstream(first / "ca.pem") << "x";
    std::ofstream(state / "configurations.json") << "{}";
    removeProviderTemporaryFolders(state.path());
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_TRUE(std::filesystem::exists(state / "configurations.json")) << "nothing else of the state goes";
}

TEST(ProviderEnvironment, TheGroupFolderComesFromTheOwnersOwnHome) {
    const uid_t me = ::getuid();
    const passwd* entry = ::getpwuid(me);
    ASSERT_NE(entry, nullptr);
    struct stat home {};
    if (::lstat(entry->pw_dir, &home) != 0 || home.st_uid != me) GTEST_SKIP() << "this user's home is not its own";
    const auto mine = groupFolderOf(me);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->path, std::filesystem::path(entry->pw_dir) / ".local" / "share" / "orvinta");
    EXPECT_EQ(mine->uid, me);
    EXPECT_EQ(mine->gid, entry->pw_gid);

    EXPECT_EQ(groupFolderOf(3'999'999'999u), std::nullopt) << "a uid without an entry";
    // A uid whose home is missing or belongs to someone else (nobody's
    // /nonexistent, a system user's shared folder) gets no folder.
    for (const passwd* other : {::getpwnam("nobody"), ::getpwnam("daemon"), ::getpwnam("bin")}) {
        if (other == nullptr) continue;
        struct stat info {};
        const bool owned = ::lstat(other->pw_dir, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == other->pw_uid;
        if (!owned) {
            EXPECT_EQ(groupFolderOf(other->pw_uid), std::nullopt) << other->pw_name;
        }
    }
}
