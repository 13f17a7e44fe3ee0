/*
 * Decides which API URLs a deployment may use and which stored VPN settings belong to it. The
 * constructor refuses a default URL that is unfit for its environment, so later methods can
 * compare against that default without checking it again. URL checks run in two stages:
 * isSafeEndpoint judges the form, then appenvironments::owns judges the host. The local
 * environment is looser than the others throughout, taking any loopback URL and older-looking
 * markers without an environment part.
 */
#include "OrvintaCore/Core/AppDeployment.hpp"

#include "Endpoint.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"

namespace orvinta {

bool isSafeEndpoint(std::string_view url) {
    const auto parts = endpoint::parse(url);
    if (!parts || !parts->host || parts->host->empty()) return false;
    if (parts->hasUserInfo || parts->hasQuery || parts->hasFragment) return false;
    if (parts->scheme == "https") return true;
    return parts->scheme == "http" && endpoint::isLoopbackHost(parts->host);
}

namespace {
constexpr std::string_view productWord = "orvinta:";

bool ownsInEnvironment(AppEnvironment environment, std::string_view url, std::string_view defaultURL) {
    if (!isSafeEndpoint(url) || !appenvironments::owns(environment, url)) return false;
    // Outside local the text must equal the default exactly; even an added trailing slash is
    // refused.
    return environment == AppEnvironment::local || url == defaultURL;
}
}  // namespace

AppDeployment::AppDeployment(AppEnvironment environment, std::string apiURL)
    : environment_(environment), defaultAPIURL_(std::move(apiURL)) {
    if (!isSafeEndpoint(defaultAPIURL_) || !appenvironments::owns(environment_, defaultAPIURL_)) {
        throw APIProblem::local("unsafe_endpoint");
    }
}

bool AppDeployment::permits(std::string_view url) const { return ownsInEnvironment(environment_, url, defaultAPIURL_); }

// An unusable override is dropped silently in favour of the default, and outside local it is not
// looked at.
std::string AppDeployment::apiURL(const std::optional<std::string>& localOverride) const {
    if (environment_ == AppEnvironment::local && localOverride && isSafeEndpoint(*localOverride) &&
        appenvironments::owns(AppEnvironment::local, *localOverride)) {
        return *localOverride;
    }
    return defaultAPIURL_;
}

std::string AppDeployment::macVaultServicePrefix() const {
    if (environment_ == AppEnvironment::local) return std::string(BuildSettings::localDevelopmentIdentifier);
    return std::string(BuildSettings::organizationIdentifier) + ".mac." + std::string(rawValue(environment_));
}

std::string AppDeployment::ikev2OwnershipPrefix() const {
    return std::string(productWord) + std::string(rawValue(environment_)) + ":";
}

bool AppDeployment::ownsIKEv2Marker(const std::optional<std::string>& marker) const {
    if (!marker || !marker->starts_with(productWord)) return false;
    if (marker->starts_with(ikev2OwnershipPrefix())) return true;
    // Local also claims markers with no environment part: "orvinta:abc" is accepted, while
    // "orvinta:dev:abc" has a second colon and is refused.
    if (environment_ == AppEnvironment::local) {
        const std::string_view rest = std::string_view(*marker).substr(productWord.size());
        return !rest.empty() && rest.find(':') == std::string_view::npos;
    }
    return false;
}

bool AppDeployment::ownsVPNConfiguration(const std::optional<std::string>& environment,
                                         const std::optional<std::string>& apiURL) const {
    if (environment_ == AppEnvironment::local) {
        // A missing environment counts as local; the other environments need an exact match, so a
        // missing value fails there.
        if (environment && *environment != "local") return false;
    } else if (environment != rawValue(environment_)) {
        return false;
    }
    if (!apiURL) return true;
    return ownsInEnvironment(environment_, *apiURL, defaultAPIURL_);
}

}  // namespace orvinta
