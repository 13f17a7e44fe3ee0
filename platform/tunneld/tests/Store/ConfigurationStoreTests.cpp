#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ConfigurationStore.hpp"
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
