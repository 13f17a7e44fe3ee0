/*
 * Exercises the keychain wrapper against a real store in a temporary folder, so that the tests can
 * also count the stored files and plant raw items behind the wrapper's back. The fixture's
 * keychain_ has no access group; one test adds a grouped wrapper over the same store to show that
 * the two do not mix. The last test forks a child under another uid and reads its verdict from the
 * exit code.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "CorvaneManager/Keychain.hpp"
#include "TempFolder.hpp"

using namespace corvane;

namespace {

// Catches only CorvaneManagerError, so any other exception escapes and fails the test. If nothing
// is thrown, the failure is recorded first and the returned value is just a filler.
KeychainError thrown(const std::function<void()>& body) {
    try {
        body();
    } catch (const CorvaneManagerError& error) {
        return error.keychainError();
    }
    ADD_FAILURE() << "nothing thrown";
    return KeychainError::userCancelled;
}

// Relies on the store keeping each item in a regular file of its own. Names that begin with a dot
// are not counted.
std::size_t itemFiles(const std::filesystem::path& root) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.') ++count;
    }
    return count;
}

// The order of the members matters: each initialiser uses the one before it, and destruction in
// reverse removes the folder last.
class KeychainTest : public ::testing::Test {
protected:
    orvinta::testing::TempFolder folder_;
    orvinta::platform::Keychain store_{folder_ / "keychain"};
    Keychain keychain_{std::nullopt, store_};
};

TEST_F(KeychainTest, StoringTheSamePasswordKeepsOneItemAndAnotherReplacesIt) {
    const auto first = keychain_.set("secret", "alice", "ctx");
    const auto again = keychain_.set("secret", "alice", "ctx");
    EXPECT_EQ(first, again);
    // One file also shows that no companion item was written, since neither a tag nor a label was
    // given.
    EXPECT_EQ(itemFiles(store_.root()), 1u);
    EXPECT_EQ(Keychain::passwordForReference(first, store_), "secret");
    EXPECT_EQ(keychain_.passwordReference("alice", "ctx"), first);

    const auto replaced = keychain_.set("other", "alice", "ctx");
    EXPECT_EQ(keychain_.password("alice", "ctx"), "other");
    EXPECT_EQ(Keychain::passwordForReference(replaced, store_), "other");
    EXPECT_EQ(itemFiles(store_.root()), 1u);
    // Other accounts and contexts are items of their own.
    keychain_.set("bob's", "bob", "ctx");
    keychain_.set("alice elsewhere", "alice", "ctx2");
    EXPECT_EQ(keychain_.password("alice", "ctx"), "other");
    EXPECT_EQ(keychain_.password("bob", "ctx"), "bob's");
}

TEST_F(KeychainTest, FailuresAsTheKitReportsThem) {
    EXPECT_EQ(thrown([&] { keychain_.password("nobody", "ctx"); }), KeychainError::notFound);
    EXPECT_EQ(thrown([&] { keychain_.passwordReference("nobody", "ctx"); }), KeychainError::notFound);
    EXPECT_FALSE(keychain_.removePassword("nobody", "ctx"));

    const auto reference = keychain_.set("secret", "alice", "ctx");
    EXPECT_TRUE(keychain_.removePassword("alice", "ctx"));
    // The reference outlives the item it names, and resolving it after the removal must fail like
    // any other missing item.
    EXPECT_EQ(thrown([&] { Keychain::passwordForReference(reference, store_); }), KeychainError::notFound);
    EXPECT_EQ(thrown([&] { Keychain::passwordForReference(Data{1, 2, 3}, store_); }), KeychainError::notFound);

    // An item whose bytes are not UTF-8 cannot be read, and storing over it
    // fails at the add because the item is there.
    orvinta::platform::KeychainQuery raw;
    // These fields have to equal what scope builds for a wrapper without a group, or the lookups
    // below would miss the planted item.
    raw.service = "ctx";
    raw.account = "carol";
    raw.useDataProtectionKeychain = false;
    orvinta::platform::KeychainAttributes bytes;
    // C3 announces one continuation byte, but 28 has 00 as its top bits instead of 10, so the
    // decoding stops there.
    bytes.data = std::vector<std::uint8_t>{0xC3, 0x28};
    ASSERT_TRUE(store_.add(raw, bytes).ok());
    EXPECT_EQ(thrown([&] { keychain_.password("carol", "ctx"); }), KeychainError::notFound);
    // Inside set the lookup throws notFound, which is swallowed, and the add then meets the
    // existing item. The next check shows that the old bytes survive.
    EXPECT_EQ(thrown([&] { keychain_.set("new", "carol", "ctx"); }), KeychainError::add);
    EXPECT_EQ(store_.read(raw).item->data, (std::vector<std::uint8_t>{0xC3, 0x28}));
}

TEST_F(KeychainTest, TagsLabelsAndAccessGroups) {
    keychain_.set("tagged", "alice", "ctx", std::string("tag-1"), std::string("Alice's VPN"));
    // A lookup without a tag finds the tagged item too; only a tag that is given and differs hides
    // it.
    EXPECT_EQ(keychain_.password("alice", "ctx"), "tagged");
    EXPECT_EQ(keychain_.password("alice", "ctx", std::string("tag-1")), "tagged");
    EXPECT_EQ(thrown([&] { keychain_.password("alice", "ctx", std::string("tag-2")); }), KeychainError::notFound);
    EXPECT_FALSE(keychain_.removePassword("alice", "ctx", std::string("tag-2")));
    EXPECT_EQ(keychain_.label("alice", "ctx"), std::optional<std::string>("Alice's VPN"));
    keychain_.set("plain", "bob", "ctx");
    EXPECT_FALSE(keychain_.label("bob", "ctx"));

    // A group keeps its items apart from the default keychain.
    const Keychain grouped(std::string("group.test"), store_);
    // Same username and context as the item stored above, so only the group can make this lookup
    // fail.
    EXPECT_EQ(thrown([&] { grouped.password("bob", "ctx"); }), KeychainError::notFound);
    const auto reference = grouped.set("in group", "bob", "ctx");
    EXPECT_EQ(grouped.password("bob", "ctx"), "in group");
    EXPECT_EQ(keychain_.password("bob", "ctx"), "plain");
    EXPECT_EQ(Keychain::passwordForReference(reference, store_), "in group");
    const auto query = orvinta::platform::Keychain::queryForPersistentReference(reference);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->accessGroup, std::optional<std::string>("group.test"));
    EXPECT_TRUE(query->useDataProtectionKeychain);
}

TEST_F(KeychainTest, PublicKeysByIdentifier) {
    EXPECT_EQ(thrown([&] { keychain_.publicKey("key-1"); }), KeychainError::notFound);
    const auto added = keychain_.add("key-1", Data{1, 2, 3});
    EXPECT_EQ(added.data, (Data{1, 2, 3}));
    // A second add does not overwrite: the next line still reads the first key's bytes.
    EXPECT_EQ(thrown([&] { keychain_.add("key-1", Data{4}); }), KeychainError::add);
    EXPECT_EQ(keychain_.publicKey("key-1").data, (Data{1, 2, 3}));
    EXPECT_TRUE(keychain_.remove("key-1"));
    EXPECT_FALSE(keychain_.remove("key-1"));
}

TEST_F(KeychainTest, AnotherUserCannotReadTheItems) {
    // Only root can switch to another uid, so the test skips itself elsewhere.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    const auto reference = keychain_.set("secret", "alice", "ctx");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first, since after setuid the process no longer has the right to
        // do it. The child leaves through _exit throughout, so it never runs the fixture's
        // teardown, which would act on the parent's folder.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        try {
            // Exit code 0 means that the read failed with notFound as expected, and 1 that the
            // password was read. 3 and 4 stand for other errors, 2 for a failed switch of user.
            Keychain::passwordForReference(reference, store_);
            ::_exit(1);
        } catch (const CorvaneManagerError& error) {
            ::_exit(error.keychainError() == KeychainError::notFound ? 0 : 3);
        } catch (...) {
            ::_exit(4);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other uid read the password";
}

}  // namespace
