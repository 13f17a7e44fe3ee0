#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "Orvinta_For_Mac/StopDiagnostic.hpp"

namespace orvinta {

namespace platform {
class Clock;
class NETunnelProviderManager;
}  // namespace platform
class APIClient;
class Sleeper;

// The saved tunnel-provider configurations as the service delivered them.
struct ManagerList {
    std::vector<std::shared_ptr<platform::NETunnelProviderManager>> values;
};

// The application's tunnel driver: the service's packet tunnel through the
// tunnel service's provider configurations, the protocol "ikev2" through the
// IKEv2 driver it owns.
//
// Belongs to the main executor it is given (a strand or a one-thread
// context): every operation is awaited there. Operations suspend while they
// wait for the service, so another one may run in between; the credential
// generation tells statistics work that a start, stop or detection came
// meanwhile. Always owned by a std::shared_ptr (see create).
//
// The driver is no extension-request delegate and keeps no pending
// activation. Here the "system extension" is the tunnel service's systemd
// socket unit, and every request about it (properties, activation) is
// submitted by MacNetworkExtensionSetup through the systemd extension manager
// and answered to that model, the one delegate. No operation of the driver
// ever submitted a request of its own, so a reply slot here could only stay
// empty; stop() therefore has no activation to cancel, and a start waits on
// the setup model through ensureExtensionApproved() instead.
class SystemTunnelDriver final : public TunnelDriver, public std::enable_shared_from_this<SystemTunnelDriver> {
public:
    using APIClientFactory = std::function<std::shared_ptr<APIClient>(const std::string& apiURL)>;
    using DNSProbe = std::function<boost::asio::awaitable<void>(std::string server)>;

    // Time limits of the calls into the service and the waits of start and stop.
    struct Limits {
        std::chrono::milliseconds list{5000};
        std::chrono::milliseconds load{5000};
        std::chrono::milliseconds save{60000};
        std::chrono::milliseconds message{5000};
        std::chrono::milliseconds startDeadline{15000};
        std::chrono::milliseconds startPoll{200};
        std::chrono::milliseconds stopPoll{100};
        int stopAttempts = 50;
        std::chrono::milliseconds heartbeat{5000};
        // How long a stop that left nothing running answers for the next one
        // (see stopTunnels); zero: every stop asks the service.
        std::chrono::milliseconds settled{1000};
    };

    struct Dependencies {
        boost::asio::any_io_executor mainExecutor;
        // The driver of the system's IKEv2 client. None: an IKEv2TunnelDriver
        // on the same executor, client factory, clock, sleeper and log.
        std::shared_ptr<TunnelDriver> ikev2;
        // None: the app configuration's client over a transport that does not
        // wait for connectivity.
        APIClientFactory makeAPIClient;
        // None: ensureExtensionApproved().
        std::function<boost::asio::awaitable<void>()> extensionApproval;
        // None: TunnelDNSProbe::run on the first server.
        DNSProbe dnsProbe;
        // Continuous time for the start's deadline. None: the machine's clocks.
        std::shared_ptr<const platform::Clock> clock;
        // Every pause and timeout. None: timers on the continuous clock.
        std::shared_ptr<Sleeper> sleeper;
        Limits limits;
        StopLineSink log;
    };

    static std::shared_ptr<SystemTunnelDriver> create(Dependencies dependencies);
    ~SystemTunnelDriver() override;
    SystemTunnelDriver(const SystemTunnelDriver&) = delete;
    SystemTunnelDriver& operator=(const SystemTunnelDriver&) = delete;

    boost::asio::awaitable<void> start(TunnelBootstrap bootstrap) override;
    boost::asio::awaitable<bool> stop() override;
    boost::asio::awaitable<bool> stopForUser() override;
    boost::asio::awaitable<TunnelStats> statistics() override;
    boost::asio::awaitable<bool> detectRunningTunnel() override;

    // Every saved tunnel-provider configuration of the user, in the service's
    // order; "tunnel_response_timeout", the service's error or the
    // cancellation error.
    boost::asio::awaitable<ManagerList> managers();
    // Saves (true) or reloads one configuration.
    boost::asio::awaitable<void> preferences(std::shared_ptr<platform::NETunnelProviderManager> manager, bool save);
    // Whether a saved configuration is this build's service configuration.
    static bool isServiceManager(const platform::NETunnelProviderManager& manager);
    // Picks the first service configuration of the list or a new one, writes
    // the service's settings for the bootstrap and keeps it in manager();
    // "routing_mode_unsupported" (nothing kept) for a routing selection the
    // build cannot run. Saves nothing.
    void configureServiceManager(const TunnelBootstrap& bootstrap, const ManagerList& list);

    // Returns when the packet-tunnel extension may be used: at once when the
    // build does not ship it as a system extension, else after the setup
    // model's check; "system_approval_pending" when it is not enabled.
    static boost::asio::awaitable<void> ensureExtensionApproved();

    const std::shared_ptr<platform::NETunnelProviderManager>& manager() const { return manager_; }
    bool nativeIKEv2() const { return nativeIKEv2_; }
    const std::optional<std::string>& lastAccessToken() const { return lastAccessToken_; }
    std::int64_t diagnosticSequence() const { return diagnosticSequence_; }
    std::int64_t credentialGeneration() const { return credentialGeneration_; }

private:
    explicit SystemTunnelDriver(Dependencies dependencies);

    // Both stops; with `liftBlock` a configuration whose ended tunnel still
    // blocks traffic is told to stop too, and counts as stopped only once
    // the service has lifted the block. A stop that follows a successful one
    // covering as much, with no change seen since and within Limits::settled,
    // answers at once: connecting stops three times in a row.
    boost::asio::awaitable<bool> stopTunnels(bool liftBlock);
    // Something a settled stop could not know of: a start, a detection, a
    // configuration or status change the service told of.
    void changed();
    // The dependencies' clock, else the machine's.
    const platform::Clock& clock() const;
    boost::asio::awaitable<void> startPacketTunnel(TunnelBootstrap bootstrap);
    boost::asio::awaitable<std::vector<std::uint8_t>> message(std::vector<std::uint8_t> data);
    std::shared_ptr<APIClient> apiClient(const std::string& apiURL) const;
    void stopLine(const char* phase, std::int64_t status, std::int64_t count, std::int64_t active, std::int64_t flag,
                  const std::exception_ptr& error = nullptr) const;

    Dependencies dependencies_;
    bool nativeIKEv2_ = false;
    std::optional<std::string> lastAccessToken_;
    std::shared_ptr<platform::NETunnelProviderManager> manager_;
    std::int64_t diagnosticSequence_ = 0;
    std::int64_t credentialGeneration_ = 0;
    // The last stop that left nothing running; any change since drops it.
    struct Settled {
        bool liftedBlocks;
        double at;  // continuous time of its beginning
    };
    std::optional<Settled> settled_;
    std::uint64_t changes_ = 0;
    std::vector<std::uint64_t> observers_;
};

}  // namespace orvinta
