/*
 * Installs, starts, stops and removes tunnel profiles through the platform's tunnel managers, and
 * turns the platform's notifications into the VPNNotification ones that the rest of the program
 * observes. Both install and the reconnect that takes a configuration run installStep, which saves
 * one profile for the bundle identifier and then drops the profiles of others. Calls to the
 * preferences block the calling thread until their completion handler has run, even inside the
 * coroutines. Nothing is cached between operations: each loads the managers afresh.
 */
#include "CorvaneManager/NetworkExtensionVPN.hpp"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "CorvaneCore/Log.hpp"

namespace corvane {

using orvinta::platform::NETunnelProviderManager;
using orvinta::platform::NETunnelProviderSession;
using orvinta::platform::NEVPNStatus;
using orvinta::platform::Notification;
using orvinta::platform::NotificationCenter;
using orvinta::platform::PlatformError;
using Managers = std::vector<std::shared_ptr<NETunnelProviderManager>>;

namespace {

// Waits for a completion handler of the client library, which runs on the
// library's own thread.
template <class T, class Start>
T awaitCompletion(Start start) {
    // The promise is shared because get can return while set_value is still finishing on the other
    // thread; the handler's copy keeps it alive until then. The handler must run exactly once:
    // without a call get waits forever, and a second set_value throws.
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    start([done](T value) { done->set_value(std::move(value)); });
    // Blocks, so this must not run on the thread that delivers the completion handlers, or the
    // answer could never arrive.
    return answer.get();
}

// Bundles the two arguments of the load handler, since a promise carries one value.
struct Loaded {
    Managers managers;
    std::optional<PlatformError> error;
};

Loaded loadAll() {
    return awaitCompletion<Loaded>([](auto done) {
        NETunnelProviderManager::loadAllFromPreferences(
            [done](const Managers& managers, const std::optional<PlatformError>& error) { done(Loaded{managers, error}); });
    });
}

// An empty result means success, here and in reload and remove. Capturing by reference works
// because start runs before awaitCompletion returns.
std::optional<PlatformError> save(const std::shared_ptr<NETunnelProviderManager>& manager) {
    return awaitCompletion<std::optional<PlatformError>>(
        [&](auto done) { manager->saveToPreferences([done](const auto& error) { done(error); }); });
}

std::optional<PlatformError> reload(const std::shared_ptr<NETunnelProviderManager>& manager) {
    return awaitCompletion<std::optional<PlatformError>>(
        [&](auto done) { manager->loadFromPreferences([done](const auto& error) { done(error); }); });
}

std::optional<PlatformError> remove(const std::shared_ptr<NETunnelProviderManager>& manager) {
    return awaitCompletion<std::optional<PlatformError>>(
        [&](auto done) { manager->removeFromPreferences([done](const auto& error) { done(error); }); });
}

// A manager without a tunnel protocol or bundle identifier belongs to no identifier, so
// installStep treats it as foreign and removes it.
bool belongs(const NETunnelProviderManager& manager, const std::string& identifier) {
    const auto bundle = NetworkExtensionVPN::tunnelBundleIdentifier(manager);
    return bundle && *bundle == identifier;
}

// The loaded manager of the identifier (or a new one) with the settings of
// the install.
std::shared_ptr<NETunnelProviderManager> chooseManager(const Managers& managers, const std::string& identifier,
                                                       const NetworkExtensionConfiguration& configuration,
                                                       const std::optional<NetworkExtensionExtra>& extra,
                                                       orvinta::platform::NETunnelProviderProtocol protocol) {
    // The caller's entries win over equal keys already in the provider configuration. If the
    // protocol has no such configuration, nothing is merged.
    if (extra && extra->userData && protocol.providerConfiguration) {
        for (const auto& [key, value] : *extra->userData) (*protocol.providerConfiguration)[key] = value;
    }
    std::shared_ptr<NETunnelProviderManager> manager;
    // The first match is reused, so a repeated install updates the existing profile instead of
    // adding another.
    for (const auto& candidate : managers) {
        if (belongs(*candidate, identifier)) {
            manager = candidate;
            break;
        }
    }
    if (!manager) manager = NETunnelProviderManager::create();
    manager->setLocalizedDescription(configuration.title());
    manager->setProtocolConfiguration(std::move(protocol));
    const auto rules = extra ? extra->onDemandRules : std::vector<orvinta::platform::PropertyValue>{};
    // Without rules the setter is skipped and on-demand is switched off, so rules already on a
    // reused manager are not cleared, just not enabled.
    if (!rules.empty()) manager->setOnDemandRules(rules);
    manager->setOnDemandEnabled(!rules.empty());
    manager->setEnabled(true);
    return manager;
}

}  // namespace

// When installStep returns, exactly one of manager and error is set. Failures travel as values so
// that each caller can act on them before it throws.
struct NetworkExtensionVPN::InstallOutcome {
    std::shared_ptr<NETunnelProviderManager> manager;
    std::exception_ptr error;
    // The failure was a save or reload, and was notified already.
    bool notified = false;
};

// Both handlers capture this, so the object must stay at its address while they are registered.
// The tokens are kept for the destructor, which unregisters them before the object goes away.
NetworkExtensionVPN::NetworkExtensionVPN() {
    auto& center = NotificationCenter::defaultCenter();
    tokens_.push_back(center.addObserver(orvinta::platform::NEVPNStatusDidChangeNotification, std::monostate{}, std::nullopt,
                                         [this](const Notification& notification) { vpnDidUpdate(notification); }));
    tokens_.push_back(center.addObserver(orvinta::platform::NEVPNConfigurationChangeNotification, std::monostate{},
                                         std::nullopt,
                                         [this](const Notification& notification) { vpnDidReinstall(notification); }));
}

NetworkExtensionVPN::~NetworkExtensionVPN() {
    for (const auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
}

// Two cases give nullopt: no tunnel protocol, which is logged, and a protocol that names no
// provider bundle. Callers treat both as a manager that is not theirs.
std::optional<std::string> NetworkExtensionVPN::tunnelBundleIdentifier(const NETunnelProviderManager& manager) {
    const auto protocol = manager.protocolConfiguration();
    if (!protocol) {
        CORVANE_LOG(LogLevel::warning,
                    "No bundle identifier found because protocolConfiguration is not NETunnelProviderProtocol (none");
        return std::nullopt;
    }
    return protocol->providerBundleIdentifier;
}

// Folds the platform's states into four. A connection being re-established (reasserting) counts as
// connecting, and anything not listed, such as an invalid profile, counts as disconnected.
VPNStatus NetworkExtensionVPN::status(NEVPNStatus status) {
    switch (status) {
    case NEVPNStatus::connecting:
    case NEVPNStatus::reasserting: return VPNStatus::connecting;
    case NEVPNStatus::connected: return VPNStatus::connected;
    case NEVPNStatus::disconnecting: return VPNStatus::disconnecting;
    default: return VPNStatus::disconnected;
    }
}

void NetworkExtensionVPN::vpnDidUpdate(const Notification& notification) {
    // A notification whose sender is not a tunnel session is dropped without a log entry.
    if (const auto session = notification.sender<NETunnelProviderSession>()) notifyStatus(*session);
}

void NetworkExtensionVPN::vpnDidReinstall(const Notification& notification) {
    if (const auto manager = notification.sender<NETunnelProviderManager>()) notifyReinstall(*manager);
}

void NetworkExtensionVPN::notifyStatus(const NETunnelProviderSession& session) {
    const auto manager = session.manager();
    // Sessions without a manager, or whose manager has no description, are not reported.
    // chooseManager sets a description on each profile it prepares, so installed ones pass.
    if (!manager || !manager->localizedDescription()) {
        CORVANE_LOG(LogLevel::verbose, "Ignoring VPN notification from bogus manager");
        return;
    }
    const auto identifier = tunnelBundleIdentifier(*manager);
    if (!identifier) return;
    CORVANE_LOG(LogLevel::debug, "VPN status did change (" + *identifier + "): isEnabled=" +
                                     (manager->isEnabled() ? "true" : "false") +
                                     ", status=" + std::to_string(static_cast<int>(session.status())));
    Notification kit{VPNNotification::didChangeStatus, {}, {}};
    setVPNBundleIdentifier(kit, identifier);
    setVPNIsEnabled(kit, manager->isEnabled());
    setVPNStatus(kit, status(session.status()));
    // A session that has no connection date leaves the key out, and connectionDate then gives
    // nullopt.
    setConnectionDate(kit, session.connectedDate());
    NotificationCenter::defaultCenter().post(kit);
}

// Runs both for the platform's configuration change and directly after an install. The
// notification carries no status, so observers must not ask it for vpnStatus.
void NetworkExtensionVPN::notifyReinstall(const NETunnelProviderManager& manager) {
    const auto identifier = tunnelBundleIdentifier(manager);
    if (!identifier) return;
    CORVANE_LOG(LogLevel::debug,
                "VPN did reinstall (" + *identifier + "): isEnabled=" + (manager.isEnabled() ? "true" : "false"));
    Notification kit{VPNNotification::didReinstall, {}, {}};
    setVPNBundleIdentifier(kit, identifier);
    setVPNIsEnabled(kit, manager.isEnabled());
    NotificationCenter::defaultCenter().post(kit);
}

// Needs a non-null pointer, since rethrowing an empty one is undefined. The exception is rethrown
// only to get its text; one not derived from std::exception is logged as "unknown error". The
// notification carries the original pointer and no bundle identifier.
void NetworkExtensionVPN::notifyInstallError(const std::exception_ptr& error) {
    std::string text = "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    CORVANE_LOG(LogLevel::error, "VPN installation failed: " + text + ")");
    Notification kit{VPNNotification::didFail, {}, {}};
    setVPNError(kit, error);
    setVPNIsEnabled(kit, false);
    NotificationCenter::defaultCenter().post(kit);
}

boost::asio::awaitable<NetworkExtensionVPN::InstallOutcome> NetworkExtensionVPN::installStep(
    const std::string& tunnelBundleIdentifier, const Configuration& configuration, const std::optional<Extra>& extra) {
    InstallOutcome outcome;
    orvinta::platform::NETunnelProviderProtocol protocol;
    // Building the protocol comes first, so a configuration that cannot be converted fails before
    // any profile is loaded or changed.
    try {
        protocol = configuration.asTunnelProtocol(tunnelBundleIdentifier, extra);
    } catch (...) {
        outcome.error = std::current_exception();
        co_return outcome;
    }
    auto loaded = loadAll();
    if (loaded.error) {
        outcome.error = std::make_exception_ptr(*loaded.error);
        co_return outcome;
    }
    auto manager = chooseManager(loaded.managers, tunnelBundleIdentifier, configuration, extra, std::move(protocol));

    auto failed = save(manager);
    // The reload brings the manager in line with what was saved, which the platform expects before
    // its session is started. It is skipped when the save failed, so failed holds the first error.
    if (!failed) {
        auto reloaded = reload(manager);
        failed = std::move(reloaded);
    }
    if (failed) {
        // Switches off the manager object in memory only; nothing is saved again here.
        manager->setOnDemandEnabled(false);
        manager->setEnabled(false);
        outcome.error = std::make_exception_ptr(*failed);
        outcome.notified = true;
        notifyInstallError(outcome.error);
        co_return outcome;
    }
    notifyReinstall(*manager);
    // The other profiles go only after the new one is saved and reloaded, so a failed install
    // leaves them in place. The list dates from before the save and does not hold a newly created
    // manager. A failed removal is ignored because the install itself has succeeded.
    for (const auto& other : loaded.managers) {
        if (belongs(*other, tunnelBundleIdentifier)) continue;
        auto removed = remove(other);
        (void)removed;
    }
    outcome.manager = manager;
    co_return outcome;
}

// Only triggers a load of the preferences. The managers and any error are dropped, so a failed
// load is not reported.
boost::asio::awaitable<void> NetworkExtensionVPN::prepare() {
    auto loaded = loadAll();
    (void)loaded;
    co_return;
}

boost::asio::awaitable<void> NetworkExtensionVPN::install(std::string tunnelBundleIdentifier,
                                                          const Configuration& configuration, std::optional<Extra> extra) {
    auto outcome = co_await installStep(tunnelBundleIdentifier, configuration, extra);
    if (outcome.error) std::rethrow_exception(outcome.error);
}

// Returns the failure instead of throwing, so that reconnect can notify first. The manager is
// taken by reference and must outlive the wait; both callers hold it in their own coroutine frame.
boost::asio::awaitable<std::exception_ptr> NetworkExtensionVPN::restart(
    const std::shared_ptr<NETunnelProviderManager>& manager, DispatchTimeInterval after) {
    const auto start = [&]() -> std::exception_ptr {
        try {
            manager->session()->startTunnel({});
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    };
    // With nothing to stop, the tunnel starts at once and the delay is not used. In any other
    // state it is stopped first, and the start follows after the delay without checking that the
    // stop has completed.
    if (manager->connection().status() == NEVPNStatus::disconnected) co_return start();
    manager->session()->stopTunnel();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::nanoseconds(after.nanosecondsValue()));
    boost::system::error_code waited;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, waited));
    // A cancelled wait ends here, with the tunnel stopped and not started again.
    if (waited) co_return std::make_exception_ptr(boost::system::system_error(waited));
    co_return start();
}

// Restarts the first loaded profile whatever its bundle identifier, and does nothing when none is
// installed. No configuration is written.
boost::asio::awaitable<void> NetworkExtensionVPN::reconnect(DispatchTimeInterval after) {
    auto loaded = loadAll();
    if (loaded.error) throw *loaded.error;
    if (loaded.managers.empty()) co_return;
    auto failure = co_await restart(loaded.managers.front(), after);
    if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> NetworkExtensionVPN::reconnect(std::string tunnelBundleIdentifier,
                                                            const Configuration& configuration,
                                                            std::optional<Extra> extra, DispatchTimeInterval after) {
    auto outcome = co_await installStep(tunnelBundleIdentifier, configuration, extra);
    if (outcome.error) {
        notifyInstallError(outcome.error);
        std::rethrow_exception(outcome.error);
    }
    // A start that fails after a good install is also announced as a failure, though the profile
    // stays installed.
    auto failure = co_await restart(outcome.manager, after);
    if (failure) {
        notifyInstallError(failure);
        std::rethrow_exception(failure);
    }
}

// On-demand is switched off and saved as well as stopping the tunnel, because its rules could
// otherwise bring the tunnel up again. Load and save errors are not reported to the caller.
boost::asio::awaitable<void> NetworkExtensionVPN::disconnect() {
    auto loaded = loadAll();
    if (loaded.error) co_return;
    for (const auto& manager : loaded.managers) {
        manager->session()->stopTunnel();
        manager->setOnDemandEnabled(false);
        manager->setEnabled(false);
        auto saved = save(manager);
        (void)saved;
    }
}

// Removes each loaded profile, whatever its bundle identifier, and stops its tunnel first. A
// failed removal does not keep the loop from going on to the next one.
boost::asio::awaitable<void> NetworkExtensionVPN::uninstall() {
    auto loaded = loadAll();
    if (loaded.error) co_return;
    for (const auto& manager : loaded.managers) {
        manager->session()->stopTunnel();
        auto removed = remove(manager);
        (void)removed;
    }
}

}  // namespace corvane
