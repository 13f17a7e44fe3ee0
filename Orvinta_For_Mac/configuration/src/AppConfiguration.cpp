/*
 * Turns the property-list texts of the build into a checked deployment and derives from it the API
 * URL, the lock folder, the vault and the API client. The deployment is loaded on first use under
 * a mutex and then shared by the other functions through deployment(). Required values that are
 * missing or malformed end the process, while a URL the deployment doesn't permit is reported to
 * the caller as an exception. Vault names and lock files both carry the SHA-256 of the API URL,
 * which keeps the credentials of different backends apart.
 */
#include "Orvinta_For_Mac/AppConfiguration.hpp"

#include <openssl/sha.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCoding/TextRules.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "platform/MainBundle.hpp"

namespace orvinta::AppConfiguration {
namespace {

// Being noreturn, it lets callers dereference their optionals right after the check. The length is
// passed to the format because a string_view need not end in a null byte.
[[noreturn]] void faultyBuild(std::string_view what) {
    std::fprintf(stderr, "orvinta: faulty build configuration: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

std::mutex deploymentLock;
std::optional<AppDeployment> loadedDeployment;  // guarded by deploymentLock

// The environment is settled first because the AppDeployment constructor judges the URL against
// it. Its APIProblem is caught here, so a refused URL ends the process like any other faulty
// value.
AppDeployment loadDeployment() {
    const std::optional<std::string> environmentName = platform::mainbundle::infoString(environmentKey);
    if (!environmentName) faultyBuild("OrvintaEnvironment is missing or not a text");
    const std::optional<AppEnvironment> environment = fromRawValue<AppEnvironment>(*environmentName);
    if (!environment) faultyBuild("OrvintaEnvironment is not local, dev or prod");
    const std::optional<std::string> url = platform::mainbundle::infoString(apiURLKey);
    if (!url || !text::isURL(*url)) faultyBuild("OrvintaAPIURL is missing or not a URL");
    try {
        return AppDeployment(*environment, *url);
    } catch (const APIProblem&) {
        faultyBuild("OrvintaAPIURL is refused by the environment");
    }
}

// Only absolute paths count: with XDG_DATA_HOME set to "data" the search goes on to HOME, then to
// the password database, and last to /tmp.
std::filesystem::path userDataFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return data;
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::filesystem::path(home) / ".local/share";
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir == '/') {
        return std::filesystem::path(entry->pw_dir) / ".local/share";
    }
    return std::filesystem::path("/tmp");
}

std::string urlDigest(std::string_view url) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest);
    return sha256Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

// The lock is held during the load, so threads arriving together load once. The mutex isn't
// recursive: loadDeployment must never call back into this function. The returned reference is
// used without the lock and stays valid until resetDeploymentForTesting.
const AppDeployment& deployment() {
    std::lock_guard guard(deploymentLock);
    if (!loadedDeployment) loadedDeployment.emplace(loadDeployment());
    return *loadedDeployment;
}

void resetDeploymentForTesting() {
    std::lock_guard guard(deploymentLock);
    loadedDeployment.reset();
}

std::string apiURL(const platform::PreferenceStore& preferences) {
    const AppDeployment& build = deployment();
    return build.apiURL(preferences.string(apiURLPreferenceKey));
}

std::string apiURL() { return apiURL(L10n::preferenceStore()); }

std::string infoValue(std::string_view key) {
    const std::optional<std::string> value = platform::mainbundle::infoString(key);
    // A "$(" left in the text is a build variable that was never substituted.
    if (!value || value->empty() || value->find("$(") != std::string::npos) {
        faultyBuild(std::string(key) + " is missing, empty, not a text or not expanded");
    }
    return *value;
}

bool usesSystemExtension() {
    // A missing key compares unequal and gives false; unlike infoValue, this doesn't stop the
    // program.
    return platform::mainbundle::infoString(extensionDeploymentKey) == std::optional<std::string>("system-extension");
}

bool ownsConfiguration(const std::optional<std::string>& providerBundleIdentifier,
                       const std::optional<platform::PropertyValue::Dictionary>& providerConfiguration) {
    // An app identifier "com.example.app" expects the provider "com.example.app.tunnel". The match
    // is exact.
    const std::string expected = infoValue(appBundleIDKey) + ".tunnel";
    if (!providerBundleIdentifier || *providerBundleIdentifier != expected) return false;
    // An absent entry stays empty and is left for the deployment to judge, whereas an entry that
    // is present but not a text, or not a URL for "api_url", rejects the configuration at once.
    std::optional<std::string> environment;
    std::optional<std::string> url;
    if (providerConfiguration && !providerConfiguration->empty()) {
        if (const auto entry = providerConfiguration->find("environment"); entry != providerConfiguration->end()) {
            if (!entry->second.text()) return false;
            environment = *entry->second.text();
        }
        if (const auto entry = providerConfiguration->find("api_url"); entry != providerConfiguration->end()) {
            if (!entry->second.text() || !text::isURL(*entry->second.text())) return false;
            url = *entry->second.text();
        }
    }
    return deployment().ownsVPNConfiguration(environment, url);
}

// Does no hashing itself: it writes two lowercase digits per byte, so 0x0a becomes "0a" and a
// 32-byte digest 64 characters.
std::string sha256Hex(std::string_view digest) {
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const char byte : digest) {
        char pair[3];
        // The inner cast stops sign extension. Where char is signed, 0x80 would otherwise widen to
        // ffffff80 and be cut to "ff".
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(static_cast<unsigned char>(byte)));
        hex += pair;
    }
    return hex;
}

std::filesystem::path lockDirectory() {
    std::filesystem::path folder = userDataFolder() / "Orvinta";
    // A local build uses the "Orvinta" folder itself. With XDG_DATA_HOME=/data, dev gives
    // /data/Orvinta/dev.
    switch (deployment().environment()) {
        case AppEnvironment::local:
            break;
        case AppEnvironment::dev:
            folder /= "dev";
            break;
        case AppEnvironment::prod:
            folder /= "prod";
            break;
    }
    return folder;
}

std::shared_ptr<KeychainVault> credentialVault(std::string_view apiURL) {
    // The digest covers the exact text, so the same URL with and without a trailing slash leads to
    // two separate vaults and lock files.
    const std::string digest = urlDigest(apiURL);
    return std::make_shared<KeychainVault>(deployment().macVaultServicePrefix() + "." + digest, std::nullopt,
                                           lockDirectory() / ("credential-" + digest + ".lock"),
                                           KeychainStorage::dataProtection);
}

std::shared_ptr<APIClient> makeAPIClient(boost::asio::any_io_executor executor, std::string apiURL,
                                         std::shared_ptr<HTTPTransport> transport, APIClientTiming timing) {
    // Checked before the vault is made, so a refused URL never gets one.
    if (!deployment().permits(apiURL)) throw APIProblem::local("unsafe_endpoint");
    // Must come before the next statement, which moves apiURL away.
    std::shared_ptr<KeychainVault> vault = credentialVault(apiURL);
    return std::make_shared<APIClient>(std::move(executor), std::move(apiURL), std::move(vault), std::move(transport),
                                       true, AppleClientRuntime::native, std::move(timing));
}

}  // namespace orvinta::AppConfiguration
