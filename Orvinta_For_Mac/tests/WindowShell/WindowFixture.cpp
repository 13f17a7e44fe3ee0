/*
 * Runs the shell window inside a test process, with scripted answers where the operating system
 * would speak. A test goes through start(), which builds the runtime first and then the API client
 * on the runtime's executor, while the model comes from a factory the runtime calls. The interface
 * and the asynchronous work share one event loop, so nothing moves unless waitFor() turns it;
 * run() and click() are built on that. Items are found by object name, and closeWindow() takes the
 * parts down in a fixed order.
 */
#include "WindowFixture.hpp"

#include <QAccessible>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <boost/asio/post.hpp>
#include <cstdlib>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "platform/MainBundle.hpp"
#include "support/ModelDoubles.hpp"
#include "ui/ItemLookup.hpp"

namespace orvinta::testing {
namespace {

// The answer is posted, not called, so the submit method returns before its delegate hears
// anything. Only a weak reference waits in the queue: when the delegate has died by then, the
// answer is dropped.
void answerLater(const boost::asio::any_io_executor& executor, std::weak_ptr<ExtensionRequestDelegate> delegate,
                 std::function<void(ExtensionRequestDelegate&)> answer) {
    boost::asio::post(executor, [delegate = std::move(delegate), answer = std::move(answer)] {
        if (const auto target = delegate.lock()) answer(*target);
    });
}

// The message goes in twice, as the error's own text and under the localized description key, so
// either way of reading it gives the same words.
platform::PlatformError busFailure(const char* message) {
    return platform::PlatformError(OSSystemExtensionErrorDomain, 1, message,
                                   {{std::string(platform::PlatformError::localizedDescriptionKey), message}});
}

// Walks depth first and lists the children, not the item it is given. An invisible child is
// skipped with its whole subtree; one without an object name prints nothing but is still searched.
// A field 300.6 wide and 40 high holding "ada" adds: name 300x40 "ada"; since the sizes are
// truncated.
void collect(const QQuickItem* item, std::string& out) {
    for (const QQuickItem* child : item->childItems()) {
        if (!child->isVisible()) continue;
        if (!child->objectName().isEmpty()) {
            out += child->objectName().toStdString() + " " + std::to_string(int(child->width())) + "x" +
                   std::to_string(int(child->height()));
            const QVariant text = child->property("text");
            if (text.isValid() && !text.toString().isEmpty()) out += " \"" + text.toString().toStdString() + "\"";
            out += "; ";
        }
        collect(child, out);
    }
}

}  // namespace

void ScriptedSetupManager::submitPropertiesRequest(std::uint64_t request, std::string identifier,
                                                   boost::asio::any_io_executor executor,
                                                   std::weak_ptr<ExtensionRequestDelegate> delegate) {
    ++inspections;
    // Copied at submission, so a test that changes the script afterwards affects the next request
    // and not the one already queued.
    const Inspection answer = inspection;
    answerLater(executor, std::move(delegate), [request, identifier, answer](ExtensionRequestDelegate& d) {
        switch (answer) {
            case Inspection::notInstalled: d.foundProperties(request, {}); break;
            // The version "7" is the same as the CFBundleVersion that the WindowTest constructor
            // puts into the bundle dictionary.
            case Inspection::notEnabled: d.foundProperties(request, {{identifier, "7", false, false, false}}); break;
            case Inspection::enabled: d.foundProperties(request, {{identifier, "7", true, false, false}}); break;
            case Inspection::fails: d.failed(request, busFailure("no system bus")); break;
        }
    });
}

void ScriptedSetupManager::submitActivationRequest(std::uint64_t request, std::string,
                                                   boost::asio::any_io_executor executor,
                                                   std::weak_ptr<ExtensionRequestDelegate> delegate) {
    ++activations;
    const Activation answer = activation;
    // The request is counted but nothing is posted, so the delegate stays without an answer for as
    // long as the test runs.
    if (answer == Activation::hold) return;
    answerLater(executor, std::move(delegate), [request, answer](ExtensionRequestDelegate& d) {
        switch (answer) {
            case Activation::completes: d.finished(request, ExtensionActivationResult::completed); break;
            case Activation::needsRestart: d.finished(request, ExtensionActivationResult::willCompleteAfterReboot); break;
            case Activation::fails: d.failed(request, busFailure("Access denied")); break;
            // Not reached, because of the early return above; it keeps the switch complete over
            // the enumeration.
            case Activation::hold: break;
        }
    });
}

// The store's path comes from folder, so folder has to stay declared before store in the class.
// The backend is also a member and already exists here, which lets the body use its origin.
WindowTest::WindowTest() : store(platform::PreferenceStore::atPath(folder / "preferences.json")) {
    // Nothing of the user's own settings is read or written.
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("ORVINTA_GROUP_DIR", (folder / "group").c_str(), 1);
    // Process-wide state, not the fixture's own: the destructor has to take it back, or the next
    // test would see this backend's address.
    platform::mainbundle::setInfoDictionaryForTesting(platform::PropertyValue::Dictionary{
        {"OrvintaEnvironment", "local"},
        {"OrvintaAPIURL", backend.origin() + "/"},
        {"OrvintaAppBundleID", "com.orvinta.test"},
        {"CFBundleVersion", "7"}});
    // Comes after the dictionary is replaced, here and in the destructor, so that the deployment
    // is next worked out from the values just set.
    AppConfiguration::resetDeploymentForTesting();
    // The source texts are what the tests read.
    L10n::setSelection(AppLanguage::simplifiedChinese);
}

WindowTest::~WindowTest() {
    // The window and model go first, while the test's bundle values are still in place.
    closeWindow();
    platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
    AppConfiguration::resetDeploymentForTesting();
}

void WindowTest::start(bool disclosureAccepted) {
    // Written before the runtime exists, so a model made later finds the choice already stored.
    if (disclosureAccepted) store.set("vpn-data-disclosure-v1", platform::PropertyValue(true));
    runtime = std::make_unique<ui::ShellRuntime>(ui::ShellRuntime::Options{
        .store = store,
        .environment = "local",
        .makeModel =
            [this](boost::asio::any_io_executor main) {
                // Runs when the runtime asks for a model, and reads the fixture's members at that
                // moment. The client is assigned only at the end of start(), so a model made
                // earlier would get an empty api.
                ++modelsMade;
                AppModel::Dependencies dependencies;
                dependencies.mainExecutor = main;
                dependencies.api = api;
                dependencies.preferences = store;
                dependencies.personal = makePersonal ? makePersonal(main) : std::make_shared<ScriptedPersonalServers>();
                if (modelClock) dependencies.clock = modelClock;
                if (makeDriver) {
                    // Whether to use the hook is settled when the model is made, but the hook
                    // itself is read through the fixture at each call. It must therefore stay set
                    // while the model can still ask for drivers.
                    dependencies.makeTunnelDriver = [this, main]() -> std::shared_ptr<TunnelDriver> { return makeDriver(main); };
                } else {
                    dependencies.makeTunnelDriver = [] { return std::make_shared<IdleTunnelDriver>(); };
                }
                dependencies.controllerEnvironment.log = [](const std::string&) {};
                dependencies.log = [](const std::string&) {};
                dependencies.purgeRetainedKeys = [] {};
                // Ready at once, whatever the scripted setup manager is set to answer.
                dependencies.extensionReady = []() -> boost::asio::awaitable<bool> { co_return true; };
                dependencies.makeBrowserControl = makeBrowserControl;
                // The fixture keeps a share so that tests can look into the model; a newly made
                // model replaces the former one here.
                model = AppModel::create(std::move(dependencies));
                return model;
            },
        .makeSetup =
            [this](boost::asio::any_io_executor main) { return MacNetworkExtensionSetup::create(main, setupManager); },
    });
    // Built after the runtime because it needs the runtime's executor. The vault belongs to the
    // fixture and closeWindow() leaves it alone, so a second start() in the same test gets a
    // client over the same stored credentials.
    api = std::make_shared<APIClient>(runtime->executor(), backend.origin(), vault,
                                      std::make_shared<URLTransport>(runtime->executor(), false), true,
                                      AppleClientRuntime::native);
}

void WindowTest::closeWindow() {
    // The check allows a second call: a test may close the window itself, and the destructor
    // closes it again.
    if (runtime) runtime->shutdown();
    // The client's strand lives in the runtime's reactor: gone before it.
    model.reset();
    api.reset();
    runtime.reset();
}

void WindowTest::storeSignIn() {
    // Needs start() first, since the client and the executor that run() uses are made there.
    const std::string user = backend.addUser("ada@example.com", "secret");
    backend.grantEntitlement(user);
    (void)run(api->login("ada@example.com", "secret", "Test Linux", std::nullopt));
}

// The condition is tested before the clock and before any event, so one that already holds returns
// true without turning the loop. The limit is looked at only between rounds, so a slow event
// handler can overrun it. With a condition that never holds this serves as a pause that keeps the
// window alive.
bool WindowTest::waitFor(const std::function<bool()>& condition, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    // A measuring wait sleeps until an event comes, at most a millisecond:
    // the spinning one takes a core from the program under test.
    QTimer look;
    look.setTimerType(Qt::PreciseTimer);
    // WaitForMoreEvents blocks until something arrives. Without this timer a quiet loop would
    // sleep on and the time limit would not be checked.
    if (sleepWhileWaiting) look.start(1);
    while (!condition()) {
        if (timer.elapsed() > milliseconds) return false;
        if (sleepWhileWaiting) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        else QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void WindowTest::run(boost::asio::awaitable<void> task) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(runtime->executor(), std::move(task), [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    // The task runs on the loop this thread turns, so blocking here instead would stop it from
    // ever ending.
    if (!waitFor([&] { return done; }, 15000)) throw std::runtime_error("the task did not end");
    // An exception from the task surfaces in the caller, as if the task had been called directly.
    if (failure) std::rethrow_exception(failure);
}

QQuickItem* WindowTest::item(const char* objectName) const {
    return ui::itemNamed(runtime ? runtime->window() : nullptr, QString::fromUtf8(objectName));
}

bool WindowTest::shows(const char* objectName) const { return ui::isShown(item(objectName)); }

// Empty for a missing item as well as for an empty text, so a test that expects emptiness should
// also know that the item is there.
QString WindowTest::text(const char* objectName) const {
    const QQuickItem* found = item(objectName);
    return found ? found->property("text").toString() : QString();
}

QString WindowTest::spoken(const char* objectName) const {
    QQuickItem* found = item(objectName);
    QAccessibleInterface* face = found ? QAccessible::queryAccessibleInterface(found) : nullptr;
    return face ? face->text(QAccessible::Name) : QString();
}

void WindowTest::click(const char* objectName) {
    QQuickItem* found = item(objectName);
    // A failure returns from click() only; the calling test carries on with its next line.
    ASSERT_TRUE(found && found->isVisible()) << "no visible " << objectName << "; shown: " << shown();
    // Scrolled into view first when a flickable holds it; layouts may still
    // settle, so the scroll is repeated until the item is inside the window.
    QQuickItem* flickable = found->parentItem();
    while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
    const QRectF inside(QPointF(0, 0), runtime->window()->size());
    QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
    // At most 50 rounds of about 20 ms, so roughly a second. Without a flickable around the item
    // the loop is skipped.
    for (int attempt = 0; flickable && attempt < 50; ++attempt) {
        const QRectF visible = flickable->mapRectToScene(QRectF(0, 0, flickable->width(), flickable->height()));
        if (visible.contains(centre) && inside.contains(centre)) break;
        auto* content = flickable->property("contentItem").value<QQuickItem*>();
        const QPointF inContent = found->mapToItem(content, QPointF(0, found->height()));
        // Lines the item's lower edge up with the bottom of the view. An item ending at 740 in a
        // 600-high flickable gives contentY 140; one ending at 200 would give -400 and is held at
        // 0.
        flickable->setProperty("contentY", std::max(0.0, inContent.y() - flickable->height()));
        waitFor([] { return false; }, 20);
        centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
    }
    // A real mouse event at a point of the window, not a call on the item: a disabled or covered
    // item can be aimed at, and then whatever takes input there decides what happens.
    QTest::mouseClick(runtime->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

std::string WindowTest::shown() const {
    std::string out;
    if (runtime && runtime->window()) collect(runtime->window()->contentItem(), out);
    return out;
}

}  // namespace orvinta::testing
