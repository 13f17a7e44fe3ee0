/*
 * Puts a made-up info dictionary in place of the program's own to check how the marketing version
 * is read and kept, and removes it after each test because it is shared by the whole process.
 */
#include <gtest/gtest.h>

#include "OrvintaCore/Core/BuildInfo.hpp"
#include "platform/MainBundle.hpp"

using namespace orvinta;
using platform::PropertyValue;

// Numbers are not turned into text: 123 gives the dash, just like a missing key.
TEST(BuildInfo, MarketingVersionNeedsATextValue) {
    const std::vector<std::pair<std::optional<PropertyValue>, std::string>> cases{
        {PropertyValue("1.2.3"), "1.2.3"},
        {std::nullopt, "\u2014"},
        {PropertyValue(123), "\u2014"},
        {PropertyValue(1.5), "\u2014"},
        {PropertyValue(PropertyValue::Array{"1.0"}), "\u2014"},
    };
    for (const auto& [value, expected] : cases) {
        PropertyValue::Dictionary info;
        if (value) info.emplace("CFBundleShortVersionString", *value);
        platform::mainbundle::setInfoDictionaryForTesting(info);
        EXPECT_EQ(BuildInfo::readMarketingVersion(), expected);
    }
    platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
}

// The first call in the process fixes the value, so nothing may ask for it before this test. Equal
// addresses show that the same string is handed out again.
TEST(BuildInfo, MarketingVersionIsReadOnce) {
    platform::mainbundle::setInfoDictionaryForTesting(PropertyValue::Dictionary{{"CFBundleShortVersionString", "4.5"}});
    const std::string& first = BuildInfo::marketingVersion();
    platform::mainbundle::setInfoDictionaryForTesting(PropertyValue::Dictionary{{"CFBundleShortVersionString", "9.9"}});
    EXPECT_EQ(BuildInfo::marketingVersion(), "4.5");
    EXPECT_EQ(&BuildInfo::marketingVersion(), &first);
    platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
}
