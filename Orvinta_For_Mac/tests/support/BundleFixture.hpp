#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "TempFolder.hpp"
#include "platform/MainBundle.hpp"
#include "platform/PropertyValue.hpp"

namespace orvinta::testing {

inline std::string devAPIURL() { return "https://" + std::string(BuildSettings::developmentAPIHost) + "/"; }
inline std::string prodAPIURL() { return "https://" + std::string(BuildSettings::productionAPIHost) + "/"; }
inline constexpr const char* localAPIURL = "http://127.0.0.1:18080/";
inline constexpr const char* testBundleID = "com.orvinta.test";

// The API URL that a build of the environment is made with.
inline std::string defaultAPIURL(const std::string& environment) {
    if (environment == "dev") return devAPIURL();
    if (environment == "prod") return prodAPIURL();
    return localAPIURL;
}

// A property list of the test's making, a data folder of its own and a
// deployment read afresh from that list.
class BundleFixture : public ::testing::Test {
protected:
    BundleFixture() : data_("XDG_DATA_HOME", folder_.path().string()) {}
    ~BundleFixture() override {
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
    }

    void useInfo(platform::PropertyValue::Dictionary values) {
        platform::mainbundle::setInfoDictionaryForTesting(std::move(values));
        AppConfiguration::resetDeploymentForTesting();
    }
    // A well-formed build of the environment, with the extra keys.
    void useBuild(const std::string& environment, platform::PropertyValue::Dictionary extra = {}) {
        extra.emplace("OrvintaEnvironment", environment);
        extra.emplace("OrvintaAPIURL", defaultAPIURL(environment));
        extra.emplace("OrvintaAppBundleID", testBundleID);
        useInfo(std::move(extra));
    }

    TempFolder folder_;
    ScopedVariable data_;
};

}  // namespace orvinta::testing
