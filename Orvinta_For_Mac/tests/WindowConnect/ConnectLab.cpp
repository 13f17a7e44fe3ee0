// The lab for the connection through the window; see ConnectLab.hpp.

#include "ConnectLab.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <fstream>
#include <set>
#include <sstream>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "platform/MainBundle.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Routing/RoutingTrust.hpp"
#include "ConnectShots.hpp"
#include "ui/ConnectScreen.hpp"

namespace orvinta::testing {

namespace harness = tunneld::testing;

// Order matters here. The extra arguments, the folder for trusted CAs and the provider link must
// exist before the service starts, and the link to the node must be up before this thread moves
// into the service's namespace. When the lab is unavailable, everything after the check is left
// undone: `service` and `node` stay empty and SetUp skips on `reason`.
LabNamespaces::LabNamespaces() {
    reason = harness::ServiceUnderTest::unavailableReason();
    if (!reason.empty()) return;
    // End-to-end runs of this machine take turns.
    lock_ = ::open("/tmp/orvinta-end-to-end.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Blocks until the run that holds the lock closes its descriptor. O_CLOEXEC keeps programs
    // started later from holding it on. If the file could not be opened, the run goes on without
    // taking turns.
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    service.emplace();
    std::filesystem::create_directories(ikev2Trust.path() / "ca");
    // Dead peers are noticed within seconds.
    service->setExtraArguments({"--ikev2-trust", (ikev2Trust.path() / "ca").string(), "--ikev2-dpd-seconds", "2",
                                "--ikev2-retransmit-tries", "2", "--ikev2-retransmit-timeout", "1"});
    std::filesystem::create_symlink(ORVINTA_TUNNEL_PROGRAM, service->providersFolder() / "com.orvinta.tunnel");
    node.emplace();
    node->ip({"link", "set", "lo", "up"});
    lab::connect({&service->network(), "up0", "10.89.0.1/24", ""}, {&*node, "node0", "10.89.0.2/24", ""});
    service->network().ip({"link", "set", "lo", "up"});
    // With the node as default gateway, its tunnel-side address can be reached without a tunnel
    // too. disconnectThroughTheWindow relies on this when it fetches the page again.
    service->network().ip({"route", "add", "default", "via", nodeAddress});
    service->start();
    ::setenv("ORVINTA_TUNNELD_SOCKET", service->socketPath().c_str(), 1);
    // A network namespace belongs to the thread, and threads created from here on inherit it. The
    // destructor leaves it only if `entered_` was set.
    service->network().enter();
    entered_ = true;
}

// The body runs before the members are destroyed, so this thread is out of the service's namespace
// before `service` goes away. It also copes with a constructor that returned early.
LabNamespaces::~LabNamespaces() {
    if (entered_) service->network().leave();
    ::unsetenv("ORVINTA_TUNNELD_SOCKET");
    if (lock_ >= 0) ::close(lock_);
}

void ConnectLab::SetUp() {
    if (!reason.empty()) GTEST_SKIP() << reason;
    // The build whose extension is orvinta-tunnel under its own identifier.
    platform::mainbundle::setInfoDictionaryForTesting(platform::PropertyValue::Dictionary{
        {"OrvintaEnvironment", "local"},
        {"OrvintaAPIURL", backend.origin() + "/"},
        {"OrvintaAppBundleID", "com.orvinta"},
        {"CFBundleVersion", "7"}});
    AppConfiguration::resetDeploymentForTesting();
    backend.serveSignedCountryPolicies();
    // The build's routing trust, which trusts the key the backend signs with
    // (the program sits too deep in the build tree to find it beside itself).
    routingresources::setDataFolderForTesting(std::filesystem::path(CONNECT_LAB_DATA_FOLDER));
    makeDriver = [this](boost::asio::any_io_executor main) -> std::shared_ptr<TunnelDriver> {
        return SystemTunnelDriver::create(driverDependencies(main));
    };
    // The baseline for leftBehind, taken before a window or a node exists. Whatever a test itself
    // changes in the namespace later counts as a difference.
    before = state();
}

SystemTunnelDriver::Dependencies ConnectLab::driverDependencies(boost::asio::any_io_executor main) {
    SystemTunnelDriver::Dependencies driver;
    driver.mainExecutor = main;
    // The driver's client reads the same sign-in as the model's.
    driver.makeAPIClient = [this, main](const std::string& url) {
        return std::make_shared<APIClient>(main, url, vault, std::make_shared<URLTransport>(main, false), true,
                                           AppleClientRuntime::native);
    };
    // The node answers no DNS; the page is fetched by address.
    driver.dnsProbe = [](std::string) -> boost::asio::awaitable<void> { co_return; };
    return driver;
}

// Runs after a skipped or failed SetUp as well, so each step must cope with nothing having been
// started. The window closes first, while the nodes are still there.
void ConnectLab::TearDown() {
    closeWindow();
    routingresources::setDataFolderForTesting(std::nullopt);
    stopNodes();
}

void ConnectLab::stopNodes() {
    programs.clear();
    if (openvpn) {
        openvpn->signal(SIGTERM);
        openvpn->wait();
        openvpn.reset();
    }
    responder.reset();
}

std::string ConnectLab::state() {
    // Link-local addresses come and go by themselves.
    std::string routes;
    std::istringstream lines(service->network().ipOutput({"route", "show", "table", "all"}));
    for (std::string line; std::getline(lines, line);) {
        // Each kept line ends in a newline, since changedLines compares whole lines.
        if (line.find("fe80:") == std::string::npos) routes += line + "\n";
    }
    // Without a family `ip rule` lists only the IPv4 rules, hence the second call. The route
    // listing over all tables already covers both families.
    return routes + service->network().ipOutput({"rule"}) + service->network().ipOutput({"-6", "rule"}) +
           fileText(service->resolvConf());
}

// Compares as multisets, so a line that merely moved is no change but a lost duplicate is. With
// before "a, a, b" and after "a, c", the first "a" cancels one copy and "c" finds none, which
// gives "+ c", "- a", "- b".
std::vector<std::string> changedLines(const std::string& before, const std::string& after) {
    std::multiset<std::string> was;
    std::istringstream old(before);
    for (std::string line; std::getline(old, line);) was.insert(line);
    std::vector<std::string> changed;
    std::istringstream now(after);
    for (std::string line; std::getline(now, line);) {
        if (const auto found = was.find(line); found != was.end()) {
            // Erases by iterator to remove one copy; erasing by value would drop all equal lines
            // at once and hide a lost duplicate.
            was.erase(found);
        } else {
            changed.push_back("+ " + line);
        }
    }
    for (const auto& line : was) changed.push_back("- " + line);
    return changed;
}

// Only added lines are excused, and only for IKEv2; a line that vanished is always reported. The
// text "lookup 20523" matches a rule, while a route in that table is printed with "table 20523"
// and so still counts.
std::vector<std::string> ConnectLab::leftBehind(const Protocol& protocol) {
    std::vector<std::string> left;
    for (auto& line : changedLines(before, state())) {
        // The service's charon keeps its rule to its own (empty) table and
        // its TUN while it runs.
        const bool charonStanding =
            protocol.node == Node::ikev2 && line.starts_with("+ ") &&
            (line.find("lookup " + std::to_string(charonTable)) != std::string::npos ||
             line.starts_with("+ multicast ff00::/8 dev ipsec0 "));
        if (!charonStanding) left.push_back(std::move(line));
    }
    return left;
}

// Each request line of Python's http.server starts with the client's address, so the text up to
// the first space is the answer. The readiness checks of serveAndRelease are logged here too, so
// call this right after a fetch that succeeded. Empty when no request was logged.
std::string ConnectLab::lastClient() {
    std::istringstream lines(fileText(folder / "www.log"));
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("GET /index.html") != std::string::npos) last = line.substr(0, line.find(' '));
    }
    return last;
}

// curl runs without --fail, so an HTTP error page also exits with 0 and comes back as text.
// Compare the result with the expected page rather than only checking that it is not empty.
std::string ConnectLab::fetch(const std::string& url) {
    const auto result = lab::runCommand({"ip", "netns", "exec", service->network().name(), "curl", "-s",
                                         "--max-time", "5", url});
    return result.status == 0 ? result.output : std::string();
}

void ConnectLab::signIn() {
    start(true);
    storeSignIn();
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("connect-view") && text("vpn-status") == "未连接"; })) << shown();
    // The headline can be right before the regions have arrived, and choose needs both them and an
    // idle model.
    ASSERT_TRUE(waitFor([&] { return !model->busy() && !model->regions().empty(); }, 10000));
}

void ConnectLab::choose(const Protocol& protocol, const char* region) {
    click("vpn-protocol");
    ASSERT_TRUE(waitFor([&] { return shows(protocol.option); })) << shown();
    click(protocol.option);
    ASSERT_TRUE(waitFor([&] { return !shows(protocol.option); })) << shown();
    click("vpn-region");
    const std::string row = std::string("vpn-region-") + region;
    // The row must be visible and the model idle before the click.
    ASSERT_TRUE(waitFor([&] { return shows(row.c_str()) && !model->busy(); }, 15000)) << shown();
    click(row.c_str());
    ASSERT_TRUE(waitFor([&] { return shows("vpn-connect") && item("vpn-connect")->isEnabled(); })) << shown();
}

// Needs the backend's hold set and connect already clicked; it then waits until exactly one
// request is held. The last branch serves every kind of node other than OpenVPN and IKEv2.
void ConnectLab::startNodeForHeldSession(const Protocol& protocol, const std::string& page) {
    ASSERT_TRUE(waitFor([&] { return backend.heldCount("POST", "/v1/vpn-sessions") == 1; }, 30000)) << shown();
    if (protocol.node == Node::openvpn) {
        startOpenVPNNode(protocol);
    } else if (protocol.node == Node::ikev2) {
        startIKEv2Node(protocol);
    } else {
        startWireGuardNode(protocol);
    }
    // An ASSERT returns only from the function it stands in, so callers must check for a fatal
    // failure themselves. Here that keeps a request from being released to a node that never
    // started.
    if (HasFatalFailure()) return;
    serveAndRelease(protocol, page);
}

void ConnectLab::startWireGuardNode(const Protocol& protocol) {
    const auto requests = backend.requests("POST", "/v1/vpn-sessions");
    ASSERT_FALSE(requests.empty());
    const std::string body = requests.back().body;
    // Parsing with exceptions off turns a broken body into a discarded value instead of throwing.
    const std::string client = publicKeyIn(nlohmann::json::parse(body, nullptr, false));
    ASSERT_FALSE(client.empty()) << body;
    nlohmann::json connection;
    // The `testing::` prefix is needed: the member of the same name would otherwise hide the free
    // function.
    ASSERT_NO_THROW(connection = testing::startWireGuardNode(*node, protocol, client, folder.path(), programs));
    // Must be set before serveAndRelease lets the held request go on.
    backend.setNodeConnection(protocol.raw, connection.dump());
}

void ConnectLab::startOpenVPNNode(const Protocol& protocol) {
    nlohmann::json connection;
    ASSERT_NO_THROW(connection = testing::startOpenVPNNode(*node, protocol, backend.deviceCertificateCAPEM(),
                                                           folder.path(), openvpn));
    backend.setNodeConnection(protocol.raw, connection.dump());
}

void ConnectLab::startIKEv2Node(const Protocol& protocol) {
    nlohmann::json connection;
    ASSERT_NO_THROW(connection = testing::startIKEv2Node(*node, protocol, backend.deviceCertificateCAPEM(),
                                                         ikev2Trust.path() / "ca", folder.path(), responder, programs));
    backend.setNodeConnection(protocol.raw, connection.dump());
}

void ConnectLab::serveAndRelease(const Protocol& protocol, const std::string& page) {
    const std::string prefix(protocol.tunnelSide);
    const auto root = folder / (std::string(protocol.raw) + "-www");
    std::filesystem::create_directories(root);
    std::ofstream(root / "index.html") << page;
    programs.push_back(std::make_unique<NodeProgram>(
        node->name(),
        std::vector<std::string>{"python3", "-m", "http.server", "--bind", prefix, "--directory", root.string(), "8080"},
        folder / "www.log"));
    // The page is fetched from inside the node's own namespace, so this needs no tunnel. The
    // request goes on only once the exact page comes back; on a timeout it stays held.
    ASSERT_TRUE(waitFor(
        [&] {
            return lab::runCommand({"ip", "netns", "exec", node->name(), "curl", "-s", "--max-time", "1",
                                    "http://" + prefix + ":8080/index.html"})
                       .output == page;
        },
        20000));
    backend.release("POST", "/v1/vpn-sessions");
}

std::string ConnectLab::nodeLogs() {
    std::string logs;
    if (responder) {
        logs += "---- responder ----\n" + fileText(responder->folder() / "charon.log");
        logs += "---- service's charon ----\n" + fileText(service->stateFolder() / "ikev2" / "charon.log");
    }
    return logs;
}

// The text names the protocol, so a page served by another protocol's node does not pass the
// comparison.
std::string ConnectLab::pageOf(const Protocol& protocol) { return std::string("through the tunnel: ") + protocol.raw; }

std::string ConnectLab::urlOf(const Protocol& protocol) {
    return std::string("http://") + protocol.tunnelSide + ":8080/index.html";
}

void ConnectLab::connectAndFetch(const Protocol& protocol) {
    connectThroughTheWindow(protocol);
    if (HasFatalFailure()) return;
    disconnectThroughTheWindow(protocol);
}

bool ConnectLab::askUntilConnected(const std::string& url, const std::function<std::string()>& headline,
                                   int timeoutMs) {
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    return waitFor(
        [&] {
            const std::string now = headline();
            if (now == "已连接") return true;
            // The answer is ignored; only the traffic matters. The clock restarts after curl
            // returns, and curl may take 1 s, so two requests can start about 2 s apart. Any other
            // headline, a failure included, just waits for the timeout.
            if (sinceAsked.elapsed() > 1000 && now == "正在连接…") {
                lab::runCommand({"ip", "netns", "exec", service->network().name(), "curl", "-s", "--max-time",
                                 "1", url});
                sinceAsked.restart();
            }
            return false;
        },
        timeoutMs);
}

void ConnectLab::connectThroughTheWindow(const Protocol& protocol) {
    signIn();
    choose(protocol, protocol.region);
    // Set before the click, or the request could be answered before its node exists.
    backend.hold("POST", "/v1/vpn-sessions");
    click("vpn-connect");
    const std::string page = pageOf(protocol);
    startNodeForHeldSession(protocol, page);
    if (HasFatalFailure()) return;
    const std::string url = urlOf(protocol);
    ASSERT_TRUE(askUntilConnected(url, [&] { return text("vpn-status").toStdString(); }))
        << text("vpn-status").toStdString() << " / " << text("vpn-status-detail").toStdString() << "\n"
        << service->log() << fileText(folder / "openvpn.log") << nodeLogs();
    EXPECT_EQ(fetch(url), page);
    const std::string prefix(protocol.tunnelSide);
    EXPECT_EQ(lastClient(), prefix.substr(0, prefix.rfind('.')) + ".2");
    EXPECT_TRUE(shows("vpn-disconnect"));
    EXPECT_EQ(text("vpn-status-detail"), "断开连接");
    saveShots(runtime->window(), std::string("connected-") + protocol.raw);
    EXPECT_TRUE(text("connection-usage-status").startsWith(QStringLiteral("剩余 29 天 ")))
        << text("connection-usage-status").toStdString();
    // Choices are locked while the connection is in use.
    EXPECT_FALSE(item("vpn-protocol")->isEnabled());
    EXPECT_FALSE(item("vpn-routing-mode")->isEnabled());
}

void ConnectLab::disconnectThroughTheWindow(const Protocol& protocol) {
    const std::string page = pageOf(protocol);
    const std::string url = urlOf(protocol);
    click("vpn-disconnect");
    ASSERT_TRUE(waitFor([&] { return text("vpn-status") == "未连接"; }, 30000)) << text("vpn-status").toStdString();
    // Polled, because the headline may change before the last routes and rules are gone.
    EXPECT_TRUE(waitFor([&] { return leftBehind(protocol).empty(); }, 10000))
        << "before:\n" << before << "after:\n" << state();
    // The node is still reached, now outside the tunnel.
    EXPECT_EQ(fetch(url), page);
    // The service's end of the veth link, which the node sees when no tunnel carries the request.
    // The node's web server must therefore keep running until TearDown.
    EXPECT_EQ(lastClient(), "10.89.0.1");
}

}  // namespace orvinta::testing
