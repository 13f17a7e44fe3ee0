#include "OrvintaCore/Connection/RegionDisplay.hpp"

#include <gtest/gtest.h>

#include "OrvintaCore/Core/L10n.hpp"

using namespace orvinta;

namespace {

Region displayRegion(std::string code, std::string name) {
    return Region{std::move(code), std::move(name), true, {"wireguard"}, std::nullopt, std::nullopt};
}

}  // namespace

TEST(RegionDisplay, CountryCode) {
    struct Case {
        const char* code;
        std::optional<std::string> countryCode;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"hk", std::nullopt, "HK"},
        {"hk", " \t\n", "HK"},          // blank: the displayRegion code instead
        {"hk", "", "HK"},
        {"us-east", std::nullopt, std::nullopt},  // not two letters
        {"us-east", "us", "US"},
        {"tokyo", "\u3000jp\n", "JP"},  // trimmed, ideographic space included
        {"zz", std::nullopt, std::nullopt},       // two letters, no ISO displayRegion
        {"x", "jpn", std::nullopt},
        {"de", "fr", "FR"},              // the country code wins
        {" hk", std::nullopt, std::nullopt},      // the displayRegion code is not trimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(RegionDisplay::countryCode(c.code, c.countryCode), c.expected)
            << c.code << " / " << c.countryCode.value_or("(none)");
}

TEST(RegionDisplay, FlagIsTwoRegionalIndicators) {
    EXPECT_EQ(RegionDisplay::flag("jp", std::nullopt), "\U0001F1EF\U0001F1F5");
    EXPECT_EQ(RegionDisplay::flag("x", "us"), "\U0001F1FA\U0001F1F8");
    EXPECT_EQ(RegionDisplay::flag("us-east", std::nullopt), std::nullopt);
    EXPECT_EQ(RegionDisplay::flag("zz", std::nullopt), std::nullopt);
}

TEST(RegionDisplay, NamesOfTheProgramsOwnTable) {
    // Simplified Chinese is the source language: the texts come back as they are.
    EXPECT_EQ(localizedName(displayRegion("cn", "China"), "zh-Hans"), "中国大陆");
    EXPECT_EQ(localizedName(displayRegion("us-east", "US East"), "zh-Hans"), "美国东部");
    EXPECT_EQ(localizedName(displayRegion("PH", "Philippines"), "zh_CN"), "菲律宾");

    // Other languages go through the table of the locale's language, never
    // through the locale's own displayRegion name ("China", "Japon").
    for (const char* locale : {"en", "fr_FR", "de", "ja"}) {
        const auto language = applanguages::resolved(AppLanguage::system, {locale});
        const std::string code(rawValue(language));
        EXPECT_EQ(localizedName(displayRegion("cn", "China"), locale), L10n::localizedText("中国大陆", code)) << locale;
        EXPECT_EQ(localizedName(displayRegion("jp", "Japan"), locale), L10n::localizedText("日本", code)) << locale;
        EXPECT_EQ(localizedName(displayRegion("us-west", "US West"), locale), L10n::localizedText("美国西部", code)) << locale;
    }
    // The exact keys are matched case-sensitively.
    EXPECT_EQ(localizedName(displayRegion("US-EAST", "US East"), "zh-Hans"), "US East");
}

TEST(RegionDisplay, OtherISORegionsUseTheLocalesName) {
    struct Case {
        const char* code;
        const char* locale;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"fr", "en", "France"},
        {"fr", "de", "Frankreich"},
        {"fr", "ja", "フランス"},
        {"fr", "zh-Hant", "法國"},
        {"de", "pt_BR", "Alemanha"},
        {"kr", "ko", "대한민국"},
        {"US", "es", "Estados Unidos"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localizedName(displayRegion(c.code, "backend name"), c.locale), c.expected) << c.code << " " << c.locale;
}

TEST(RegionDisplay, BackendNameIsTheFallback) {
    EXPECT_EQ(localizedName(displayRegion("eu-central", "Frankfurt"), "de"), "Frankfurt");
    EXPECT_EQ(localizedName(displayRegion("zz", "Nowhere"), "en"), "Nowhere");
    // A locale without displayRegion names of its own.
    EXPECT_EQ(localizedName(displayRegion("fr", "Paris"), "xx"), "Paris");
}
