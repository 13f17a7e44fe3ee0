/*
 * Holds the observable state of one personal VPN connection and keeps it in step with the system's
 * tunnel managers. load() publishes the stored profiles, lists the managers, adopts the best match
 * as manager_ and has applyTunnelStatus derive the visible state from it. From then on a status
 * notification, posted to the main executor, repeats that last step. Work that suspends compares
 * generation_ and busy_ after resuming, so a slow reply cannot overwrite a newer start or stop.
 */
#include "Orvinta_For_Mac/PersonalServerModel.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "platform/Clock.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/NotificationCenter.hpp"

namespace orvinta {

using platform::NETunnelProviderManager;
using platform::NEVPNStatus;
using platform::PropertyValue;

namespace {

// Disconnecting counts as live because the tunnel is not down yet: a start must still be refused
// and a stop must keep waiting. Invalid and disconnected are the states that fall outside.
bool live(NEVPNStatus status) {
    return status == NEVPNStatus::connecting || status == NEVPNStatus::connected ||
           status == NEVPNStatus::reasserting || status == NEVPNStatus::disconnecting;
}

std::optional<PropertyValue::Dictionary> providerConfiguration(const NETunnelProviderManager& manager) {
    const auto protocol = manager.protocolConfiguration();
    if (!protocol) return std::nullopt;
    return protocol->providerConfiguration;
}

bool owned(const NETunnelProviderManager& manager) {
    const auto protocol = manager.protocolConfiguration();
    if (!protocol) return false;
    return AppConfiguration::ownsConfiguration(protocol->providerBundleIdentifier, protocol->providerConfiguration);
}

}  // namespace

// The coroutines call shared_from_this(), so an instance has to be owned by a shared_ptr from the
// beginning. The executor has no default, and the status observer and the monitor both post to it,
// hence the early throw.
std::shared_ptr<PersonalServerModel> PersonalServerModel::create(Dependencies dependencies) {
    if (!dependencies.mainExecutor) throw std::invalid_argument("PersonalServerModel needs a main executor");
    return std::shared_ptr<PersonalServerModel>(new PersonalServerModel(std::move(dependencies)));
}

// The vault, sleeper and approval step get defaults here, while a null clock stays null and is
// handled in now(). store_ reads dependencies_, so dependencies_ has to be declared before it in
// the class.
PersonalServerModel::PersonalServerModel(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      store_(dependencies_.vault ? dependencies_.vault : AppConfiguration::credentialVault(vaultPlaceholderURL)) {
    if (!dependencies_.sleeper) dependencies_.sleeper = makeContinuousSleeper();
    if (!dependencies_.extensionApproval)
        dependencies_.extensionApproval = [] { return SystemTunnelDriver::ensureExtensionApproved(); };
}

// The monitor holds the model weakly and ends by itself once it is gone.
PersonalServerModel::~PersonalServerModel() {
    // The application's model lives as long as the process; a shorter-lived
    // one (tests) must not leave its executor in the centre.
    if (observerToken_) platform::NotificationCenter::defaultCenter().removeObserver(*observerToken_);
}

std::uint64_t PersonalServerModel::addObserver(Observer observer) {
    const std::uint64_t token = nextObserver_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void PersonalServerModel::removeObserver(std::uint64_t token) {
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void PersonalServerModel::notify(Field field) {
    // An observer may add or remove observers while told.
    const auto observers = observers_;
    // The round runs over the copy, so an observer removed during it is still called once more,
    // and one added during it waits for the next change.
    for (const auto& [token, observer] : observers)
        if (observer) observer(field);
}

double PersonalServerModel::now() const {
    return dependencies_.clock ? dependencies_.clock->continuous() : platform::systemClock().continuous();
}

void PersonalServerModel::setError(std::optional<std::string> error) { assign(error_, std::move(error), Field::error); }

void PersonalServerModel::setProfiles(std::vector<PersonalProfile> value) {
    profiles_ = std::move(value);
    notify(Field::profiles);
}

void PersonalServerModel::setStartingProfile(std::optional<PersonalProfile> value) {
    startingProfile_ = std::move(value);
    notify(Field::startingProfile);
}

void PersonalServerModel::setManager(std::shared_ptr<NETunnelProviderManager> value) {
    assign(manager_, std::move(value), Field::manager);
}

// A coroutine copies the number before it suspends and compares afterwards; a difference means its
// result belongs to an earlier selection and has to be dropped.
void PersonalServerModel::bumpGeneration() {
    ++generation_;
    notify(Field::generation);
}

// Ownership alone does not separate the two kinds of tunnel; the personal_profile_id key does.
// isLiveOfficialManager applies the same key the other way round.
bool PersonalServerModel::isOwnedPersonalManager(const NETunnelProviderManager& manager) {
    if (!owned(manager)) return false;
    const auto configuration = providerConfiguration(manager);
    return configuration && configuration->contains("personal_profile_id");
}

bool PersonalServerModel::isLiveOfficialManager(const NETunnelProviderManager& manager) {
    if (!owned(manager)) return false;
    const auto configuration = providerConfiguration(manager);
    if (configuration && configuration->contains("personal_profile_id")) return false;
    return isTunnelAlive(manager);
}

bool PersonalServerModel::isTunnelAlive(const NETunnelProviderManager& manager) {
    return live(const_cast<NETunnelProviderManager&>(manager).connection().status());
}

// Returns without effect while another load, a start or a stop runs. A store failure is published
// as the error but does not end the load, because a tunnel may be running whether or not the
// profiles can be read.
boost::asio::awaitable<void> PersonalServerModel::load() {
    const auto self = shared_from_this();
    if (loading_ || busy_) co_return;
    setLoading(true);
    try {
        setProfiles(store_.all());
    } catch (...) {
        setError(errorText(std::current_exception()));
    }
    const std::int64_t started = generation_;
    PersonalManagerList list;
    try {
        list = co_await loadManagers("personal-load");
    } catch (...) {
        if (auto diagnostic = diagnosticText("personal-load", std::current_exception()))
            assign(lastOwnershipDiagnostic_, std::move(diagnostic), Field::lastOwnershipDiagnostic);
        setLoading(false);
        co_return;
    }
    // The list may have taken a while. If the caller cancelled, a start or stop took over, or the
    // generation moved, adopting a manager now would undo newer state.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none || busy_ || generation_ != started) {
        setLoading(false);
        co_return;
    }
    assign(lastOwnershipDiagnostic_, std::optional<std::string>(), Field::lastOwnershipDiagnostic);

    std::shared_ptr<NETunnelProviderManager> candidate;
    // The first owned manager is a fallback, and a live one beats it and ends the search. With
    // idle A, live B and live C, the candidate becomes B.
    for (const auto& manager : list.values) {
        if (!manager || !isOwnedPersonalManager(*manager)) continue;
        if (!candidate) candidate = manager;
        if (isTunnelAlive(*manager)) {
            candidate = manager;
            break;
        }
    }
    const auto profileText = [](const std::shared_ptr<NETunnelProviderManager>& manager) -> std::optional<std::string> {
        if (!manager) return std::nullopt;
        const auto configuration = providerConfiguration(*manager);
        if (!configuration) return std::nullopt;
        const auto found = configuration->find("personal_profile_id");
        if (found == configuration->end() || !found->second.text()) return std::nullopt;
        return *found->second.text();
    };
    const auto candidateID = profileText(candidate);
    const auto trackedID = profileText(manager_);
    // Managers are compared by pointer below, and a new listing can hold a different object for
    // the same tunnel. When both are alive and carry the same profile ID, the tracked one stays,
    // so its monitor and verified state survive the reload.
    const bool sameTunnel = candidateID && trackedID && *candidateID == *trackedID && candidate && manager_ &&
                            isTunnelAlive(*candidate) && isTunnelAlive(*manager_);
    // The candidate may also be null here, which drops a manager that is no longer listed. The
    // generation moves first so that replies meant for the old manager are already stale.
    if (candidate != manager_ && !sameTunnel) {
        bumpGeneration();
        stopMonitor();
        setManager(candidate);
        setVerified(false);
    }
    applyTunnelStatus(false);
    registerObserver();
    setLoading(false);
}

// Registers once and returns at once on later loads. The callback holds the model weakly, so the
// notification centre does not keep it alive.
void PersonalServerModel::registerObserver() {
    if (observerToken_) return;
    const std::weak_ptr<PersonalServerModel> weak = weak_from_this();
    const auto executor = dependencies_.mainExecutor;
    observerToken_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::NEVPNStatusDidChangeNotification, std::monostate{}, executor,
        [weak, executor](const platform::Notification&) {
            boost::asio::post(executor, [weak] {
                if (const auto model = weak.lock()) model->applyTunnelStatus(false);
            });
        });
    notify(Field::manager);
}

void PersonalServerModel::save(const PersonalProfile& profile) {
    // Editing the active profile would leave the stored copy different from the one the tunnel was
    // started with. An empty active_ equals no ID, so it blocks nothing.
    if (busy_ || active_ == profile.id()) throw APIProblem::local("device_busy");
    store_.save(profile);
    setProfiles(store_.all());
}

// Unlike save(), which throws to its caller, a refused deletion returns quietly and a store
// failure ends up in the error field.
boost::asio::awaitable<void> PersonalServerModel::deleteProfile(UUID id) {
    const auto self = shared_from_this();
    if (busy_ || active_ == id) co_return;
    try {
        store_.deleteProfile(id);
        setProfiles(store_.all());
    } catch (...) {
        setError(errorText(std::current_exception()));
    }
}

// The stored copy wins. The starting profile covers an active ID that is not in profiles_, and the
// case where nothing is active yet.
std::optional<PersonalProfile> PersonalServerModel::activeProfile() const {
    if (active_) {
        for (const PersonalProfile& profile : profiles_)
            if (profile.id() == *active_) return profile;
    }
    return startingProfile_;
}

std::string PersonalServerModel::activeProtocolTitle() const {
    const auto profile = activeProfile();
    if (profile && profile->kind() == "wireguard") return "WireGuard";
    if (profile && profile->kind() == "openvpn") return "OpenVPN";
    return L10n::text("自有服务器");
}

std::string PersonalServerModel::statusText() const {
    switch (state_) {
        case ConnectionState::connecting:
            // The text speaks of waiting for the handshake because this state also covers a tunnel
            // the system reports as connected but whose statistics are not verified yet.
            return L10n::text("隧道已建立，等待握手");
        case ConnectionState::connected:
            return L10n::text("已连接");
        case ConnectionState::disconnecting:
            return L10n::text("正在断开");
        case ConnectionState::reconnecting:
            return L10n::text("正在重新连接");
        case ConnectionState::failed:
            return L10n::text("连接未完成");
        default:
            return L10n::text("未连接");
    }
}

}  // namespace orvinta
