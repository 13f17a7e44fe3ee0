/*
 * Follows the language choice from its stored text to the words on screen: reading and writing the
 * choice, resolving `system` against the preferred languages, picking the preference store, then
 * looking up and formatting text. Lookup keys are the simplified Chinese source texts, so a failed
 * lookup shows as the key coming back. The fixture gives each of its tests fresh folders, while
 * the last test turns to the tables that belong to the build.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Fixture.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "platform/PreferenceStore.hpp"

using namespace orvinta;
using orvinta::testing::L10nFixture;
using orvinta::testing::ScopedVariable;
using Languages = std::vector<std::string>;

// Fixes order and spelling, then reads each raw value back. Other capitals, a trailing space or an
// empty text give no language.
TEST(AppLanguage, CasesAndRawValues) {
    const auto all = applanguages::allCases();
    std::vector<std::string> raw;
    for (auto language : all) raw.emplace_back(rawValue(language));
    EXPECT_EQ(raw, (Languages{"en", "fr", "de", "es", "pt", "system", "zh-Hans", "zh-Hant", "ja", "ko"}));
    for (auto language : all) EXPECT_EQ(fromRawValue<AppLanguage>(rawValue(language)), language);
    for (const char* text : {"EN", "zh-hans", "ZH-HANT", "english", "", "en "}) {
        EXPECT_EQ(fromRawValue<AppLanguage>(text), std::nullopt) << text;
    }
}

// The first preferred entry with a supported language wins, and English serves when there is none:
// "nb-NO" is passed over for "ja-JP", but alone it gives English. Hyphen and underscore both
// separate, letter case is ignored, and empty parts are skipped, so "-es-" is Spanish.
TEST(AppLanguage, ResolvingTheSystemChoice) {
    // For Chinese a script decides before a region: "zh-HK" is traditional, yet "zh-Hans-HK" is
    // simplified and "zh-Hant-CN" traditional. Without either, "zh" is simplified.
    const std::vector<std::pair<Languages, AppLanguage>> cases{
        {{"en-GB", "fr-FR"}, AppLanguage::english},
        {{"pt_BR", "en"}, AppLanguage::portuguese},
        {{"zh-Hant-HK"}, AppLanguage::traditionalChinese},
        {{"zh-HK"}, AppLanguage::traditionalChinese},
        {{"zh_TW"}, AppLanguage::traditionalChinese},
        {{"zh-MO"}, AppLanguage::traditionalChinese},
        {{"zh-Hans-HK"}, AppLanguage::simplifiedChinese},
        {{"zh-Hant-CN"}, AppLanguage::traditionalChinese},
        {{"zh"}, AppLanguage::simplifiedChinese},
        {{"zh-CN"}, AppLanguage::simplifiedChinese},
        {{"ZH_hant"}, AppLanguage::traditionalChinese},
        {{"nb-NO", "ja-JP"}, AppLanguage::japanese},
        {{"nb-NO"}, AppLanguage::english},
        {{}, AppLanguage::english},
        {{"", "--", "_", "de-AT"}, AppLanguage::german},
        {{"-es-"}, AppLanguage::spanish},
        {{"fr-CA"}, AppLanguage::french},
        {{"ko-KR"}, AppLanguage::korean},
        {{"eng", "fra"}, AppLanguage::english},
    };
    for (const auto& [preferred, expected] : cases) {
        // An empty list has no first entry to print, so it is named in words.
        EXPECT_EQ(applanguages::resolved(AppLanguage::system, preferred), expected)
            << (preferred.empty() ? "(empty)" : preferred.front());
    }
    // A concrete choice is kept whatever the system prefers.
    EXPECT_EQ(applanguages::resolved(AppLanguage::korean, {"fr"}), AppLanguage::korean);
}

// A stored value counts only if it is text and matches a raw value exactly. Anything else, such as
// "EN" or the number 3, reads as `system` and raises no error.
TEST_F(L10nFixture, StoredChoiceReadsExactly) {
    const auto store = L10n::preferenceStore();
    EXPECT_EQ(L10n::selection(), AppLanguage::system);  // nothing stored
    const std::vector<std::pair<platform::PropertyValue, AppLanguage>> cases{
        {"ja", AppLanguage::japanese}, {"zh-Hant", AppLanguage::traditionalChinese}, {"EN", AppLanguage::system},
        {"zh-hans", AppLanguage::system}, {"", AppLanguage::system}, {"klingon", AppLanguage::system},
        {3, AppLanguage::system},
    };
    for (const auto& [stored, expected] : cases) {
        store.set(L10n::selectionKey, stored);
        EXPECT_EQ(L10n::selection(), expected) << (stored.text() ? *stored.text() : "(not a text)");
    }
}

// Choosing `system` stores that word instead of removing the key. The locale identifier then comes
// from the preferred languages, here "ja" from "ja-JP".
TEST_F(L10nFixture, WritingTheChoiceStoresItsRawValue) {
    setPreferredLanguages({"ja-JP"});
    L10n::setSelection(AppLanguage::traditionalChinese);
    EXPECT_EQ(L10n::preferenceStore().string("app-language"), "zh-Hant");
    EXPECT_EQ(L10n::selection(), AppLanguage::traditionalChinese);
    EXPECT_EQ(L10n::localeIdentifier(), "zh-Hant");
    EXPECT_EQ(L10n::locale().identifier(), "zh-Hant");

    L10n::setSelection(AppLanguage::system);
    EXPECT_EQ(L10n::preferenceStore().string("app-language"), "system");
    EXPECT_EQ(L10n::localeIdentifier(), "ja");
}

// Tries every choice against an empty list, a Chinese one and one with no supported language. An
// identifier of "system" would name no real locale.
TEST_F(L10nFixture, LocaleIdentifierIsNeverSystem) {
    for (const Languages& preferred : {Languages{}, Languages{"zh-TW"}, Languages{"xx"}}) {
        setPreferredLanguages(preferred);
        for (auto choice : applanguages::allCases()) {
            L10n::setSelection(choice);
            const auto identifier = L10n::localeIdentifier();
            EXPECT_NE(identifier, "system");
            EXPECT_EQ(identifier, rawValue(applanguages::resolved(choice, preferred)));
        }
    }
}

// The shared suite is used only when the environment is exactly "dev" or "prod" and the channel is
// not "website". Everything else, including "local", "Prod" and a missing environment, falls to
// the standard store.
TEST_F(L10nFixture, StoreFollowsEnvironmentAndChannel) {
    using platform::PropertyValue;
    const std::string suite = "group." + std::string(BuildSettings::organizationIdentifier) + ".";
    struct Case {
        std::optional<PropertyValue> environment;
        std::optional<PropertyValue> channel;
        std::string suiteName;  // empty: the standard store
    };
    const std::vector<Case> cases{
        {"dev", std::nullopt, suite + "dev"},
        {"prod", "app-store", suite + "prod"},
        {"prod", "website", ""},
        {"dev", "website", ""},
        {"local", std::nullopt, ""},
        {"Prod", std::nullopt, ""},
        {std::nullopt, std::nullopt, ""},
        {std::nullopt, "website", ""},
        {PropertyValue(1), std::nullopt, ""},       // not a text: absent
        {"dev", PropertyValue(true), suite + "dev"},  // a channel that is not a text is absent
    };
    for (const auto& c : cases) {
        setProgram(c.environment, c.channel);
        const auto store = L10n::preferenceStore();
        EXPECT_EQ(store.name(), c.suiteName);
        if (c.suiteName.empty()) {
            EXPECT_EQ(store.path(), platform::PreferenceStore::standard().path());
        } else {
            // The suite's file lies in the group folder, named after the suite with ".json" added.
            EXPECT_EQ(store.path(), root / "group" / "Preferences" / (c.suiteName + ".json"));
        }
    }
}

// Switches one program between the two channels to show that each store keeps its own choice:
// Korean stays in the suite while German goes to the standard store.
TEST_F(L10nFixture, DevBuildsShareTheChoiceWebsiteBuildsDoNot) {
    setProgram("dev", std::nullopt);
    L10n::setSelection(AppLanguage::korean);
    // The other program of the group reads the same suite file.
    EXPECT_EQ(platform::PreferenceStore::atPath(devSuitePath()).string("app-language"), "ko");
    EXPECT_EQ(platform::PreferenceStore::standard().string("app-language"), std::nullopt);

    setProgram("dev", "website");
    EXPECT_EQ(L10n::selection(), AppLanguage::system);
    L10n::setSelection(AppLanguage::german);
    EXPECT_EQ(platform::PreferenceStore::standard().string("app-language"), "de");
    EXPECT_EQ(platform::PreferenceStore::atPath(devSuitePath()).string("app-language"), "ko");

    // A change by another process is seen at the next lookup.
    setProgram("dev", std::nullopt);
    platform::PreferenceStore::atPath(devSuitePath()).set("app-language", "fr");
    EXPECT_EQ(L10n::localeIdentifier(), "fr");
}

// Each kind of failed lookup, from a missing key to a damaged table, must give the source text and
// not an error or an empty string.
TEST_F(L10nFixture, LookupFallsBackToTheSourceText) {
    writeTable("ja", R"({"连接":"接続","跟随系统":"システムに従う"})");
    writeTable("ko", "{broken");
    L10n::setSelection(AppLanguage::japanese);
    EXPECT_EQ(L10n::text("连接"), "接続");
    EXPECT_EQ(L10n::text("断开"), "断开");  // missing key
    EXPECT_EQ(L10n::localizedText("连接", "ja"), "接続");
    EXPECT_EQ(L10n::localizedText("连接", "fr"), "连接");        // no folder
    EXPECT_EQ(L10n::localizedText("连接", "ko"), "连接");        // damaged table
    // Joined to the table folder, this code would lead back to ja.lproj, where the key exists.
    // Getting the source text shows that the code is checked before it becomes a path.
    EXPECT_EQ(L10n::localizedText("连接", "../l10n/ja"), "连接");  // not a language folder
    EXPECT_EQ(L10n::localizedText("连接", "system"), "连接");

    // The language follows the system's list while `system` is chosen.
    L10n::setSelection(AppLanguage::system);
    // The region and the encoding suffix do not keep the entry from matching Japanese.
    setPreferredLanguages({"ja_JP.UTF-8"});
    EXPECT_EQ(L10n::text("连接"), "接続");
    setPreferredLanguages({"fr-FR"});
    EXPECT_EQ(L10n::text("连接"), "连接");

    // Without any resource bundle every text is its source.
    L10n::setSelection(AppLanguage::japanese);
    L10n::setResourceFolderForTesting(root / "nowhere");
    EXPECT_EQ(L10n::text("连接"), "连接");
}

// Names of languages are fixed and skip the tables: the Japanese table translates "English", yet
// the name stays "English". Only the entry for `system` is looked up, and under simplified Chinese
// it comes back as its source text.
TEST_F(L10nFixture, NativeNames) {
    writeTable("ja", R"({"跟随系统":"システムに従う","English":"英語"})");
    const std::vector<std::pair<AppLanguage, std::string>> fixed{
        {AppLanguage::english, "English"},         {AppLanguage::french, "Français"},
        {AppLanguage::german, "Deutsch"},          {AppLanguage::spanish, "Español"},
        {AppLanguage::portuguese, "Português"},    {AppLanguage::simplifiedChinese, "简体中文"},
        {AppLanguage::traditionalChinese, "繁體中文"}, {AppLanguage::japanese, "日本語"},
        {AppLanguage::korean, "한국어"},
    };
    for (auto choice : {AppLanguage::japanese, AppLanguage::simplifiedChinese}) {
        L10n::setSelection(choice);
        for (const auto& [language, name] : fixed) EXPECT_EQ(applanguages::nativeName(language), name);
    }
    L10n::setSelection(AppLanguage::japanese);
    EXPECT_EQ(applanguages::nativeName(AppLanguage::system), "システムに従う");
    L10n::setSelection(AppLanguage::simplifiedChinese);
    EXPECT_EQ(applanguages::nativeName(AppLanguage::system), "跟随系统");
}

// The text is looked up first and then filled, so a translation may reorder the arguments.
// Positions count from 1: "%2$@ after %1$d days" with 2 and "03:00" gives "03:00 after 2 days".
// Integers are grouped as the language does it, 1,234 in English and 1.234 in German, and "%%"
// becomes one percent sign.
TEST_F(L10nFixture, FormatFillsTheLookedUpTextInTheLanguagesLocale) {
    // The second literal needs the delimiter `t` because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    writeTable("en", R"({"%d 天":"%d days","%@已启用，连续 %@，断开连接不会暂停计时。":"%1$@ is active for %2$@.",)"
                     R"t("%d 天 %@":"%2$@ after %1$d days","剩余 %@":"%@ left (100%%)"})t");
    writeTable("de", R"({"%d 天":"%d Tage"})");
    L10n::setSelection(AppLanguage::english);
    EXPECT_EQ(L10n::format("%d 天", {std::int64_t{1234}}), "1,234 days");
    EXPECT_EQ(L10n::format("%@已启用，连续 %@，断开连接不会暂停计时。", {"Day pass", "24 hours"}),
              "Day pass is active for 24 hours.");
    EXPECT_EQ(L10n::format("%d 天 %@", {std::int64_t{2}, "03:00"}), "03:00 after 2 days");
    EXPECT_EQ(L10n::format("剩余 %@", {"5 minutes"}), "5 minutes left (100%)");

    L10n::setSelection(AppLanguage::german);
    EXPECT_EQ(L10n::format("%d 天", {std::int64_t{1234}}), "1.234 Tage");

    // The source text serves when no table has the format.
    L10n::setSelection(AppLanguage::simplifiedChinese);
    EXPECT_EQ(L10n::format("%@时长卡", {"3 天"}), "3 天时长卡");
    EXPECT_EQ(L10n::format("%d 分钟", {std::int64_t{-5}}), "-5 分钟");
    // "%ld" takes an integer just as "%d" does.
    EXPECT_EQ(L10n::format("%ld 小时", {std::int64_t{12}}), "12 小时");
}

// A placeholder that has no argument or is not understood stays in the text, so a faulty format is
// still shown.
TEST_F(L10nFixture, FormatLeavesUnmatchedPlaceholdersAsWritten) {
    L10n::setSelection(AppLanguage::english);
    EXPECT_EQ(L10n::format("%@ and %@", {"one"}), "one and %@");
    EXPECT_EQ(L10n::format("%3$@|%1$@", {"a", "b"}), "%3$@|a");
    // Position 0 is not valid and uses up no argument, so the plain "%@" after it still gets "a".
    EXPECT_EQ(L10n::format("%0$@|%@", {"a"}), "%0$@|a");
    EXPECT_EQ(L10n::format("%x %5d %", {std::int64_t{1}}), "%x %5d %");
    // Given as text, an integer is not grouped, unlike the "1,234" that "%d" gives.
    EXPECT_EQ(L10n::format("%@", {std::int64_t{12345}}), "12345");  // an integer given as text
    EXPECT_EQ(L10n::format("%d", {"text"}), "text");
    EXPECT_EQ(L10n::format("no placeholders", {"unused"}), "no placeholders");
}

// The start-up check throws for a faulty setup, while later lookups under the same fault fall back
// quietly. When it passes, the folder for the suite's preferences exists.
TEST_F(L10nFixture, StartUpCheck) {
    writeTable("en", "{}");
    setProgram("dev", std::nullopt);
    EXPECT_NO_THROW(L10n::verifyConfiguration());
    EXPECT_TRUE(std::filesystem::is_directory(devSuitePath().parent_path()));

    {
        // Limited to this block so that the variable is restored before the missing table folder
        // is tried; otherwise the next throw could come from this fault.
        ScopedVariable relative("ORVINTA_GROUP_DIR", "not/absolute");
        EXPECT_THROW(L10n::verifyConfiguration(), L10n::StartupError);
        // Later on the same fault never stops a lookup.
        EXPECT_EQ(L10n::selection(), AppLanguage::system);
        EXPECT_EQ(L10n::text("连接"), "连接");
    }

    L10n::setResourceFolderForTesting(root / "nowhere");
    EXPECT_THROW(L10n::verifyConfiguration(), L10n::StartupError);
    EXPECT_EQ(L10n::text("连接"), "连接");
}

// The tables that ship with the build.
TEST(ShippedTables, EveryLanguageHasAWellFormedTable) {
    // This test runs without the fixture and so clears any replaced folder itself, to get the
    // build's own tables.
    L10n::setResourceFolderForTesting(std::nullopt);
    const auto bundle = L10n::resourceBundle();
    ASSERT_TRUE(bundle) << "string tables not found beside the test program";
    for (auto language : applanguages::allCases()) {
        // `system` is a choice and not a language, and simplified Chinese is what the keys are
        // written in, so neither needs a table.
        if (language == AppLanguage::system || language == AppLanguage::simplifiedChinese) continue;
        const std::string code(rawValue(language));
        const auto file = bundle->folder() / (code + ".lproj") / "Localizable.json";
        std::ifstream in(file);
        ASSERT_TRUE(in) << file;
        // With exceptions turned off, damaged JSON gives a discarded value, which is not an object
        // and fails the next check with the file's name.
        const auto table = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(table.is_object()) << file;
        for (const auto& [key, value] : table.items()) {
            EXPECT_TRUE(value.is_string() && !value.get<std::string>().empty()) << code << ": " << key;
        }
        // A lookup that found nothing would return the key, so a differing text proves that the
        // table was really used.
        EXPECT_NE(L10n::localizedText("跟随系统", code), "跟随系统") << code;
    }
}
