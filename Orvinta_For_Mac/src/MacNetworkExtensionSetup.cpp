/*
 * Tracks whether the system has enabled the tunnel extension and drives the requests that inspect
 * or activate it. Requests go to the extension manager under a number, and the answers come back
 * through Delegate, which moves them to the main executor; an answer whose number is no longer on
 * record is dropped. At most one inspection and one activation are pending at a time. Results are
 * not returned or thrown but stored as the approval state and two failure texts, with observers
 * called before and after each change. configureShared() has to run before shared().
 */
#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/SystemReply.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/Core/Awaiting.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "platform/MainBundle.hpp"

namespace orvinta {

using Status = NetworkExtensionApproval::Status;

namespace {

// Holds null until configureShared() fills it. A function-local static is created on first use, so
// the order of static initialisation across files does not matter.
std::shared_ptr<MacNetworkExtensionSetup>& sharedInstance() {
    static std::shared_ptr<MacNetworkExtensionSetup> instance;
    return instance;
}

constexpr auto inspectionTimeout = std::chrono::seconds(5);
constexpr auto inspectionPoll = std::chrono::milliseconds(100);

}  // namespace

// Hands the system's answers to the model as tasks of their own on the main
// executor; the model checks that the request is still the one on record.
class MacNetworkExtensionSetup::Delegate final : public ExtensionRequestDelegate {
public:
    explicit Delegate(std::weak_ptr<MacNetworkExtensionSetup> model) : model_(std::move(model)) {}

    // Goes straight to evaluate(), which does its sorting on the calling thread and posts only the
    // outcome.
    void foundProperties(std::uint64_t request, std::vector<ExtensionProperties> properties) override {
        if (const auto model = model_.lock()) model->evaluate(request, properties);
    }
    void needsUserApproval(std::uint64_t request) override {
        later([request](MacNetworkExtensionSetup& model) { model.onNeedsUserApproval(request); });
    }
    void finished(std::uint64_t request, ExtensionActivationResult result) override {
        later([request, result](MacNetworkExtensionSetup& model) { model.onFinished(request, result); });
    }
    void failed(std::uint64_t request, platform::PlatformError error) override {
        later([request, error](MacNetworkExtensionSetup& model) { model.onFailed(request, error); });
    }

private:
    template <class Step>
    void later(Step step) {
        const auto model = model_.lock();
        if (!model) return;
        // The model is looked up again when the task runs, because it may be destroyed between
        // posting and running. The answer is then dropped.
        boost::asio::post(model->main_, [weak = model_, step]() {
            if (const auto current = weak.lock()) step(*current);
        });
    }

    // Weak because the model owns this delegate through delegate_; a strong pointer would keep
    // both alive for good.
    std::weak_ptr<MacNetworkExtensionSetup> model_;
};

MacNetworkExtensionSetup& MacNetworkExtensionSetup::shared() {
    const auto& instance = sharedInstance();
    if (!instance) throw std::logic_error("MacNetworkExtensionSetup::configureShared was not called");
    return *instance;
}

// The first call wins: a later one changes nothing, and its executor is ignored.
void MacNetworkExtensionSetup::configureShared(boost::asio::any_io_executor mainExecutor) {
    if (!sharedInstance()) sharedInstance() = create(std::move(mainExecutor), makeSystemdExtensionManager());
}

std::shared_ptr<MacNetworkExtensionSetup> MacNetworkExtensionSetup::create(boost::asio::any_io_executor mainExecutor,
                                                                           std::shared_ptr<ExtensionManager> manager,
                                                                           std::shared_ptr<Sleeper> sleeper) {
    // Only the manager is required. A null sleeper is replaced with the continuous one in the
    // constructor.
    if (!manager) throw std::invalid_argument("MacNetworkExtensionSetup needs an extension manager");
    std::shared_ptr<MacNetworkExtensionSetup> model(
        new MacNetworkExtensionSetup(std::move(mainExecutor), std::move(manager), std::move(sleeper)));
    // Set after construction, because the delegate needs a weak pointer and that requires a
    // shared_ptr to the model.
    model->delegate_ = std::make_shared<Delegate>(model);
    return model;
}

MacNetworkExtensionSetup::MacNetworkExtensionSetup(boost::asio::any_io_executor mainExecutor,
                                                   std::shared_ptr<ExtensionManager> manager,
                                                   std::shared_ptr<Sleeper> sleeper)
    : main_(std::move(mainExecutor)),
      manager_(std::move(manager)),
      sleeper_(sleeper ? std::move(sleeper) : makeContinuousSleeper()) {}

MacNetworkExtensionSetup::~MacNetworkExtensionSetup() = default;

std::string MacNetworkExtensionSetup::extensionIdentifier() {
    return AppConfiguration::infoValue(AppConfiguration::appBundleIDKey) + ".tunnel";
}

void MacNetworkExtensionSetup::addObserver(Observer observer) { observers_.push_back(std::move(observer)); }

// Calls observers directly, in the order they were added. An observer must not call addObserver()
// from inside its callback, since growing the vector would invalidate this loop.
void MacNetworkExtensionSetup::announce(Property property, bool willChange) {
    for (const auto& observer : observers_) observer(property, willChange);
}

// Equal values are not announced. During the first call observers still read the old value, during
// the second the new one. Changes are made on a copy and passed in here, so that no update skips
// the announcements.
void MacNetworkExtensionSetup::setApproval(NetworkExtensionApproval value) {
    if (value == approval_) return;
    announce(Property::approval, true);
    approval_ = value;
    announce(Property::approval, false);
}

void MacNetworkExtensionSetup::setInspectionFailure(std::optional<std::string> value) {
    if (value == inspectionFailure_) return;
    announce(Property::inspectionFailure, true);
    inspectionFailure_ = std::move(value);
    announce(Property::inspectionFailure, false);
}

void MacNetworkExtensionSetup::setActivationFailure(std::optional<std::string> value) {
    if (value == activationFailure_) return;
    announce(Property::activationFailure, true);
    activationFailure_ = std::move(value);
    announce(Property::activationFailure, false);
}

void MacNetworkExtensionSetup::observe(Status status) {
    NetworkExtensionApproval next = approval_;
    next.observe(status);
    setApproval(next);
}

void MacNetworkExtensionSetup::dismissPrompt() {
    NetworkExtensionApproval next = approval_;
    next.dismissPrompt();
    setApproval(next);
}

// Returns when the state has been updated, whether by an answer, a failure or the timeout; the
// outcome is read from the model afterwards.
boost::asio::awaitable<void> MacNetworkExtensionSetup::inspect() {
    const auto self = shared_from_this();
    // A second caller joins the running inspection and polls until it is gone, so it notices the
    // end up to about 100 ms late. If its sleep is interrupted it returns early, with the state as
    // it stands.
    if (inspection_) {
        while (inspection_) {
            const std::exception_ptr interrupted = co_await captureException(sleeper_->sleep(inspectionPoll));
            if (interrupted) co_return;
        }
        co_return;
    }
    // Inspections and activations draw from the same counter, so a number belongs to one request
    // only and onFailed() can tell which kind has failed.
    const std::uint64_t request = nextRequest_++;
    const auto reply = SystemReply<void>::create();
    // Recorded before submitting, so that an answer finds its request on record however soon it
    // arrives.
    inspection_ = Inspection{request, reply};
    manager_->submitPropertiesRequest(request, extensionIdentifier(), main_, delegate_);

    const auto stopTimeout = std::make_shared<boost::asio::cancellation_signal>();
    const std::weak_ptr<MacNetworkExtensionSetup> weak = self;
    // Gives up on the system after five seconds. Clearing inspection_ makes a later answer to this
    // request fail the number check, so it cannot overwrite the failure. The number is compared
    // here too, so an old timer cannot end a newer inspection.
    boost::asio::co_spawn(
        main_,
        [weak, request, sleeper = sleeper_]() -> boost::asio::awaitable<void> {
            const std::exception_ptr interrupted = co_await captureException(sleeper->sleep(inspectionTimeout));
            if (interrupted) co_return;
            const auto model = weak.lock();
            if (!model || !model->inspection_ || model->inspection_->request != request) co_return;
            const auto waiting = model->inspection_->reply;
            model->inspection_.reset();
            model->inspectionFailed();
            waiting->resumeSuccess();
        },
        boost::asio::bind_cancellation_slot(stopTimeout->slot(), [stopTimeout](std::exception_ptr) {}));
    // An exception from the wait is kept in, so that the timer below is cancelled in every case.
    const std::exception_ptr dropped = co_await captureException(reply->wait());
    (void)dropped;
    stopTimeout->emit(boost::asio::cancellation_type::terminal);
}

// An entry counts only if it has this identifier, is not being uninstalled and carries the app's
// own bundle version. With the app at "42", an enabled entry at "41" is ignored and the result is
// "not installed", so the new version gets activated. An entry at "42" still awaiting approval
// sets versionKnown but not ready. If the app's version cannot be read, no entry counts.
void MacNetworkExtensionSetup::evaluate(std::uint64_t request, const std::vector<ExtensionProperties>& properties) {
    const std::optional<std::string> version = platform::mainbundle::infoString("CFBundleVersion");
    const std::string identifier = extensionIdentifier();
    bool ready = false;
    bool versionKnown = false;
    for (const auto& entry : properties) {
        if (entry.bundleIdentifier != identifier || entry.isUninstalling) continue;
        if (!version || entry.bundleVersion != version) continue;
        versionKnown = true;
        if (entry.isEnabled && !entry.isAwaitingUserApproval) ready = true;
    }
    // The model's state may change only on the main executor, so just the two flags travel there.
    boost::asio::post(main_, [weak = weak_from_this(), request, ready, versionKnown] {
        if (const auto model = weak.lock()) model->applyInspection(request, ready, versionKnown);
    });
}

void MacNetworkExtensionSetup::applyInspection(std::uint64_t request, bool ready, bool versionKnown) {
    if (!inspection_ || inspection_->request != request) return;
    // The reply is taken out before inspection_ is cleared, since that is where it is kept. It is
    // resumed last, so the waiting inspect() finds the state complete.
    const auto reply = inspection_->reply;
    inspection_.reset();
    setInspectionFailure(std::nullopt);
    // The order decides: an enabled extension wins and clears an old activation failure, and
    // otherwise a recorded failure keeps the state unavailable. While an activation waits for the
    // user's approval the state is left alone, because the list may not show the new version yet.
    if (ready) {
        setActivationFailure(std::nullopt);
        observe(Status::enabled);
    } else if (activationFailure_) {
        observe(Status::unavailable);
    } else if (activation_ && approval_.status() == Status::approvalRequired) {
    } else {
        observe(versionKnown ? Status::approvalRequired : Status::notInstalled);
    }
    reply->resumeSuccess();
}

// Callers clear inspection_ first and resume the reply afterwards. A pending approval stays
// visible, because a failed read says nothing against it.
void MacNetworkExtensionSetup::inspectionFailed() {
    setInspectionFailure(L10n::text("无法读取网络扩展状态，请重试。"));
    if (!(approval_.status() == Status::approvalRequired && activation_)) observe(Status::unavailable);
}

// Does nothing while an activation is pending. Old failure texts are cleared so that they do not
// stand beside the new attempt, but the approval state changes only when an answer comes.
void MacNetworkExtensionSetup::activate() {
    if (activation_) return;
    setActivationFailure(std::nullopt);
    setInspectionFailure(std::nullopt);
    const std::uint64_t request = nextRequest_++;
    activation_ = request;
    manager_->submitActivationRequest(request, extensionIdentifier(), main_, delegate_);
}

// Does not start an activation or wait for the user. If the extension is not enabled, it raises
// the prompt and returns false at once, so the caller has to ask again after approval.
boost::asio::awaitable<bool> MacNetworkExtensionSetup::ensureReady() {
    const auto self = shared_from_this();
    co_await inspect();
    if (approval_.status() != Status::enabled) {
        NetworkExtensionApproval next = approval_;
        next.presentPrompt();
        setApproval(next);
    }
    co_return approval_.status() == Status::enabled;
}

void MacNetworkExtensionSetup::onNeedsUserApproval(std::uint64_t request) {
    // An empty activation_ differs from every number, so an answer without a pending activation is
    // dropped as well. The activation stays on record here, because approval is only a step on the
    // way to onFinished() or onFailed().
    if (activation_ != request) return;
    setActivationFailure(std::nullopt);
    setInspectionFailure(std::nullopt);
    observe(Status::approvalRequired);
}

void MacNetworkExtensionSetup::onFinished(std::uint64_t request, ExtensionActivationResult result) {
    if (activation_ != request) return;
    activation_.reset();
    setActivationFailure(std::nullopt);
    setInspectionFailure(std::nullopt);
    // An activation that completes only after a reboot is not usable yet, so it does not count as
    // enabled.
    observe(result == ExtensionActivationResult::willCompleteAfterReboot ? Status::restartRequired : Status::enabled);
}

void MacNetworkExtensionSetup::onFailed(std::uint64_t request, const platform::PlatformError& error) {
    // A failed inspection resumes its waiter with success, because the failure is already stored
    // in the model. The activation on record, if there is one, is not affected.
    if (inspection_ && inspection_->request == request) {
        const auto reply = inspection_->reply;
        inspection_.reset();
        inspectionFailed();
        reply->resumeSuccess();
        return;
    }
    if (activation_ != request) return;
    activation_.reset();
    setActivationFailure(failureText(error));
    observe(Status::unavailable);
}

// Picks advice by error code and adds the system's own description, domain and code, so that
// support can see the cause. Errors from other domains, and codes without a case of their own,
// keep the general advice to try again.
std::string MacNetworkExtensionSetup::failureText(const platform::PlatformError& error) {
    const char* message =
        "The system could not enable the Orvinta tunnel service. Click Enable Service to try again. If it still fails, "
        "share the error below with Orvinta support.";
    // The unsigned cast lets one comparison cover both ends of the range: -1 becomes a huge number
    // and fails the test, just as 14 does.
    if (error.domain() == OSSystemExtensionErrorDomain && static_cast<std::uint64_t>(error.code()) <= 13) {
        switch (error.code()) {
            case 2:
            case 4:
            case 5:
            case 8:
            case 9:
                message =
                    "The system could not find or verify the Orvinta tunnel service (orvinta-tunneld). Reinstall Orvinta "
                    "for Linux from the official packages and try again.";
                break;
            case 10:
            case 13:
                message =
                    "The system blocked the tunnel service or requires administrator authorization. Use an administrator "
                    "account or contact the administrator who manages this computer.";
                break;
            case 3:
                message = "Install Orvinta for Linux from its packages. Quit this copy, start the installed one, and try again.";
                break;
            default:
                break;
        }
    }
    // Only the advice goes through translation. The second line ends in the domain and code, for
    // example a domain followed by 4 in brackets.
    return L10n::text(message) + "\n" + error.localizedDescription() + " (" + error.domain() + " " +
           std::to_string(error.code()) + ")";
}

}  // namespace orvinta
