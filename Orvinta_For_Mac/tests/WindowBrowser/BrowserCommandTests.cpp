// The commands as a browser sends them, over the real socket, answered by the
// real app model of the window against the local backend.

#include <QGuiApplication>
#include <atomic>
#include <thread>

#include "SocketClient.hpp"
#include "WindowFixture.hpp"
#include "browser/BrowserControl.hpp"

namespace orvinta::testing {
namespace {

// A test opens the window with open() and sends commands through the socket with ask(), or with
// askLater() when the user must act before the reply comes. The extension check is replaced by a
// counter and a settable answer.
class BrowserCommands : public WindowTest {
protected:
    BrowserCommands() {
        std::filesystem::create_directory(folder / "run");
        // Only the owner may enter the folder that holds the socket.
        std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
        // The factory is only stored here. It uses the runtime when the window makes its model,
        // which is after the constructor has finished.
        makeBrowserControl = [this](const std::shared_ptr<AppModel>& made) {
            return BrowserControl::create(
                made, {.environment = "local",
                       .window = runtime->browserControl().hooks([this]() -> boost::asio::awaitable<bool> {
                           // The count and the hook come before the answer is read, so a hook can
                           // change what the app finds when the check returns.
                           ++extensionChecks;
                           if (duringExtensionCheck) duringExtensionCheck();
                           co_return extensionReady;
                       }),
                       .socketPath = socket});
        };
    }

    // Starts the window with the disclosure accepted and waits for the model.
    void open(bool approved, bool signedIn = false) {
        // The permission is written before the window starts, so the model meets it already
        // stored.
        store.set("browser-control-approved-v1", platform::PropertyValue(approved));
        start(true);
        if (signedIn) storeSignIn();
        ASSERT_TRUE(runtime->load());
        runtime->show();
        // The model is null until the runtime has made it, so it is tested first, and restoring
        // must be over before a command is sent.
        ASSERT_TRUE(waitFor([&] { return model && model->browserControl() && model->restored(); })) << shown();
        // The region commands need the list, which may arrive after the user does.
        if (signedIn) ASSERT_TRUE(waitFor([&] { return model->user() && !model->regions().empty(); }));
        ASSERT_TRUE(model->browserControl()->server()) << "the server did not start";
    }

    // Sends one request from another thread, as the host does, and runs the
    // window's loop until the reply is in.
    nlohmann::json ask(const std::string& command, std::optional<std::string> region = std::nullopt) {
        BrowserWire::Request request{.v = 1, .id = "9F2D4C1A-3B5E-4A6F-8C7D-0E1F2A3B4C5D", .environment = "local",
                                     .command = command, .region = std::move(region)};
        // The request is sent from another thread because this one has to run the window's loop,
        // where the command is answered. Sending and waiting here would block the answer itself.
        const PendingRequest pending(socket, request);
        const bool answered = waitFor([&] { return pending.done(); }, 20000);
        EXPECT_TRUE(answered);
        const std::string reply = pending.reply();
        // Parsing without exceptions turns a broken reply into a discarded value, so the test
        // reports the text instead of stopping on a throw.
        const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << reply;
        if (parsed.is_object()) {
            // The reply must carry the id of its own request.
            EXPECT_EQ(parsed["id"], request.id);
            EXPECT_EQ(parsed["environment"], "local");
        }
        return parsed;
    }

    // Asks from another thread and leaves the reply to come.
    std::jthread askLater(const std::string& command, std::string& reply, std::atomic<bool>& done) {
        // The command is copied into the thread, but reply and done are references. The caller has
        // to declare both before the thread, which joins when it is destroyed.
        return std::jthread([this, command, &reply, &done] {
            const BrowserWire::Request request{.v = 1, .id = "1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F",
                                               .environment = "local", .command = command, .region = std::nullopt};
            // An exception leaving the thread would end the whole test program. It is swallowed
            // here, and the reply stays empty.
            try {
                reply = BrowserWire::relay(request.encode(), socket);
            } catch (const std::exception&) {
            }
            // Set last and also after a failure, so that the wait ends either way. A reader who
            // sees it true may read the reply.
            done = true;
        });
    }

    // A reply without an error key gives "(none)", so a command that wrongly succeeds shows up
    // clearly in the comparison.
    static std::string error(const nlohmann::json& reply) { return reply.value("error", std::string("(none)")); }

    std::filesystem::path socket = folder / "run" / ".orvinta-browser-local.sock";
    bool extensionReady = true;
    int extensionChecks = 0;
    std::function<void()> duringExtensionCheck;
};

TEST_F(BrowserCommands, WithoutApprovalEveryCommandIsRefusedAndOnlyOpenAppPrompts) {
    open(false);
    for (const auto& [command, region] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"status", std::nullopt}, {"connect", "jp-tyo"}, {"disconnect", std::nullopt}}) {
        const nlohmann::json reply = ask(command, region);
        EXPECT_EQ(reply["ok"], false) << command;
        EXPECT_EQ(error(reply), "approval_required") << command;
        EXPECT_FALSE(shows("browser-approval-title")) << command;
    }
    // The refusal comes before the extension is looked at.
    EXPECT_EQ(extensionChecks, 0);
}

TEST_F(BrowserCommands, OpenAppRaisesTheWindowAndCancelStoresNo) {
    open(false);
    // The window is hidden first, so that being visible later proves that the command raised it.
    runtime->window()->hide();
    std::string reply;
    std::atomic<bool> done{false};
    std::jthread client = askLater("openApp", reply, done);
    ASSERT_TRUE(waitFor([&] { return shows("browser-approval-title"); })) << shown();
    EXPECT_TRUE(runtime->window()->isVisible());
    EXPECT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() == runtime->window(); }));
    EXPECT_EQ(text("browser-approval-title"), QStringLiteral("允许浏览器控制 Orvinta？"));
    // No reply may be sent while the question is still open.
    EXPECT_FALSE(done);
    click("browser-approval-cancel");
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    client.join();
    EXPECT_EQ(nlohmann::json::parse(reply)["error"], "approval_required");
    EXPECT_EQ(store.boolean("browser-control-approved-v1"), false);
    EXPECT_FALSE(shows("browser-approval-title"));
}

TEST_F(BrowserCommands, AllowStoresYesAndLaterOpenAppsOnlyRaise) {
    open(false);
    std::string reply;
    std::atomic<bool> done{false};
    std::jthread client = askLater("openApp", reply, done);
    ASSERT_TRUE(waitFor([&] { return shows("browser-approval-title"); })) << shown();
    click("browser-approval-allow");
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    client.join();
    const nlohmann::json allowed = nlohmann::json::parse(reply);
    EXPECT_EQ(allowed["ok"], true);
    EXPECT_TRUE(allowed.contains("snapshot"));
    EXPECT_EQ(store.boolean("browser-control-approved-v1"), true);

    runtime->window()->showMinimized();
    const nlohmann::json again = ask("openApp");
    EXPECT_EQ(again["ok"], true);
    EXPECT_FALSE(shows("browser-approval-title"));
    // Visible alone would not be enough, since a minimized window can still count as visible.
    EXPECT_FALSE(runtime->window()->windowStates() & Qt::WindowMinimized);
    EXPECT_TRUE(runtime->window()->isVisible());
}

TEST_F(BrowserCommands, SignedOutSnapshotAndTheBusyTestComesFirst) {
    open(true);
    const nlohmann::json status = ask("status");
    ASSERT_EQ(status["ok"], true) << status;
    // The whole snapshot is compared, so an extra or missing field fails too. The order of the
    // keys does not matter.
    EXPECT_EQ(status["snapshot"], nlohmann::json::parse(R"({"state":"disconnected","signedIn":false,"busy":false,
        "selectedRegion":"","protocol":"auto","remainingSeconds":0,"regions":[],"error":""})"));
    EXPECT_EQ(error(ask("connect", "jp-tyo")), "login_required");
    EXPECT_EQ(error(ask("disconnect")), "login_required");
    model->setBusy(true);
    // The same command got "login_required" a moment ago and the user is still signed out, so the
    // busy test must come before the login test.
    EXPECT_EQ(error(ask("connect", "jp-tyo")), "client_busy");
    // A status request is answered even while the model is busy.
    EXPECT_EQ(ask("status")["snapshot"]["busy"], true);
    model->setBusy(false);
    EXPECT_EQ(extensionChecks, 0);
}

TEST_F(BrowserCommands, SignedInSnapshotListsTheRegionsOfTheProtocol) {
    open(true, true);
    model->setProtocolPreference(VPNProtocol::openvpn);
    const nlohmann::json status = ask("status");
    ASSERT_EQ(status["ok"], true) << status;
    const nlohmann::json& snapshot = status["snapshot"];
    EXPECT_EQ(snapshot["signedIn"], true);
    EXPECT_EQ(snapshot["protocol"], "openvpn");
    // The list follows the chosen protocol: us-sjc is left out for OpenVPN.
    EXPECT_EQ(snapshot["regions"], nlohmann::json::parse(
                                       R"([{"code":"jp-tyo","name":"Tokyo"},{"code":"de-fra","name":"Frankfurt"}])"));
    // The time left shrinks as the test runs, so only its sign is checked.
    EXPECT_GT(snapshot["remainingSeconds"].get<std::int64_t>(), 0);
    EXPECT_EQ(snapshot["error"], "");
}

TEST_F(BrowserCommands, ConnectRefusesWhatTheProtocolDoesNotOffer) {
    open(true, true);
    model->setProtocolPreference(VPNProtocol::openvpn);
    // San Jose exists, but not for OpenVPN; Singapore is not available at all.
    EXPECT_EQ(error(ask("connect", "us-sjc")), "region_unavailable");
    EXPECT_EQ(error(ask("connect", "sg-sin")), "region_unavailable");
    // A code that no region has gets the same error as one that is not offered.
    EXPECT_EQ(error(ask("connect", "xx-none")), "region_unavailable");
    EXPECT_EQ(extensionChecks, 0);
    EXPECT_EQ(model->connection()->state(), ConnectionState::disconnected);
}

TEST_F(BrowserCommands, TheExtensionCheckAndTheRecheckAfterIt) {
    open(true, true);
    model->setProtocolPreference(VPNProtocol::wireguard);
    extensionReady = false;
    EXPECT_EQ(error(ask("connect", "jp-tyo")), "network_extension_required");
    EXPECT_EQ(extensionChecks, 1);

    // The user turns browser control off while the check runs.
    extensionReady = true;
    // The check itself succeeds, but the permission is gone when it returns. The command must look
    // again, and must neither start a connection nor store the region.
    duringExtensionCheck = [&] { store.set("browser-control-approved-v1", platform::PropertyValue(false)); };
    EXPECT_EQ(error(ask("connect", "jp-tyo")), "client_action_required");
    EXPECT_FALSE(model->vpnCoordinator()->isSwitching());
    EXPECT_EQ(model->connection()->state(), ConnectionState::disconnected);
    EXPECT_EQ(store.string("vpn-preferred-region"), std::nullopt);
    // The hook is cleared so that a later check cannot withdraw the permission again.
    duringExtensionCheck = nullptr;

    // IKEv2 runs through the system's own client: no extension check.
    store.set("browser-control-approved-v1", platform::PropertyValue(true));
    model->setProtocolPreference(VPNProtocol::ikev2);
    extensionChecks = 0;
    model->setBusy(true);
    EXPECT_EQ(error(ask("connect", "us-sjc")), "client_busy");
    model->setBusy(false);
    EXPECT_EQ(extensionChecks, 0);
}

TEST_F(BrowserCommands, ConnectRequestsTheConnectionAndDisconnectStopsIt) {
    open(true, true);
    model->setProtocolPreference(VPNProtocol::wireguard);
    const nlohmann::json connect = ask("connect", "de-fra");
    ASSERT_EQ(connect["ok"], true) << connect;
    // The reply comes while the connection is still being made, so it already says busy and names
    // the new region.
    EXPECT_EQ(connect["snapshot"]["busy"], true);
    EXPECT_EQ(connect["snapshot"]["selectedRegion"], "de-fra");
    EXPECT_EQ(store.string("vpn-preferred-region"), "de-fra");
    EXPECT_EQ(model->displayedRegionCode(), "de-fra");
    EXPECT_EQ(extensionChecks, 1);
    // The connection was asked for: the controller leaves "disconnected".
    EXPECT_TRUE(waitFor([&] { return model->connection()->state() != ConnectionState::disconnected; }));
    // Switching has to be over before the next commands, which would otherwise meet a busy client.
    ASSERT_TRUE(waitFor([&] { return !model->vpnCoordinator()->isSwitching(); }, 15000));

    // A connection or session already there: the user has to act.
    ASSERT_TRUE(waitFor([&] { return model->connection()->sessionID().has_value(); }, 15000))
        << rawValue(model->connection()->state());
    EXPECT_EQ(error(ask("connect", "jp-tyo")), "client_action_required");
    EXPECT_EQ(ask("status")["snapshot"]["state"], std::string(rawValue(model->connection()->state())));
    const nlohmann::json disconnect = ask("disconnect");
    ASSERT_EQ(disconnect["ok"], true) << disconnect;
    EXPECT_EQ(disconnect["snapshot"]["busy"], true);
    // The reply to disconnect also comes early, so the end state is waited for separately.
    EXPECT_TRUE(waitFor([&] { return model->connection()->state() == ConnectionState::disconnected; }, 15000));
    EXPECT_FALSE(model->browserControl()->working());
}

}  // namespace
}  // namespace orvinta::testing
