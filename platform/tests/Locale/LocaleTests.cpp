/*
 * Checks how language preferences are derived from POSIX locale settings, and how a locale formats
 * integers, maps case and names regions. The preference tests go from a single name, to a full set
 * of settings, to the live environment with its override. The locale tests build a Locale from an
 * identifier and compare its UTF-8 output with fixed text.
 */
#include <gtest/gtest.h>

#include "platform/Locale.hpp"
#include "platform/PreferredLanguages.hpp"
#include "support/TempFolder.hpp"

using namespace orvinta::platform;
using orvinta::testing::ScopedVariable;
using Settings = preferredlanguages::LocaleSettings;
using List = std::vector<std::string>;

TEST(PreferredLanguages, IdentifiersFromPosixNames) {
    // The codeset after the dot and the modifier after the at sign go, and the underscore becomes
    // a hyphen: "sr_RS.UTF-8@latin" gives "sr-RS". A name with no language part, such as ".UTF-8"
    // or "_US", gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"pt_BR.UTF-8", "pt-BR"},   {"zh_TW.Big5", "zh-TW"}, {"de_DE@euro", "de-DE"}, {"en", "en"},
        {"sr_RS.UTF-8@latin", "sr-RS"}, {"zh-Hant-HK", "zh-Hant-HK"}, {"C", std::nullopt}, {"C.UTF-8", std::nullopt},
        {"POSIX", std::nullopt},    {"", std::nullopt},      {".UTF-8", std::nullopt}, {"en US", std::nullopt},
        {"_US", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(preferredlanguages::identifier(name), expected) << name;
}

TEST(PreferredLanguages, ListFromSettings) {
    // The four values stand for LANGUAGE, LC_ALL, LC_MESSAGES and LANG, in that order. The first
    // row shows the locale in force added after the LANGUAGE entries. An empty LC_ALL counts as
    // unset, so the third row falls through to "ko_KR.UTF-8".
    const std::vector<std::pair<Settings, List>> cases{
        {{"fr_FR:en_GB", std::nullopt, std::nullopt, "de_DE.UTF-8"}, {"fr-FR", "en-GB", "de-DE"}},
        // LC_ALL wins over LC_MESSAGES, which wins over LANG.
        {{std::nullopt, "ja_JP.UTF-8", "ko_KR.UTF-8", "en_US.UTF-8"}, {"ja-JP"}},
        {{std::nullopt, "", "ko_KR.UTF-8", "en_US.UTF-8"}, {"ko-KR"}},
        // Empty entries, "C" entries and repeats are dropped.
        {{"::zh_TW:C:zh_TW", std::nullopt, std::nullopt, "zh_TW.UTF-8"}, {"zh-TW"}},
        // Under the C locale, or with none set, LANGUAGE does not count.
        {{"fr", std::nullopt, std::nullopt, "C.UTF-8"}, {}},
        {{"fr", std::nullopt, std::nullopt, std::nullopt}, {}},
        {{std::nullopt, "POSIX", std::nullopt, "en_US.UTF-8"}, {}},
    };
    for (const auto& [settings, expected] : cases) {
        EXPECT_EQ(preferredlanguages::fromSettings(settings), expected) << settings.language.value_or("-");
    }
}

TEST(PreferredLanguages, CurrentReadsTheEnvironmentUnlessOverridden) {
    ScopedVariable language("LANGUAGE", "es_ES:pt_BR");
    ScopedVariable all("LC_ALL", std::nullopt);
    ScopedVariable messages("LC_MESSAGES", std::nullopt);
    // LANG repeats the first LANGUAGE entry, so the expected list holds "es-ES" once.
    ScopedVariable lang("LANG", "es_ES.UTF-8");
    EXPECT_EQ(preferredlanguages::current(), (List{"es-ES", "pt-BR"}));
    preferredlanguages::setForTesting(List{"ko"});
    EXPECT_EQ(preferredlanguages::current(), List{"ko"});
    // Clears the override, which otherwise would hide the environment from later tests in this
    // process too.
    preferredlanguages::setForTesting(std::nullopt);
    EXPECT_EQ(preferredlanguages::current(), (List{"es-ES", "pt-BR"}));
}

TEST(Locale, IntegersUseTheLocalesGrouping) {
    EXPECT_EQ(Locale("en").formatInteger(1234567), "1,234,567");
    EXPECT_EQ(Locale("de").formatInteger(1234567), "1.234.567");
    // French groups with U+202F, a narrow no-break space. The escape takes exactly four hex
    // digits, so the digits 234 after it stay text.
    EXPECT_EQ(Locale("fr").formatInteger(1234567), "1\u202f234\u202f567");
    EXPECT_EQ(Locale("zh-Hant").formatInteger(-1234), "-1,234");
    EXPECT_EQ(Locale("ja").formatInteger(7), "7");
    EXPECT_EQ(Locale("en_US").formatInteger(1000), "1,000");
}

TEST(Locale, CaseMappingFollowsTheLocale) {
    // One letter becomes two here, so the mapping cannot work letter by letter in place.
    EXPECT_EQ(Locale("de").uppercased("straße"), "STRASSE");
    EXPECT_EQ(Locale("en").lowercased("ÉCOLE"), "école");
    EXPECT_EQ(Locale("tr").uppercased("i"), "İ");
    EXPECT_EQ(Locale("en").uppercased("i"), "I");
}

TEST(Locale, RegionNamesInTheLocalesLanguage) {
    EXPECT_EQ(Locale("fr").regionName("DE"), "Allemagne");
    EXPECT_EQ(Locale("ja").regionName("fr"), "フランス");
    EXPECT_EQ(Locale("zh-Hans").regionName("JP"), "日本");
    // "AA" has the length of a region code but no name; the next two fail on length. Lower case is
    // accepted, as "fr" above shows.
    EXPECT_EQ(Locale("en").regionName("AA"), std::nullopt);
    EXPECT_EQ(Locale("en").regionName("FRA"), std::nullopt);
    EXPECT_EQ(Locale("en").regionName(""), std::nullopt);
}
