#include "CorvaneManager/NetworkExtensionVPN.hpp"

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

// Waits for a completion handler of the client library, resuming on the
// coroutine's executor.
template <class T, class Start>
boost::asio::awaitable<T> awaitCompletion(Start start) {
    auto executor = co_await boost::asio::this_coro::executor;
    T result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
        [start, executor](auto handler) mutable {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start([shared, executor](T value) {
                boost::asio::post(executor, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
            });
        },
        boost::asio::use_awaitable);
    co_return result;
}

struct Loaded {
    Managers managers;
    std::optional<PlatformError> error;
};

boost::asio::awaitable<Loaded> loadAll() {
    auto loaded = co_await awaitCompletion<Loaded>([](auto done) {
        NETunnelProviderManager::loadAllFromPreferences(
            [done](const Managers& managers, const std::optional<PlatformError>& error) { done(Loaded{managers, error}); });
    });
    co_return loaded;
}

boost::asio::awaitable<std::optional<PlatformError>> save(const std::shared_ptr<NETunnelProviderManager>& manager) {
    auto error = co_await awaitCompletion<std::optional<PlatformError>>(
        [manager](auto done) { manager->saveToPreferences([done](const auto& error) { done(error); }); });
    co_return error;
}

boost::asio::awaitable<std::optional<PlatformError>> reload(const std::shared_ptr<NETunnelProviderManager>& manager) {
    auto error = co_await awaitCompletion<std::optional<PlatformError>>(
        [manager](auto done) { manager->loadFromPreferences([done](const auto& error) { done(error); }); });
    co_return error;
}

boost::asio::awaitable<std::optional<PlatformError>> remove(const std::shared_ptr<NETunnelProviderManager>& manager) {
    auto error = co_await awaitCompletion<std::optional<PlatformError>>(
        [manager](auto done) { manager->removeFromPreferences([done](const auto& error) { done(error); }); });
    co_return error;
}

bool belongs(const NETunnelProviderManager& manager, const std::string& identifier) {
    const auto bundle = NetworkExtensionVPN::tunnelBundleIdentifier(manager);
    return bundle && *bundle == identifier;
}

}  // namespace

struct NetworkExtensionVPN::InstallFailure {
    std::exception_ptr error;
};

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

std::optional<std::string> NetworkExtensionVPN::tunnelBundleIdentifier(const NETunnelProviderManager& manager) {
    const auto protocol = manager.protocolConfiguration();
    if (!protocol) {
        CORVANE_LOG(LogLevel::warning,
                    "No bundle identifier found because protocolConfiguration is not NETunnelProviderProtocol (none");
        return std::nullopt;
    }
    return protocol->providerBundleIdentifier;
}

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
    if (const auto session = notification.sender<NETunnelProviderSession>()) notifyStatus(*session);
}

void NetworkExtensionVPN::vpnDidReinstall(const Notification& notification) {
    if (const auto manager = notification.sender<NETunnelProviderManager>()) notifyReinstall(*manager);
}

void NetworkExtensionVPN::notifyStatus(const NETunnelProviderSession& session) {
    const auto manager = session.manager();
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
    setConnectionDate(kit, session.connectedDate());
    NotificationCenter::defaultCenter().post(kit);
}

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

boost::asio::awaitable<std::shared_ptr<NETunnelProviderManager>> NetworkExtensionVPN::installStep(
    const std::string& tunnelBundleIdentifier, const Configuration& configuration, const std::optional<Extra>& extra) {
    auto protocol = configuration.asTunnelProtocol(tunnelBundleIdentifier, extra);
    auto loaded = co_await loadAll();
    if (loaded.error) throw *loaded.error;
    if (extra && extra->userData && protocol.providerConfiguration) {
        for (const auto& [key, value] : *extra->userData) (*protocol.providerConfiguration)[key] = value;
    }
    std::shared_ptr<NETunnelProviderManager> manager;
    for (const auto& candidate : loaded.managers) {
        if (belongs(*candidate, tunnelBundleIdentifier)) {
            manager = candidate;
            break;
        }
    }
    if (!manager) manager = NETunnelProviderManager::create();
    manager->setLocalizedDescription(configuration.title());
    manager->setProtocolConfiguration(protocol);
    const auto rules = extra ? extra->onDemandRules : std::vector<orvinta::platform::PropertyValue>{};
    if (!rules.empty()) manager->setOnDemandRules(rules);
    manager->setOnDemandEnabled(!rules.empty());
    manager->setEnabled(true);

    auto failed = co_await save(manager);
    if (!failed) failed = co_await reload(manager);
    if (failed) {
        manager->setOnDemandEnabled(false);
        manager->setEnabled(false);
        const auto error = std::make_exception_ptr(*failed);
        notifyInstallError(error);
        throw InstallFailure{error};
    }
    notifyReinstall(*manager);
    for (const auto& other : loaded.managers) {
        if (belongs(*other, tunnelBundleIdentifier)) continue;
        co_await remove(other);
    }
    co_return manager;
}

boost::asio::awaitable<void> NetworkExtensionVPN::prepare() {
    co_await loadAll();
}

boost::asio::awaitable<void> NetworkExtensionVPN::install(std::string tunnelBundleIdentifier,
                                                          const Configuration& configuration, std::optional<Extra> extra) {
    try {
        co_await installStep(tunnelBundleIdentifier, configuration, extra);
    } catch (const InstallFailure& failure) {
        std::rethrow_exception(failure.error);
    }
}

boost::asio::awaitable<void> NetworkExtensionVPN::restart(const std::shared_ptr<NETunnelProviderManager>& manager,
                                                          DispatchTimeInterval after) {
    if (manager->connection().status() == NEVPNStatus::disconnected) {
        manager->session()->startTunnel({});
        co_return;
    }
    manager->session()->stopTunnel();
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::nanoseconds(after.nanosecondsValue()));
    co_await timer.async_wait(boost::asio::use_awaitable);
    manager->session()->startTunnel({});
}

boost::asio::awaitable<void> NetworkExtensionVPN::reconnect(DispatchTimeInterval after) {
    auto loaded = co_await loadAll();
    if (loaded.error) throw *loaded.error;
    if (loaded.managers.empty()) co_return;
    co_await restart(loaded.managers.front(), after);
}

boost::asio::awaitable<void> NetworkExtensionVPN::reconnect(std::string tunnelBundleIdentifier,
                                                            const Configuration& configuration,
                                                            std::optional<Extra> extra, DispatchTimeInterval after) {
    std::shared_ptr<NETunnelProviderManager> manager;
    std::exception_ptr failure;
    try {
        manager = co_await installStep(tunnelBundleIdentifier, configuration, extra);
    } catch (const InstallFailure& notified) {
        failure = notified.error;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        notifyInstallError(failure);
        std::rethrow_exception(failure);
    }
    try {
        co_await restart(manager, after);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        notifyInstallError(failure);
        std::rethrow_exception(failure);
    }
}

boost::asio::awaitable<void> NetworkExtensionVPN::disconnect() {
    auto loaded = co_await loadAll();
    if (loaded.error) co_return;
    for (const auto& manager : loaded.managers) {
        manager->session()->stopTunnel();
        manager->setOnDemandEnabled(false);
        manager->setEnabled(false);
        co_await save(manager);
    }
}

boost::asio::awaitable<void> NetworkExtensionVPN::uninstall() {
    auto loaded = co_await loadAll();
    if (loaded.error) co_return;
    for (const auto& manager : loaded.managers) {
        manager->session()->stopTunnel();
        co_await remove(manager);
    }
}

}  // namespace corvane
