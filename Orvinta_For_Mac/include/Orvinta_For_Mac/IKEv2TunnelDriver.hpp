#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Orvinta_For_Mac/IKEv2Configuration.hpp"
#include "Orvinta_For_Mac/StopDiagnostic.hpp"
#include "Orvinta_For_Mac/TunnelDNSProbe.hpp"
#include "OrvintaCore/API/ServerSample.hpp"
#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "OrvintaCore/Tunnel/TunnelBootstrap.hpp"
#include "platform/PreferenceStore.hpp"
#include "platform/netext/NotificationCenter.hpp"

namespace orvinta {

namespace platform {
class Clock;
class NEVPNSharedManager;
}  // namespace platform
class APIClient;
class Sleeper;

// The protocol "ikev2" on the system's own IKEv2 client: the app's one
// personal VPN configuration, the session's lease kept alive beside it and
// statistics from what the app itself knows.
//
// Belongs to the main executor it is given; every operation is awaited
// there. A generation counter, advanced by every stop and every connected
// start, keeps work begun for an earlier tunnel from acting on a later one.
class IKEv2TunnelDriver final : public TunnelDriver, public std::enable_shared_from_this<IKEv2TunnelDriver> {
public:
    using APIClientFactory = std::function<std::shared_ptr<APIClient>(const std::string& apiURL)>;
    using DNSProbe = std::function<boost::asio::awaitable<DNSProbeResult>(std::string server)>;
    using PhaseSink = std::function<void(const std::string& line)>;

    struct Limits {
        std::chrono::milliseconds load{5000};
        std::chrono::milliseconds save{60000};
        std::chrono::milliseconds stopPoll{100};
        int stopAttempts = 50;
        std::chrono::milliseconds reloadWindow{2000};
        std::chrono::milliseconds reloadPoll{50};
        std::chrono::milliseconds startupTimeout{20000};
        std::chrono::milliseconds startupPoll{200};
        std::chrono::milliseconds cycle{2000};
        std::chrono::milliseconds acknowledgementPoll{500};
        int acknowledgementReads = 40;
        std::chrono::milliseconds deadlinePoll{200};
    };

    struct Dependencies {
        boost::asio::any_io_executor mainExecutor;
        // None: the app configuration's client over a transport that does not
        // wait for connectivity.
        APIClientFactory makeAPIClient;
        // None: TunnelDNSProbe::run.
        DNSProbe dnsProbe;
        // None: the machine's clocks.
        std::shared_ptr<const platform::Clock> clock;
        // None: timers on the continuous clock.
        std::shared_ptr<Sleeper> sleeper;
        // Where the retained device-key labels live; none: the standard store.
        std::optional<platform::PreferenceStore> preferences;
        Limits limits;
        // Stop lines; none: the system log.
        StopLineSink log;
        // "Orvinta ikev2: ..." phase lines; none: the system log.
        PhaseSink phaseLog;
    };

    static std::shared_ptr<IKEv2TunnelDriver> create(Dependencies dependencies);
    ~IKEv2TunnelDriver() override;
    IKEv2TunnelDriver(const IKEv2TunnelDriver&) = delete;
    IKEv2TunnelDriver& operator=(const IKEv2TunnelDriver&) = delete;

    // Returns once the system reports the tunnel connected.
    boost::asio::awaitable<void> start(TunnelBootstrap bootstrap) override;
    // True when this build's configuration is released or there was none of
    // this build's; false when the release was not confirmed. Never throws.
    boost::asio::awaitable<bool> stop() override;
    // Always a record, never an error.
    boost::asio::awaitable<TunnelStats> statistics() override;
    // Always false: a left-over tunnel of this build is stopped, never adopted.
    boost::asio::awaitable<bool> detectRunningTunnel() override;

    // Loads (false) or saves (true) the manager's preferences.
    boost::asio::awaitable<void> preferences(bool save);

    // The local lease deadline from the session's expiry dates.
    void updateDeadlines(const VPNSession& session, const ServerSample& sample);
    // The bodies of the two tasks a connected start begins.
    boost::asio::awaitable<void> maintainLease(std::int64_t generation);
    boost::asio::awaitable<void> enforceDeadline(std::int64_t generation);

    std::int64_t generation() const { return generation_; }
    const std::optional<VPNSession>& current() const { return current_; }
    const std::optional<double>& deadline() const { return deadline_; }
    const std::optional<IKEv2Statistics::Proof>& proof() const { return proof_; }
    const std::optional<TunnelBootstrap>& bootstrap() const { return bootstrap_; }
    bool maintaining() const { return maintainer_ != nullptr; }

private:
    explicit IKEv2TunnelDriver(Dependencies dependencies);

    // A task of the driver: cancelled through its signal.
    struct Task {
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        std::shared_ptr<bool> ended;
    };

    boost::asio::awaitable<void> startSequence(TunnelBootstrap bootstrap);
    std::shared_ptr<Task> spawn(std::function<boost::asio::awaitable<void>(IKEv2TunnelDriver&)> body);
    static void cancel(std::shared_ptr<Task>& task);
    std::shared_ptr<APIClient> apiClient(const std::string& apiURL) const;
    double now() const;
    std::int64_t status() const;
    void phase(const char* name, const std::exception_ptr& error = nullptr) const;
    void stopLine(const char* phase, std::int64_t status, std::int64_t flag,
                  const std::exception_ptr& error = nullptr) const;
    void lostLease();
    bool ownsSavedProfile() const;

    Dependencies dependencies_;
    std::shared_ptr<platform::NEVPNSharedManager> manager_;
    std::optional<TunnelBootstrap> bootstrap_;
    std::shared_ptr<APIClient> api_;
    std::optional<VPNSession> current_;
    std::optional<double> deadline_;
    std::optional<double> eapCredentialDeadline_;
    std::shared_ptr<Task> maintainer_;
    std::shared_ptr<Task> deadlineEnforcer_;
    std::int64_t generation_ = 0;
    std::optional<platform::NotificationCenter::Token> statusObserver_;
    std::optional<IKEv2Statistics::Proof> proof_;
};

}  // namespace orvinta
