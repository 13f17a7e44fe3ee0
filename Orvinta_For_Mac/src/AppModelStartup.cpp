/*
 * Runs the model's longer work on the main executor: user operations, session restore and the
 * loading of account data. One user operation is admitted at a time, and the caller gets a handle
 * to cancel it or await its end. Loads run side by side, and their results are published together
 * after all have succeeded. A 401 from a user operation, or from the refresh during restore, ends
 * the stored sign-in and empties the account state. Restoring a session first looks for an
 * official tunnel that is already running.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "ChildTask.hpp"
#include "Orvinta_For_Mac/AppModel.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "platform/Clock.hpp"

namespace orvinta {
namespace asio = boost::asio;

// Shared by the handle and the task's completion handler, so dropping the handle does not destroy
// the signal under a running task.
struct UserOperation::State {
    explicit State(const asio::any_io_executor& executor) : ended(executor) {}
    asio::cancellation_signal signal;
    detail::OneShot ended;
    bool cancelRequested = false;
};

UserOperation::UserOperation(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}
UserOperation::~UserOperation() = default;

bool UserOperation::finished() const { return state_->ended.fired(); }

// Asks the task to stop and returns at once; wait tells when it has ended. After the end this does
// nothing.
void UserOperation::cancel() {
    if (state_->ended.fired()) return;
    state_->cancelRequested = true;
    // A coroutine started with co_spawn reacts to terminal cancellation by default; other types
    // would be filtered out.
    state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> UserOperation::wait() {
    // The copy keeps the state alive if the handle is destroyed during the wait.
    const std::shared_ptr<State> state = state_;
    co_await state->ended.wait();
}

namespace {

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The frame owns the client and the path by value, so the load may outlive the expression that
// created it.
template <class T>
boost::asio::awaitable<std::vector<T>> everyPage(std::shared_ptr<APIClient> api, std::string path) {
    std::vector<T> items = co_await api->allPages<T>(std::move(path));
    co_return items;
}

asio::awaitable<Page<Order>> firstOrderPage(std::shared_ptr<APIClient> api) {
    Page<Order> page = co_await api->orderPage(std::nullopt);
    co_return page;
}

template <class T>
asio::awaitable<T> readRecord(std::shared_ptr<APIClient> api, std::string path) {
    T value = co_await api->get<T>(std::move(path));
    co_return value;
}

asio::awaitable<void> restoreOfficialThrough(std::weak_ptr<AppModel> weak) {
    const std::shared_ptr<AppModel> model = weak.lock();
    if (!model) co_return;
    co_await model->restoreOfficialConnection();
}

// Ends the stored sign-in; a failure of the vault is left for the next one.
asio::awaitable<void> clearSessionQuietly(std::shared_ptr<APIClient> api) {
    const std::exception_ptr ignored = co_await captureException(api->clearSession());
    (void)ignored;
}

}  // namespace

void AppModel::spawnOnMain(asio::awaitable<void> task) const {
    // Posted, so the task begins after its caller has returned.
    // The model stays alive until the task has begun and holds it itself.
    auto box = std::make_shared<asio::awaitable<void>>(std::move(task));
    // An awaitable can only be moved, and the lambda's captures are const; the shared box lets it
    // be moved out all the same.
    asio::post(main_, [main = main_, box, keep = shared_from_this()] {
        // Detached ignores the result, so an exception that leaves the task is lost. Tasks given
        // to this method have to report their own failures.
        asio::co_spawn(main, std::move(*box), asio::detached);
    });
}

// Empties what belongs to the signed-in account. The client's stored session, the connection and
// the error text are untouched, so callers deal with those themselves.
void AppModel::resetAccountState() {
    setUser(std::nullopt);
    setOrders({});
    setPasses({});
    setRegions({});
    setDevices({});
    orderHistory_->reset();
    setHasCompleteOrderSummary(false);
    setEntitlement(std::nullopt);
    setReferral(std::nullopt);
    setInvitations({});
}

asio::awaitable<void> AppModel::refresh() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    // A cancellation reaches the loads; the children are still awaited.
    co_await withoutCancellationThrow(refreshSteps());
}

// Five loads run at the same time. Until all of them and the order summary have succeeded nothing
// is stored, so a failure leaves the previous data whole.
asio::awaitable<void> AppModel::refreshSteps() {
    // Each load reads the client when it starts.
    detail::ChildTask<Page<Order>> orderPage(main_, firstOrderPage(api_));
    detail::ChildTask<std::vector<Pass>> passes(main_, everyPage<Pass>(api_, "/v1/passes"));
    detail::ChildTask<std::vector<Region>> regions(main_, everyPage<Region>(api_, "/v1/regions"));
    detail::ChildTask<std::vector<Device>> devices(main_, everyPage<Device>(api_, "/v1/devices"));
    detail::ChildTask<CurrentEntitlement> entitlement(main_, readRecord<CurrentEntitlement>(api_, "/v1/entitlements/current"));

    // Collected in this order; the first failure cancels the rest.
    std::vector<detail::ChildTaskBase*> pending{&orderPage, &passes, &regions, &devices, &entitlement};
    Page<Order> page = co_await orderPage.collect(pending);
    std::vector<Pass> passList = co_await passes.collect(pending);
    std::vector<Region> regionList = co_await regions.collect(pending);
    std::vector<Device> deviceList = co_await devices.collect(pending);
    CurrentEntitlement current = co_await entitlement.collect(pending);

    // The summary needs the passes and the first order page, so it cannot run beside the other
    // loads.
    const std::shared_ptr<APIClient> api = api_;
    std::vector<Order> summary = co_await api->activationOrderSummary(passList, page.items);

    // In one run on the main executor: no observer sees a mixture.
    setOrders(std::move(summary));
    setPasses(std::move(passList));
    setRegions(std::move(regionList));
    setDevices(std::move(deviceList));
    // Read before the entitlement is moved away on the next line.
    const Date serverTime = current.server_time;
    setEntitlement(std::move(current));
    // A further cursor means that older orders were not loaded, so the summary cannot be called
    // complete.
    setHasCompleteOrderSummary(!page.next_cursor.has_value());
    orderHistory_->installFirstPage(page);
    // The anchor and the server date form a pair, the same moment on two clocks; remainingSeconds
    // is right only when both come from one refresh.
    setServerAnchor(clock_->uptime());
    setServerDate(serverTime);
}

asio::awaitable<void> AppModel::loadReferrals() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    co_await withoutCancellationThrow(referralSteps());
}

// Both loads must succeed before either result is stored.
asio::awaitable<void> AppModel::referralSteps() {
    detail::ChildTask<ReferralSummary> summary(main_, readRecord<ReferralSummary>(api_, "/v1/referrals"));
    detail::ChildTask<std::vector<ReferralInvitation>> invitations(
        main_, everyPage<ReferralInvitation>(api_, "/v1/referrals/invitations"));
    std::vector<detail::ChildTaskBase*> pending{&summary, &invitations};
    ReferralSummary summaryValue = co_await summary.collect(pending);
    std::vector<ReferralInvitation> list = co_await invitations.collect(pending);
    setReferral(std::move(summaryValue));
    setInvitations(std::move(list));
}

// Takes the time left at the last refresh and subtracts the uptime passed since, so changing the
// wall clock has no effect. With expiry 3600 seconds after the server date, an anchor of 100 and
// an uptime of 700, 3600 - 600 = 3000 seconds remain.
double AppModel::remainingSeconds() const {
    double base = 0;
    if (entitlement_ && entitlement_->entitlement) base = entitlement_->entitlement->expires_at.secondsSince(serverDate_);
    const double remaining = base - (clock_->uptime() - serverAnchor_);
    // Written as a negation so that NaN gives 0 as well, like an expired or missing entitlement.
    if (!(remaining > 0)) return 0;
    return remaining;
}

// Returns null while another operation runs. The busy flag is set before the task is spawned, so a
// second call made before its first step is refused too.
std::shared_ptr<UserOperation> AppModel::perform(Operation operation) {
    if (busy_) return nullptr;
    setBusy(true);
    setError(std::nullopt);
    setNotice(std::nullopt);
    auto started = std::make_shared<UserOperation>(main_);
    const std::shared_ptr<UserOperation::State> state = started->state_;
    asio::co_spawn(main_, performTask(shared_from_this(), std::move(operation)),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                       state->ended.fire();
                   }));
    return started;
}

asio::awaitable<void> AppModel::performTask(std::shared_ptr<AppModel> model, Operation operation) {
    std::exception_ptr failure;
    try {
        // The first step comes after perform has returned.
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        co_await operation();
    } catch (...) {
        failure = std::current_exception();
    }
    // What follows runs to its end whatever the cancellation. A cancelled
    // operation may end with its transport's error; it shows none either.
    co_await asio::this_coro::throw_if_cancelled(false);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (failure && !isCancellation(failure) && !cancelled(state)) {
        model->setError(errorText(failure));
        const std::optional<APIProblem> problem = problemIn(failure);
        if (problem && problem->status == 401) {
            const std::shared_ptr<APIClient> api = model->api_;
            // The error was set before this and survives, because resetAccountState does not touch
            // it.
            co_await clearSessionQuietly(api);
            model->resetAccountState();
            model->setRestored(true);
        }
    }
    // Cleared last, so no new operation starts while the session is still being ended.
    model->setBusy(false);
}

asio::awaitable<void> AppModel::restoreSession() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    const std::shared_ptr<VPNModeCoordinator> coordinator = vpnCoordinator();
    const std::weak_ptr<AppModel> weak = self;
    // Named, not a temporary of the awaiting expression.
    std::function<asio::awaitable<void>()> body = [weak] { return restoreOfficialThrough(weak); };
    asio::awaitable<void> discovery = coordinator->refresh(std::move(body));
    // A failed discovery does not stand in the way of restoring the user.
    const std::exception_ptr discoveryFailure = co_await captureException(std::move(discovery));
    (void)discoveryFailure;
    // Tested after the discovery, since another restore or an operation may have begun during that
    // wait. Discovery therefore runs on each call, the user restore just until it has been
    // answered.
    if (restored_ || restoring_ || busy_) co_return;
    setRestoring(true);
    setError(std::nullopt);
    const std::shared_ptr<APIClient> api = api_;
    Captured<std::optional<User>> answer = co_await captureResult(api->restoreUser());
    if (answer.error) {
        // Offline: the stored sign-in's user stays, and a later call tries again.
        Captured<std::optional<NativeSession>> stored = co_await captureResult(api->storedSession());
        std::optional<User> storedUser;
        if (!stored.error && *stored.value) storedUser = (*stored.value)->user;
        setUser(std::move(storedUser));
        if (!isCancellation(answer.error)) setError(errorText(answer.error));
        setRestoring(false);
        co_return;
    }
    setUser(std::move(*answer.value));
    // Set without a user as well: the server's answer settles the question, and only an error
    // leaves it open.
    setRestored(true);
    if (!user_) {
        setRestoring(false);
        co_return;
    }
    const std::exception_ptr failure = co_await captureException(refresh());
    // A failed refresh leaves the user signed in and the model restored; just a 401 undoes the
    // sign-in.
    if (failure && !isCancellation(failure)) {
        setError(errorText(failure));
        const std::optional<APIProblem> problem = problemIn(failure);
        if (problem && problem->status == 401) {
            co_await clearSessionQuietly(api);
            resetAccountState();
        }
    }
    setRestoring(false);
}

// The first call that gets past the load may hand over to the controller's restore, provided no
// tunnel is known to be active. Other calls only record what they find.
asio::awaitable<void> AppModel::restoreOfficialConnection() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    co_await personal_->load();
    const auto state = co_await asio::this_coro::cancellation_state;
    // Leaves before the single attempt is used up, so a later call can still restore.
    if (cancelled(state)) co_return;
    if (!attemptedOfficialRestoration_) {
        // Marked before the restore is awaited, so an overlapping call does not start a second
        // one. A restore that fails is not repeated.
        setAttemptedOfficialRestoration(true);
        if (!personal_->active() && !connection_->busy() && !unrestoredOfficialIdentity_) {
            const std::shared_ptr<ConnectionController> controller = connection_;
            co_await controller->restore();
            co_return;
        }
    }
    co_await recordDiscovery("foreground-discovery");
}

asio::awaitable<void> AppModel::discoverAfterLogin() {
    const std::shared_ptr<AppModel> self = shared_from_this();
    co_await recordDiscovery("login-discovery");
}

asio::awaitable<void> AppModel::recordDiscovery(std::string_view context) {
    // A view does not keep its text alive across the await, so the text is copied.
    const std::string name(context);
    const std::exception_ptr failure = co_await captureException(refreshOfficialIdentity());
    if (!failure) {
        setLastOwnershipDiagnostic(std::nullopt);
        co_return;
    }
    // When the failure yields no text, the earlier diagnostic stays.
    if (std::optional<std::string> text = diagnosticText(name, failure)) setLastOwnershipDiagnostic(std::move(text));
}

}  // namespace orvinta
