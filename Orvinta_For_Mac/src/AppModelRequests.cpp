/*
 * Takes connection requests from the user or the browser to the VPN coordinator. The public entry
 * points make their first checks at once and post the request, which waits for the extension check
 * and then tests whether it still holds. Its completion runs whether or not the target was
 * submitted, and marks the end of the checks, not an established connection.
 */
#include <boost/asio/this_coro.hpp>

#include "ChildTask.hpp"
#include "Orvinta_For_Mac/AppModel.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/ReturnService.hpp"

namespace orvinta {
namespace asio = boost::asio;
namespace {

// Personal targets need the extension, and so do both service kinds unless they use ikev2.
bool needsExtension(const VPNConnectionTarget& target) {
    if (target.as<VPNConnectionTarget::Personal>()) return true;
    if (const auto* service = target.as<VPNConnectionTarget::OrVinta>()) return service->preference != VPNProtocol::ikev2;
    if (const auto* route = target.as<VPNConnectionTarget::ReturnService>()) return route->preference != VPNProtocol::ikev2;
    return false;
}

// Personal targets do not depend on an account, so a change of user does not void them.
bool needsSameUser(const VPNConnectionTarget& target) {
    return target.as<VPNConnectionTarget::OrVinta>() || target.as<VPNConnectionTarget::ReturnService>();
}

}  // namespace

// isAllowed and completion are called without a null test, so both must be set.
asio::awaitable<void> AppModel::requestConnection(VPNConnectionTarget target, std::function<bool()> isAllowed,
                                                  std::optional<std::string> expectedUserID,
                                                  std::function<void()> completion) {
    const std::shared_ptr<AppModel> self = shared_from_this();
    // A cancellation ends the request at a check, never in between.
    co_await asio::this_coro::throw_if_cancelled(false);
    bool submit = true;
    if (needsExtension(target)) {
        Captured<bool> ready = co_await captureResult(extensionReady_());
        // A failed check counts as not ready; the value is read only when there is no error.
        submit = !ready.error && *ready.value;
    }
    if (submit) {
        // With throwing switched off, a cancellation has to be asked for. This comes after the
        // extension check, where the request may have waited long.
        const auto state = co_await asio::this_coro::cancellation_state;
        submit = state.cancelled() == asio::cancellation_type::none;
    }
    // Nothing suspends between this point and the coordinator's request, so these answers still
    // hold at the handover.
    if (submit) submit = isAllowed();
    // A request made by one user is dropped if another has signed in meanwhile or nobody is signed
    // in.
    if (submit && needsSameUser(target)) submit = expectedUserID && user_ && user_->id == *expectedUserID;
    if (submit) vpnCoordinator()->request(std::move(target));
    completion();
}

void AppModel::connect(std::string region, VPNProtocol protocol) {
    if (!user_) return;
    spawnOnMain(requestConnection(VPNConnectionTarget::orVinta(std::move(region), protocol), [] { return true; },
                                  user_->id, [] {}));
}

void AppModel::connect(const ReturnService& service, VPNProtocol protocol) {
    if (!user_) return;
    spawnOnMain(requestConnection(VPNConnectionTarget::returnService(service.service_id, service.entry_region_code,
                                                                     service.exit_region_code, protocol),
                                  [] { return true; }, user_->id, [] {}));
}

void AppModel::connectPersonal(const PersonalProfile& profile) {
    try {
        profile.validate(true);
    } catch (...) {
        // Shown as the personal model's own error; the error of this model stays untouched.
        personal_->setError(errorText(std::current_exception()));
        return;
    }
    std::optional<std::string> userID;
    if (user_) userID = user_->id;
    spawnOnMain(requestConnection(VPNConnectionTarget::personal(profile.id()), [] { return true; }, std::move(userID),
                                  [] {}));
}

asio::awaitable<void> AppModel::requestBrowserOrvintaConnection(std::string region, VPNProtocol preference,
                                                                std::function<bool()> isAllowed) {
    const std::shared_ptr<AppModel> self = shared_from_this();
    if (!user_) co_return;
    if (!isAllowed()) co_return;
    // Shared by the callback and this coroutine, so either may finish first.
    const auto submitted = std::make_shared<detail::OneShot>(main_);
    // Posted as a task of its own: cancelling this coroutine ends its wait, not the request.
    spawnOnMain(requestConnection(VPNConnectionTarget::orVinta(std::move(region), preference), isAllowed, user_->id,
                                  [submitted] { submitted->fire(); }));
    co_await submitted->wait();
}

}  // namespace orvinta
