#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tunneld/ConfigurationStore.hpp"
#include "OrvintaCoding/TextRules.hpp"
#include "TempFolder.hpp"

namespace {

using nlohmann::json;
using orvinta::tunneld::ConfigurationStore;
using orvinta::tunneld::StoreError;

json storeTestConfiguration(const std::string& description) {
    return {{"localizedDescription", description},
            {"isEnabled", true},
            {"protocolConfiguration", {{"providerBundleIdentifier", "com.orvinta.test.scripted"}}}};
}

unsigned storeTestMode(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ConfigurationStoreTests, SavesInOrderAndReadsBackAfterARestart) {
    orvinta::testing::TempFolder folder;
    std::string first, second;
    {
        ConfigurationStore store(folder.path());
        first = store.save(1000, storeTestConfiguration("one"), nullptr).identifier;
        second = store.save(1000, storeTestConfiguration("two"), nullptr).identifier;
        EXPECT_TRUE(orvinta::text::isUUID(first));
        EXPECT_NE(first, second);
        // Saving over the first keeps its place and its identifier.
        json changed = storeTestConfiguration("one again");
        changed["identifier"] = first;
        EXPECT_EQ(store.save(1000, changed, nullptr).identifier, first);
    }
    ConfigurationStore reread(folder.path());
    const auto list = reread.list(1000);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->identifier, first);
    EXPECT_EQ(list[0]->configuration["localizedDescription"], "one again");
    EXPECT_EQ(list[1]->identifier, second);
    EXPECT_EQ(list[1]->configuration["identifier"], second);
}

TEST(ConfigurationStoreTests, KeepsEachUIDsConfigurationsFromTheOthers) {
    orvinta::testing::TempFolder folder;
    ConfigurationStore store(folder.path());
    const std::string mine = store.save(1000, storeTestConfiguration("mine"), nullptr).identifier;
    EXPECT_EQ(store.find(1000, mine)->owner, 1000u);
    EXPECT_EQ(store.find(0, mine)->owner, 1000u) << "root sees every configuration";
    EXPECT_EQ(store.find(1001, mine), nullptr);
    EXPECT_TRUE(store.list(1001).empty());
    EXPECT_FALSE(store.remove(1001, mine));

    // Another uid saving under that identifier makes a new configuration of
    // its own and leaves the first as it was.
    json taken = storeTestConfiguration("taken");
    taken["identifier"] = mine;
    const auto& theirs = store.save(1001, taken, nullptr);
    EXPECT_NE(theirs.identifier, mine);
    EXPECT_EQ(theirs.owner, 1001u);
    EXPECT_EQ(store.find(1000, mine)->configuration["localizedDescription"], "mine");

    // Root saving over it keeps the owner.
    json byRoot = storeTestConfiguration("by root");
    byRoot["identifier"] = mine;
    EXPECT_EQ(store.save(0, byRoot, nullptr).owner, 1000u);
    EXPECT_TRUE(store.list(0).empty());
    EXPECT_TRUE(store.remove(0, mine));
    EXPECT_TRUE(store.list(1000).empty());
}

TEST(ConfigurationStoreTests, KeepsSecretsInRootOnlyFiles) {
    orvinta::testing::TempFolder folder;
    ConfigurationStore store(folder.path());
    const json secrets = {{"cmVm", "c2VjcmV0"}};
    const std::string id = store.save(1000, storeTestConfiguration("one"), &secrets).identifier;
    // A save without secrets keeps the saved ones.
    json again = storeTestConfiguration("one");
    again["identifier"] = id;
    store.save(1000, again, nullptr);
    EXPECT_EQ(store.find(1000, id)->secrets, secrets);

    EXPECT_EQ(storeTestMode(folder.path()), 0700u);
    EXPECT_EQ(storeTestMode(folder.path() / "configurations"), 0700u);
    EXPECT_EQ(storeTestMode(folder.path() / "configurations" / "1000.json"), 0600u);
    ConfigurationStore reread(folder.path());
    EXPECT_EQ(reread.find(1000, id)->secrets, secrets);
}

TEST(ConfigurationStoreTests, RefusesMalformedConfigurationsAndSecrets) {
    orvinta::testing::TempFolder folder;
    ConfigurationStore store(folder.path());
    struct Case {
        const char* name;
        json configuration;
        json secrets;
    };
    json noBundle = storeTestConfiguration("x");
    noBundle["protocolConfiguration"].erase("providerBundleIdentifier");
    json badFlag = storeTestConfiguration("x");
    badFlag["isEnabled"] = "yes";
    json badIdentifier = storeTestConfiguration("x");
    badIdentifier["identifier"] = 42;
    const Case cases[] = {
        {"not an object", json::array(), nullptr},
        {"no protocol", {{"isEnabled", true}}, nullptr},
        {"no bundle", noBundle, nullptr},
        {"flag not a boolean", badFlag, nullptr},
        {"identifier not a text", badIdentifier, nullptr},
        {"secrets not an object", storeTestConfiguration("x"), json::array()},
        {"secret not Base64", storeTestConfiguration("x"), {{"cmVm", "not base64!"}}},
        {"reference not Base64", storeTestConfiguration("x"), {{"?", "c2VjcmV0"}}},
    };
    for (const auto& c : cases) {
        const json* secrets = c.secrets.is_null() ? nullptr : &c.secrets;
        EXPECT_THROW(store.save(1000, c.configuration, secrets), StoreError) << c.name;
    }
    EXPECT_TRUE(store.list(1000).empty());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "configurations" / "1000.json"));
}

TEST(ConfigurationStoreTests, AStoredIdentifierInAnyCaseIsFoundAndKeptCanonical) {
    orvinta::testing::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "configurations");
    json configuration = storeTestConfiguration("mixed case");
    configuration["identifier"] = "5e0F7a4b-3c2d-4e1f-8a9b-0c1d2e3f4a5b";
    std::ofstream(folder.path() / "configurations" / "1000.json")
        << json{{"configurations", json::array({{{"configuration", configuration}}})}}.dump();
    const std::string canonical = *orvinta::text::canonicalUUID("5e0F7a4b-3c2d-4e1f-8a9b-0c1d2e3f4a5b");
    ConfigurationStore store(folder.path());
    ASSERT_EQ(store.list(1000).size(), 1u);
    EXPECT_EQ(store.list(1000)[0]->identifier, canonical);
    EXPECT_EQ(store.list(1000)[0]->configuration["identifier"], canonical);
    for (const char* asked : {"5e0F7a4b-3c2d-4e1f-8a9b-0c1d2e3f4a5b", "5E0F7A4B-3C2D-4E1F-8A9B-0C1D2E3F4A5B"}) {
        EXPECT_NE(store.find(1000, asked), nullptr) << asked;
    }
}

TEST(ConfigurationStoreTests, MovesAFileThatDoesNotParseAside) {
    orvinta::testing::TempFolder folder;
    std::filesystem::create_directories(folder.path() / "configurations");
    std::ofstream(folder.path() / "configurations" / "1000.json") << "{broken";
    ConfigurationStore store(folder.path());
    EXPECT_TRUE(store.list(1000).empty());
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "configurations" / "1000.json.damaged-1"));
    store.save(1000, storeTestConfiguration("fresh"), nullptr);
    ConfigurationStore reread(folder.path());
    EXPECT_EQ(reread.list(1000).size(), 1u);
}

}  // namespace

namespace {

std::string storeTestFile(const std::filesystem::path& folder, uid_t uid) {
    std::ifstream in(folder / "configurations" / (std::to_string(uid) + ".json"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConfigurationStoreTests, RefusesPastTheCountAndSizeOfAUserAndStoresNothing) {
    orvinta::testing::TempFolder folder;
    ConfigurationStore store(folder.path());
    std::string first;
    for (std::size_t i = 0; i < ConfigurationStore::kMaxConfigurationsPerUser; ++i) {
        const auto& saved = store.save(1000, storeTestConfiguration("n" + std::to_string(i)), nullptr);
        if (i == 0) first = saved.identifier;
    }
    const std::string full = storeTestFile(folder.path(), 1000);

    json big = storeTestConfiguration("big");
    big["protocolConfiguration"]["providerConfiguration"] = std::string(ConfigurationStore::kMaxConfigurationBytes, 'x');
    const json bigSecrets = {{"cmVm", std::string(ConfigurationStore::kMaxConfigurationBytes / 4 * 4, 'A')}};
    json bigOverFirst = big;
    bigOverFirst["identifier"] = first;
    json smallOverFirst = storeTestConfiguration("first, small");
    smallOverFirst["identifier"] = first;
    struct Case {
        const char* name;
        uid_t caller;
        json configuration;
        const json* secrets;
        long code;
        const char* message;
    };
    const Case cases[] = {
        {"one past the count", 1000, storeTestConfiguration("one more"), nullptr, 5, "at most 16 tunnel configurations"},
        {"over the size", 1001, big, nullptr, 1, "over the limit of 262144"},
        {"over the size, over a saved one", 1000, bigOverFirst, nullptr, 1, "over the limit"},
        {"over the size with its secrets", 1000, smallOverFirst, &bigSecrets, 1, "over the limit"},
    };
    for (const auto& c : cases) {
        try {
            store.save(c.caller, c.configuration, c.secrets);
            ADD_FAILURE() << c.name << ": saved";
        } catch (const StoreError& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // Nothing of the refused ones is kept, in memory or on disk.
    EXPECT_EQ(store.list(1000).size(), ConfigurationStore::kMaxConfigurationsPerUser);
    EXPECT_EQ(store.find(1000, first)->configuration["localizedDescription"], "n0");
    EXPECT_EQ(storeTestFile(folder.path(), 1000), full);
    EXPECT_TRUE(store.list(1001).empty());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "configurations" / "1001.json"));
    EXPECT_THROW(store.saveVPN(1001, big, nullptr), StoreError);
    EXPECT_EQ(store.vpn(1001), nullptr);
    // A save over a kept one still goes through, and a removal makes room.
    store.remove(1000, first);
    EXPECT_NO_THROW(store.save(1000, storeTestConfiguration("room again"), nullptr));
    EXPECT_NE(storeTestFile(folder.path(), 1000), full);
}

}  // namespace
