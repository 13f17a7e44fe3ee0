/*
 * Lets one coordinator switch between the official tunnel, run by the connection controller, and a
 * personal one. The coordinator reads the current activity as a snapshot, stops and starts through
 * coroutines, and reports the outcome back. Snapshots are compared across awaits to notice a
 * connection that changed meanwhile. An official tunnel the controller does not own is remembered
 * by its signature and counts as in use until a later check finds it gone.
 */
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <syslog.h>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/AppModel.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "OrvintaCore/Connection/VPNModeSwitchError.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "Orvinta_For_Mac/StopDiagnostic.hpp"

namespace orvinta {
namespace {

[[noreturn]] void throwCancelled() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

std::string identityText(const void* object) {
    // Room for "0x", two hex digits per byte and the terminator: 2 + 16 + 1 = 19 characters with
    // 8-byte pointers. snprintf cuts longer text short instead of overrunning.
    char text[2 + 2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof text, "%p", object);
    return text;
}

// The coordinator's stop and start: coroutines of their own, so that their
// frames hold what they need by value.
boost::asio::awaitable<bool> stopThrough(std::weak_ptr<AppModel> weak) {
    const std::shared_ptr<AppModel> model = weak.lock();
    // A stop that could not be carried out must not be reported as done.
    if (!model) co_return false;
    const bool stopped = co_await model->stopActiveTunnel();
    co_return stopped;
}

boost::asio::awaitable<void> startThrough(std::weak_ptr<AppModel> weak, VPNConnectionTarget target) {
    const std::shared_ptr<AppModel> model = weak.lock();
    if (!model) throwCancelled();
    co_await model->startTarget(std::move(target));
}

}  // namespace

bool AppModel::personalActive() const { return personal_ && personal_->active().has_value(); }

bool AppModel::countryRoutingEnabled() {
    // Without a default label the compiler can warn about an environment missing from the list; a
    // value outside it gives false.
    switch (AppConfiguration::deployment().environment()) {
        case AppEnvironment::local:
        case AppEnvironment::dev:
        case AppEnvironment::prod:
            return true;
    }
    return false;
}

// Joins the controller's address, the generation and the unrestored signature, as in
// "0x6000:3:known". A new official start or a newly found signature changes the text, which
// snapshot comparisons depend on.
std::string AppModel::officialToken() const {
    return identityText(connection_.get()) + ":" + std::to_string(officialGeneration_) + ":" +
           unrestoredOfficialIdentity_.value_or("known");
}

VPNActivitySnapshot AppModel::activitySnapshot() const {
    const bool inUse = connectionInUse();
    std::optional<std::string> official;
    // An idle controller that still has a session or a pending authorization also gets an official
    // identity, since it has something left to stop. It is then not marked as in use.
    if (inUse || (connection_ && (connection_->sessionID() || connection_->hasPendingAuthorization()))) {
        official = officialToken();
    }
    const std::optional<UUID> personal = personal_ ? personal_->active() : std::nullopt;
    // Without a personal tunnel the generation is given as 0, so its counter cannot make two
    // otherwise equal snapshots differ.
    return VPNActivitySnapshot(official, inUse && official.has_value(), personal,
                               personal ? personal_->generation() : 0);
}

// Made on first use and then kept. The callbacks hold the model weakly, because the model owns the
// coordinator and strong captures would form a cycle.
const std::shared_ptr<VPNModeCoordinator>& AppModel::vpnCoordinator() {
    if (vpnCoordinator_) return vpnCoordinator_;
    const std::weak_ptr<AppModel> forSnapshot = weak_from_this();
    const std::weak_ptr<AppModel> forStop = weak_from_this();
    const std::weak_ptr<AppModel> forStart = weak_from_this();
    const std::weak_ptr<AppModel> forCompleted = weak_from_this();
    const std::weak_ptr<AppModel> forFailed = weak_from_this();
    vpnCoordinator_ = std::make_shared<VPNModeCoordinator>(
        main_,
        [forSnapshot] {
            const std::shared_ptr<AppModel> model = forSnapshot.lock();
            return model ? model->activitySnapshot() : VPNActivitySnapshot();
        },
        [forStop] { return stopThrough(forStop); },
        [forStart](VPNConnectionTarget target) { return startThrough(forStart, std::move(target)); },
        [forCompleted](const VPNConnectionTarget& target) {
            if (const std::shared_ptr<AppModel> model = forCompleted.lock()) model->switchCompleted(target);
        },
        [forFailed](std::exception_ptr error) {
            if (const std::shared_ptr<AppModel> model = forFailed.lock()) model->switchFailed(std::move(error));
        });
    return vpnCoordinator_;
}

// An empty id matches nothing, so a missing session id is not taken for ownership.
bool AppModel::officialSessionMatches(const std::string& sessionID) const {
    return !sessionID.empty() && connection_ && connection_->sessionID() == std::optional<std::string>(sessionID);
}

boost::asio::awaitable<void> AppModel::refreshOfficialIdentity() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    const OfficialTunnelSignature found = co_await personal_->officialTunnelSignature();
    if (!found.signature) {
        setUnrestoredOfficialIdentity(std::nullopt);
        co_return;
    }
    // Owned means the controller is busy with the very session that the signature names.
    const bool owned = connection_ && connection_->busy() && found.sessionID && officialSessionMatches(*found.sessionID);
    // A recorded identity is replaced by the newest signature even if the tunnel now looks owned;
    // here only a missing signature clears it. An owned tunnel with nothing recorded stays
    // unrecorded.
    if (unrestoredOfficialIdentity_ || !owned) setUnrestoredOfficialIdentity(found.signature);
}

// Stops the personal tunnel first, then the official one. True means that the controller is
// disconnected with no session or pending authorization, and that no official signature remains.
// The request concerns the connection seen at the start, so a change found on the way throws
// changedConnection.
boost::asio::awaitable<bool> AppModel::stopActiveTunnel() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    const VPNActivitySnapshot before = activitySnapshot();
    co_await personal_->load();
    co_await refreshOfficialIdentity();
    // Nothing has been stopped yet, so the snapshots are compared whole.
    if (activitySnapshot() != before) throw VPNModeSwitchError(VPNModeSwitchError::changedConnection);
    const bool personalStopped = co_await personal_->disconnect(before.personal());
    if (!personalStopped) co_return false;
    co_await refreshOfficialIdentity();
    // Just the official part is compared this time: the personal part is expected to change
    // through the stop above.
    if (activitySnapshot().official() != before.official()) {
        throw VPNModeSwitchError(VPNModeSwitchError::changedConnection);
    }
    // Held locally, since setConnection may replace the member during the await; the checks below
    // must read the controller that was stopped.
    const std::shared_ptr<ConnectionController> controller = connection_;
    co_await controller->disconnect();
    const bool stopped = controller->state() == ConnectionState::disconnected && !controller->sessionID() &&
                         !controller->hasPendingAuthorization();
    const std::exception_ptr cleanup = controller->cleanupError();
    const std::optional<APIProblem> cleanupProblem = problemIn(cleanup);
    // The status is -1 when there is no cleanup error or when the error carries no API problem.
    const std::string line = stopLine("authorization-cleanup", cleanupProblem ? cleanupProblem->status : -1,
                                      controller->sessionID() ? 1 : 0, controller->hasPendingAuthorization() ? 1 : 0,
                                      stopped ? 1 : 0, cleanup);
    // Written before the outcome is acted on, so a failed stop leaves a line too.
    if (log_) {
        log_(line);
    } else {
        ::syslog(LOG_NOTICE, "%s", line.c_str());
    }
    if (!stopped) {
        // A known cleanup error goes to the caller; without one, false says that the stop is
        // incomplete.
        if (cleanup) std::rethrow_exception(cleanup);
        co_return false;
    }
    // The controller's word is not enough, so the signature is read once more. A tunnel still
    // present is recorded, which keeps connectionInUse true.
    const OfficialTunnelSignature remaining = co_await personal_->officialTunnelSignature();
    if (remaining.signature) {
        setUnrestoredOfficialIdentity(remaining.signature);
        co_return false;
    }
    setUnrestoredOfficialIdentity(std::nullopt);
    co_return true;
}

// Starts the target by its kind. An OrVintaHome target matches no branch and starts nothing;
// switchCompleted handles it.
boost::asio::awaitable<void> AppModel::startTarget(VPNConnectionTarget target) {
    const std::shared_ptr<AppModel> self = shared_from_this();
    if (const auto* service = target.as<VPNConnectionTarget::OrVinta>()) {
        // Checked again here because the user may have signed out between the request and the
        // start.
        if (!user_) throw APIProblem::local("device_revoked");
        incrementOfficialGeneration();
        connection_->connect(service->region, service->preference, std::nullopt, std::nullopt,
                             countryRoutingEnabled() ? routingMode_ : RoutingMode::global, directRoutingCountry_);
    } else if (const auto* route = target.as<VPNConnectionTarget::ReturnService>()) {
        if (!user_) throw APIProblem::local("device_revoked");
        incrementOfficialGeneration();
        // The user's routing settings do not apply to this route: the mode is global and no direct
        // country is given.
        connection_->connect(route->entryRegion, route->preference, route->id, route->exitRegion, RoutingMode::global,
                             std::nullopt);
    } else if (const auto* personal = target.as<VPNConnectionTarget::Personal>()) {
        std::optional<PersonalProfile> profile;
        // The target carries just an id, so the profile is looked up at the start. Edits made
        // since the request take effect, and a profile deleted meanwhile throws.
        for (const PersonalProfile& candidate : personal_->profiles()) {
            if (candidate.id() == personal->id) {
                profile = candidate;
                break;
            }
        }
        if (!profile) throw PersonalVPNError::invalid();
        co_await personal_->connect(std::move(*profile));
    }
}

void AppModel::switchCompleted(const VPNConnectionTarget& target) {
    if (target.as<VPNConnectionTarget::Personal>()) {
        // Counting up gives a new value each time, for example 4 then 5, so assign notifies on
        // repeated switches too.
        setPersonalNavigationDismissID(personalNavigationDismissID_ + 1);
    } else if (target.as<VPNConnectionTarget::OrVintaHome>()) {
        setPersonalNavigationDismissID(personalNavigationDismissID_ + 1);
        setOrVintaReturnID(UUID::random());
    }
}

void AppModel::switchFailed(std::exception_ptr error) { setError(errorText(error)); }

}  // namespace orvinta
