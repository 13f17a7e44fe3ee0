/*
 * Checks how the model of the tunnel extension's approval turns answers from an extension manager
 * into a status, a prompt and failure texts. The first half records requests in a manager held in
 * memory, and the test answers them when it chooses. The second half uses the systemd-backed
 * manager against a private bus with a child process acting as systemd, and compares the calls
 * written to a file. Both halves first set the process-wide build information, then run the model
 * on an IOThread's executor and read its state there, because the test itself runs on another
 * thread.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "TempFolder.hpp"
#include "platform/MainBundle.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/IOThread.hpp"
#include "support/ServiceHarness.hpp"
#include "support/Sleepers.hpp"
#include "support/SystemBus.hpp"

namespace orvinta::testing {
namespace {

using Status = NetworkExtensionApproval::Status;
using platform::PropertyValue;
using namespace std::chrono_literals;

// The test build's bundle ID with ".tunnel" added. The first test checks that an inspection asks
// for exactly this identifier.
constexpr const char* extensionID = "com.orvinta.test.tunnel";

// Replaces the process-wide info dictionary. An argument left as nullopt leaves its key out
// altogether, which is how a build without a version is made. The deployment is reset after the
// swap, so that it cannot be left over from the earlier dictionary.
void useBuild(std::optional<std::string> version, std::optional<std::string> deployment = std::nullopt) {
    PropertyValue::Dictionary info{{"OrvintaEnvironment", "local"},
                                   {"OrvintaAPIURL", "http://127.0.0.1:18080/"},
                                   {"OrvintaAppBundleID", "com.orvinta.test"}};
    if (version) info.emplace("CFBundleVersion", *version);
    if (deployment) info.emplace("OrvintaMacExtensionDeployment", *deployment);
    platform::mainbundle::setInfoDictionaryForTesting(std::move(info));
    AppConfiguration::resetDeploymentForTesting();
}

// The system's extension manager as a test answers it.
class ScriptedExtensionManager final : public ExtensionManager {
public:
    // What the model handed over with one request. It is kept whole so that a test can answer
    // later, more than once, or after the model has stopped waiting.
    struct Request {
        std::uint64_t id;
        bool activation;
        std::string identifier;
        boost::asio::any_io_executor executor;
        std::weak_ptr<ExtensionRequestDelegate> delegate;
    };

    void submitPropertiesRequest(std::uint64_t request, std::string identifier, boost::asio::any_io_executor executor,
                                 std::weak_ptr<ExtensionRequestDelegate> delegate) override {
        // The lock is needed because the model submits from the IOThread while the test thread
        // reads the list.
        std::lock_guard guard(mutex_);
        requests_.push_back({request, false, std::move(identifier), std::move(executor), std::move(delegate)});
    }
    void submitActivationRequest(std::uint64_t request, std::string identifier, boost::asio::any_io_executor executor,
                                 std::weak_ptr<ExtensionRequestDelegate> delegate) override {
        std::lock_guard guard(mutex_);
        requests_.push_back({request, true, std::move(identifier), std::move(executor), std::move(delegate)});
    }

    std::vector<Request> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }
    // Waits until `count` requests came in; the last of them.
    Request waitFor(std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                // The guard's block ends before the sleep, so a submission can take the mutex
                // between two looks.
                std::lock_guard guard(mutex_);
                if (requests_.size() >= count) return requests_[count - 1];
            }
            // Without a deadline, a model that submits nothing would hang the whole test run
            // instead of failing one test.
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no request came");
            std::this_thread::sleep_for(1ms);
        }
    }
    template <class Answer>
    static void answer(const Request& request, Answer answer) {
        // The answer is posted to the executor that came with the request, so the delegate is
        // called there and not on the test thread. It may not have run yet when this returns;
        // later work posted to the same executor comes after it. A delegate already destroyed gets
        // no call, since the weak pointer is locked just before use.
        boost::asio::post(request.executor, [delegate = request.delegate, answer, id = request.id]() {
            if (const auto target = delegate.lock()) answer(*target, id);
        });
    }
    // Answers a properties request. An empty list is a valid answer and means that nothing was
    // found.
    static void found(const Request& request, std::vector<ExtensionProperties> properties) {
        answer(request, [properties](ExtensionRequestDelegate& d, std::uint64_t id) { d.foundProperties(id, properties); });
    }

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

ExtensionProperties entry(std::string version, bool enabled, bool awaiting = false, bool uninstalling = false) {
    return ExtensionProperties{extensionID, std::move(version), enabled, awaiting, uninstalling};
}

// Every test here starts as build "7", so entry("7", ...) is the matching version and entry("6",
// ...) another one. The destructor takes the dictionary away again because it outlives the
// fixture.
class ExtensionSetupModel : public ::testing::Test {
protected:
    ExtensionSetupModel() { useBuild("7"); }
    ~ExtensionSetupModel() override {
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
    }
    // Models made by one test share the manager, so its request count runs on from one model to
    // the next. A test that needs to control the pauses passes its own sleeper.
    std::shared_ptr<MacNetworkExtensionSetup> makeModel(std::shared_ptr<Sleeper> sleeper = nullptr) {
        return MacNetworkExtensionSetup::create(io.executor(), manager, std::move(sleeper));
    }
    // Inspects and answers the inspection with the properties.
    Status inspectWith(MacNetworkExtensionSetup& model, std::vector<ExtensionProperties> properties) {
        // Counted before the inspection starts, because old requests stay in the list. In the
        // third case of the table below it is 2, and waitFor(3) picks the new request, not an
        // answered one.
        const std::size_t before = manager->requests().size();
        auto done = io.start(model.inspect());
        ScriptedExtensionManager::found(manager->waitFor(before + 1), std::move(properties));
        if (done.wait_for(10s) != std::future_status::ready) throw std::runtime_error("inspect hung");
        // Passes on an exception thrown by the inspection, which would otherwise go unnoticed.
        done.get();
        // The status is read on the executor, where the model changes it. The shared pointer is a
        // parameter and not a capture, so the coroutine's frame holds it and keeps the model
        // alive.
        return io.run([](std::shared_ptr<MacNetworkExtensionSetup> m) -> boost::asio::awaitable<Status> {
            co_return m->approval().status();
        }(model.shared_from_this()));
    }
    template <class Step>
    void onMain(Step step) {
        // Runs a step on the IOThread and blocks until it is done, which is why capturing by
        // reference is sound. Calling it from that thread itself would wait forever.
        std::promise<void> done;
        boost::asio::post(io.executor(), [&] {
            step();
            done.set_value();
        });
        done.get_future().wait();
    }

    IOThread io;
    std::shared_ptr<ScriptedExtensionManager> manager = std::make_shared<ScriptedExtensionManager>();
};

TEST_F(ExtensionSetupModel, FoundPropertiesAreJudgedByIdentifierVersionAndApproval) {
    // Identifier and version must both match, and an entry being uninstalled does not count. For a
    // matching entry, awaiting approval outweighs enabled. With several entries, one that matches
    // is enough: "6" beside "7" still gives enabled.
    const struct {
        const char* label;
        std::vector<ExtensionProperties> properties;
        Status expected;
    } cases[] = {
        {"enabled and approved in this version", {entry("7", true)}, Status::enabled},
        {"enabled in another version", {entry("6", true)}, Status::notInstalled},
        {"this version awaiting approval", {entry("7", true, true)}, Status::approvalRequired},
        {"this version not enabled", {entry("7", false)}, Status::approvalRequired},
        {"uninstalling", {entry("7", true, false, true)}, Status::notInstalled},
        {"another identifier", {ExtensionProperties{"com.other.tunnel", "7", true, false, false}}, Status::notInstalled},
        {"one of several", {entry("6", true), entry("7", true)}, Status::enabled},
        {"nothing", {}, Status::notInstalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new model for each case, so that no status or failure from the case before can affect
        // the result.
        const auto model = makeModel();
        EXPECT_EQ(inspectWith(*model, c.properties), c.expected);
        EXPECT_EQ(manager->requests().back().identifier, extensionID);
    }
    // The entry's "7" has nothing to be compared with now, so even an enabled extension reads as
    // not installed.
    useBuild(std::nullopt);
    const auto model = makeModel();
    EXPECT_EQ(inspectWith(*model, {entry("7", true)}), Status::notInstalled) << "a build without a version";
}

TEST_F(ExtensionSetupModel, TwoInspectionsAtOnceSubmitOneRequest) {
    const auto sleeper = std::make_shared<SteppingSleeper>(std::make_shared<platform::ManualClock>());
    // Held pauses do not end until release(), so the test decides when the time-out and the second
    // caller's next look may happen.
    sleeper->hold();
    const auto model = makeModel(sleeper);
    auto first = io.start(model->inspect());
    auto second = io.start(model->inspect());
    const auto request = manager->waitFor(1);
    // Both pauses begun: the first's time-out and the second's wait for it.
    ASSERT_TRUE(io.eventually([&] { return sleeper->held() == 2; }));
    // Lets the work already queued run, so that a second request, if one were submitted, would
    // show in the count below.
    io.settle();
    EXPECT_EQ(manager->requests().size(), 1u);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the second waits for the first";
    // Ends the first inspection while its time-out is still held: the answer alone is enough.
    ScriptedExtensionManager::found(request, {entry("7", true)});
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    io.settle();
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the second ends at its next look";
    sleeper->release();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    // One pause is the first caller's time-out, the other the second caller's wait. Had the second
    // needed to look again, there would be a third.
    EXPECT_EQ(sleeper->pauses().size(), 2u) << "one look after the first ended was enough";
    EXPECT_EQ(manager->requests().size(), 1u);
}

TEST_F(ExtensionSetupModel, AnUnansweredInspectionTimesOutAndALateAnswerIsIgnored) {
    // This sleeper is not held, so the time-out runs out without real waiting and the run below
    // returns although nobody answers.
    const auto model = makeModel(std::make_shared<SteppingSleeper>(std::make_shared<platform::ManualClock>()));
    io.run(model->inspect());
    onMain([&] {
        EXPECT_EQ(model->approval().status(), Status::unavailable);
        EXPECT_EQ(model->inspectionFailure(), std::optional<std::string>(L10n::text("无法读取网络扩展状态，请重试。")));
        EXPECT_TRUE(model->approval().isPromptPresented());
    });
    // The recorded request is still the first one, now answered after its inspection ended. Taken
    // as valid, this entry would turn the status to enabled.
    ScriptedExtensionManager::found(manager->waitFor(1), {entry("7", true)});
    io.settle();
    onMain([&] { EXPECT_EQ(model->approval().status(), Status::unavailable) << "the late answer changes nothing"; });
}

TEST_F(ExtensionSetupModel, ActivationAnswersMoveTheStatus) {
    const auto model = makeModel();
    EXPECT_EQ(inspectWith(*model, {}), Status::notInstalled);
    onMain([&] {
        // The second activate() comes while the first is still unanswered and must not submit
        // anything. Request 1 was the inspection, so the activation is request 2.
        model->dismissPrompt();
        model->activate();
        model->activate();
    });
    const auto activation = manager->waitFor(2);
    EXPECT_TRUE(activation.activation);
    EXPECT_EQ(manager->requests().size(), 2u) << "one activation at a time";
    // Posted before the next inspection starts, so the model knows that the user is being asked by
    // the time the empty answer arrives. Without that, the empty answer would read as not
    // installed.
    ScriptedExtensionManager::answer(activation, [](ExtensionRequestDelegate& d, std::uint64_t id) { d.needsUserApproval(id); });
    EXPECT_EQ(inspectWith(*model, {}), Status::approvalRequired) << "nothing found while the user is asked";

    // The same activation is answered a second time, now with its end. The entry found next is
    // enabled and in the right version, yet the pending restart outweighs it.
    ScriptedExtensionManager::answer(activation, [](ExtensionRequestDelegate& d, std::uint64_t id) {
        d.finished(id, ExtensionActivationResult::willCompleteAfterReboot);
    });
    EXPECT_EQ(inspectWith(*model, {entry("7", true)}), Status::restartRequired) << "a restart is required whatever comes";

    // A new model without the pending restart, but with the same manager: four requests are on
    // record by now, so its activation is the fifth.
    const auto failing = makeModel();
    const std::size_t before = manager->requests().size();
    onMain([&] { failing->activate(); });
    const auto refused = manager->waitFor(before + 1);
    ScriptedExtensionManager::answer(refused, [](ExtensionRequestDelegate& d, std::uint64_t id) {
        d.failed(id, platform::PlatformError(OSSystemExtensionErrorDomain, 13, "denied",
                                             {{"NSLocalizedDescription", "Authorization is required."}}));
    });
    // On its own this entry would mean approvalRequired, as in the table of the first test. The
    // recorded failure outweighs it until an inspection finds the extension enabled, which also
    // clears the failure.
    EXPECT_EQ(inspectWith(*failing, {entry("7", false)}), Status::unavailable) << "the failure stays on record";
    onMain([&] {
        // A failed ASSERT leaves the lambda, not the test, so onMain still gets its signal and
        // does not hang.
        ASSERT_TRUE(failing->activationFailure());
        EXPECT_EQ(failing->activationFailure()->substr(0, 46), "The system blocked the tunnel service or requi");
    });
    EXPECT_EQ(inspectWith(*failing, {entry("7", true)}), Status::enabled);
    onMain([&] { EXPECT_FALSE(failing->activationFailure()); });
}

// A dismissed prompt stays away while inspections keep giving the same status, but ensureReady()
// shows it again, since there the tunnel is actually needed. It returns false as long as the
// extension is not enabled.
TEST_F(ExtensionSetupModel, EnsureReadyRaisesADismissedSheetAgain) {
    const auto model = makeModel();
    EXPECT_EQ(inspectWith(*model, {}), Status::notInstalled);
    onMain([&] { model->dismissPrompt(); });
    EXPECT_EQ(inspectWith(*model, {}), Status::notInstalled);
    onMain([&] { EXPECT_FALSE(model->approval().isPromptPresented()) << "a dismissed status does not come back"; });
    auto ready = io.start(model->ensureReady());
    // The third request: the two inspections above made the first two.
    ScriptedExtensionManager::found(manager->waitFor(3), {});
    EXPECT_FALSE(ready.get());
    onMain([&] { EXPECT_TRUE(model->approval().isPromptPresented()); });
}

TEST(ExtensionFailureTextTest, TheMessageFollowsDomainAndCode) {
    const std::string again = "The system could not enable the Orvinta tunnel service.";
    const std::string verify = "The system could not find or verify the Orvinta tunnel service (orvinta-tunneld).";
    const std::string blocked = "The system blocked the tunnel service or requires administrator authorization.";
    const std::string move = "Install Orvinta for Linux from its packages.";
    // The code counts only within its own domain: 4 means "verify" for system extensions but gives
    // the general text under NSCocoaErrorDomain. Unlisted codes such as 14 and -1 get the general
    // text as well.
    const struct {
        const char* domain;
        std::int64_t code;
        std::string start;
    } cases[] = {
        {"NSCocoaErrorDomain", 4, again}, {OSSystemExtensionErrorDomain, 0, again},   {OSSystemExtensionErrorDomain, 1, again},
        {OSSystemExtensionErrorDomain, 14, again}, {OSSystemExtensionErrorDomain, -1, again},
        {OSSystemExtensionErrorDomain, 2, verify}, {OSSystemExtensionErrorDomain, 4, verify},
        {OSSystemExtensionErrorDomain, 9, verify}, {OSSystemExtensionErrorDomain, 10, blocked},
        {OSSystemExtensionErrorDomain, 13, blocked}, {OSSystemExtensionErrorDomain, 3, move},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " " + std::to_string(c.code));
        const std::string text = MacNetworkExtensionSetup::failureText(
            platform::PlatformError(c.domain, c.code, "m", {{"NSLocalizedDescription", "What went wrong."}}));
        EXPECT_EQ(text.substr(0, c.start.size()), c.start);
        // The second line carries the localized description, not the error's own message "m", then
        // domain and code, as in "What went wrong. (OSSystemExtensionErrorDomain 13)".
        const std::string tail = "\nWhat went wrong. (" + std::string(c.domain) + " " + std::to_string(c.code) + ")";
        // Must hold before the subtraction below: the sizes are unsigned, and a shorter text would
        // wrap round to a huge offset.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
}

// --- Over systemd's D-Bus interface: a bus of the test's own, with a
// stand-in systemd on it, since this machine runs no system bus. ---

class ExtensionOverSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here returns from SetUp and the test body does not run, but TearDown still does.
        // It therefore has to cope with members that were not set.
        for (const auto& reason : {tunneld::testing::PrivateSystemBus::unavailableReason(), lab::unavailableReason()})
            if (!reason.empty()) GTEST_SKIP() << reason;
        useBuild("7");
        // The bus comes first because its address goes into the variable through which the manager
        // finds it.
        bus.emplace();
        busVariable.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus->address());
        // Nothing listens at this path, so a running unit alone cannot make the extension look
        // usable. A test that wants a live service replaces the variable.
        socketVariable.emplace("ORVINTA_TUNNELD_SOCKET", (folder / "no-service.sock").string());
    }
    void TearDown() override {
        // Ends the child process before the bus it talks to and the namespace it runs in are
        // destroyed.
        systemd.reset();
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
    }

    // Starts the test's systemd in the given state, in place of the one before. The record of
    // calls begins anew with it, so recorded() covers what happened since the last start.
    void runSystemd(const std::string& state) {
        systemd.reset();
        // The wait below takes this file's existence as the sign that the process is up. A file
        // left from an earlier run would end that wait too soon.
        std::filesystem::remove(calls);
        lab::ProgramOptions options;
        options.argv = {ORVINTA_TEST_SYSTEMD, "orvinta-tunneld.socket", state, calls.string()};
        options.environment = std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()};
        options.outputFile = folder / "systemd.out";
        // Made at the first start and reused for later ones in the same test.
        if (!ns) ns.emplace();
        systemd.emplace(ns->spawn(options));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!std::filesystem::exists(calls)) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the stand-in systemd did not start");
            std::this_thread::sleep_for(10ms);
        }
    }
    // One line for each call, in the order written. A missing or empty file gives an empty list.
    std::vector<std::string> recorded() const {
        std::ifstream in(calls);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    Status inspect(MacNetworkExtensionSetup& model) {
        io.run(model.inspect());
        return status(model);
    }
    Status status(MacNetworkExtensionSetup& model) {
        return io.run([](std::shared_ptr<MacNetworkExtensionSetup> m) -> boost::asio::awaitable<Status> {
            co_return m->approval().status();
        }(model.shared_from_this()));
    }
    std::shared_ptr<MacNetworkExtensionSetup> makeModel() {
        return MacNetworkExtensionSetup::create(io.executor(), makeSystemdExtensionManager());
    }
    // Submits the activation and waits until the status is `wanted` (or 10 s went by); the status then.
    Status activateUntil(MacNetworkExtensionSetup& model, Status wanted) {
        // activate() is called on the executor and does not wait for its outcome, hence the
        // polling. After the deadline the last status is returned, so that the caller's EXPECT
        // shows what it was.
        io.run([](std::shared_ptr<MacNetworkExtensionSetup> m) -> boost::asio::awaitable<void> {
            m->activate();
            co_return;
        }(model.shared_from_this()));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (status(model) != wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return status(model);
    }

    // Must stay ahead of `calls`, whose initial value is built from it.
    TempFolder folder;
    std::filesystem::path calls = folder / "calls";
    std::optional<lab::Namespace> ns;
    std::optional<tunneld::testing::PrivateSystemBus> bus;
    std::optional<ScopedVariable> busVariable;
    std::optional<ScopedVariable> socketVariable;
    std::optional<lab::ChildProcess> systemd;
    IOThread io;
};

TEST_F(ExtensionOverSystemd, TheSocketUnitsStateIsTheExtensionsStatus) {
    runSystemd("absent");
    EXPECT_EQ(inspect(*makeModel()), Status::notInstalled);
    // An inspection loads the unit to read its state and changes nothing.
    EXPECT_EQ(recorded(), std::vector<std::string>{"LoadUnit orvinta-tunneld.socket"});
    runSystemd("installed");
    EXPECT_EQ(inspect(*makeModel()), Status::approvalRequired);
    runSystemd("running");
    EXPECT_EQ(inspect(*makeModel()), Status::approvalRequired) << "running, but its socket does not take this user";

    // The checks above need no tunnel service; what follows does. A skip at this point still
    // leaves those checks done.
    if (const auto reason = tunneld::testing::ServiceUnderTest::unavailableReason(); !reason.empty())
        GTEST_SKIP() << reason;
    tunneld::testing::ServiceUnderTest service;
    service.start();
    // The unit's state is still "running". What changes is that the socket now leads to a service
    // that answers, and this turns approvalRequired into enabled.
    socketVariable.emplace("ORVINTA_TUNNELD_SOCKET", service.socketPath().string());
    EXPECT_EQ(inspect(*makeModel()), Status::enabled);
}

TEST_F(ExtensionOverSystemd, ActivationEnablesAndStartsTheSocketUnitWithInteractiveAuthorisation) {
    runSystemd("installed");
    const auto model = makeModel();
    EXPECT_EQ(inspect(*model), Status::approvalRequired);
    EXPECT_EQ(activateUntil(*model, Status::enabled), Status::enabled);
    // The first line is the inspection's, the other three are the activation's, in the order in
    // which systemd needs them: enable the unit, reload, then start it. Each carries the
    // interactive flag, so that the user can be asked for authorisation. No second LoadUnit
    // follows, so the enabled status comes from the activation itself.
    EXPECT_EQ(recorded(), (std::vector<std::string>{
                              "LoadUnit orvinta-tunneld.socket",
                              "EnableUnitFiles orvinta-tunneld.socket runtime=0 force=0 interactive=1",
                              "Reload interactive=1",
                              "StartUnit orvinta-tunneld.socket replace interactive=1",
                          }));
}

TEST_F(ExtensionOverSystemd, RefusedActivationAndAMissingBusReadAsUnavailable) {
    runSystemd("denied");
    const auto model = makeModel();
    EXPECT_EQ(activateUntil(*model, Status::unavailable), Status::unavailable);
    // A missing failure becomes an empty text, so the checks below fail with a message instead of
    // throwing.
    const auto failure = io.run([](std::shared_ptr<MacNetworkExtensionSetup> m) -> boost::asio::awaitable<std::string> {
        co_return m->activationFailure().value_or("");
    }(model));
    EXPECT_NE(failure.find("requires administrator authorization"), std::string::npos) << failure;
    EXPECT_NE(failure.find("(OSSystemExtensionErrorDomain 13)"), std::string::npos) << failure;
    EXPECT_EQ(inspect(*model), Status::unavailable) << "an activation failure on record";

    // Points to a socket that does not exist. The model is made afterwards, with a manager of its
    // own, and has no failed activation on record: here the missing bus alone makes it
    // unavailable.
    busVariable.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string());
    const auto alone = makeModel();
    EXPECT_EQ(inspect(*alone), Status::unavailable);
}

TEST_F(ExtensionOverSystemd, TheDriversGateAsksOnlyWhenTheBuildShipsASystemExtension) {
    runSystemd("installed");
    // The unit is still waiting for approval, which would stop a system-extension build. This
    // deployment has to pass without a single call on the bus.
    useBuild("7", "app-extension");
    io.run(SystemTunnelDriver::ensureExtensionApproved());
    EXPECT_TRUE(recorded().empty()) << "nothing is asked";

    useBuild("7", "system-extension");
    // The driver's gate uses the shared model, so that has to be set up with an executor before
    // the call.
    MacNetworkExtensionSetup::configureShared(io.executor());
    try {
        io.run(SystemTunnelDriver::ensureExtensionApproved());
        // Reached only if the gate returns normally. The error is the expected outcome, since the
        // unit is merely installed.
        ADD_FAILURE() << "an extension awaiting approval let the start through";
    } catch (const APIProblem& problem) {
        EXPECT_EQ(problem.code, "system_approval_pending");
    }
    // The record covers both calls of the gate, so this one line belongs to the second.
    EXPECT_EQ(recorded(), std::vector<std::string>{"LoadUnit orvinta-tunneld.socket"});
}

}  // namespace
}  // namespace orvinta::testing
