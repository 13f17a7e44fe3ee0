/*
 * Wires an app model to a local backend and lets a test on another thread drive it. The
 * constructor sets the bundle values, clock and API client; signIn then leaves a session in the
 * vault, makeModel builds the model over the same client, and restoreSession picks that session
 * up, so startSignedIn runs them in this order. The model's callbacks write into fixture members
 * on the main executor, and the test reads copies of them through onMain. The destructor undoes
 * this in stages, with the model dropped before the bundle values are reset.
 */
#include "support/BackendModelFixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Candidate.hpp"
#include "OrvintaCore/Core/SessionCreate.hpp"
#include "platform/MainBundle.hpp"

namespace orvinta::testing {

void FailingVault::write(const std::optional<Bytes>& data, const std::string& key) {
    // An empty failing_ equals no key, so nothing fails by default. The throw comes before the
    // inner vault is touched, which leaves the old value readable.
    if (failing_ == key) throw APIProblem::local("keychain_unavailable");
    inner_.write(data, key);
}

void FailingVault::update(const std::string& key, const Transform& transform) {
    if (failing_ == key) throw APIProblem::local("keychain_unavailable");
    inner_.update(key, transform);
}

boost::asio::awaitable<bool> ScriptedExtension::ensureReady() {
    ++asks;
    if (holding_) {
        // A timer set to the latest time point does not run out in practice, so the wait ends by
        // cancellation. as_tuple hands the cancellation back as a value instead of throwing, and
        // the coroutine goes on to read answer.
        auto timer = std::make_shared<boost::asio::steady_timer>(executor_, boost::asio::steady_timer::time_point::max());
        held_.push_back(timer);
        ++waiting;
        (void)co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        --waiting;
    }
    co_return answer;
}

void ScriptedExtension::release(bool ready) {
    holding_ = false;
    // The answer is set before the timers are cancelled, because a resumed check reads it only
    // after its wait.
    answer = ready;
    for (const auto& timer : held_) timer->cancel();
    held_.clear();
}

BackendModelTest::BackendModelTest()
    : preferences(platform::PreferenceStore::atPath(folder.path() / "preferences.json")),
      clock(std::make_shared<platform::ManualClock>(1000, 1000, serverEpoch)),
      vault(std::make_shared<FailingVault>()) {
    // Backend and manual clock start from the same epoch, so they agree on the time until a test
    // moves one of them.
    backend.setTime(serverEpoch);
    backend.setAccessTokenLifetime(86400);
    platform::mainbundle::setInfoDictionaryForTesting(platform::PropertyValue::Dictionary{
        {"OrvintaEnvironment", "local"}, {"OrvintaAPIURL", backend.origin() + "/"},
        {"OrvintaAppBundleID", "com.orvinta.test"}});
    AppConfiguration::resetDeploymentForTesting();
    transport = std::make_shared<URLTransport>(io.executor(), false);
    api = std::make_shared<APIClient>(io.executor(), backend.origin(), vault, transport, true,
                                      AppleClientRuntime::native, APIClientTiming{clock, nullptr});
    sleeper = std::make_shared<SteppingSleeper>(clock);
    personal = std::make_shared<ScriptedPersonalServers>();
    extension = std::make_unique<ScriptedExtension>(io.executor());
}

BackendModelTest::~BackendModelTest() {
    backend.clearScripts();
    sleeper->release();
    onMain([this] {
        // A check still held would keep its coroutine suspended. The observer is taken off in the
        // same step, before the fixture's members go.
        extension->release(false);
        if (model) model->removeObserver(&observer);
    });
    if (model) {
        // Leave no tunnel attempt running.
        try {
            const std::shared_ptr<ConnectionController> controller = onMain([this] { return model->connection(); });
            // The list is copied on the main executor and walked here. Starts that a test left
            // waiting are released before disconnect is awaited.
            for (const auto& driver : onMain([this] { return drivers; })) {
                if (driver->startWaiting()) driver->releaseStart();
            }
            run(controller->disconnect());
        } catch (...) {
        }
    }
    // The model lives on the main executor, so its last reference here is dropped there too.
    onMain([this] {
        model.reset();
        drivers.clear();
    });
    platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
    AppConfiguration::resetDeploymentForTesting();
}

void BackendModelTest::signIn(bool entitled) {
    userID = backend.addUser(email, password);
    if (entitled) backend.grantEntitlement(userID);
    run(api->login(email, password, "Test Mac", std::nullopt));
    const std::optional<DeviceIdentity> identity = run(api->device());
    // A failed assertion returns from this function only. The caller goes on, with deviceID still
    // empty.
    ASSERT_TRUE(identity);
    deviceID = identity->deviceID;
}

AppModel& BackendModelTest::makeModel() {
    AppModel::Dependencies dependencies;
    dependencies.mainExecutor = io.executor();
    dependencies.api = api;
    dependencies.preferences = preferences;
    dependencies.clock = clock;
    dependencies.personal = personal;
    dependencies.log = [this](const std::string& line) { lines.push_back(line); };
    dependencies.makeTunnelDriver = [this] {
        auto driver = std::make_shared<ScriptedTunnelDriver>(io.executor());
        // Drivers are kept in the order they were made, which is why currentDriver takes the last
        // one.
        drivers.push_back(driver);
        return driver;
    };
    ConnectionControllerEnvironment environment;
    environment.clock = clock;
    environment.sleeper = sleeper;
    environment.prober = [](std::vector<Candidate> candidates,
                            Date observedAt) -> boost::asio::awaitable<std::vector<NodeMeasurement>> {
        std::vector<NodeMeasurement> measured;
        double rtt = 20;
        // Round trips rise with the position in the list: three candidates get 20, 21 and 22, so
        // the first one measures fastest.
        for (const auto& candidate : candidates) measured.push_back(NodeMeasurement{candidate.node_id, rtt++, observedAt});
        co_return measured;
    };
    environment.log = [](const std::string&) {};
    dependencies.controllerEnvironment = environment;
    dependencies.purgeRetainedKeys = [this] { ++purges; };
    dependencies.extensionReady = [this] { return extension->ensureReady(); };
    onMain([&] {
        model = AppModel::create(std::move(dependencies));
        model->addObserver(&observer);
        observer.onController = [this](ConnectionController::Field field) {
            // The controller is asked for its state when the notice arrives, so states holds what
            // it was then.
            if (field == ConnectionController::Field::state) states.push_back(model->connection()->state());
        };
    });
    return *model;
}

void BackendModelTest::startSignedIn(bool entitled) {
    signIn(entitled);
    makeModel();
    run(model->restoreSession());
}

void BackendModelTest::perform(AppModel::Operation operation) {
    const std::shared_ptr<UserOperation> started = onMain([&] { return model->perform(std::move(operation)); });
    ASSERT_TRUE(started) << "the model was busy";
    // The operation is a parameter and not a capture, because a coroutine copies its parameters
    // into its frame, while captures would die with the temporary lambda.
    run([](std::shared_ptr<UserOperation> task) -> boost::asio::awaitable<void> { co_await task->wait(); }(started));
}

std::vector<AppModel::Property> BackendModelTest::told() {
    return onMain([this] { return observer.properties; });
}

void BackendModelTest::clearTold() {
    onMain([this] { observer.properties.clear(); });
}

std::shared_ptr<ScriptedTunnelDriver> BackendModelTest::currentDriver() {
    // Null until the model has asked for its first driver.
    return onMain([this] { return drivers.empty() ? nullptr : drivers.back(); });
}

}  // namespace orvinta::testing
