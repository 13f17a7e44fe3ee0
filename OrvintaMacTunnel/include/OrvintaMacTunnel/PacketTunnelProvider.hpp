#pragma once

// The packet-tunnel provider of orvinta-tunnel: what the system talks to. It
// hands start, stop, cancellations and application messages to its tunnel
// runtime, and runs OpenVPN sessions through the OpenVPN provider base it
// derives from, routing them through the country-routing pipe while smart
// routing is in force.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneOpenVPNAppExtension/OpenVPNTunnelProvider.hpp"
#include "CorvaneOpenVPNManager/ProviderConfiguration.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Tunnel/PersonalOpenVPN.hpp"
#include "OrvintaMacTunnel/EngineInterface.hpp"
#include "OrvintaMacTunnel/TunnelRuntimeProvider.hpp"
#include "platform/JoiningThread.hpp"

namespace boost::asio {
class io_context;
}

namespace orvinta::tunnel {

class TunnelRuntime;

// The one-shot reply box of an OpenVPN start: the first outcome wins and
// resumes the waiting start exactly once, outside the lock.
class OpenVPNStartReply {
public:
    // Resumes the waiting start with the outcome (a null pointer is success).
    using Continuation = std::function<void(std::exception_ptr)>;

    // Records the outcome when none is recorded yet and resumes the start.
    void resolve(std::exception_ptr outcome);
    // Gives the reply its waiting start; resumed at once when an outcome is
    // already recorded.
    void attach(Continuation continuation);
    bool isPending() const;

private:
    mutable std::mutex lock_;
    Continuation continuation_;
    std::optional<std::exception_ptr> result_;
};

// The OpenVPN configurations built inside the extension.
namespace OpenVPNInExtension {
// A service session's configuration; "config_unsupported" without the CA,
// the client certificate or the server name, or with a port outside 0-65535.
corvane::OpenVPN::Configuration serviceConfiguration(const Connection& connection, const std::string& privateKey);
// A personal profile's configuration from its parsed text and summary.
corvane::OpenVPN::Configuration personalConfiguration(const corvane::OpenVPN::Configuration& parsed,
                                                      const PersonalOpenVPN& summary, PersonalDNS dns);
// How long a personal start waits for the tunnel.
std::chrono::seconds personalWatchdog(std::int64_t remoteCount, std::int64_t serverPollTimeout);
// The keychain service of personal OpenVPN passwords.
std::string personalPasswordService();
// The label of the queue the base class's start and stop run on.
std::string lifecycleQueueLabel();
}  // namespace OpenVPNInExtension

class PacketTunnelProvider : public corvane::OpenVPNTunnelProvider, public TunnelRuntimeProvider {
public:
    // The start completion (taking an optional error) or the stop completion.
    struct Completion {
        std::function<void(std::optional<platform::PlatformError>)> callback;
    };
    // The optional reply completion of a provider message.
    struct DataCompletion {
        MessageCompletion callback;
    };

    // Tests give a scripted engine; the program runs the linked one.
    explicit PacketTunnelProvider(const EngineFunctions& engine = EngineFunctions::linked());
    ~PacketTunnelProvider() override;

    // --- The system's calls ---
    std::optional<platform::NETunnelProviderProtocol> protocolConfiguration() const override;
    void startTunnel(std::optional<StartOptions> options, ErrorCompletion completionHandler) override;
    void stopTunnel(platform::NEProviderStopReason reason, std::function<void()> completionHandler) override;
    void cancelTunnelWithError(std::optional<platform::PlatformError> error) override;
    void handleAppMessage(std::vector<std::uint8_t> messageData, MessageCompletion completionHandler) override;

    // --- Hooks of the OpenVPN base ---
    std::shared_ptr<corvane::TunnelInterface> packetTunnelInterface() override;
    platform::NEPacketTunnelNetworkSettings prepareNetworkSettings(platform::NEPacketTunnelNetworkSettings settings) override;
    bool exitsProcessOnMacStop() const override { return false; }

    // --- What the runtime calls ---
    std::shared_ptr<platform::NEPacketTunnelFlow> packetFlow() const override;
    bool reasserting() const override;
    void setTunnelNetworkSettings(std::optional<platform::NEPacketTunnelNetworkSettings> settings,
                                  platform::NEPacketTunnelProvider::ErrorCompletion completion) override;
    boost::asio::awaitable<void> startOpenVPN(Connection connection, std::string privateKey) override;
    boost::asio::awaitable<void> startPersonalOpenVPN(PersonalProfile profile) override;
    boost::asio::awaitable<void> stopOpenVPN() override;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> openVPNDataCount() const override;
    void setCountryPipe(std::shared_ptr<CountryRoutingPipe> pipe) override;
    void clearCountryPipe() override;

    const std::shared_ptr<TunnelRuntime>& runtime() const { return runtime_; }
    // The executor the provider's tasks run on.
    boost::asio::any_io_executor taskExecutor() const;

    // Settings of the extension's build; tests replace them before a start.
    // The clock the start watchdog sleeps on (the continuous clock).
    std::shared_ptr<Sleeper> watchdogSleeper = makeContinuousSleeper();
    // The watchdog of a service start.
    std::chrono::seconds serviceWatchdog{20};

    // Views for tests.
    std::optional<corvane::OpenVPN::ProviderConfiguration> vpnConfiguration() const;
    std::optional<std::string> personalPasswordAccount() const;
    bool hasPendingOpenVPNStart() const;

protected:
    // Publishes the run's socket mark to the tunnel engine.
    void exportSocketMark();

private:
    struct StartTask;

    boost::asio::awaitable<void> commonWait(std::chrono::nanoseconds delay, const char* label);
    void installTransient(platform::NETunnelProviderProtocol protocol, corvane::OpenVPN::ProviderConfiguration configuration);
    std::shared_ptr<PacketTunnelProvider> self();
    std::shared_ptr<CountryRoutingPipe> installedPipe() const;

    std::shared_ptr<boost::asio::io_context> tasks_;
    platform::JoiningThread taskThread_;

    mutable std::mutex countryLock_;
    std::shared_ptr<CountryRoutingPipe> countryPipe_;
    mutable std::mutex protocolLock_;
    std::optional<platform::NETunnelProviderProtocol> transientProtocol_;
    std::optional<corvane::OpenVPN::ProviderConfiguration> vpnConfiguration_;
    std::shared_ptr<OpenVPNStartReply> pendingOpenVPNStart_;
    // The OpenVPN start's and stop's queue; its thread starts with its first
    // use (a tunnel of another protocol has none).
    boost::asio::io_context& openVPNControlQueue();
    std::shared_ptr<boost::asio::io_context> openVPNControlQueue_;
    std::once_flag controlThreadStarted_;
    platform::JoiningThread controlThread_;
    // Written by the personal start and read by the stop, which the runtime
    // never runs at once; guarded by protocolLock_ for the views.
    std::optional<std::string> personalPasswordAccount_;
    std::shared_ptr<TunnelRuntime> runtime_;
    std::mutex lifecycle_;
    std::shared_ptr<StartTask> startingTask_;
};

}  // namespace orvinta::tunnel
