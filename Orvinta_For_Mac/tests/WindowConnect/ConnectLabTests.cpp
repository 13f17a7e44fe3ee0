// The connection a person makes through the window, per protocol, in the
// lab of ConnectLab.hpp.

#include "ConnectLab.hpp"

#include <algorithm>
#include <utility>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ConnectShots.hpp"
#include "Orvinta_For_Mac/AppModel.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"
#include "ui/ConnectScreen.hpp"

#include "lab/NetworkLab.hpp"
#include "support/IKEv2Responder.hpp"

namespace orvinta::testing {
namespace {

TEST_F(ConnectLab, WireGuardThroughTheWindow) {
    connectAndFetch({"wireguard", "vpn-protocol-option-wireguard", 51820, "wgn0", "10.64.0.1", Node::wireguard});
}

TEST_F(ConnectLab, HushveilThroughTheWindow) {
    connectAndFetch({"orvinta_hush", "vpn-protocol-option-orvinta_hush", 51821, "wgh0", "10.65.0.1", Node::hushveil});
}

TEST_F(ConnectLab, OpenVPNThroughTheWindow) {
    if (lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
    connectAndFetch({"openvpn", "vpn-protocol-option-openvpn", 1194, "tun0", "10.66.0.1", Node::openvpn});
}

// What the status block shows: headline, detail line, the control's name and
// what a screen reader reads for it.
struct Shown {
    std::string headline, detail, control, spoken;
    bool operator==(const Shown&) const = default;
};

std::string describe(const std::vector<Shown>& seen) {
    std::string out;
    for (const Shown& s : seen) out += "  " + s.headline + " | " + s.detail + " | " + s.control + " | " + s.spoken + "\n";
    return out;
}

// Each phase of a connect and of its stop is told to the window and shown by
// it, in turn, whole.
TEST_F(ConnectLab, EachPhaseOfAConnectIsShownInTurn) {
    const Protocol protocol{"wireguard", "vpn-protocol-option-wireguard", 51820, "wgn0", "10.64.0.1", Node::wireguard};
    signIn();
    if (HasFatalFailure()) return;
    choose(protocol, protocol.region);
    if (HasFatalFailure()) return;
    // Each state the screen tells the window of, as it tells it.
    QQuickItem* view = item("connect-view");
    auto* screen = view ? view->property("screen").value<ui::ConnectScreen*>() : nullptr;
    ASSERT_NE(screen, nullptr) << shown();
    std::vector<Shown> told;
    const auto tell = [&] {
        const Shown now{screen->statusTitle().toStdString(), screen->detailText().toStdString(),
                        screen->connectIdentifier().toStdString(), screen->connectActionTitleText().toStdString()};
        if (told.empty() || !(told.back() == now)) told.push_back(now);
    };
    tell();
    const QMetaObject::Connection telling = QObject::connect(screen, &ui::ConnectScreen::changed, screen, tell);
    struct Disconnect {
        QMetaObject::Connection connection;
        ~Disconnect() { QObject::disconnect(connection); }
    } disconnect{telling};
    // What the window shows, looked at while the test waits.
    std::vector<Shown> seen;
    const auto look = [&] {
        const bool connecting = shows("vpn-connect");
        const char* control = connecting ? "vpn-connect" : shows("vpn-disconnect") ? "vpn-disconnect" : "";
        const Shown now{text("vpn-status").toStdString(), text("vpn-status-detail").toStdString(), control,
                        *control ? spoken(control).toStdString() : std::string()};
        if (seen.empty() || !(seen.back() == now)) seen.push_back(now);
        return now;
    };
    const Shown idle{"未连接", "轻点上方按钮开始", "vpn-connect", "连接"};
    const Shown connecting{"正在连接…", "取消连接", "vpn-disconnect", "取消连接"};
    const Shown connected{"已连接", "断开连接", "vpn-disconnect", "断开连接"};
    ASSERT_EQ(look(), idle) << describe(seen);

    backend.hold("POST", "/v1/vpn-sessions");
    click("vpn-connect");
    // While the backend holds the session request the attempt stands still.
    ASSERT_TRUE(waitFor([&] { return backend.heldCount("POST", "/v1/vpn-sessions") == 1; }, 30000)) << shown();
    EXPECT_TRUE(waitFor([&] { return look() == connecting; }, 2000)) << describe(seen);
    startWireGuardNode(protocol);
    if (HasFatalFailure()) return;
    serveAndRelease(protocol, pageOf(protocol));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(askUntilConnected(urlOf(protocol), [&] { return look().headline; })) << describe(seen) << service->log();
    EXPECT_TRUE(waitFor([&] { return look() == connected; }, 2000)) << describe(seen);

    click("vpn-disconnect");
    ASSERT_TRUE(waitFor([&] { return look() == idle && !model->busy(); }, 30000)) << describe(seen);

    // The phases in their order, each whole, both as told and as shown (a
    // passing state may come between them, such as the stop of the attempt
    // before, which the press of connect begins with).
    const Shown disconnecting{"正在断开", "重试断开", "vpn-disconnect", "重试断开"};
    const std::vector<Shown> phases{idle, connecting, connected, disconnecting, idle};
    for (const auto& [name, record] : {std::pair{"told", &told}, std::pair{"shown", &seen}}) {
        auto next = record->begin();
        for (const Shown& phase : phases) {
            next = std::find(next, record->end(), phase);
            if (next == record->end()) {
                ADD_FAILURE() << "not " << name << " in turn: " << phase.headline << " | " << phase.detail << "\n"
                              << describe(*record);
                break;
            }
            ++next;
        }
    }
}

// The address the node's second web server (port 8081) saw the last request
// for `page` come from, from its log.
std::string lastClientOf(const std::filesystem::path& log, const std::string& page) {
    std::istringstream lines(fileText(log));
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("GET /" + page) != std::string::npos) last = line.substr(0, line.find(' '));
    }
    return last;
}

// Smart routing with China as the direct country, chosen in the routing
// settings: an address of China's policy (1.0.0.0/16) is reached from the
// service namespace's own address over the link, another one from the
// tunnel's address, so through the tunnel.
TEST_F(ConnectLab, SmartRoutingChosenInTheWindowSendsTheDirectCountryOutside) {
    const Protocol protocol{"wireguard", "vpn-protocol-option-wireguard", 51820, "wgn0", "10.64.0.1", Node::wireguard};
    signIn();
    if (HasFatalFailure()) return;
    click("vpn-routing-mode");
    ASSERT_TRUE(waitFor([&] { return shows("routing-settings") && shows("routing-smart"); })) << shown();
    click("routing-smart");
    ASSERT_TRUE(waitFor([&] { return shows("routing-country-CN"); }, 15000)) << shown();
    click("routing-country-CN");
    ASSERT_TRUE(waitFor([&] { return shows("routing-check-CN"); })) << shown();
    click("mac-detail-back");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-routing-mode") && !shows("routing-settings"); })) << shown();
    EXPECT_EQ(model->routingMode(), RoutingMode::smart);

    // The node answers on an address of each kind.
    node->ip({"addr", "add", "1.0.0.10/32", "dev", "lo"});
    node->ip({"addr", "add", "9.9.0.10/32", "dev", "lo"});
    const auto root = folder / "smart-www";
    std::filesystem::create_directories(root);
    std::ofstream(root / "direct.html") << "direct";
    std::ofstream(root / "tunnel.html") << "tunnel";
    const auto log = folder / "smart-www.log";
    programs.push_back(std::make_unique<NodeProgram>(
        node->name(),
        std::vector<std::string>{"python3", "-m", "http.server", "--bind", "0.0.0.0", "--directory", root.string(), "8081"},
        log));

    choose(protocol, protocol.region);
    if (HasFatalFailure()) return;
    backend.hold("POST", "/v1/vpn-sessions");
    click("vpn-connect");
    startNodeForHeldSession(protocol, pageOf(protocol));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(askUntilConnected(urlOf(protocol), [&] { return text("vpn-status").toStdString(); }))
        << text("vpn-status").toStdString() << " / " << text("vpn-status-detail").toStdString() << "\n" << service->log();
    ASSERT_TRUE(waitFor([&] { return model->connection()->activeRoutingMode() == RoutingMode::smart; }, 10000));

    EXPECT_EQ(fetch("http://1.0.0.10:8081/direct.html"), "direct");
    EXPECT_EQ(lastClientOf(log, "direct.html"), "10.89.0.1");
    EXPECT_EQ(fetch("http://9.9.0.10:8081/tunnel.html"), "tunnel");
    EXPECT_EQ(lastClientOf(log, "tunnel.html"), "10.64.0.2");
    EXPECT_EQ(fetch(urlOf(protocol)), pageOf(protocol));
    EXPECT_EQ(lastClient(), "10.64.0.2");
    saveShots(runtime->window(), "connected-smart");

    disconnectThroughTheWindow(protocol);
    // Outside the tunnel both come from the link again.
    EXPECT_EQ(fetch("http://9.9.0.10:8081/tunnel.html"), "tunnel");
    EXPECT_EQ(lastClientOf(log, "tunnel.html"), "10.89.0.1");
}

TEST_F(ConnectLab, IKEv2ThroughTheWindow) {
    if (const auto why = tunneld::testing::IKEv2Responder::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    const Protocol ikev2{"ikev2", "vpn-protocol-option-ikev2", 4500, "ipsec0", "10.67.0.1", Node::ikev2, "de-fra"};
    connectAndFetch(ikev2);
    if (HasFatalFailure()) return;
    // The connection was proven by a name lookup through the tunnel, from
    // the tunnel's address.
    EXPECT_NE(fileText(folder / "dns.log").find("answered 10.67.0.2"), std::string::npos) << fileText(folder / "dns.log");
    // With the service gone, its charon has gone too, and with it the last
    // of what it held.
    service->stop();
    EXPECT_TRUE(waitFor([&] { return changedLines(before, state()).empty(); }, 10000)) << [&] {
        std::string lines;
        for (const auto& line : changedLines(before, state())) lines += line + "\n";
        return lines;
    }();
}

}  // namespace
}  // namespace orvinta::testing
