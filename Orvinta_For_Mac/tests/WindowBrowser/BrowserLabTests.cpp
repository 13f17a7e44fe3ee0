// Browser control over a real tunnel: the requests go over the real socket to
// the window's app model, whose system tunnel driver talks to the real tunnel
// service with orvinta-tunnel; the local backend and the service live in a lab
// namespace, the WireGuard test node and its web server behind a veth link.
// The requests come from this test, and from headless chromium with the test
// extension through the real orvinta program as native-messaging host.

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "SocketClient.hpp"
#include "WindowFixture.hpp"
#include "browser/BrowserControl.hpp"
#include "platform/MainBundle.hpp"
#include "support/TunnelLab.hpp"

namespace orvinta::testing {
namespace {

constexpr const char* tunnelSide = "10.64.0.1";
constexpr const char* page = "through the browser's tunnel\n";

class BrowserLab : protected TunnelLabFirst, public WindowTest {
protected:
    BrowserLab() : TunnelLabFirst(ORVINTA_TUNNEL_PROGRAM) {}
    void SetUp() override {
        if (!labReason.empty()) GTEST_SKIP() << labReason;
        // The socket where a native-messaging host of this user looks.
        for (const auto& made : {folder / "run", folder / "run" / "orvinta"}) {
            std::filesystem::create_directory(made);
            std::filesystem::permissions(made, std::filesystem::perms::owner_all);
        }
        // The build whose extension is orvinta-tunnel under its own identifier.
        platform::mainbundle::setInfoDictionaryForTesting(platform::PropertyValue::Dictionary{
            {"OrvintaEnvironment", "local"},
            {"OrvintaAPIURL", backend.origin() + "/"},
            {"OrvintaAppBundleID", "com.orvinta"},
            {"CFBundleVersion", "7"}});
        AppConfiguration::resetDeploymentForTesting();
        backend.serveSignedCountryPolicies();
        makeDriver = [this](boost::asio::any_io_executor main) -> std::shared_ptr<TunnelDriver> {
            SystemTunnelDriver::Dependencies driver;
            driver.mainExecutor = main;
            driver.makeAPIClient = [this, main](const std::string& url) {
                return std::make_shared<APIClient>(main, url, vault, std::make_shared<URLTransport>(main, false), true,
                                                   AppleClientRuntime::native);
            };
            // The node answers no DNS; pages are fetched by address.
            driver.dnsProbe = [](std::string) -> boost::asio::awaitable<void> { co_return; };
            return SystemTunnelDriver::create(std::move(driver));
        };
        makeBrowserControl = [this](const std::shared_ptr<AppModel>& made) {
            return BrowserControl::create(
                made, {.environment = "local",
                       .window = runtime->browserControl().hooks([this]() -> boost::asio::awaitable<bool> {
                           ++extensionChecks;
                           co_return true;
                       }),
                       .socketPath = socket});
        };
        before = lab->networkState();
    }
    void TearDown() override { closeWindow(); }

    void openSignedIn() {
        store.set("browser-control-approved-v1", platform::PropertyValue(true));
        start(true);
        storeSignIn();
        ASSERT_TRUE(runtime->load());
        runtime->show();
        ASSERT_TRUE(waitFor([&] { return model && model->browserControl() && model->restored(); })) << shown();
        ASSERT_TRUE(waitFor([&] { return model->user() && !model->regions().empty() && !model->busy(); }, 10000));
        ASSERT_TRUE(model->browserControl()->server()) << "the server did not start";
    }

    static BrowserWire::Request request(const std::string& command, std::optional<std::string> region = std::nullopt) {
        return {.v = 1, .id = "3A7C9E1B-2D4F-4B6A-8C0E-1F3A5B7C9D2E", .environment = "local", .command = command,
                .region = std::move(region)};
    }

    // The reply parsed, after its id and environment are checked.
    static nlohmann::json parsed(const BrowserWire::Request& sent, const std::string& reply) {
        const nlohmann::json value = nlohmann::json::parse(reply, nullptr, false);
        EXPECT_TRUE(value.is_object()) << reply;
        if (!value.is_object()) return nlohmann::json::object();
        EXPECT_EQ(value.value("id", ""), sent.id) << reply;
        EXPECT_EQ(value.value("environment", ""), "local") << reply;
        return value;
    }

    nlohmann::json ask(const std::string& command, std::optional<std::string> region = std::nullopt) {
        const BrowserWire::Request sent = request(command, std::move(region));
        const PendingRequest pending(socket, sent);
        EXPECT_TRUE(waitFor([&] { return pending.done(); }, 30000)) << command;
        return parsed(sent, pending.reply());
    }

    // "status" until its state is the wanted one or the time is up; a page
    // asked for now and then lets data come back through a new tunnel.
    nlohmann::json statusUntil(const std::string& state, int milliseconds, bool nudge) {
        nlohmann::json last;
        waitFor(
            [&] {
                last = ask("status");
                const std::string now = last["snapshot"].value("state", "");
                if (now == state) return true;
                if (nudge) lab->fetch(url(), 1);
                return false;
            },
            milliseconds);
        return last;
    }

    static std::string url() { return std::string("http://") + tunnelSide + ":8080/index.html"; }

    // The connect request goes on once the node for the held session's
    // client key runs, with its page.
    void startNodeForHeldSession() {
        ASSERT_TRUE(waitFor([&] { return backend.heldCount("POST", "/v1/vpn-sessions") == 1; }, 30000)) << shown();
        const auto requests = backend.requests("POST", "/v1/vpn-sessions");
        ASSERT_FALSE(requests.empty());
        const std::string client = TunnelLab::publicKeyIn(nlohmann::json::parse(requests.back().body, nullptr, false));
        ASSERT_FALSE(client.empty()) << requests.back().body;
        const nlohmann::json connection = lab->startWireGuardNode(WIREGUARD_TEST_NODE_PROGRAM, client, {});
        backend.setNodeConnection("wireguard", connection.dump());
        lab->serveWebPage(tunnelSide, page);
        backend.release("POST", "/v1/vpn-sessions");
    }

    std::filesystem::path socket = folder / "run" / "orvinta" / ".orvinta-browser-local.sock";
    std::string before;
    int extensionChecks = 0;
};

TEST_F(BrowserLab, ConnectAndDisconnectARealWireGuardTunnel) {
    openSignedIn();
    model->setProtocolPreference(VPNProtocol::wireguard);

    const nlohmann::json idle = ask("status");
    ASSERT_EQ(idle["ok"], true) << idle;
    EXPECT_EQ(idle["snapshot"]["state"], "disconnected");
    EXPECT_EQ(idle["snapshot"]["signedIn"], true);
    EXPECT_EQ(idle["snapshot"]["busy"], false);
    EXPECT_EQ(idle["snapshot"]["protocol"], "wireguard");

    backend.hold("POST", "/v1/vpn-sessions");
    const BrowserWire::Request connectRequest = request("connect", "jp-tyo");
    std::optional<PendingRequest> connecting(std::in_place, socket, connectRequest);
    startNodeForHeldSession();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitFor([&] { return connecting->done(); }, 30000));
    const nlohmann::json connected = parsed(connectRequest, connecting->reply());
    connecting.reset();
    ASSERT_EQ(connected["ok"], true) << connected;
    EXPECT_EQ(connected["snapshot"]["busy"], true);
    EXPECT_EQ(connected["snapshot"]["selectedRegion"], "jp-tyo");
    EXPECT_EQ(store.string("vpn-preferred-region"), "jp-tyo");
    EXPECT_EQ(extensionChecks, 1);

    const nlohmann::json up = statusUntil("connected", 60000, true);
    ASSERT_EQ(up["snapshot"]["state"], "connected")
        << up << "\n" << rawValue(model->connection()->state()) << "\n" << lab->service().log();
    const nlohmann::json& snapshot = up["snapshot"];
    EXPECT_EQ(snapshot["signedIn"], true);
    EXPECT_EQ(snapshot["busy"], false);
    EXPECT_EQ(snapshot["selectedRegion"], "jp-tyo");
    EXPECT_EQ(snapshot["protocol"], "wireguard");
    EXPECT_EQ(snapshot["error"], "");
    EXPECT_GT(snapshot["remainingSeconds"].get<std::int64_t>(), 0);
    EXPECT_EQ(lab->fetch(url()), page);
    EXPECT_EQ(lab->lastClient(), "10.64.0.2");

    // A connection in use: another region is the user's to choose.
    const nlohmann::json again = ask("connect", "de-fra");
    EXPECT_EQ(again["ok"], false) << again;
    EXPECT_EQ(again.value("error", ""), "client_action_required");
    EXPECT_EQ(ask("status")["snapshot"]["state"], "connected");

    const nlohmann::json disconnect = ask("disconnect");
    ASSERT_EQ(disconnect["ok"], true) << disconnect;
    EXPECT_EQ(disconnect["snapshot"]["busy"], true);
    const nlohmann::json down = statusUntil("disconnected", 30000, false);
    ASSERT_EQ(down["snapshot"]["state"], "disconnected") << down;
    EXPECT_EQ(down["snapshot"]["busy"], false);
    EXPECT_EQ(down["snapshot"]["error"], "");
    EXPECT_FALSE(model->browserControl()->working());

    // Nothing of the tunnel stays: the node is reached outside it again.
    EXPECT_TRUE(waitFor([&] { return lab->networkState() == before; }, 10000))
        << "before:\n" << before << "after:\n" << lab->networkState();
    EXPECT_EQ(lab->fetch(url()), page);
    EXPECT_EQ(lab->lastClient(), TunnelLab::serviceAddress);
}

// Whether the child has ended, leaving it to be reaped.
bool ended(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

TEST_F(BrowserLab, ChromiumsExtensionConnectsAndDisconnectsARealWireGuardTunnel) {
    openSignedIn();
    model->setProtocolPreference(VPNProtocol::wireguard);
    backend.hold("POST", "/v1/vpn-sessions");

    // The browser, its host processes and the script that drives them, in
    // the service namespace; the host finds this window's socket.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("XDG_RUNTIME_DIR=") && !text.starts_with("LSAN_OPTIONS=")) environment.emplace_back(text);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + (folder / "run").string());
    environment.push_back("LSAN_OPTIONS=suppressions=" ORVINTA_LSAN_SUPPRESSIONS);
    const std::filesystem::path log = folder / "chromium-test.log";
    lab::ChildProcess& driver = lab->spawn(
        lab->service().network(),
        {"/usr/bin/python3", CHROMIUM_TEST_SCRIPT, "--lab", url(), page, ORVINTA_PROGRAM, ORVINTA_CHROMIUM,
         CHROMIUM_TEST_EXTENSION, TEST_EXTENSION_ORIGIN, TEST_HOST_NAME},
        log, environment);
    bool nodeStarted = false;
    const bool finished = waitFor(
        [&] {
            if (!nodeStarted && backend.heldCount("POST", "/v1/vpn-sessions") >= 1) {
                nodeStarted = true;
                startNodeForHeldSession();
            }
            return ended(driver.pid());
        },
        240000);
    if (!finished) driver.signal(SIGTERM);
    const lab::CommandResult result = driver.wait();
    const std::string transcript = TunnelLab::fileText(log);
    ASSERT_TRUE(finished) << transcript;
    ASSERT_TRUE(nodeStarted) << transcript;
    ASSERT_EQ(result.status, 0) << transcript << "\n" << lab->service().log();
    std::printf("%s", transcript.c_str());
    EXPECT_EQ(model->connection()->state(), ConnectionState::disconnected);
    EXPECT_FALSE(model->browserControl()->working());
    // The pages the script asked for while connected came through the tunnel.
    EXPECT_EQ(lab->lastClient(), "10.64.0.2");

    EXPECT_TRUE(waitFor([&] { return lab->networkState() == before; }, 10000))
        << "before:\n" << before << "after:\n" << lab->networkState();
    EXPECT_EQ(lab->fetch(url()), page);
    EXPECT_EQ(lab->lastClient(), TunnelLab::serviceAddress);
}

}  // namespace
}  // namespace orvinta::testing
