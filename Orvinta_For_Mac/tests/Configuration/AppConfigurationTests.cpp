/*
 * Checks how values from the bundle information and the preferences become a deployment, an API
 * URL, an ownership decision, a credential vault and an API client. Tests that depend on the build
 * first install its information with useBuild or useInfo from the fixture, and then call the
 * static functions of AppConfiguration. The deployment is kept after its first read, so a table
 * that walks through several environments has to install the build again for every case. Faults in
 * the build's own values end the process and are checked with death tests, whereas a faulty
 * preference falls back to the build's URL and a refused client URL throws an APIProblem.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "support/BundleFixture.hpp"
#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "platform/PreferenceStore.hpp"

namespace orvinta {
namespace {

using platform::PropertyValue;
using testing::BundleFixture;

class AppConfigurationTest : public BundleFixture {
protected:
    // In the threadsafe style a death test starts the test program anew and runs the test up to
    // the dying statement, instead of forking a process that may already have threads. The setup
    // before such a statement therefore runs again in the child. The constructor sets the flag
    // before the test body starts.
    AppConfigurationTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AppConfigurationTest, DeploymentTakesOnlyTheThreeExactEnvironmentNames) {
    const struct {
        const char* name;
        AppEnvironment environment;
    } accepted[] = {{"local", AppEnvironment::local}, {"dev", AppEnvironment::dev}, {"prod", AppEnvironment::prod}};
    // The deployment differs from round to round although it is kept once read, so this loop also
    // depends on useBuild making the next read a fresh one.
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.name);
        useBuild(c.name);
        EXPECT_EQ(AppConfiguration::deployment().environment(), c.environment);
        EXPECT_EQ(AppConfiguration::deployment().defaultAPIURL(), testing::defaultAPIURL(c.name));
    }
    // Names in another case, the empty name and a name with a leading space all stop the program:
    // nothing is trimmed or folded before the comparison.
    for (const char* name : {"Dev", "DEV", "Prod", "staging", "", " dev"}) {
        SCOPED_TRACE(name);
        // The URL is one that a dev build accepts, which leaves the name as the only fault. The
        // message must contain the key, so a death for another reason fails the test.
        useInfo({{"OrvintaEnvironment", name}, {"OrvintaAPIURL", testing::devAPIURL()}});
        EXPECT_DEATH(AppConfiguration::deployment(), "OrvintaEnvironment");
    }
}

TEST_F(AppConfigurationTest, FaultyDeploymentValuesStopTheProgram) {
    // The message is a pattern looked for in what the dying process writes to stderr. Values that
    // are missing, of the wrong type or impossible to parse are reported under their key; a URL
    // that parses but does not suit the environment is reported as refused.
    const struct {
        const char* label;
        // The whole information for the case, not an addition to a working build, so a key left
        // out here is really absent.
        PropertyValue::Dictionary info;
        const char* message;
    } cases[] = {
        {"no environment", {{"OrvintaAPIURL", testing::localAPIURL}}, "OrvintaEnvironment"},
        {"environment not a text", {{"OrvintaEnvironment", 1}, {"OrvintaAPIURL", testing::localAPIURL}},
         "OrvintaEnvironment"},
        {"no URL", {{"OrvintaEnvironment", "local"}}, "OrvintaAPIURL"},
        {"URL not a text", {{"OrvintaEnvironment", "local"}, {"OrvintaAPIURL", true}}, "OrvintaAPIURL"},
        {"URL does not parse", {{"OrvintaEnvironment", "local"}, {"OrvintaAPIURL", "http://127.0.0.1 /"}},
         "OrvintaAPIURL"},
        {"URL refused by dev", {{"OrvintaEnvironment", "dev"}, {"OrvintaAPIURL", testing::localAPIURL}},
         "refused"},
        {"URL of another host in prod", {{"OrvintaEnvironment", "prod"}, {"OrvintaAPIURL", "https://example.com/"}},
         "refused"},
        {"unsafe URL in local", {{"OrvintaEnvironment", "local"}, {"OrvintaAPIURL", "http://example.com/"}},
         "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        useInfo(c.info);
        EXPECT_DEATH(AppConfiguration::deployment(), c.message);
    }
}

TEST_F(AppConfigurationTest, DeploymentIsReadOnce) {
    useBuild("dev");
    const AppDeployment& first = AppConfiguration::deployment();
    // Replaces the information directly, without the step that makes the next read a fresh one.
    // The new dictionary has no OrvintaAPIURL, so a second read would not merely give prod, it
    // would stop the program.
    platform::mainbundle::setInfoDictionaryForTesting(PropertyValue::Dictionary{{"OrvintaEnvironment", "prod"}});
    // Comparing addresses shows that callers get the same object, and that a reference taken
    // earlier stays usable.
    EXPECT_EQ(&AppConfiguration::deployment(), &first);
    EXPECT_EQ(AppConfiguration::deployment().environment(), AppEnvironment::dev);
}

TEST_F(AppConfigurationTest, APIURLPreferenceRedirectsOnlyALocalBuild) {
    const struct {
        const char* environment;
        // No value means that the key is absent from the store, which is different from a value of
        // the wrong type such as the integer 9999.
        std::optional<PropertyValue> preference;
        std::string expected;
    } cases[] = {
        {"local", std::nullopt, testing::localAPIURL},
        {"local", PropertyValue("http://127.0.0.1:9999/"), "http://127.0.0.1:9999/"},
        {"local", PropertyValue("http://localhost:9000"), "http://localhost:9000"},
        {"local", PropertyValue("not a url"), testing::localAPIURL},
        {"local", PropertyValue("https://example.com/"), testing::localAPIURL},
        {"local", PropertyValue("http://user@127.0.0.1:9999/"), testing::localAPIURL},
        {"local", PropertyValue("http://127.0.0.1:9999/?q=1"), testing::localAPIURL},
        {"local", PropertyValue(std::int64_t{9999}), testing::localAPIURL},
        {"dev", PropertyValue("http://127.0.0.1:9999/"), testing::devAPIURL()},
        {"dev", PropertyValue(testing::prodAPIURL()), testing::devAPIURL()},
        {"prod", PropertyValue("http://127.0.0.1:9999/"), testing::prodAPIURL()},
    };
    // All cases share this one store, so a case without a preference has to remove the key;
    // otherwise the value of an earlier case would still apply.
    const platform::PreferenceStore preferences = platform::PreferenceStore::atPath(folder_ / "prefs.json");
    for (const auto& c : cases) {
        // A value that is absent or not a text has no text to print and is shown as a dash.
        SCOPED_TRACE(std::string(c.environment) + " " + (c.preference && c.preference->text() ? *c.preference->text() : "-"));
        useBuild(c.environment);
        if (c.preference) {
            preferences.set("api-url", *c.preference);
        } else {
            preferences.remove("api-url");
        }
        EXPECT_EQ(AppConfiguration::apiURL(preferences), c.expected);
    }
}

TEST_F(AppConfigurationTest, InfoValueAcceptsOnlyExpandedNonEmptyTexts) {
    // Only a dollar sign followed by an opening parenthesis marks a build setting that was left
    // unexpanded. A lone dollar sign and the form with a brace are ordinary text and come back
    // unchanged.
    useInfo({{"Plain", "com.orvinta.app"}, {"Dollar", "a$b"}, {"DollarBrace", "${x}"}});
    EXPECT_EQ(AppConfiguration::infoValue("Plain"), "com.orvinta.app");
    EXPECT_EQ(AppConfiguration::infoValue("Dollar"), "a$b");
    EXPECT_EQ(AppConfiguration::infoValue("DollarBrace"), "${x}");
    const struct {
        const char* label;
        // No value leaves the key out of the dictionary. A missing key, an empty text and a value
        // of another type all stop the program, with the key in the message.
        std::optional<PropertyValue> value;
    } faulty[] = {
        {"missing", std::nullopt},
        {"empty", PropertyValue("")},
        {"unexpanded", PropertyValue("$(PRODUCT_BUNDLE_IDENTIFIER)")},
        {"unexpanded inside", PropertyValue("com.$(NAME).app")},
        {"integer", PropertyValue(std::int64_t{3})},
        {"data", PropertyValue(PropertyValue::Data{'a'})},
    };
    for (const auto& c : faulty) {
        SCOPED_TRACE(c.label);
        // Built anew in every round, so the missing case cannot see a value from another one.
        PropertyValue::Dictionary info;
        if (c.value) info.emplace("Key", *c.value);
        useInfo(info);
        EXPECT_DEATH(AppConfiguration::infoValue("Key"), "Key");
    }
}

TEST_F(AppConfigurationTest, SystemExtensionOnlyForTheExactText) {
    const struct {
        // Unlike infoValue, this setting may be missing or of the wrong type: the answer is then
        // false and the program goes on.
        std::optional<PropertyValue> value;
        bool expected;
    } cases[] = {
        {std::nullopt, false},
        {PropertyValue("system-extension"), true},
        {PropertyValue("System-Extension"), false},
        {PropertyValue("SYSTEM-EXTENSION"), false},
        {PropertyValue("system-extension "), false},
        {PropertyValue("app-extension"), false},
        {PropertyValue(true), false},
    };
    for (const auto& c : cases) {
        PropertyValue::Dictionary info;
        if (c.value) info.emplace("OrvintaMacExtensionDeployment", *c.value);
        // The dictionary holds at most this one key, so the answer does not depend on the
        // environment, the URL or the bundle identifier being there.
        useInfo(info);
        EXPECT_EQ(AppConfiguration::usesSystemExtension(), c.expected) << (c.value && c.value->text() ? *c.value->text() : "-");
    }
}

TEST_F(AppConfigurationTest, OwnershipOfProviderConfigurations) {
    // The one identifier that can be owned: the application's own with .tunnel added. The last
    // cases of the table show that a longer one, one in another case, or none at all is not owned,
    // even in a local build.
    const std::string tunnelID = std::string(testing::testBundleID) + ".tunnel";
    using Config = std::optional<PropertyValue::Dictionary>;
    // Ownership needs the right identifier and a configuration that fits the build. A local build
    // also owns configurations that name no environment; in prod the environment must be given and
    // must match exactly. A URL may be left out, but one that is present has to fit: prod takes
    // its own URL and refuses the bare production host, while local takes another loopback URL and
    // refuses a remote one. A value of the wrong type is not treated as missing, so environment 0
    // is refused even in local, where leaving it out is fine.
    const struct {
        const char* label;
        const char* environment;
        std::optional<std::string> bundleID;
        // No configuration and an empty one lead to the same answer: owned in local, not owned in
        // prod.
        Config configuration;
        bool owned;
    } cases[] = {
        {"local, no configuration", "local", tunnelID, std::nullopt, true},
        {"local, empty configuration", "local", tunnelID, PropertyValue::Dictionary{}, true},
        {"dev, no configuration", "dev", tunnelID, std::nullopt, false},
        {"prod, no configuration", "prod", tunnelID, std::nullopt, false},
        {"prod, empty configuration", "prod", tunnelID, PropertyValue::Dictionary{}, false},
        {"prod, environment only", "prod", tunnelID, PropertyValue::Dictionary{{"environment", "prod"}}, true},
        {"prod, own URL", "prod", tunnelID,
         PropertyValue::Dictionary{{"environment", "prod"}, {"api_url", testing::prodAPIURL()}}, true},
        {"prod, other permitted URL", "prod", tunnelID,
         PropertyValue::Dictionary{{"environment", "prod"},
                                   {"api_url", "https://" + std::string(BuildSettings::productionAPIHost)}},
         false},
        {"prod, dev's URL", "prod", tunnelID,
         PropertyValue::Dictionary{{"environment", "prod"}, {"api_url", testing::devAPIURL()}}, false},
        {"prod, dev environment", "prod", tunnelID, PropertyValue::Dictionary{{"environment", "dev"}}, false},
        {"prod, environment in other case", "prod", tunnelID, PropertyValue::Dictionary{{"environment", "Prod"}},
         false},
        {"prod, environment a number", "prod", tunnelID,
         PropertyValue::Dictionary{{"environment", 1}, {"api_url", testing::prodAPIURL()}}, false},
        {"local, environment a number", "local", tunnelID, PropertyValue::Dictionary{{"environment", 0}}, false},
        {"prod, URL a number", "prod", tunnelID,
         PropertyValue::Dictionary{{"environment", "prod"}, {"api_url", 443}}, false},
        {"prod, URL does not parse", "prod", tunnelID,
         PropertyValue::Dictionary{{"environment", "prod"}, {"api_url", "https://api orvinta/"}}, false},
        {"local, local environment", "local", tunnelID, PropertyValue::Dictionary{{"environment", "local"}}, true},
        {"local, dev environment", "local", tunnelID, PropertyValue::Dictionary{{"environment", "dev"}}, false},
        {"local, other loopback URL", "local", tunnelID,
         PropertyValue::Dictionary{{"api_url", "http://localhost:9000/"}}, true},
        {"local, remote URL", "local", tunnelID, PropertyValue::Dictionary{{"api_url", testing::prodAPIURL()}},
         false},
        {"local, other keys only", "local", tunnelID, PropertyValue::Dictionary{{"session_id", "s1"}}, true},
        {"application's own identifier", "local", std::string(testing::testBundleID), std::nullopt, false},
        {"identifier with more after .tunnel", "local", tunnelID + "x", std::nullopt, false},
        {"identifier in other case", "local", std::string("com.orvinta.TEST.tunnel"), std::nullopt, false},
        {"no identifier", "local", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        useBuild(c.environment);
        EXPECT_EQ(AppConfiguration::ownsConfiguration(c.bundleID, c.configuration), c.owned);
    }
}

TEST_F(AppConfigurationTest, OwnershipStopsWithoutTheBundleIdentifier) {
    // The environment and the URL are in order and only the bundle identifier is missing. Without
    // it the expected tunnel identifier cannot be formed, and the program stops instead of
    // answering that the configuration belongs to someone else.
    useInfo({{"OrvintaEnvironment", "local"}, {"OrvintaAPIURL", testing::localAPIURL}});
    EXPECT_DEATH(AppConfiguration::ownsConfiguration(std::string("x.tunnel"), std::nullopt), "OrvintaAppBundleID");
}

TEST_F(AppConfigurationTest, Sha256HexWritesEveryByteAsTwoLowerCaseDigits) {
    // The braces build the string from single characters, so the leading NUL is kept; a conversion
    // from a literal would stop there and give an empty string.
    const std::string digest{'\x00', '\x0f', '\xa0', '\xff', '\x10'};
    // 0f needs its leading zero, and a0 and ff would show a negative char widened to more than two
    // digits. Five bytes give ten digits, so this function only writes bytes out and does not hash
    // them.
    EXPECT_EQ(AppConfiguration::sha256Hex(digest), "000fa0ff10");
    EXPECT_EQ(AppConfiguration::sha256Hex(""), "");
}

TEST_F(AppConfigurationTest, CredentialVaultNamesFollowTheURLAndEnvironment) {
    const struct {
        const char* environment;
        // Relative to the test's data folder. A local build uses the Orvinta folder itself, while
        // dev and prod each have a folder of their own inside it.
        std::filesystem::path folder;
    } cases[] = {
        {"local", "Orvinta"},
        {"dev", "Orvinta/dev"},
        {"prod", "Orvinta/prod"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment);
        useBuild(c.environment);
        const std::string url = testing::defaultAPIURL(c.environment);
        // The same digest of the URL text ends the service name and names the lock file, so the
        // stored credentials and the lock that guards them belong to the same URL.
        const std::string digest = text::sha256Hex(url);
        const auto vault = AppConfiguration::credentialVault(url);
        EXPECT_EQ(vault->service(), AppConfiguration::deployment().macVaultServicePrefix() + "." + digest);
        EXPECT_EQ(vault->group(), std::nullopt);
        EXPECT_EQ(vault->storage(), KeychainStorage::dataProtection);
        EXPECT_EQ(vault->lockURL(), folder_.path() / c.folder / ("credential-" + digest + ".lock"));
        // Making the vault must leave the disk alone. Every round checks this, so a folder created
        // for an earlier environment would show up as well.
        EXPECT_FALSE(std::filesystem::exists(folder_.path() / "Orvinta"));
    }
}

TEST_F(AppConfigurationTest, ATrailingSlashMakesASeparateCredentialStore) {
    useBuild("local");
    // The digest is taken from the URL as written, without normalising it. Whoever changes how a
    // URL is spelled, even by one slash, also changes which credentials are found for it.
    const auto withSlash = AppConfiguration::credentialVault("http://127.0.0.1:18080/");
    const auto without = AppConfiguration::credentialVault("http://127.0.0.1:18080");
    EXPECT_NE(withSlash->service(), without->service());
    EXPECT_NE(withSlash->lockURL(), without->lockURL());
    // Only the digest part differs, and it has a fixed length, so both names are equally long.
    EXPECT_EQ(withSlash->service().size(), without->service().size());
}

TEST_F(AppConfigurationTest, CredentialVaultCreatesItsLockFileOnFirstWrite) {
    useBuild("dev");
    const auto vault = AppConfiguration::credentialVault(testing::devAPIURL());
    vault->write(Bytes{'x'}, "probe");
    EXPECT_TRUE(std::filesystem::exists(vault->lockURL()));
    // The mask keeps the nine permission bits and drops the others. What remains must be 0700,
    // which closes the folder to the group and to everyone else.
    EXPECT_EQ(std::filesystem::status(vault->lockURL().parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(vault->read("probe"), Bytes{'x'});
    vault->write(std::nullopt, "probe");
}

TEST_F(AppConfigurationTest, MakeAPIClientRefusesURLsTheDeploymentDoesNotPermit) {
    boost::asio::io_context io;
    // The transport is only handed over. Nothing runs the io_context in this test, so it is about
    // how a client is made and not about requests.
    const auto transport = std::make_shared<URLTransport>(io.get_executor(), false);
    const struct {
        const char* environment;
        std::string url;
        bool permitted;
    } cases[] = {
        {"local", "http://127.0.0.1:18080/", true},
        {"local", "http://localhost:9000/", true},
        {"local", "https://example.com/", false},
        {"dev", testing::devAPIURL(), true},
        {"dev", testing::prodAPIURL(), false},
        {"dev", "http://127.0.0.1:18080/", false},
        {"prod", "https://" + std::string(BuildSettings::productionAPIHost), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " " + c.url);
        useBuild(c.environment);
        if (c.permitted) {
            const auto client = AppConfiguration::makeAPIClient(io.get_executor(), c.url, transport);
            EXPECT_EQ(client->baseURL(), c.url);
            EXPECT_EQ(client->runtime(), AppleClientRuntime::native);
            // The client offers its vault through a more general type, so a cast is needed to
            // reach service(). The check that follows is an ASSERT because the pointer is used
            // right after it.
            const auto* vault = dynamic_cast<const KeychainVault*>(client->vault().get());
            ASSERT_NE(vault, nullptr);
            // The vault must follow the URL passed in and not the build's default. The case with
            // localhost:9000 would reveal a mix-up, since its digest is another one.
            EXPECT_EQ(vault->service(), AppConfiguration::credentialVault(c.url)->service());
        } else {
            try {
                // A plain try block, because the problem itself is compared and not just its type.
                // If nothing is thrown, the line after the call records the failure.
                AppConfiguration::makeAPIClient(io.get_executor(), c.url, transport);
                ADD_FAILURE() << "no failure";
            } catch (const APIProblem& problem) {
                EXPECT_EQ(problem, APIProblem::local("unsafe_endpoint"));
            }
        }
    }
}

}  // namespace
}  // namespace orvinta
