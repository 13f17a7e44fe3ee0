/*
 * Drives the tunnel client API against a running service and checks what an application would see:
 * saved configurations, announced statuses, provider answers and errors. The API answers through
 * callbacks, so helpers turn a call into a promise and a bounded wait, and an observer class
 * queues announced statuses for the test to consume in order. The fixture starts a service for the
 * test, puts its socket path in an environment variable and then disconnects the client. The tests
 * wait for the announced status before they check state that depends on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ServiceHarness.hpp"
#include "TempFolder.hpp"
#include "platform/Keychain.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NEVPNSharedManager.hpp"
#include "platform/netext/NotificationCenter.hpp"
#include "platform/netext/TunnelServiceClient.hpp"

using namespace orvinta;
using platform::NETunnelProviderManager;
using platform::NEVPNStatus;
namespace harness = orvinta::tunneld::testing;

namespace {

// Turns a callback's answer into a return value, with a bound on the wait so that a lost callback
// fails the test instead of hanging the run. The exception leaves the test body and GoogleTest
// reports it as a failure.
template <class T>
T awaitServiceClient(std::future<T>& answer) {
    if (answer.wait_for(harness::kServiceGuard) != std::future_status::ready)
        throw std::runtime_error("the client never answered");
    return answer.get();
}

// Folds domain and code into one string, so that a single comparison checks both and a failure
// prints them: domain NEVPNErrorDomain with code 3 gives "NEVPNErrorDomain 3", no error gives
// "none". The error's message takes no part in the comparison.
std::string describeServiceError(const std::optional<platform::PlatformError>& error) {
    if (!error) return "none";
    return error->domain() + " " + std::to_string(error->code());
}

// The callback fills the promise while this thread blocks on the future, so the callback has to
// run on another thread or before saveToPreferences returns.
std::optional<platform::PlatformError> saveThroughService(NETunnelProviderManager& manager) {
    std::promise<std::optional<platform::PlatformError>> done;
    auto answer = done.get_future();
    manager.saveToPreferences([&done](const auto& error) { done.set_value(error); });
    return awaitServiceClient(answer);
}

// The list and the error arrive in one callback, so one promise carries both, and a test can check
// the error before it relies on the list.
std::pair<std::vector<std::shared_ptr<NETunnelProviderManager>>, std::optional<platform::PlatformError>>
loadAllThroughService() {
    std::promise<std::pair<std::vector<std::shared_ptr<NETunnelProviderManager>>, std::optional<platform::PlatformError>>>
        done;
    auto answer = done.get_future();
    NETunnelProviderManager::loadAllFromPreferences(
        [&done](const auto& managers, const auto& error) { done.set_value({managers, error}); });
    return awaitServiceClient(answer);
}

// Keeps two outcomes apart: nullopt means that no response came, an empty string that the response
// had zero bytes. If the client refuses the send at once, its exception passes through here before
// the wait begins.
std::optional<std::string> messageThroughService(platform::NETunnelProviderSession& session, const std::string& text) {
    std::promise<std::optional<std::vector<std::uint8_t>>> done;
    auto answer = done.get_future();
    session.sendProviderMessage(std::vector<std::uint8_t>(text.begin(), text.end()),
                                [&done](const auto& response) { done.set_value(response); });
    const auto response = awaitServiceClient(answer);
    if (!response) return std::nullopt;
    return std::string(response->begin(), response->end());
}

// Here nullopt is an answer, that there is no error to report, and not a timeout: a timeout throws
// in awaitServiceClient.
std::optional<platform::PlatformError> lastErrorThroughService(platform::NETunnelProviderSession& session) {
    std::promise<std::optional<platform::PlatformError>> done;
    auto answer = done.get_future();
    session.fetchLastDisconnectError([&done](const auto& error) { done.set_value(error); });
    return awaitServiceClient(answer);
}

// The statuses a session announced, in order.
class AnnouncedStatuses {
public:
    // Observes this one connection from here on, so create it before the call whose statuses
    // matter; earlier announcements are not recorded. The handler captures this, which is why
    // copying is deleted and the destructor removes the observer before the members go.
    explicit AnnouncedStatuses(const platform::NEVPNConnection& connection)
        : token_(platform::NotificationCenter::defaultCenter().addObserver(
              platform::NEVPNStatusDidChangeNotification, &connection, std::nullopt,
              [this](const platform::Notification& notification) {
                  const auto sender = notification.sender<platform::NEVPNConnection>();
                  std::lock_guard lock(mutex_);
                  // What gets recorded is the connection's status at the time the handler runs,
                  // not a value carried by the notification.
                  statuses_.push_back(sender->status());
                  changed_.notify_all();
              })) {}
    ~AnnouncedStatuses() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
    AnnouncedStatuses(const AnnouncedStatuses&) = delete;
    AnnouncedStatuses& operator=(const AnnouncedStatuses&) = delete;

    // Waits until the status was announced (after the ones seen so far when
    // `fresh`).
    bool waitFor(NEVPNStatus status) {
        std::unique_lock lock(mutex_);
        // The search starts behind the last match, so one announcement satisfies one wait. That
        // lets a test wait for the same status twice in a row, as with disconnected after a crash
        // and again after a refused start.
        const auto from = consumed_;
        const bool seen = changed_.wait_for(lock, harness::kServiceGuard, [&] {
            return std::find(statuses_.begin() + static_cast<std::ptrdiff_t>(from), statuses_.end(), status) !=
                   statuses_.end();
        });
        // Steps past the match and whatever came before it. With connecting and connected recorded
        // and consumed_ at 0, a wait for connected finds index 1 and sets consumed_ to 2, so the
        // next wait for connected needs a new entry. A timeout leaves consumed_ as it was.
        if (seen)
            consumed_ = static_cast<std::size_t>(
                std::find(statuses_.begin() + static_cast<std::ptrdiff_t>(from), statuses_.end(), status) -
                statuses_.begin() + 1);
        return seen;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NEVPNStatus> statuses_;
    std::size_t consumed_ = 0;
    // Declared last because members are initialised in declaration order: the handler may run as
    // soon as it is registered, and by then the mutex, the condition variable and the list must
    // exist.
    platform::NotificationCenter::Token token_;
};

class ClientAgainstService : public ::testing::Test {
protected:
    // The service has to exist before its socket path can go into the variable, and the variable
    // is set before the disconnect, so that a connection made after it finds this test's service.
    void SetUp() override {
        const auto reason = harness::ServiceUnderTest::unavailableReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        service.emplace();
        service->start();
        socketVariable.emplace("ORVINTA_TUNNELD_SOCKET", service->socketPath().string());
        platform::disconnectFromTunnelService();
    }
    // GoogleTest calls this after a skipped SetUp too. It runs before the members are destroyed,
    // so the client lets go while the service object still exists.
    void TearDown() override { platform::disconnectFromTunnelService(); }

    // Builds the configuration in memory; the service learns of it when the test saves it. A
    // reference of nullopt gives a tunnel without a stored password.
    std::shared_ptr<NETunnelProviderManager> scriptedManager(std::optional<std::vector<std::uint8_t>> reference) {
        auto manager = NETunnelProviderManager::create();
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = harness::kScriptedProvider;
        protocol.serverAddress = "Orvinta";
        protocol.username = "user";
        protocol.passwordReference = std::move(reference);
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("Scripted");
        manager->setEnabled(true);
        return manager;
    }

    // The order of these members counts: dataHome needs folder's path, and destruction runs
    // backwards, so the socket variable goes first, then the service, and the folder last.
    orvinta::testing::TempFolder folder;
    orvinta::testing::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    std::optional<harness::ServiceUnderTest> service;
    std::optional<orvinta::testing::ScopedVariable> socketVariable;
};

// Takes one session through several runs in a row. The order matters: the last error of a run is
// compared with what the run before it left, so the clean run has to come after the two failed
// ones.
TEST_F(ClientAgainstService, ATunnelRunsStopsAndFailsThroughTheClient) {
    const platform::KeychainQuery item{"com.orvinta.openvpn", "user", std::nullopt, true};
    ASSERT_TRUE(platform::Keychain::standard().add(item, {std::vector<std::uint8_t>{'p', 'w', '-', '1'}, {}}).ok());
    // The configuration carries a reference to the keychain item, not the password itself; the
    // check on the provider's secrets further down shows that the stored item was found through
    // it.
    const auto saved = scriptedManager(platform::Keychain::persistentReference(item));
    ASSERT_EQ(describeServiceError(saveThroughService(*saved)), "none");
    const auto [managers, loadError] = loadAllThroughService();
    ASSERT_EQ(describeServiceError(loadError), "none");
    ASSERT_EQ(managers.size(), 1u);
    const auto manager = managers[0];
    EXPECT_EQ(manager->protocolConfiguration(), saved->protocolConfiguration());
    auto& session = manager->connection();
    EXPECT_EQ(session.status(), NEVPNStatus::disconnected);
    AnnouncedStatuses announced(session);

    // Up, a message, the secret as the provider received it, down.
    ASSERT_NO_THROW(session.startTunnel({}));
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::connected));
    EXPECT_TRUE(session.connectedDate());
    EXPECT_EQ(messageThroughService(session, "echo:hello"), "hello");
    const auto secrets = messageThroughService(session, "secrets");
    ASSERT_TRUE(secrets);
    EXPECT_NE(secrets->find("cHctMQ=="), std::string::npos) << *secrets;
    session.stopTunnel();
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::disconnected));
    EXPECT_EQ(session.connectedDate(), std::nullopt);
    EXPECT_EQ(messageThroughService(session, "echo:late"), std::nullopt) << "nothing runs to answer";

    // A provider that dies leaves its error behind.
    ASSERT_NO_THROW(session.startTunnel({}));
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::connected));
    // The answer is ignored, since the provider dies on this message; what counts is the
    // disconnected status that follows and the error it leaves.
    messageThroughService(session, "crash");
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::disconnected));
    EXPECT_EQ(describeServiceError(lastErrorThroughService(session)), "NEVPNErrorDomain 3");

    // A provider that refuses its start.
    ASSERT_NO_THROW(session.startTunnel({{"startError", true}}));
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::disconnected));
    EXPECT_EQ(describeServiceError(lastErrorThroughService(session)), "TestDomain 5");

    // The last disconnect error is the last run's: after a clean run, none.
    ASSERT_NO_THROW(session.startTunnel({}));
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::connected));
    session.stopTunnel();
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::disconnected));
    EXPECT_EQ(describeServiceError(lastErrorThroughService(session)), "none");
    // So too for a manager loaded afresh, which never saw the failed runs.
    const auto [reloaded, reloadError] = loadAllThroughService();
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(describeServiceError(lastErrorThroughService(reloaded[0]->connection())), "none");

    // The service's own refusal comes out of the start.
    manager->setEnabled(false);
    ASSERT_EQ(describeServiceError(saveThroughService(*manager)), "none");
    manager->setEnabled(true);  // only in memory: the service still holds it disabled
    try {
        session.startTunnel({});
        ADD_FAILURE() << "a disabled configuration started";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(describeServiceError(error), "NEVPNErrorDomain 2");
    }
}

// A tunnel with all networks included that ends on its own leaves the
// traffic blocked; the session says so until the user's stop releases it.
TEST_F(ClientAgainstService, TheSessionTellsWhenTheTrafficStaysBlocked) {
    // Waiting for disconnected before stopTunnel is essential: the tunnel must have ended by
    // itself for the block to exist, and the second wait can then match just the announcement that
    // the stop brings.
    const auto manager = scriptedManager(std::nullopt);
    auto protocol = *manager->protocolConfiguration();
    protocol.includeAllNetworks = true;
    manager->setProtocolConfiguration(protocol);
    ASSERT_EQ(describeServiceError(saveThroughService(*manager)), "none");
    auto& session = manager->connection();
    AnnouncedStatuses announced(session);
    ASSERT_NO_THROW(session.startTunnel({}));
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::connected));
    EXPECT_FALSE(session.isBlockingTraffic());

    messageThroughService(session, "cancel-plain");
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::disconnected));
    EXPECT_TRUE(session.isBlockingTraffic());

    // The release is announced though the status stays disconnected.
    session.stopTunnel();
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::disconnected));
    EXPECT_FALSE(session.isBlockingTraffic());
}

TEST_F(ClientAgainstService, CallsFailWhileTheServiceIsDownAndWorkWhenItIsBack) {
    const auto saved = scriptedManager(std::nullopt);
    ASSERT_EQ(describeServiceError(saveThroughService(*saved)), "none");
    AnnouncedStatuses announced(saved->connection());
    ASSERT_NO_THROW(saved->connection().startTunnel({}));
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::connected));

    // With the service gone, the two kinds of call fail differently: loading reports code 5
    // through its callback, while sending a message throws at once and its callback is left empty.
    service->kill();
    const auto [none, downError] = loadAllThroughService();
    EXPECT_EQ(describeServiceError(downError), "NEVPNErrorDomain 5");
    EXPECT_THROW(saved->connection().sendProviderMessage({1}, [](const auto&) {}), platform::PlatformError);

    // Back again: the client connects by itself and learns that the tunnel
    // went down with the old service.
    service->start();
    ASSERT_TRUE(announced.waitFor(NEVPNStatus::disconnected));
    const auto [managers, loadError] = loadAllThroughService();
    EXPECT_EQ(describeServiceError(loadError), "none");
    ASSERT_EQ(managers.size(), 1u);
    // The configuration outlives the killed service: the new one lists it under the same
    // identifier.
    EXPECT_EQ(managers[0]->identifier(), saved->identifier());
}

TEST_F(ClientAgainstService, TheSharedVPNRecordIsKeptPerUser) {
    const auto shared = platform::NEVPNManager::shared();
    // Takes a pointer to member, so that load, save and remove, which share one signature, go
    // through the same promise and bounded wait.
    const auto call = [&](void (platform::NEVPNSharedManager::*operation)(platform::NEVPNCompletion)) {
        std::promise<std::optional<platform::PlatformError>> done;
        auto answer = done.get_future();
        ((*shared).*operation)([&done](const auto& error) { done.set_value(error); });
        return describeServiceError(awaitServiceClient(answer));
    };
    ASSERT_EQ(call(&platform::NEVPNSharedManager::loadFromPreferences), "none");
    EXPECT_FALSE(shared->isSaved());
    EXPECT_EQ(shared->connection().status(), NEVPNStatus::invalid);

    const platform::PropertyValue::Dictionary ikev2{{"remoteIdentifier", "vpn.example.com"}, {"port", 500}};
    shared->setProtocolConfiguration(ikev2);
    shared->setLocalizedDescription("Orvinta IKEv2");
    shared->setEnabled(true);
    ASSERT_EQ(call(&platform::NEVPNSharedManager::saveToPreferences), "none");
    EXPECT_EQ(shared->connection().status(), NEVPNStatus::disconnected);
    // Clears the configuration in memory, so that the comparison after the load can hold only if
    // the service returned the saved one.
    shared->setProtocolConfiguration(std::nullopt);
    ASSERT_EQ(call(&platform::NEVPNSharedManager::loadFromPreferences), "none");
    EXPECT_TRUE(shared->isSaved());
    EXPECT_EQ(shared->protocolConfiguration(), ikev2);
    EXPECT_EQ(shared->localizedDescription(), "Orvinta IKEv2");

    // The load after the removal asks the service again, so the checks below do not rest on what
    // the manager kept in memory.
    ASSERT_EQ(call(&platform::NEVPNSharedManager::removeFromPreferences), "none");
    ASSERT_EQ(call(&platform::NEVPNSharedManager::loadFromPreferences), "none");
    EXPECT_FALSE(shared->isSaved());
    EXPECT_EQ(shared->connection().status(), NEVPNStatus::invalid);
}

}  // namespace
