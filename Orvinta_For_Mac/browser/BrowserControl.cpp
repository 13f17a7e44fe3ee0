/*
 * Answers a browser's requests to see, start or stop the connection. The socket server hands each
 * request to a handler that moves it to the model's main executor, where handle checks approval
 * and state, acts, and replies with a snapshot or an error code. The control holds the model
 * weakly, so code that has waited must lock it again before use. One flag, working_, marks a
 * connect or disconnect in progress and turns away others meanwhile.
 */
#include "BrowserControl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <cmath>
#include <cstdio>

#include "Orvinta_For_Mac/AppModel.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Connection/RegionRecommendation.hpp"

namespace orvinta {
namespace asio = boost::asio;
namespace {

BrowserWire::Bytes failure(const BrowserWire::Request& request, const char* code) {
    return BrowserWire::encodeResponse(request, std::string(code), std::nullopt);
}

// Compares codes exactly, against the regions eligible for the given protocol preference, so the
// same region may be offered under one preference and not under another.
bool offers(const AppModel& model, VPNProtocol preference, const std::string& region) {
    for (const Region& eligible : RegionRecommendation::eligibleRegions(model.regions(), preference)) {
        if (eligible.code == region) return true;
    }
    return false;
}

// The tests that keep a browser from starting or stopping a connection.
const char* blocked(AppModel& model, bool working) {
    // The order decides which code the browser sees: a busy client answers client_busy even when
    // nobody is signed in. A null result means the request may go on.
    if (working || model.busy() || model.vpnCoordinator()->isSwitching()) return "client_busy";
    if (!model.user()) return "login_required";
    if (model.personalActive() || model.unrestoredOfficialIdentity()) return "client_action_required";
    if (model.vpnCoordinator()->confirmation()) return "client_action_required";
    return nullptr;
}

// A pending authorization or a session ID counts as taken even when the model does not report the
// connection in use, so a browser cannot start a second one over it.
bool connectionTaken(const AppModel& model) {
    const ConnectionController& connection = *model.connection();
    return model.connectionInUse() || connection.hasPendingAuthorization() || connection.sessionID().has_value();
}

}  // namespace

BrowserControl::BrowserControl(const std::shared_ptr<AppModel>& model, Window window)
    : model_(model), window_(std::move(window)) {}

BrowserControl::~BrowserControl() = default;

std::shared_ptr<BrowserControl> BrowserControl::create(const std::shared_ptr<AppModel>& model, Options options) {
    std::shared_ptr<BrowserControl> control(new BrowserControl(model, std::move(options.window)));
    const std::weak_ptr<BrowserControl> weak = control;
    const asio::any_io_executor main = model->mainExecutor();
    // The control owns the server and the server keeps this handler, so a strong reference here
    // would form a cycle and neither would be freed. The post brings the request to the main
    // executor, where the model and working_ are used.
    BrowserSocketServer::Handler handler = [weak, main](BrowserWire::Request request,
                                                        BrowserSocketServer::Reply reply) {
        asio::post(main, [weak, main, request = std::move(request), reply = std::move(reply)]() mutable {
            const std::shared_ptr<BrowserControl> self = weak.lock();
            if (!self) return reply(failure(request, "client_unavailable"));
            // Encoded now because the request is moved into the coroutine on the next line. It is
            // the reply if handle ends with an exception, so the browser still gets an answer.
            auto fallback = failure(request, "client_unavailable");
            asio::co_spawn(main, self->handle(std::move(request)),
                           [reply = std::move(reply), fallback = std::move(fallback)](std::exception_ptr error,
                                                                                       BrowserWire::Bytes payload) {
                               reply(error ? fallback : std::move(payload));
                           });
        });
    };
    // A failure here is logged and leaves server_ empty; the control is still returned, so the
    // application runs on without browser requests.
    try {
        if (options.socketPath) {
            BrowserWire::prepareSocketFolder(options.socketPath->parent_path());
            control->server_ = std::make_unique<BrowserSocketServer>(*options.socketPath, options.environment,
                                                                     std::move(handler), options.limits);
        } else {
            BrowserWire::prepareSocketFolder(BrowserWire::socketFolder());
            control->server_ = std::make_unique<BrowserSocketServer>(
                BrowserWire::socketPath(options.environment), options.environment, std::move(handler), options.limits);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvinta: browser control is off: %s\n", error.what());
    }
    return control;
}

// A setting that was never stored counts as no approval, and so does a model that is gone.
bool BrowserControl::approved() const {
    const std::shared_ptr<AppModel> model = model_.lock();
    return model && model->preferences().boolean(approvalKey).value_or(false);
}

// A failed write is only logged. handle then reads the setting back through approved rather than
// relying on the answer just given.
void BrowserControl::storeApproval(bool value) const {
    const std::shared_ptr<AppModel> model = model_.lock();
    if (!model) return;
    try {
        model->preferences().set(approvalKey, platform::PropertyValue(value));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvinta: the browser approval was not stored: %s\n", error.what());
    }
}

void BrowserControl::activate() const {
    if (window_.activate) window_.activate();
}

// Gives an empty object once the model is gone. Signed out, it still reports state and protocol,
// but the region list and selected region are empty and the remaining time is 0.
nlohmann::ordered_json BrowserControl::snapshot() const {
    const std::shared_ptr<AppModel> model = model_.lock();
    if (!model) return nlohmann::ordered_json::object();
    const ConnectionController& connection = *model->connection();
    const std::shared_ptr<VPNModeCoordinator>& coordinator = model->vpnCoordinator();
    const bool signedIn = model->user().has_value();
    const bool unrestored = model->unrestoredOfficialIdentity().has_value();
    const ConnectionState state = connection.state();

    nlohmann::ordered_json regions = nlohmann::ordered_json::array();
    if (signedIn) {
        for (const Region& region : RegionRecommendation::eligibleRegions(model->regions(), model->protocolPreference())) {
            regions.push_back({{"code", region.code}, {"name", region.name}});
        }
    }
    // A connection in use counts as busy until it is connected: in use and still connecting gives
    // true. An unrestored identity keeps it busy even in the connected state.
    const bool busy = working_ || model->busy() || coordinator->isSwitching() ||
                      (model->connectionInUse() && (unrestored || state != ConnectionState::connected));
    const bool actionRequired = model->personalActive() || unrestored || coordinator->confirmation().has_value();
    // An unrestored identity is shown as "connecting" whatever the controller says. Seconds are
    // rounded down, so 59.9 is sent as 59. The protocol falls back to the preference while the
    // connection has none selected.
    return {
        {"state", unrestored ? std::string("connecting") : std::string(rawValue(state))},
        {"signedIn", signedIn},
        {"busy", busy},
        {"selectedRegion", signedIn ? model->displayedRegionCode() : std::string()},
        {"protocol", connection.selectedProtocol().value_or(std::string(rawValue(model->protocolPreference())))},
        {"remainingSeconds", signedIn ? static_cast<std::int64_t>(std::floor(model->remainingSeconds())) : 0},
        {"regions", std::move(regions)},
        {"error", actionRequired ? "client_action_required" : ""},
    };
}

// Requests pass the gates in order: model present, approval, then the blocking tests for commands
// that change the connection. The strong reference to the control keeps it alive across every
// wait, while the model is released before the waits for approval, disconnect and the extension,
// so it may be destroyed during them.
asio::awaitable<BrowserWire::Bytes> BrowserControl::handle(BrowserWire::Request request) {
    const std::shared_ptr<BrowserControl> self = shared_from_this();
    std::shared_ptr<AppModel> model = model_.lock();
    if (!model) co_return failure(request, "client_unavailable");

    // Runs ahead of the approval gate, as this is the command through which an unapproved browser
    // can get approval. A refusal is stored as false, so the next openApp asks again.
    if (request.command == "openApp") {
        activate();
        if (!approved() && window_.askApproval) {
            // The window may go while the prompt is up.
            model.reset();
            const bool allowed = co_await window_.askApproval();
            storeApproval(allowed);
            model = model_.lock();
            if (!model) co_return failure(request, "client_unavailable");
        }
    }
    if (!approved()) co_return failure(request, "approval_required");
    // Answered before the blocking tests, so the state can be read while the client is busy or
    // signed out.
    if (request.command == "status" || request.command == "openApp") {
        co_return BrowserWire::encodeResponse(request, std::nullopt, snapshot());
    }
    // No wait lies between this test and the setting of the flag, so a request that arrives while
    // another is suspended further down finds it set and gets client_busy.
    if (const char* code = blocked(*model, working_)) co_return failure(request, code);

    working_ = true;
    // Clears the flag on every way out, including an early co_return and an exception. The
    // reference to the member stays valid because self is declared earlier and so destroyed later.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{working_};

    if (request.command == "disconnect") {
        // Held on its own so that the disconnect can finish although the model has been released.
        const std::shared_ptr<VPNModeCoordinator> coordinator = model->vpnCoordinator();
        model.reset();
        (void)co_await coordinator->disconnect();
        if (!model_.lock()) co_return failure(request, "client_unavailable");
        co_return BrowserWire::encodeResponse(request, std::nullopt, snapshot());
    }

    // "connect"
    const std::string region = *request.region;
    // The user, who is known to exist from the blocking tests, and the preference are noted now to
    // be compared after the wait below.
    const std::string userID = model->user()->id;
    const VPNProtocol preference = model->protocolPreference();
    if (connectionTaken(*model)) co_return failure(request, "client_action_required");
    if (!offers(*model, preference, region)) co_return failure(request, "region_unavailable");
    // Only IKEv2 skips the wait for the network extension. Without a callback the extension counts
    // as ready; when it is not, the window comes forward and the request is refused.
    if (preference != VPNProtocol::ikev2) {
        model.reset();
        const bool ready = window_.extensionReady ? co_await window_.extensionReady() : true;
        model = model_.lock();
        if (!model) co_return failure(request, "client_unavailable");
        if (!ready) {
            activate();
            co_return failure(request, "network_extension_required");
        }
    }
    // The user, the settings or the connection may have changed during the wait, so the conditions
    // are tested again against the noted values. Signing in as another user meanwhile, for
    // example, fails the ID comparison. working_ is left out, as this request has set it itself.
    const bool unchanged = model->user() && model->user()->id == userID && approved() &&
                           model->protocolPreference() == preference && offers(*model, preference, region) &&
                           !connectionTaken(*model) && !model->personalActive() && !model->busy() &&
                           !model->vpnCoordinator()->isSwitching() && !model->vpnCoordinator()->confirmation();
    if (!unchanged) co_return failure(request, "client_action_required");

    // Storing the region is not a condition for connecting: a failure is logged and the request
    // goes on with the region it named.
    try {
        model->preferences().set(preferredRegionKey, platform::PropertyValue(region));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvinta: the preferred region was not stored: %s\n", error.what());
    }
    model->setDisplayedRegionCode(region);
    // The callback lets the model ask whether approval still stands. It holds the control weakly,
    // so it does not extend its life, and a control that is gone counts as a no.
    const std::weak_ptr<BrowserControl> weak = self;
    co_await model->requestBrowserOrvintaConnection(region, model->protocolPreference(), [weak] {
        const std::shared_ptr<BrowserControl> control = weak.lock();
        return control && control->approved();
    });
    if (!model_.lock()) co_return failure(request, "client_unavailable");
    co_return BrowserWire::encodeResponse(request, std::nullopt, snapshot());
}

}  // namespace orvinta
