#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/HTTPTransport.hpp"
#include "OrvintaCore/Core/AppDeployment.hpp"
#include "OrvintaCore/Core/KeychainVault.hpp"
#include "platform/PreferenceStore.hpp"
#include "platform/PropertyValue.hpp"

namespace orvinta {

// The application's build configuration: the values the build fixes in the
// information property list, the one preference that may point a local build
// at another backend, and the factories of the credential vault and the API
// client. Everything is static and safe on any thread.
//
// A faulty build (a missing, non-text, empty or unexpanded value, an unknown
// environment, an API URL the environment refuses) stops the program at the
// first use of the value.
namespace AppConfiguration {

inline constexpr std::string_view environmentKey = "OrvintaEnvironment";
inline constexpr std::string_view apiURLKey = "OrvintaAPIURL";
inline constexpr std::string_view appBundleIDKey = "OrvintaAppBundleID";
inline constexpr std::string_view extensionDeploymentKey = "OrvintaMacExtensionDeployment";
inline constexpr std::string_view apiURLPreferenceKey = "api-url";

// The build's deployment, read from the property list once per process.
const AppDeployment& deployment();
// The API URL to talk to: in a local build the "api-url" preference of the
// given store when the local endpoint rule accepts it, else the deployment's.
std::string apiURL(const platform::PreferenceStore& preferences);
// The same with the application's preference store.
std::string apiURL();
// The property-list text of the key; stops the program unless it is a
// non-empty text without "$(".
std::string infoValue(std::string_view key);
// Whether the packet-tunnel extension ships as a system extension.
bool usesSystemExtension();
// Whether a saved tunnel-provider configuration belongs to this build.
bool ownsConfiguration(const std::optional<std::string>& providerBundleIdentifier,
                       const std::optional<platform::PropertyValue::Dictionary>& providerConfiguration);
// Each byte as "%02x", concatenated.
std::string sha256Hex(std::string_view digest);

// The folder that holds the credential lock files: the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share), "Orvinta", and "dev" or "prod" for
// those environments.
std::filesystem::path lockDirectory();
// A new vault for the API URL's credentials. Touches nothing on disk.
std::shared_ptr<KeychainVault> credentialVault(std::string_view apiURL);
// The backend client for the URL; APIProblem "unsafe_endpoint" (status 0)
// when the deployment does not permit it.
std::shared_ptr<APIClient> makeAPIClient(boost::asio::any_io_executor executor, std::string apiURL,
                                         std::shared_ptr<HTTPTransport> transport, APIClientTiming timing = {});

// Tests: forgets the loaded deployment, so the next use reads the property
// list again.
void resetDeploymentForTesting();

}  // namespace AppConfiguration
}  // namespace orvinta
