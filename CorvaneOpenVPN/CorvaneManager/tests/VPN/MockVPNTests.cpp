/*
 * Runs the mock VPN's operations one at a time and compares the notifications they post, as exact
 * ordered lists of text, then checks the notification helpers directly. A recorder lives for one
 * scope, so its lists cover just the operations of that scope. The mock is carried from scope to
 * scope and keeps its status, enabled flag and bundle identifier, so the scopes of the sequence
 * test depend on their order. The timing test uses a mock with a real delay, and the last test
 * needs no VPN at all.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "CorvaneManager/VPN.hpp"

using namespace corvane;
using orvinta::platform::Notification;
using orvinta::platform::NotificationCenter;

namespace {

// The protocol stays empty, as the tests compare nothing of it, nor of the title.
struct NoConfiguration : NetworkExtensionConfiguration {
    const std::string& title() const override { return title_; }
    orvinta::platform::NETunnelProviderProtocol asTunnelProtocol(std::string_view,
                                                                 const std::optional<NetworkExtensionExtra>&) const override {
        return {};
    }
    std::string title_ = "mock";
};

// The kit notifications posted while it lives, as "<name> <status or enabled>".
class Recorder {
public:
    // No lock is taken: the operations run inside io.run() on the test's own thread, and the lists
    // are read after it has returned.
    Recorder() {
        for (const char* name : {VPNNotification::didChangeStatus, VPNNotification::didReinstall}) {
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, std::monostate{}, std::nullopt, [this](const Notification& notification) {
                    // Reading the status throws when the entry is missing, so a status
                    // notification without one would not pass unnoticed.
                    std::string line = notification.name == VPNNotification::didChangeStatus
                                           ? "status " + std::string(rawValue(vpnStatus(notification)))
                                           : std::string("reinstall ") + (vpnIsEnabled(notification) ? "true" : "false");
                    lines.push_back(line);
                    // The dash stands for a missing identifier and keeps both lists the same
                    // length: entry i of each belongs to the same notification.
                    bundles.push_back(vpnBundleIdentifier(notification).value_or("-"));
                }));
        }
    }
    ~Recorder() {
        for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }
    std::vector<std::string> lines;
    std::vector<std::string> bundles;

private:
    std::vector<NotificationCenter::Token> tokens_;
};

void runAwaitable(boost::asio::awaitable<void> operation) {
    boost::asio::io_context io;
    // The future carries the operation's exception, which get() rethrows after run() has driven
    // the operation to its end.
    auto done = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
    io.run();
    done.get();
}

TEST(MockVPN, OperationsPostTheirStatusSequences) {
    // The argument is the delay in seconds; zero keeps this test quick.
    MockVPN vpn(0);
    const NoConfiguration configuration;
    {
        Recorder recorder;
        // The mock is already down, so there is no change to post.
        runAwaitable(vpn.disconnect());
        EXPECT_TRUE(recorder.lines.empty());
        runAwaitable(vpn.reconnect(DispatchTimeInterval::seconds(1)));
        EXPECT_EQ(recorder.lines, (std::vector<std::string>{"status connecting", "status connected"}));
        // Never installed: no bundle identifier entry.
        EXPECT_EQ(recorder.bundles, (std::vector<std::string>{"-", "-"}));
    }
    {
        Recorder recorder;
        // Still connected from the scope before, so this restart goes down first; no
        // "disconnected" appears between the two halves.
        runAwaitable(vpn.reconnect(DispatchTimeInterval::never()));
        EXPECT_EQ(recorder.lines,
                  (std::vector<std::string>{"status disconnecting", "status connecting", "status connected"}));
    }
    {
        Recorder recorder;
        // The mock is connected on entry, yet install goes straight to disconnected without a
        // "disconnecting" line.
        runAwaitable(vpn.install("com.example.tunnel", configuration, std::nullopt));
        EXPECT_EQ(recorder.lines, (std::vector<std::string>{"reinstall true", "status disconnected"}));
        EXPECT_EQ(recorder.bundles.back(), "com.example.tunnel");
        EXPECT_TRUE(vpn.isEnabled());
    }
    {
        Recorder recorder;
        // Three lines come from the reconnect, which installs the new bundle and then connects,
        // and three from the disconnect, which also switches the configuration off.
        runAwaitable(vpn.reconnect("com.example.other", configuration, std::nullopt, DispatchTimeInterval::seconds(0)));
        runAwaitable(vpn.disconnect());
        EXPECT_EQ(recorder.lines, (std::vector<std::string>{"reinstall true", "status connecting", "status connected",
                                                            "status disconnecting", "status disconnected",
                                                            "reinstall false"}));
        EXPECT_EQ(recorder.bundles.back(), "com.example.other");
        EXPECT_FALSE(vpn.isEnabled());
    }
    {
        Recorder recorder;
        // Unlike the disconnect of the first scope, uninstall posts its status even though the VPN
        // is already down.
        runAwaitable(vpn.uninstall());
        EXPECT_EQ(recorder.lines, (std::vector<std::string>{"status disconnected", "reinstall false"}));
    }
}

TEST(MockVPN, DelaysAreTakenBetweenChanges) {
    MockVPN vpn(1);
    EXPECT_EQ(vpn.delayNanoseconds(), 1000000000u);
    const auto started = std::chrono::steady_clock::now();
    runAwaitable(vpn.reconnect(DispatchTimeInterval::never()));
    // The steady clock is not moved by changes of the system time. There is no upper limit, since
    // a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(vpn.vpnStatus(), VPNStatus::connected);
}

TEST(VPNNotification, EntriesStatusTextsAndIntervals) {
    Notification notification{VPNNotification::didChangeStatus, {}, {}};
    // Status and enabled flag are required entries: reading a missing one throws, where the
    // identifier and the date give an empty optional.
    EXPECT_THROW(vpnStatus(notification), std::logic_error);
    try {
        vpnIsEnabled(notification);
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Notification has no vpnIsEnabled");
    }
    setVPNIsEnabled(notification, true);
    EXPECT_EQ(notification.userInfo.size(), 1u);
    setVPNBundleIdentifier(notification, std::string("id"));
    setConnectionDate(notification, std::chrono::system_clock::time_point(std::chrono::seconds(5)));
    EXPECT_EQ(vpnBundleIdentifier(notification), std::optional<std::string>("id"));
    EXPECT_TRUE(connectionDate(notification));
    // Setting an empty optional takes the entry back and must leave the others alone, which the
    // enabled flag below shows.
    setVPNBundleIdentifier(notification, std::nullopt);
    setConnectionDate(notification, std::nullopt);
    EXPECT_FALSE(vpnBundleIdentifier(notification));
    EXPECT_FALSE(connectionDate(notification));
    EXPECT_TRUE(vpnIsEnabled(notification));

    EXPECT_EQ(vpnStatusFromRawValue("connected"), VPNStatus::connected);
    EXPECT_EQ(vpnStatusFromRawValue("disconnecting"), VPNStatus::disconnecting);
    // The match is exact: a capital letter is enough to get an empty optional instead of a status.
    EXPECT_FALSE(vpnStatusFromRawValue("Connected"));
    EXPECT_FALSE(vpnStatusFromRawValue(""));

    // Never counts as 0 ns, so the number alone does not tell it from an interval of zero; a
    // reconnect with it does not wait forever.
    EXPECT_EQ(DispatchTimeInterval::never().nanosecondsValue(), 0u);
    // 3 ms times 1,000,000 ns.
    EXPECT_EQ(DispatchTimeInterval::milliseconds(3).nanosecondsValue(), 3000000u);
    EXPECT_EQ(DispatchTimeInterval::microseconds(7).nanosecondsValue(), 7000u);
    EXPECT_EQ(DispatchTimeInterval::seconds(2).nanosecondsValue(), 2000000000u);
    EXPECT_EQ(DispatchTimeInterval::nanoseconds(9).nanosecondsValue(), 9u);
}

}  // namespace
