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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Orvinta_For_Mac/PersonalServers.hpp"
#include "OrvintaCore/Core/UUID.hpp"
#include "OrvintaCore/Tunnel/ConnectionState.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"
#include "OrvintaCore/Tunnel/PersonalProfileStore.hpp"
#include "OrvintaCore/Tunnel/TunnelStats.hpp"

namespace orvinta {

namespace platform {
class Clock;
class NEVPNManager;
class NETunnelProviderManager;
class NETunnelProviderSession;
}  // namespace platform
class Sleeper;
class Vault;

// The tunnel-provider configurations one read of the service handed back.
struct PersonalManagerList {
    std::vector<std::shared_ptr<platform::NETunnelProviderManager>> values;
};

// The user's own servers: the profiles kept in the keychain and the one
// personal tunnel configuration that runs whichever of them is started.
// The tunnel is followed through the service's status of that configuration;
// verified traffic in its statistics promotes it to connected.
//
// Belongs to the main executor (a strand or a one-thread context): call every
// operation there. Asynchronous operations suspend only at calls into the
// tunnel service and at pauses; `generation` tells a resumed step that a newer
// operation owns the model. Always owned by a std::shared_ptr (see create).
class PersonalServerModel final : public PersonalServers, public std::enable_shared_from_this<PersonalServerModel> {
public:
    // Time limits of the calls into the service and of the waits.
    struct Limits {
        std::chrono::milliseconds list{5000};
        std::chrono::milliseconds save{60000};
        std::chrono::milliseconds reread{5000};
        std::chrono::milliseconds stats{3000};
        std::chrono::milliseconds poll{100};
        int stopPolls = 50;
        std::chrono::milliseconds monitorPause{2000};
    };

    struct Dependencies {
        boost::asio::any_io_executor mainExecutor;
        // Where the profiles live. None: the keychain vault of the local-only
        // placeholder address.
        std::shared_ptr<Vault> vault;
        // Returns when the packet-tunnel extension may be used. None:
        // SystemTunnelDriver::ensureExtensionApproved().
        std::function<boost::asio::awaitable<void>()> extensionApproval;
        // Continuous time for the start's deadline. None: the machine's clocks.
        std::shared_ptr<const platform::Clock> clock;
        // Every pause and timeout. None: timers on the continuous clock.
        std::shared_ptr<Sleeper> sleeper;
        Limits limits;
    };

    // The observable fields; `profiles`, `startingProfile` and `observer` are
    // told on every write, the others only when they change.
    enum class Field {
        profiles,
        active,
        state,
        verified,
        generation,
        busy,
        lastOwnershipDiagnostic,
        error,
        manager,
        loading,
        startingProfile,
        pendingPreferenceWrites,
    };
    using Observer = std::function<void(Field)>;

    // The address that only keys the profiles' own keychain vault.
    static constexpr std::string_view vaultPlaceholderURL = "https://personal.orvinta.invalid/local-only";

    static std::shared_ptr<PersonalServerModel> create(Dependencies dependencies);
    ~PersonalServerModel() override;
    PersonalServerModel(const PersonalServerModel&) = delete;
    PersonalServerModel& operator=(const PersonalServerModel&) = delete;

    // Several observers may listen (the app model's adapter, the screens).
    std::uint64_t addObserver(Observer observer);
    void removeObserver(std::uint64_t token);

    // PersonalServers
    std::optional<UUID> active() const override { return active_; }
    std::int64_t generation() const override { return generation_; }
    std::vector<PersonalProfile> profiles() const override { return profiles_; }
    void setError(std::optional<std::string> error) override;
    boost::asio::awaitable<void> load() override;
    boost::asio::awaitable<bool> disconnect(std::optional<UUID> expected) override;
    boost::asio::awaitable<void> connect(PersonalProfile profile) override;
    boost::asio::awaitable<OfficialTunnelSignature> officialTunnelSignature() override;

    ConnectionState state() const override { return state_; }
    bool verified() const { return verified_; }
    bool busy() const { return busy_; }
    bool loading() const { return loading_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<std::string>& lastOwnershipDiagnostic() const { return lastOwnershipDiagnostic_; }
    const std::optional<PersonalProfile>& startingProfile() const { return startingProfile_; }
    const std::set<UUID>& pendingPreferenceWrites() const { return pendingPreferenceWrites_; }
    const std::shared_ptr<platform::NETunnelProviderManager>& manager() const { return manager_; }
    bool monitoring() const { return monitor_ != nullptr; }
    bool observing() const { return observerToken_.has_value(); }

    // Stores the profile in place of the one with its id; "device_busy"
    // while busy or for the active profile; store failures are passed on.
    void save(const PersonalProfile& profile);
    // Removes a stored profile; nothing while busy or for the active
    // profile; store failures become `error`.
    boost::asio::awaitable<void> deleteProfile(UUID id);

    // The active profile, else the one being started.
    std::optional<PersonalProfile> activeProfile() const;
    // "WireGuard", "OpenVPN" or the localised "自有服务器".
    std::string activeProtocolTitle() const;
    // The localised state of the personal tunnel.
    std::string statusText() const;

    // Maps the tracked configuration's status onto active, state and
    // verified, and starts or stops the statistics monitor. `keepSelection`
    // keeps the selection when the tracked tunnel names no profile.
    void applyTunnelStatus(bool keepSelection);

    // The bounded calls into the tunnel service. `context` names the caller.
    boost::asio::awaitable<PersonalManagerList> loadManagers(std::string_view context);
    boost::asio::awaitable<bool> preferences(std::shared_ptr<platform::NEVPNManager> manager, bool save,
                                             std::string_view context);
    boost::asio::awaitable<TunnelStats> readStats(std::shared_ptr<platform::NETunnelProviderSession> session);

    // Ownership of saved configurations, read on the main executor.
    static bool isOwnedPersonalManager(const platform::NETunnelProviderManager& manager);
    static bool isLiveOfficialManager(const platform::NETunnelProviderManager& manager);
    static bool isTunnelAlive(const platform::NETunnelProviderManager& manager);

    // How long a start waits for the tunnel to connect.
    static std::chrono::seconds startWaitLimit(const PersonalProfile& profile);
    // The signature's seconds: shortest round-trip form, ".0" when whole.
    static std::string signatureSeconds(double seconds);

private:
    explicit PersonalServerModel(Dependencies dependencies);

    void notify(Field field);
    template <class T>
    void assign(T& slot, T value, Field field) {
        if (slot == value) return;
        slot = std::move(value);
        notify(field);
    }
    void setActive(std::optional<UUID> value) { assign(active_, std::move(value), Field::active); }
    void setState(ConnectionState value) { assign(state_, value, Field::state); }
    void setVerified(bool value) { assign(verified_, value, Field::verified); }
    void setBusy(bool value) { assign(busy_, value, Field::busy); }
    void setLoading(bool value) { assign(loading_, value, Field::loading); }
    void setStartingProfile(std::optional<PersonalProfile> value);
    void setProfiles(std::vector<PersonalProfile> value);
    void setManager(std::shared_ptr<platform::NETunnelProviderManager> value);
    void bumpGeneration();
    void stopMonitor();
    void startMonitor(const std::shared_ptr<platform::NETunnelProviderManager>& manager);
    void registerObserver();
    boost::asio::awaitable<void> runStart(PersonalProfile profile, std::int64_t started);
    boost::asio::awaitable<void> monitorLoop(std::weak_ptr<PersonalServerModel> weak, std::int64_t started,
                                             const void* identity,
                                             std::shared_ptr<platform::NETunnelProviderManager> manager,
                                             std::shared_ptr<platform::NETunnelProviderSession> session,
                                             std::optional<UUID> profile);
    double now() const;

    Dependencies dependencies_;
    PersonalProfileStore store_;

    std::vector<PersonalProfile> profiles_;
    std::optional<UUID> active_;
    ConnectionState state_ = ConnectionState::disconnected;
    bool verified_ = false;
    std::int64_t generation_ = 0;
    bool busy_ = false;
    std::optional<std::string> lastOwnershipDiagnostic_;
    std::optional<std::string> error_;
    std::shared_ptr<platform::NETunnelProviderManager> manager_;
    std::optional<std::uint64_t> observerToken_;
    std::shared_ptr<boost::asio::cancellation_signal> monitor_;
    const void* monitorManager_ = nullptr;
    bool loading_ = false;
    std::optional<PersonalProfile> startingProfile_;
    std::set<UUID> pendingPreferenceWrites_;

    std::uint64_t nextObserver_ = 1;
    std::vector<std::pair<std::uint64_t, Observer>> observers_;
};

}  // namespace orvinta
