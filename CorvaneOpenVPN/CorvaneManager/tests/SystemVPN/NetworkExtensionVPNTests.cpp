// The system VPN manager against the real tunnel service: configurations
// saved, reused, merged and removed, starts and stops of the echo provider,
// and the kit notifications that follow the system's.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <list>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "CorvaneManager/NetworkExtensionVPN.hpp"
#include "TempFolder.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/ServiceHarness.hpp"

using namespace corvane;
using orvinta::platform::NETunnelProviderManager;
using orvinta::platform::Notification;
using orvinta::platform::NotificationCenter;
using orvinta::platform::PropertyValue;
namespace harness = orvinta::tunneld::testing;

namespace {

// The extra is ignored here, so whatever part of it turns up in a saved configuration was put
// there by install and not by this type.
struct EchoConfiguration : NetworkExtensionConfiguration {
    explicit EchoConfiguration(std::string title) : title_(std::move(title)) {}
    const std::string& title() const override { return title_; }
    orvinta::platform::NETunnelProviderProtocol asTunnelProtocol(std::string_view bundle,
                                                                 const std::optional<NetworkExtensionExtra>&) const override {
        orvinta::platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(bundle);
        protocol.serverAddress = "echo";
        // Both sides of a merge can be seen from these two entries: the install test's user data
        // does not name the first, which must survive, and names the second, which must go from 1
        // to 2.
        protocol.providerConfiguration = PropertyValue::Dictionary{{"kept", PropertyValue("original")}, {"replaced", PropertyValue(1)}};
        return protocol;
    }
    std::string title_;
};

// Runs one operation to its end on a context of its own.
void perform(boost::asio::awaitable<void> operation) {
    boost::asio::io_context io;
    // The guard keeps run() going until the completion handler resets it, even while the operation
    // waits for a callback that is not queued on this context.
    auto work = boost::asio::make_work_guard(io);
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error) {
        failure = error;
        done = true;
        work.reset();
    });
    io.run();
    // A fatal assertion needs a void function and leaves perform alone, not the test that called
    // it.
    ASSERT_TRUE(done);
    // Rethrown on the calling thread, so that an exception from the operation reaches the test
    // instead of ending in the handler.
    if (failure) std::rethrow_exception(failure);
}

// Turns the callback into a blocking call: the callback fulfils the promise and get() waits for it
// without a time limit. The error argument is dropped, so a failed load shows as whatever list
// came with it.
std::vector<std::shared_ptr<NETunnelProviderManager>> loadAll() {
    std::promise<std::vector<std::shared_ptr<NETunnelProviderManager>>> loaded;
    auto answer = loaded.get_future();
    NETunnelProviderManager::loadAllFromPreferences([&loaded](const auto& managers, const auto&) { loaded.set_value(managers); });
    return answer.get();
}

// The kit's notifications as they arrive.
class KitNotifications {
public:
    // Each observer captures this, so the object has to stay where it is until the destructor has
    // removed them.
    KitNotifications() {
        for (const char* name : {VPNNotification::didChangeStatus, VPNNotification::didReinstall, VPNNotification::didFail}) {
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(name, std::monostate{}, std::nullopt,
                                                                              [this](const Notification& notification) {
                                                                                  // A notification can come in on another thread than
                                                                                  // the test's, so the list is touched under the lock.
                                                                                  std::lock_guard guard(lock_);
                                                                                  seen_.push_back(notification);
                                                                                  changed_.notify_all();
                                                                              }));
        }
    }
    ~KitNotifications() {
        // Removed in the destructor's body, before the lock and the list that the callbacks use
        // are destroyed.
        for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }
    // Waits for a status notification of this bundle with this status.
    bool waitStatus(const std::string& bundle, VPNStatus status) {
        std::unique_lock guard(lock_);
        // The predicate is tried before the first wait, so a notification that came before the
        // call counts too. Running out of time gives false.
        return changed_.wait_for(guard, harness::kServiceGuard, [&] {
            // The whole list is searched, not just its end: a short-lived status is still found
            // after the next one has followed it.
            for (const auto& notification : seen_) {
                if (notification.name == VPNNotification::didChangeStatus && vpnBundleIdentifier(notification) == bundle &&
                    vpnStatus(notification) == status) {
                    return true;
                }
            }
            return false;
        });
    }
    // Gives back a copy, so the caller can walk it without the lock while more notifications
    // arrive.
    std::vector<Notification> named(const char* name) {
        std::lock_guard guard(lock_);
        std::vector<Notification> out;
        for (const auto& notification : seen_) {
            if (notification.name == name) out.push_back(notification);
        }
        return out;
    }
    // Called between the phases of a test: without it, a status left from an earlier phase would
    // satisfy the next waitStatus at once.
    void clear() {
        std::lock_guard guard(lock_);
        seen_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Notification> seen_;
    std::vector<NotificationCenter::Token> tokens_;
};

// Gives each test its own service and data folder. Members are destroyed in reverse order: the
// variables first, then the service, then the folder.
class NetworkExtensionVPNTest : public ::testing::Test {
protected:
    void SetUp() override {
        // After a skip the service stays empty; TearDown still runs, and does not touch it.
        if (const auto reason = harness::ServiceUnderTest::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        service_.emplace();
        service_->start();
        // Set once the service has started and before the test body makes its first manager call.
        variables_.emplace_back("ORVINTA_TUNNELD_SOCKET", service_->socketPath().string());
        variables_.emplace_back("XDG_DATA_HOME", folder_.path().string());
    }
    // Runs before the members are destroyed, so the connection is dropped while the service still
    // exists and the next test starts without it.
    void TearDown() override { orvinta::platform::disconnectFromTunnelService(); }

    orvinta::testing::TempFolder folder_;
    std::optional<harness::ServiceUnderTest> service_;
    // A list never moves its elements as it grows, so a variable stays where it was built.
    std::list<orvinta::testing::ScopedVariable> variables_;
};

TEST_F(NetworkExtensionVPNTest, InstallReusesItsConfigurationMergesUserDataAndRemovesTheOthers) {
    // A configuration of another provider, saved before.
    auto other = NETunnelProviderManager::create();
    orvinta::platform::NETunnelProviderProtocol otherProtocol;
    otherProtocol.providerBundleIdentifier = harness::kScriptedProvider;
    other->setProtocolConfiguration(otherProtocol);
    other->setLocalizedDescription(std::string("other"));
    std::promise<void> saved;
    other->saveToPreferences([&saved](const auto&) { saved.set_value(); });
    saved.get_future().get();
    ASSERT_EQ(loadAll().size(), 1u);

    NetworkExtensionVPN vpn;
    // Made before the install, or its didReinstall could be missed.
    KitNotifications kit;
    NetworkExtensionExtra extra;
    // Laid over the provider's own dictionary this gives kept "original", replaced 2 and added
    // "yes".
    extra.userData = PropertyValue::Dictionary{{"replaced", PropertyValue(2)}, {"added", PropertyValue("yes")}};
    perform(vpn.install(harness::kEchoProvider, EchoConfiguration("first"), extra));
    auto managers = loadAll();
    // One was saved before and one is left now: had install merely added its own, there would be
    // two.
    ASSERT_EQ(managers.size(), 1u);
    const auto identifier = managers[0]->identifier();
    EXPECT_EQ(managers[0]->localizedDescription(), std::optional<std::string>("first"));
    EXPECT_TRUE(managers[0]->isEnabled());
    EXPECT_FALSE(managers[0]->isOnDemandEnabled());
    const auto configuration = *managers[0]->protocolConfiguration()->providerConfiguration;
    EXPECT_EQ(*configuration.at("kept").text(), "original");
    EXPECT_EQ(*configuration.at("replaced").integer(), 2);
    EXPECT_EQ(*configuration.at("added").text(), "yes");
    bool reinstalled = false;
    for (const auto& notification : kit.named(VPNNotification::didReinstall)) {
        if (vpnBundleIdentifier(notification) == std::optional<std::string>(harness::kEchoProvider) &&
            vpnIsEnabled(notification)) {
            reinstalled = true;
        }
    }
    EXPECT_TRUE(reinstalled);

    // Again, with an on-demand rule: the same configuration, now on demand.
    NetworkExtensionExtra onDemand;
    // One rule is enough to switch on-demand on; the first install passed an extra without rules
    // and left it off.
    onDemand.onDemandRules = {PropertyValue(PropertyValue::Dictionary{{"action", PropertyValue("connect")}})};
    perform(vpn.install(harness::kEchoProvider, EchoConfiguration("second"), onDemand));
    managers = loadAll();
    ASSERT_EQ(managers.size(), 1u);
    // The same identifier under a new title shows that the saved configuration was changed in
    // place, not removed and made anew.
    EXPECT_EQ(managers[0]->identifier(), identifier);
    EXPECT_EQ(managers[0]->localizedDescription(), std::optional<std::string>("second"));
    EXPECT_TRUE(managers[0]->isOnDemandEnabled());
    EXPECT_EQ(managers[0]->onDemandRules().size(), 1u);

    // Without rules the kept rules stay but on-demand goes off.
    perform(vpn.install(harness::kEchoProvider, EchoConfiguration("third"), std::nullopt));
    managers = loadAll();
    ASSERT_EQ(managers.size(), 1u);
    // The switch and the rules are kept apart: an install without an extra turns the switch off
    // and leaves the second install's rule in place.
    EXPECT_FALSE(managers[0]->isOnDemandEnabled());
    EXPECT_EQ(managers[0]->onDemandRules().size(), 1u);

    perform(vpn.uninstall());
    EXPECT_TRUE(loadAll().empty());
}

TEST_F(NetworkExtensionVPNTest, StartRestartAndStopThroughTheNotifications) {
    NetworkExtensionVPN vpn;
    KitNotifications kit;
    // Nothing is saved yet, so this one call has to install the configuration and start it.
    perform(vpn.reconnect(harness::kEchoProvider, EchoConfiguration("echo"), std::nullopt, DispatchTimeInterval::milliseconds(100)));
    // The library announces the status of the connections this process holds.
    const auto held = loadAll();
    ASSERT_TRUE(kit.waitStatus(harness::kEchoProvider, VPNStatus::connected)) << service_->log();
    // Only the connected notifications must carry a date and the enabled flag; those of other
    // statuses are passed over.
    for (const auto& notification : kit.named(VPNNotification::didChangeStatus)) {
        if (vpnStatus(notification) == VPNStatus::connected) {
            EXPECT_TRUE(vpnIsEnabled(notification));
            EXPECT_TRUE(connectionDate(notification));
        }
    }

    // A restart of the running configuration: down, then up again.
    kit.clear();
    perform(vpn.reconnect(DispatchTimeInterval::milliseconds(300)));
    // Both statuses must have come since the clear; their order is not checked, as waitStatus
    // searches the whole list.
    EXPECT_TRUE(kit.waitStatus(harness::kEchoProvider, VPNStatus::disconnected));
    EXPECT_TRUE(kit.waitStatus(harness::kEchoProvider, VPNStatus::connected));

    kit.clear();
    perform(vpn.disconnect());
    EXPECT_TRUE(kit.waitStatus(harness::kEchoProvider, VPNStatus::disconnected));
    const auto managers = loadAll();
    // Disconnecting keeps the configuration saved, but disabled and with on-demand off.
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_FALSE(managers[0]->isEnabled());
    EXPECT_FALSE(managers[0]->isOnDemandEnabled());
    // Covers the disconnect alone, the list having been cleared just before it.
    EXPECT_TRUE(kit.named(VPNNotification::didFail).empty());
}

// With nothing saved, each operation must still come to its end; perform would pass on an
// exception and so fail the test.
TEST_F(NetworkExtensionVPNTest, WithoutConfigurationsRestartDoesNothing) {
    NetworkExtensionVPN vpn;
    perform(vpn.prepare());
    perform(vpn.reconnect(DispatchTimeInterval::seconds(1)));
    perform(vpn.disconnect());
    perform(vpn.uninstall());
    EXPECT_TRUE(loadAll().empty());
}

}  // namespace
