/*
 * Reads the marketing version from the main bundle once per process, with an em dash standing in
 * when the bundle has none.
 */
#include "OrvintaCore/Core/BuildInfo.hpp"

#include "platform/MainBundle.hpp"

namespace orvinta::BuildInfo {

std::string readMarketingVersion() {
    return ::orvinta::platform::mainbundle::infoString("CFBundleShortVersionString").value_or("\u2014");
}

const std::string& marketingVersion() {
    static const std::string value = readMarketingVersion();
    return value;
}

}  // namespace orvinta::BuildInfo
