/*
 * Gives each localisation test its own process-wide state, pointed into a temporary folder before
 * the test and taken back after it. Tests then change the program, the languages or the tables
 * through the helpers, in any order and as often as they need.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/Core/BuildSettings.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "platform/MainBundle.hpp"
#include "platform/PreferredLanguages.hpp"
#include "TempFolder.hpp"

namespace orvinta::testing {

// A program of the given environment and channel, with its preference
// folders, preferred languages and string tables in a fresh folder.
class L10nFixture : public ::testing::Test {
protected:
    // Starts from a dev build without a channel and with no preferred languages. The table folder
    // is only named here; it comes into being with the first `writeTable`.
    void SetUp() override {
        group.emplace("ORVINTA_GROUP_DIR", (root / "group").string());
        config.emplace("XDG_CONFIG_HOME", (root / "config").string());
        setProgram("dev", std::nullopt);
        setPreferredLanguages({});
        L10n::setResourceFolderForTesting(tables());
    }

    void TearDown() override {
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        platform::preferredlanguages::setForTesting(std::nullopt);
        L10n::setResourceFolderForTesting(std::nullopt);
        group.reset();
        config.reset();
    }

    // Replaces the whole dictionary, so an absent argument removes its key. The values need not be
    // text, which lets a test pass a number.
    void setProgram(std::optional<platform::PropertyValue> environment, std::optional<platform::PropertyValue> channel) {
        platform::PropertyValue::Dictionary info;
        if (environment) info.emplace("OrvintaEnvironment", *environment);
        if (channel) info.emplace("OrvintaDistributionChannel", *channel);
        platform::mainbundle::setInfoDictionaryForTesting(info);
    }

    static void setPreferredLanguages(std::vector<std::string> languages) {
        platform::preferredlanguages::setForTesting(std::move(languages));
    }

    std::filesystem::path tables() const { return root / "l10n"; }

    // Writes the text unchecked, so a damaged table can be made too. The temporary stream closes
    // at the end of its statement, so the file is complete on return.
    void writeTable(const std::string& code, const std::string& json) const {
        const auto folder = tables() / (code + ".lproj");
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "Localizable.json") << json;
    }

    std::filesystem::path devSuitePath() const {
        return root / "group" / "Preferences" /
               ("group." + std::string(BuildSettings::organizationIdentifier) + ".dev.json");
    }

    TempFolder folder;
    // Must stay below `folder`, since members are initialised in order of declaration.
    std::filesystem::path root = folder.path();
    std::optional<ScopedVariable> group;
    std::optional<ScopedVariable> config;
};

}  // namespace orvinta::testing
