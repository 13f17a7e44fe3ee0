#pragma once

// The personal servers' screens in the real window (offscreen, in-process)
// over the real personal-server model, with the real tunnel service running
// orvinta-tunnel in a service namespace and the nodes behind a veth link in a
// node namespace: wireguard-test-node for a personal WireGuard file, Debian's
// openvpn server for a personal OpenVPN file, and a second WireGuard node for
// the service's own sessions (the local backend hands them out). The test's
// main thread, so the window, the models and the local backend, runs inside
// the service namespace. Needs root; skips otherwise.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QMetaObject>
#include <QQuickItem>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "LabNodes.hpp"
#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/PersonalServerModel.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Tunnel/PersonalProfileStore.hpp"
#include "WindowFixture.hpp"
#include "lab/NetworkLab.hpp"
#include "lab/OpenVPNServer.hpp"
#include "platform/MainBundle.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/ServiceHarness.hpp"

namespace orvinta::testing {

namespace personal_lab {

using orvinta::testing::fileText;
using orvinta::testing::KeyPair;
using orvinta::testing::NodeProgram;
using orvinta::testing::nodeAddress;
using orvinta::testing::publicKeyIn;
using orvinta::testing::x25519;

constexpr const char* hostAddress = "10.89.0.1";

// The namespaces and the service, made before the window fixture so that its
// local backend already lives in the service namespace.
class Namespaces {
protected:
    Namespaces() {
        reason = tunneld::testing::ServiceUnderTest::unavailableReason();
        if (!reason.empty()) return;
        // End-to-end runs of this machine take turns.
        lock_ = ::open("/tmp/orvinta-end-to-end.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_ >= 0) ::flock(lock_, LOCK_EX);
        service.emplace();
        std::filesystem::create_symlink(ORVINTA_TUNNEL_PROGRAM, service->providersFolder() / "com.orvinta.tunnel");
        node.emplace();
        node->ip({"link", "set", "lo", "up"});
        lab::connect({&service->network(), "up0", std::string(hostAddress) + "/24", ""},
                     {&*node, "node0", std::string(nodeAddress) + "/24", ""});
        service->network().ip({"link", "set", "lo", "up"});
        service->network().ip({"route", "add", "default", "via", nodeAddress});
        service->start();
        ::setenv("ORVINTA_TUNNELD_SOCKET", service->socketPath().c_str(), 1);
        platform::disconnectFromTunnelService();
        service->network().enter();
        entered_ = true;
    }
    ~Namespaces() {
        platform::disconnectFromTunnelService();
        if (entered_) service->network().leave();
        ::unsetenv("ORVINTA_TUNNELD_SOCKET");
        if (lock_ >= 0) ::close(lock_);
    }

    std::string reason;
    std::optional<tunneld::testing::ServiceUnderTest> service;
    std::optional<lab::Namespace> node;

private:
    int lock_ = -1;
    bool entered_ = false;
};

// A WireGuard node: its port, TUN and tunnel-side address (the client gets
// the .2 of the same /24).
struct WireGuardNode {
    int port;
    const char* tun;
    const char* tunnelSide;
    std::string client() const {
        const std::string side(tunnelSide);
        return side.substr(0, side.rfind('.')) + ".2";
    }
};

}  // namespace personal_lab

class PersonalWindowLab : protected personal_lab::Namespaces, public WindowTest {
protected:
    using json = nlohmann::json;

    // The personal file's node and the node of the service's own sessions.
    static constexpr personal_lab::WireGuardNode personalNode{51830, "wgp0", "10.70.0.1"};
    static constexpr personal_lab::WireGuardNode serviceNode{51820, "wgn0", "10.64.0.1"};
    // The openvpn node's TUN (its server's first address).
    static constexpr const char* openVPNSide = "10.66.0.1";

    void SetUp() override {
        if (!reason.empty()) GTEST_SKIP() << reason;
        // This process is the application whose extension is orvinta-tunnel.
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
            // The nodes answer no DNS; pages are fetched by address.
            driver.dnsProbe = [](std::string) -> boost::asio::awaitable<void> { co_return; };
            return SystemTunnelDriver::create(std::move(driver));
        };
        makePersonal = [this](boost::asio::any_io_executor main) -> std::shared_ptr<PersonalServers> {
            PersonalServerModel::Dependencies d;
            d.mainExecutor = main;
            d.vault = personalVault;
            d.extensionApproval = []() -> boost::asio::awaitable<void> { co_return; };
            servers = PersonalServerModel::create(d);
            return servers;
        };
    }
    void TearDown() override {
        closeWindow();
        servers.reset();
        programs.clear();
        if (openvpn) {
            openvpn->signal(SIGTERM);
            openvpn->wait();
            openvpn.reset();
        }
    }

    // Signed in, on the connect page.
    void signIn() {
        start(true);
        storeSignIn();
        ASSERT_TRUE(runtime->load());
        runtime->show();
        ASSERT_TRUE(waitFor([&] { return shows("connect-view") && text("vpn-status") == "未连接"; })) << shown();
        ASSERT_TRUE(waitFor([&] { return !model->busy() && !model->regions().empty(); }, 10000));
    }
    // The personal servers page through its entry on the connect page.
    void openPersonal() {
        ASSERT_TRUE(waitFor([&] { return shows("personal-entry"); })) << shown();
        click("personal-entry");
        ASSERT_TRUE(waitFor([&] { return shows("personal-servers"); })) << shown();
    }

    // A file of the given content in the test's folder.
    std::string file(const std::string& name, const std::string& content) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    QObject* session() {
        QQuickItem* body = item("personal-import-sheet");
        QObject* sheet = body ? body->property("sheet").value<QObject*>() : nullptr;
        return sheet ? sheet->property("session").value<QObject*>() : nullptr;
    }
    // Opens the import sheet and hands the path to it as the chooser does,
    // then goes on to the editor.
    void importFile(const std::string& path) {
        click("personal-import");
        ASSERT_TRUE(waitFor([&] { return session() != nullptr; })) << shown();
        QObject* reading = session();
        QMetaObject::invokeMethod(reading, "choose", Q_ARG(QUrl, QUrl::fromLocalFile(QString::fromStdString(path))));
        ASSERT_TRUE(waitFor([&] { return !reading->property("reading").toBool(); })) << "the read never ended";
        ASSERT_TRUE(waitFor([&] { return enabled("personal-parse"); })) << text("personal-import-error").toStdString();
        click("personal-parse");
        ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); })) << shown();
    }
    void save() {
        click("personal-save");
        ASSERT_TRUE(waitFor([&] { return !shows("personal-editor") && !shows("personal-import-sheet"); }, 10000))
            << text("personal-editor-error").toStdString() << "; " << shown();
    }
    bool enabled(const char* objectName) {
        QQuickItem* found = item(objectName);
        return found && found->isEnabled();
    }
    void type(const char* objectName, const QString& text) {
        click(objectName);
        QTest::keyClick(runtime->window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(runtime->window(), Qt::Key_Backspace);
        for (const QChar c : text) QTest::keyClick(runtime->window(), c.toLatin1());
    }
    std::vector<PersonalProfile> stored() { return PersonalProfileStore(personalVault).all(); }

    // The row of a profile and an item of that row by its name.
    QQuickItem* row(const UUID& id) {
        const std::string name = "personal-profile-" + id.uuidString();
        return item(name.c_str());
    }
    QQuickItem* inRow(const UUID& id, const char* objectName) {
        QQuickItem* top = row(id);
        if (!top) return nullptr;
        std::vector<QQuickItem*> pending{top};
        while (!pending.empty()) {
            QQuickItem* next = pending.back();
            pending.pop_back();
            if (next->objectName() == QLatin1String(objectName) && next->isVisible()) return next;
            for (QQuickItem* child : next->childItems()) pending.push_back(child);
        }
        return nullptr;
    }
    QString rowText(const UUID& id, const char* objectName) {
        QQuickItem* found = inRow(id, objectName);
        return found ? found->property("text").toString() : QString();
    }
    // Clicks the row's button, scrolled into view first.
    void clickInRow(const UUID& id, const char* objectName) {
        QQuickItem* found = inRow(id, objectName);
        ASSERT_TRUE(found) << "no " << objectName << " in the row of " << id.uuidString() << "; shown: " << shown();
        QQuickItem* flickable = found->parentItem();
        while (flickable && !flickable->inherits("QQuickFlickable")) flickable = flickable->parentItem();
        const QRectF inside(QPointF(0, 0), runtime->window()->size());
        QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
        for (int attempt = 0; flickable && attempt < 50; ++attempt) {
            const QRectF visible = flickable->mapRectToScene(QRectF(0, 0, flickable->width(), flickable->height()));
            if (visible.contains(centre) && inside.contains(centre)) break;
            auto* content = flickable->property("contentItem").value<QQuickItem*>();
            const QPointF inContent = found->mapToItem(content, QPointF(0, found->height()));
            flickable->setProperty("contentY", std::max(0.0, inContent.y() - flickable->height()));
            waitFor([] { return false; }, 20);
            centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
        }
        ASSERT_TRUE(inside.contains(centre)) << shown();
        QTest::mouseClick(runtime->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // The personal WireGuard file for the personal node.
    std::string personalWireGuardFile() const {
        return "[Interface]\nPrivateKey = " + personalKeys.privateKey + "\nAddress = " + personalNode.client() +
               "/32\nDNS = " + personalNode.tunnelSide + "\n\n[Peer]\nPublicKey = " + personalNodeKeys.publicKey +
               "\nEndpoint = " + personal_lab::nodeAddress + ":" + std::to_string(personalNode.port) +
               "\nAllowedIPs = 0.0.0.0/0\n";
    }

    // wireguard-test-node for one client key; its page on the tunnel side.
    void startWireGuardNode(const personal_lab::WireGuardNode& at, const std::string& clientPublic,
                            const personal_lab::KeyPair& nodeKeys, const std::string& page) {
        const auto keyFile = folder / (std::string(at.tun) + ".key");
        std::ofstream(keyFile) << nodeKeys.privateKey << "\n";
        ::chmod(keyFile.c_str(), 0600);
        const auto log = folder / (std::string(at.tun) + ".log");
        programs.push_back(std::make_unique<personal_lab::NodeProgram>(
            node->name(),
            std::vector<std::string>{WIREGUARD_TEST_NODE_PROGRAM, "--key-file", keyFile.string(), "--peer", clientPublic,
                                     "--allowed-ip", at.client() + "/32", "--listen-port", std::to_string(at.port),
                                     "--tun", at.tun, "--tun-address", std::string(at.tunnelSide) + "/24"},
            log));
        ASSERT_TRUE(waitFor([&] { return personal_lab::fileText(log).find("ready ") != std::string::npos; }, 20000))
            << personal_lab::fileText(log);
        serve(at.tunnelSide, page);
    }

    // A web server on an address of the node namespace; its log names the
    // address each request came from.
    void serve(const std::string& address, const std::string& page) {
        const auto root = folder / ("www-" + address);
        std::filesystem::create_directories(root);
        std::ofstream(root / "index.html") << page;
        programs.push_back(std::make_unique<personal_lab::NodeProgram>(
            node->name(),
            std::vector<std::string>{"python3", "-m", "http.server", "--bind", address, "--directory", root.string(), "8080"},
            folder / ("www-" + address + ".log")));
        ASSERT_TRUE(waitFor(
            [&] {
                return lab::runCommand({"ip", "netns", "exec", node->name(), "curl", "-s", "--max-time", "1",
                                        "http://" + address + ":8080/index.html"})
                           .output == page;
            },
            20000));
    }

    // The address the web server on `address` saw its last request come from.
    std::string lastClient(const std::string& address) {
        std::istringstream lines(personal_lab::fileText(folder / ("www-" + address + ".log")));
        std::string last;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("GET /index.html") != std::string::npos) last = line.substr(0, line.find(' '));
        }
        return last;
    }

    // A GET from the service namespace: its body, empty when it failed.
    std::string fetch(const std::string& address, int seconds = 5) {
        const auto result = lab::runCommand({"ip", "netns", "exec", service->network().name(), "curl", "-s",
                                             "--max-time", std::to_string(seconds),
                                             "http://" + address + ":8080/index.html"});
        return result.status == 0 ? result.output : std::string();
    }

    // Runs the loop until the condition holds, fetching the page now and then
    // meanwhile (a tunnel counts as connected once data came back through it).
    bool waitFetching(const std::function<bool()>& condition, const std::string& address, int milliseconds) {
        QElapsedTimer sinceAsked;
        sinceAsked.start();
        return waitFor(
            [&] {
                if (condition()) return true;
                if (sinceAsked.elapsed() > 1000) {
                    lab::runCommand({"ip", "netns", "exec", service->network().name(), "curl", "-s", "--max-time", "1",
                                     "http://" + address + ":8080/index.html"});
                    sinceAsked.restart();
                }
                return false;
            },
            milliseconds);
    }

    // The resolver file the service writes for the service namespace.
    std::string resolver() { return personal_lab::fileText(service->resolvConf()); }

    // The openvpn node in the node namespace (udp 1194), its TUN at
    // openVPNSide; with a password check when given.
    void startOpenVPNNode(const std::string& user, const std::string& password) {
        const auto pki = folder / "openvpn-pki";
        std::filesystem::create_directories(pki);
        lab::makeOpenVPNPKI(pki, "vpn.test");
        std::vector<std::string> argv = lab::openVPNServerArguments(pki, "udp4", personal_lab::nodeAddress, 1194, "10.66.0.0");
        lab::writeOpenVPNPasswordCheck(pki / "verify.sh", user, password);
        argv.insert(argv.end(), {"--script-security", "2", "--auth-user-pass-verify", (pki / "verify.sh").string(), "via-file"});
        ASSERT_TRUE(lab::startOpenVPNServer(*node, std::move(argv), folder / "openvpn.log", openvpn))
            << personal_lab::fileText(folder / "openvpn.log");
        serve(openVPNSide, "through the personal OpenVPN tunnel\n");
    }
    // A personal .ovpn file for that node whose first remote never answers.
    std::string personalOpenVPNFile() {
        const auto pki = folder / "openvpn-pki";
        return std::string("client\ndev tun\nproto udp\nremote 10.89.0.77 1194\nserver-poll-timeout 4\nremote ") +
               personal_lab::nodeAddress + " 1194\nverify-x509-name server name\ndhcp-option DNS " + openVPNSide +
               "\nauth-user-pass\n<ca>\n" + personal_lab::fileText(pki / "ca.crt") + "</ca>\n<cert>\n" +
               personal_lab::fileText(pki / "client.crt") + "</cert>\n<key>\n" + personal_lab::fileText(pki / "client.key") +
               "</key>\n";
    }

    // The node for the service session that the press of connect asked for:
    // the backend holds the request until the node runs.
    void serveHeldSession(const std::string& page) {
        ASSERT_TRUE(waitFor([&] { return backend.heldCount("POST", "/v1/vpn-sessions") == 1; }, 30000)) << shown();
        const auto requests = backend.requests("POST", "/v1/vpn-sessions");
        ASSERT_FALSE(requests.empty());
        const std::string client = personal_lab::publicKeyIn(json::parse(requests.back().body, nullptr, false));
        ASSERT_FALSE(client.empty()) << requests.back().body;
        const personal_lab::KeyPair keys = personal_lab::x25519();
        backend.setNodeConnection("wireguard", json{{"endpoint_host", personal_lab::nodeAddress},
                                                    {"endpoint_port", serviceNode.port},
                                                    {"server_public_key", keys.publicKey},
                                                    {"tunnel_addresses", json::array({serviceNode.client() + "/32"})},
                                                    {"allowed_ips", json::array({"0.0.0.0/0"})},
                                                    {"dns_servers", json::array({serviceNode.tunnelSide})}}
                                                   .dump());
        startWireGuardNode(serviceNode, client, keys, page);
        if (HasFatalFailure()) return;
        backend.release("POST", "/v1/vpn-sessions");
    }

    std::string logs() { return service->log() + "\n--- openvpn ---\n" + personal_lab::fileText(folder / "openvpn.log"); }

    personal_lab::KeyPair personalKeys = personal_lab::x25519();
    personal_lab::KeyPair personalNodeKeys = personal_lab::x25519();
    std::shared_ptr<MemoryVault> personalVault = std::make_shared<MemoryVault>();
    std::shared_ptr<PersonalServerModel> servers;
    std::vector<std::unique_ptr<personal_lab::NodeProgram>> programs;
    std::optional<lab::ChildProcess> openvpn;
};

}  // namespace orvinta::testing
