/*
 * Declares a VPN implementation whose public operations are coroutines and whose install and
 * restart work is split into private steps. Platform notifications come in through two public
 * handlers, and the private notify functions take the session, manager or error to report on.
 * Static helpers read a manager's identifier and translate the platform's status, so they need no
 * object.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneManager/VPN.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"

namespace corvane {

// The VPN interface over the system's tunnel-provider managers; the system's
// status and configuration notifications become the kit's.
class NetworkExtensionVPN final : public VPN {
public:
    NetworkExtensionVPN();
    ~NetworkExtensionVPN() override;
    // The object holds notification tokens; deleting the copy operations keeps a single owner for
    // them.
    NetworkExtensionVPN(const NetworkExtensionVPN&) = delete;
    NetworkExtensionVPN& operator=(const NetworkExtensionVPN&) = delete;

    boost::asio::awaitable<void> prepare() override;
    boost::asio::awaitable<void> install(std::string tunnelBundleIdentifier, const Configuration& configuration,
                                         std::optional<Extra> extra) override;
    boost::asio::awaitable<void> reconnect(DispatchTimeInterval after) override;
    boost::asio::awaitable<void> reconnect(std::string tunnelBundleIdentifier, const Configuration& configuration,
                                           std::optional<Extra> extra, DispatchTimeInterval after) override;
    boost::asio::awaitable<void> disconnect() override;
    boost::asio::awaitable<void> uninstall() override;

    // Both handlers are public, so a notification can also be handed to them directly, without the
    // notification centre.
    void vpnDidUpdate(const orvinta::platform::Notification& notification);
    void vpnDidReinstall(const orvinta::platform::Notification& notification);

    // The provider bundle identifier of a manager's tunnel-provider protocol.
    static std::optional<std::string> tunnelBundleIdentifier(const orvinta::platform::NETunnelProviderManager& manager);
    static VPNStatus status(orvinta::platform::NEVPNStatus status);

private:
    // Incomplete here, which is enough to declare installStep; code that defines or awaits it
    // needs the full type.
    struct InstallOutcome;
    // All three arguments are references, so the caller must keep them alive until the awaited
    // step has finished.
    boost::asio::awaitable<InstallOutcome> installStep(
        const std::string& tunnelBundleIdentifier, const Configuration& configuration, const std::optional<Extra>& extra);
    // The start's failure, or a cancelled wait; null when it started.
    boost::asio::awaitable<std::exception_ptr> restart(
        const std::shared_ptr<orvinta::platform::NETunnelProviderManager>& manager, DispatchTimeInterval after);
    void notifyStatus(const orvinta::platform::NETunnelProviderSession& session);
    void notifyReinstall(const orvinta::platform::NETunnelProviderManager& manager);
    void notifyInstallError(const std::exception_ptr& error);

    std::vector<orvinta::platform::NotificationCenter::Token> tokens_;
};

}  // namespace corvane
