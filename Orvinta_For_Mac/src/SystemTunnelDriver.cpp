/*
 * Keeps the app's packet tunnel configuration in the system's VPN preferences and passes IKEv2
 * work to a second driver it holds. managers() and preferences() turn the system's completion
 * handlers into coroutines with a time limit, and starting and stopping build on them. manager_ is
 * the configuration picked last, and credentialGeneration_ marks which start, stop or detection is
 * the newest. Notifications and new starts go through changed(), which makes a remembered
 * successful stop void.
 */
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"

#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/IKEv2TunnelDriver.hpp"
#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"
#include "Orvinta_For_Mac/SystemReply.hpp"
#include "Orvinta_For_Mac/TunnelDNSProbe.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "SystemTunnelDriverParts.hpp"
#include "platform/Clock.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/NotificationCenter.hpp"

namespace orvinta {

using platform::NETunnelProviderManager;
using platform::NETunnelProviderProtocol;
using platform::NEVPNStatus;
using platform::PlatformError;
using platform::PropertyValue;

namespace drivers {

std::exception_ptr errorOf(const std::optional<PlatformError>& error) {
    return error ? std::make_exception_ptr(*error) : nullptr;
}

}  // namespace drivers

// Needs a main executor and throws std::invalid_argument without one. An IKEv2 driver that was not
// supplied is built from the same executor, clock, sleeper, log and API client factory, so both
// drivers run on the same parts. Observers are added only after construction because they need a
// weak pointer, which exists once a shared_ptr owns the driver.
std::shared_ptr<SystemTunnelDriver> SystemTunnelDriver::create(Dependencies dependencies) {
    if (!dependencies.mainExecutor) throw std::invalid_argument("SystemTunnelDriver needs a main executor");
    if (!dependencies.ikev2) {
        IKEv2TunnelDriver::Dependencies ikev2;
        ikev2.mainExecutor = dependencies.mainExecutor;
        ikev2.makeAPIClient = dependencies.makeAPIClient;
        ikev2.clock = dependencies.clock;
        ikev2.sleeper = dependencies.sleeper;
        ikev2.log = dependencies.log;
        dependencies.ikev2 = IKEv2TunnelDriver::create(std::move(ikev2));
    }
    std::shared_ptr<SystemTunnelDriver> driver(new SystemTunnelDriver(std::move(dependencies)));
    // The callbacks hold the driver weakly. A strong pointer stored in the notification center
    // would keep the driver alive, and the destructor that removes the callbacks would never run.
    const std::weak_ptr<SystemTunnelDriver> weak = driver;
    auto& center = platform::NotificationCenter::defaultCenter();
    const auto& executor = driver->dependencies_.mainExecutor;
    // A connection read for the first time, or one that went down, leaves a
    // settled stop true; anything else may not.
    driver->observers_.push_back(center.addObserver(
        platform::NEVPNStatusDidChangeNotification, std::monostate{}, executor,
        [weak](const platform::Notification& notification) {
            const auto alive = weak.lock();
            if (!alive) return;
            const auto connection = notification.sender<platform::NEVPNConnection>();
            // A connection counts as down only if it also lets traffic through: disconnected with
            // its block still in place goes to changed(). So does a notification whose sender is
            // not a connection, because there is nothing to show that the tunnel is down.
            const bool down = connection && !connection->isBlockingTraffic() &&
                              (connection->status() == NEVPNStatus::disconnected ||
                               connection->status() == NEVPNStatus::invalid);
            if (!down) alive->changed();
        }));
    // This notification is not examined for what was altered, so a settled stop is dropped without
    // the exception made above for connections that went down.
    driver->observers_.push_back(center.addObserver(platform::NEVPNConfigurationChangeNotification, std::monostate{},
                                                    executor, [weak](const platform::Notification&) {
                                                        if (const auto alive = weak.lock()) alive->changed();
                                                    }));
    return driver;
}

SystemTunnelDriver::SystemTunnelDriver(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    // Empty hooks get their defaults once, here, so later code can call them without a check. The
    // clock and the API client factory may stay empty, since clock() and apiClient() choose a
    // fallback on each call.
    if (!dependencies_.sleeper) dependencies_.sleeper = makeContinuousSleeper();
    if (!dependencies_.extensionApproval) dependencies_.extensionApproval = [] { return ensureExtensionApproved(); };
    if (!dependencies_.dnsProbe) {
        dependencies_.dnsProbe = [](std::string server) -> boost::asio::awaitable<void> {
            co_await TunnelDNSProbe::run(std::move(server), false);
        };
    }
}

SystemTunnelDriver::~SystemTunnelDriver() {
    for (const auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

// Resetting settled_ is not enough while a stop is still running, because that stop would set it
// again at its end. The counter covers this: stopTunnels() notes the value before its first
// co_await and remembers its success only if the value is still the same.
void SystemTunnelDriver::changed() {
    ++changes_;
    settled_.reset();
}

const platform::Clock& SystemTunnelDriver::clock() const {
    return dependencies_.clock ? *dependencies_.clock : platform::systemClock();
}

std::shared_ptr<APIClient> SystemTunnelDriver::apiClient(const std::string& apiURL) const {
    if (dependencies_.makeAPIClient) return dependencies_.makeAPIClient(apiURL);
    return AppConfiguration::makeAPIClient(dependencies_.mainExecutor, apiURL,
                                           std::make_shared<URLTransport>(dependencies_.mainExecutor, false));
}

void SystemTunnelDriver::stopLine(const char* phase, std::int64_t status, std::int64_t count, std::int64_t active,
                                  std::int64_t flag, const std::exception_ptr& error) const {
    writeStopLine(dependencies_.log, phase, status, count, active, flag, error);
}

// Suspends until the system's completion handler has filled the reply box, with limits.list as the
// timeout. A reported error wins over the list that comes with it, so a caller gets either a
// complete answer or an exception.
boost::asio::awaitable<ManagerList> SystemTunnelDriver::managers() {
    ++diagnosticSequence_;
    std::function<void(const std::shared_ptr<SystemReply<ManagerList>>&)> issue =
        [](const std::shared_ptr<SystemReply<ManagerList>>& box) {
            NETunnelProviderManager::loadAllFromPreferences(
                [box](const std::vector<std::shared_ptr<NETunnelProviderManager>>& managers,
                      const std::optional<PlatformError>& error) {
                    if (error) return box->resumeFailure(drivers::errorOf(error));
                    box->resumeSuccess(ManagerList{managers});
                });
        };
    ManagerList list = co_await awaitSystemReply<ManagerList>(dependencies_.limits.list, dependencies_.sleeper,
                                                              std::move(issue));
    co_return list;
}

// Writes the manager to the system's preferences when save is true and reads it back when false,
// each with its own timeout. The manager is taken by value so that the coroutine and the
// completion handler keep it alive while the system works. Callers that save also load right
// afterwards, so what they check next is the stored state.
boost::asio::awaitable<void> SystemTunnelDriver::preferences(std::shared_ptr<NETunnelProviderManager> manager,
                                                             bool save) {
    ++diagnosticSequence_;
    const auto timeout = save ? dependencies_.limits.save : dependencies_.limits.load;
    std::function<void(const std::shared_ptr<SystemReply<void>>&)> issue =
        [manager, save](const std::shared_ptr<SystemReply<void>>& box) {
            const auto completion = [box](const std::optional<PlatformError>& error) {
                if (error) return box->resumeFailure(drivers::errorOf(error));
                box->resumeSuccess();
            };
            if (save) {
                manager->saveToPreferences(completion);
            } else {
                manager->loadFromPreferences(completion);
            }
        };
    co_await awaitSystemReply<void>(timeout, dependencies_.sleeper, std::move(issue));
}

// Tells the service's own configuration from others, among them personal profiles.
// ownsConfiguration() must accept it first, and a provider configuration that has entries must
// then lack "personal_profile_id". For an accepted bundle, no entries gives true, {"session_id":
// ...} gives true and {"personal_profile_id": ...} gives false.
bool SystemTunnelDriver::isServiceManager(const NETunnelProviderManager& manager) {
    const std::optional<NETunnelProviderProtocol> protocol = manager.protocolConfiguration();
    const std::optional<std::string> bundle = protocol ? protocol->providerBundleIdentifier : std::nullopt;
    const std::optional<PropertyValue::Dictionary> configuration =
        protocol ? protocol->providerConfiguration : std::nullopt;
    if (!AppConfiguration::ownsConfiguration(bundle, configuration)) return false;
    if (configuration && !configuration->empty()) return !configuration->contains("personal_profile_id");
    return true;
}

// Reuses the first service configuration in the list, so that repeated starts do not pile up new
// ones, and creates one only if none is found. The settings are changed on the object alone;
// startPacketTunnel() saves them. manager_ is assigned last, so a refused bootstrap leaves the
// earlier pick in place.
void SystemTunnelDriver::configureServiceManager(const TunnelBootstrap& bootstrap, const ManagerList& list) {
    std::shared_ptr<NETunnelProviderManager> picked;
    for (const auto& candidate : list.values) {
        if (candidate && isServiceManager(*candidate)) {
            picked = candidate;
            break;
        }
    }
    const std::string environment(rawValue(AppConfiguration::deployment().environment()));
    NETunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = AppConfiguration::infoValue(AppConfiguration::appBundleIDKey) + ".tunnel";
    protocol.serverAddress = "Orvinta";
    protocol.providerConfiguration = PropertyValue::Dictionary{
        {"session_id", bootstrap.sessionID}, {"api_url", bootstrap.apiURL}, {"environment", environment}};
    // Checked before any setter runs, so a refusal leaves the picked configuration unchanged.
    // Routing needs the deployment's own environment, one of the four protocols and a valid
    // country code. A missing protocol reads as an empty string and is refused too.
    if (bootstrap.routing) {
        const RoutingSelection& selection = *bootstrap.routing;
        const std::string selected = bootstrap.selectedProtocol.value_or("");
        const bool countryProtocol = selected == "wireguard" || selected == "orvinta_hush" || selected == "openvpn" ||
                                     selected == "orvinta_rushline";
        if (selection.environment != environment || !countryProtocol || !selection.direct_country_code ||
            !CountryRoutingPolicy::validCountry(*selection.direct_country_code)) {
            throw APIProblem::local("routing_mode_unsupported");
        }
    }
    if (!picked) picked = NETunnelProviderManager::create();
    protocol.includeAllNetworks = true;
    protocol.excludeLocalNetworks = true;
    protocol.enforceRoutes = true;
    picked->setProtocolConfiguration(protocol);
    picked->setLocalizedDescription("Orvinta");
    picked->setEnabled(true);
    // With on demand off, the system does not bring the tunnel up again by itself after a stop.
    picked->setOnDemandEnabled(false);
    manager_ = picked;
}

// Asks the IKEv2 driver first; if it reports a running tunnel, the packet configurations are not
// loaded and manager_ is left alone. Otherwise the first service configuration becomes manager_,
// even if its tunnel is down, so a later stop() can reach it.
boost::asio::awaitable<bool> SystemTunnelDriver::detectRunningTunnel() {
    const auto self = shared_from_this();
    // Raising the generation makes a statistics() call that is still waiting give up with a
    // cancellation error instead of reporting on the state from before.
    ++credentialGeneration_;
    changed();
    const bool ikev2Running = co_await dependencies_.ikev2->detectRunningTunnel();
    if (ikev2Running) {
        nativeIKEv2_ = true;
        co_return true;
    }
    Captured<ManagerList> listed = co_await captureResult(managers());
    // Returning before manager_ is reset keeps the earlier pick when the list could not be loaded.
    if (listed.error) co_return false;
    manager_.reset();
    for (const auto& candidate : listed.value->values) {
        if (candidate && isServiceManager(*candidate)) {
            manager_ = candidate;
            break;
        }
    }
    if (!manager_) co_return false;
    const NEVPNStatus status = manager_->connection().status();
    // A tunnel still coming up counts as running; any other status gives false.
    co_return status == NEVPNStatus::connected || status == NEVPNStatus::connecting;
}

boost::asio::awaitable<void> SystemTunnelDriver::ensureExtensionApproved() {
    if (!AppConfiguration::usesSystemExtension()) co_return;
    const bool ready = co_await MacNetworkExtensionSetup::shared().ensureReady();
    // Cancellation is tested before the result, so a caller that gave up sees a cancellation and
    // not a pending approval.
    co_await drivers::throwIfCancelled();
    if (!ready) throw APIProblem::local("system_approval_pending");
}

}  // namespace orvinta
