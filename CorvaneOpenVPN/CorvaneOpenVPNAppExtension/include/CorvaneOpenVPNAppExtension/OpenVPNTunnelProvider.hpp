#pragma once

// The OpenVPN packet-tunnel provider: one session at a time over one link to
// one server endpoint, reconnected over the configuration's remotes, with the
// negotiated network settings applied and progress published to the
// application group's shared preference suite.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "CorvaneAppExtension/GenericSocket.hpp"
#include "CorvaneCore/Log.hpp"
#include "CorvaneOpenVPNAppExtension/ConnectionStrategy.hpp"
#include "CorvaneOpenVPNManager/CorvaneOpenVPNError.hpp"
#include "CorvaneOpenVPNManager/ProviderConfiguration.hpp"
#include "CorvaneOpenVPNProtocol/OpenVPNSession.hpp"
#include "platform/JoiningThread.hpp"
#include "platform/netext/NEPacketTunnelProvider.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane {

// A CorvaneOpenVPNError raised by the provider itself.
class CorvaneOpenVPNFailure : public std::runtime_error {
public:
    explicit CorvaneOpenVPNFailure(CorvaneOpenVPNError error);
    CorvaneOpenVPNError error() const { return error_; }

private:
    CorvaneOpenVPNError error_;
};

// The published last error for an error (nothing where the mapping has none).
std::optional<CorvaneOpenVPNError> lastErrorCode(const std::exception_ptr& error);

// An error as the system gets it: platform errors as they are, the kit's
// errors in domains of their own.
orvinta::platform::PlatformError systemError(const std::exception_ptr& error);

class OpenVPNTunnelProvider : public orvinta::platform::NEPacketTunnelProvider,
                              public GenericSocketDelegate,
                              public OpenVPNSessionDelegate,
                              public SocketOpening {
public:
    class ConfigurationError : public std::runtime_error {
    public:
        enum class Case { parameter, credentials, prngInitialization, certificateSerialization };
        static constexpr const char* domain = "OpenVPNTunnelProvider.ConfigurationError";

        static ConfigurationError parameter(std::string name) { return {Case::parameter, std::move(name)}; }
        static ConfigurationError credentials(std::string details) { return {Case::credentials, std::move(details)}; }
        static ConfigurationError prngInitialization() { return {Case::prngInitialization, {}}; }
        static ConfigurationError certificateSerialization() { return {Case::certificateSerialization, {}}; }

        Case kind() const { return kind_; }
        // The missing part's name (parameter) or the details (credentials).
        const std::string& text() const { return text_; }

    private:
        ConfigurationError(Case kind, std::string text);
        Case kind_;
        std::string text_;
    };

    OpenVPNTunnelProvider();
    ~OpenVPNTunnelProvider() override;

    // Settings, read at the moments their comments say; times in milliseconds.
    std::optional<std::string> appVersion;
    std::string logSeparator = "--- EOF ---";
    std::int64_t maxLogSize = 20000;
    LogLevel debugLogLevel = LogLevel::debug;
    int dnsTimeout = 3000;
    int socketTimeout = 5000;
    int shutdownTimeout = 2000;
    int reconnectionDelay = 1000;
    int maxLinkFailures = 3;
    double serverPollTimeout = 10.0;
    int dataCountInterval = 0;
    std::vector<std::string> fallbackDNSServers = {"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111",
                                                   "2606:4700:4700::1001"};

    // Hooks.
    // The tunnel bound to the session once the settings are applied.
    virtual std::shared_ptr<TunnelInterface> packetTunnelInterface();
    // The settings to apply; may throw, which counts as a refusal.
    virtual orvinta::platform::NEPacketTunnelNetworkSettings prepareNetworkSettings(
        orvinta::platform::NEPacketTunnelNetworkSettings settings);
    // Whether the process ends (status 0) once a stop or disposal is done.
    virtual bool exitsProcessOnMacStop() const { return true; }

    // <tmp>/Orvinta-OpenVPN/Library/Caches, 0700, created when missing;
    // throws std::filesystem::filesystem_error.
    std::filesystem::path cachesURL() const;

    // The system's calls.
    void startTunnel(std::optional<StartOptions> options, ErrorCompletion completionHandler) override;
    void stopTunnel(orvinta::platform::NEProviderStopReason reason, std::function<void()> completionHandler) override;
    void sleep(std::function<void()> completionHandler) override;
    void wake() override;
    void setReasserting(bool reasserting) override;

    // The serial queue everything but the system's calls runs on; its thread
    // starts with the first call, so a provider that runs no OpenVPN session
    // has none.
    boost::asio::any_io_executor tunnelQueue() const;

    // Views for logs and tests, valid on the tunnel queue.
    const std::optional<OpenVPN::ProviderConfiguration>& configuration() const { return cfg_; }
    const std::shared_ptr<ConnectionStrategy>& strategy() const { return strategy_; }
    const std::shared_ptr<OpenVPNSession>& session() const { return session_; }
    const std::shared_ptr<GenericSocket>& socket() const { return socket_; }

    // GenericSocketDelegate.
    void socketDidTimeout(const std::shared_ptr<GenericSocket>& socket) override;
    void socketDidBecomeActive(const std::shared_ptr<GenericSocket>& socket) override;
    void socketDidShutdown(const std::shared_ptr<GenericSocket>& socket, bool failure) override;
    void socketHasBetterPath(const std::shared_ptr<GenericSocket>& socket) override;

    // OpenVPNSessionDelegate.
    void sessionDidStart(OpenVPNSession& session, const std::string& remoteAddress,
                         const std::optional<std::string>& remoteProtocol,
                         const OpenVPN::Configuration& options) override;
    void sessionDidStop(OpenVPNSession& session, std::exception_ptr error, bool shouldReconnect) override;

    // SocketOpening: a UDP session or TCP connection outside the tunnel.
    std::shared_ptr<GenericSocket> openSocket(const Endpoint& endpoint) override;

protected:
    // Ends the process with status 0 (after exitsProcessOnMacStop said so).
    virtual void exitProcess();

private:
    void connectTunnel(std::shared_ptr<GenericSocket> upgradedSocket);
    void connectTunnelVia(const std::shared_ptr<GenericSocket>& socket);
    void finishTunnelDisconnection(std::exception_ptr error);
    void renewSession();
    void disposeTunnel(std::exception_ptr error);
    void reallyDisposeTunnel(std::exception_ptr error);
    void refreshDataCount();
    void logCurrentSSID();
    void flushLog();
    void setUpLogging(const OpenVPN::ProviderConfiguration& configuration);
    void publishLastError(const std::optional<CorvaneOpenVPNError>& error);
    void handleSettingsAnswer(std::exception_ptr error);
    // Runs `block` on the tunnel queue and waits for it.
    void runOnTunnelQueue(const std::function<void()>& block);
    std::weak_ptr<OpenVPNTunnelProvider> weakSelf();

    std::shared_ptr<boost::asio::io_context> io_;
    mutable std::once_flag tunnelThreadStarted_;
    mutable orvinta::platform::JoiningThread tunnelThread_;
    const int prngSeedLength_ = 64;
    std::optional<OpenVPN::ProviderConfiguration> cfg_;
    std::shared_ptr<ConnectionStrategy> strategy_;
    std::shared_ptr<OpenVPNSession> session_;
    std::shared_ptr<GenericSocket> socket_;
    ErrorCompletion pendingStartHandler_;
    std::function<void()> pendingStopHandler_;
    bool isCountingData_ = false;
    bool shouldReconnect_ = false;
    bool dataCountArmed_ = false;
    bool sessionStartedOnSocket_ = false;
};

}  // namespace corvane
