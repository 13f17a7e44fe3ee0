/*
 * Runs the account actions: enabling a pass, revoking a device, deleting the account, signing out
 * and changing credentials. Those that end the sign-in here stop the tunnel, make the server
 * request and then replace the account state and the connection controller. Failures leave as
 * exceptions, so a step that throws keeps the later ones from running; logout captures its
 * request's failure to clean up first.
 */
#include <map>

#include "Orvinta_For_Mac/AppModel.hpp"
#include "Orvinta_For_Mac/DurationText.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/APIPath.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/EmptyBody.hpp"
#include "OrvintaCore/Core/Entitlement.hpp"
#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta {
namespace asio = boost::asio;
namespace {

// Without an identity, no device counts as this Mac.
bool isThisMac(const std::optional<DeviceIdentity>& identity, const Device& device) {
    return identity && identity->deviceID == device.id;
}

}  // namespace

// Turns an unfinished stop into an exception, so a caller cannot go on to its account request
// while the tunnel may still be up.
asio::awaitable<void> AppModel::stopFirst() {
    const std::shared_ptr<VPNModeCoordinator> coordinator = vpnCoordinator();
    const bool stopped = co_await coordinator->disconnect();
    if (!stopped) throw APIProblem::local("tunnel_stop_pending");
}

asio::awaitable<void> AppModel::activatePass(Pass pass) {
    // Keeps the model alive across the awaits; the coroutine frame by itself holds only a raw
    // this.
    const std::shared_ptr<AppModel> self = shared_from_this();
    // The id is one path segment whatever it holds.
    const std::string path = apipath::passActivation(pass.id);
    const std::shared_ptr<APIClient> api = api_;
    const std::map<std::string, std::string> body{{"expected_pass_status", "available"}};
    const std::string method = "POST";
    const Entitlement activated = co_await api->mutate<Entitlement>(path, body, method);
    (void)activated;
    co_await refresh();
    // Comes last, so the notice appears once the refreshed pass and entitlement are in the model.
    setNotice(L10n::format("%@已启用，连续 %@，断开连接不会暂停计时。",
                           {passNameForDuration(pass.duration_seconds), durationText(pass.duration_seconds)}));
}

// The identity is read on both sides of the request because it can change during the awaits. The
// first reading decides whether the tunnel must stop, the second whether the local sign-in ends
// too.
asio::awaitable<void> AppModel::revokeDevice(Device device) {
    const std::shared_ptr<AppModel> self = shared_from_this();
    const std::string path = apipath::device(device.id);
    const std::shared_ptr<APIClient> api = api_;
    const std::optional<DeviceIdentity> before = co_await api->device();
    if (isThisMac(before, device)) co_await stopFirst();
    const std::string method = "DELETE";
    const EmptyBody removed = co_await api->mutate<EmptyBody>(path, EmptyBody{}, method);
    (void)removed;
    const std::optional<DeviceIdentity> after = co_await api->device();
    // Another device was removed: the sign-in here stands and just the data is reloaded.
    if (!isThisMac(after, device)) {
        co_await refresh();
        co_return;
    }
    purgeRetainedKeys_();
    co_await api->clearSession();
    api->vault()->write(std::nullopt, std::string(ConnectionController::pendingKey));
    setConnection(freshController());
    resetAccountState();
}

asio::awaitable<void> AppModel::deleteAccount(std::string password, std::string email) {
    const std::shared_ptr<AppModel> self = shared_from_this();
    co_await stopFirst();
    const std::shared_ptr<APIClient> api = api_;
    // If this throws, the keys, the controller and the account state stay as they were, with the
    // tunnel already stopped.
    co_await api->deleteAccount(std::move(password), std::move(email));
    purgeRetainedKeys_();
    setConnection(freshController());
    resetAccountState();
    // The absence of a user is now a settled answer, so restoreSession will not ask the server
    // again.
    setRestored(true);
    setNotice(L10n::text("账户已删除。"));
}

asio::awaitable<void> AppModel::logout() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    co_await stopFirst();
    const std::shared_ptr<APIClient> api = api_;
    // Captured, because the clean-up below depends on which failure it was.
    const std::exception_ptr failure = co_await captureException(api->logout());
    if (!failure || holdsProblem(failure, "logout_remote_uncertain")) {
        // Signed out here; an uncertain server side is still reported.
        resetAccountState();
        setConnection(freshController());
        purgeRetainedKeys_();
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    // Any other failure keeps the user and the controller, but the retained keys are purged before
    // the error goes on.
    purgeRetainedKeys_();
    std::rethrow_exception(failure);
}

asio::awaitable<void> AppModel::changePassword(std::string current, std::string replacement) {
    const std::shared_ptr<AppModel> self = shared_from_this();
    co_await stopFirst();
    const std::shared_ptr<APIClient> api = api_;
    co_await api->changePassword(std::move(current), std::move(replacement));
    co_await signOutAfterCredentialChange();
}

asio::awaitable<void> AppModel::confirmEmailChange(std::string email, std::string code, std::string currentPassword) {
    const std::shared_ptr<AppModel> self = shared_from_this();
    co_await stopFirst();
    const std::shared_ptr<APIClient> api = api_;
    co_await api->confirmEmailChange(std::move(email), std::move(code), std::move(currentPassword));
    co_await signOutAfterCredentialChange();
}

asio::awaitable<void> AppModel::signOutAfterCredentialChange() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    // Stopped a second time, since a connection could have been started while the credential
    // request was awaited.
    co_await stopFirst();
    purgeRetainedKeys_();
    resetAccountState();
    // State and controller are replaced before the session is cleared, so observers see the
    // signed-out model while that is still awaited.
    setConnection(freshController());
    const std::shared_ptr<APIClient> api = api_;
    co_await api->clearSession();
    api->vault()->write(std::nullopt, std::string(ConnectionController::pendingKey));
    setNotice(L10n::text("账号已更新，请重新登录。"));
}

}  // namespace orvinta
