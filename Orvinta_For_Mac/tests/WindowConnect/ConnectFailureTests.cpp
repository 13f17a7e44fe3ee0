// Connections that end without the user through the window: a node that
// goes away, a lease that runs out, a renewal the backend refuses. The
// screen shows the state's headline and the controller's diagnostic, and
// the window's one alert shows the model's error, if it has one.

#include <QCoreApplication>
#include <QString>
#include <algorithm>
#include <string>
#include <vector>

#include "ConnectLab.hpp"
#include "ConnectShots.hpp"
#include "Orvinta_For_Mac/AppModel.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"
#include "support/IKEv2Responder.hpp"

namespace orvinta::testing {
namespace {

using tools::Answer;

const Protocol wireguard{"wireguard", "vpn-protocol-option-wireguard", 51820, "wgn0", "10.64.0.1", Node::wireguard};
const Protocol ikev2{"ikev2", "vpn-protocol-option-ikev2", 4500, "ipsec0", "10.67.0.1", Node::ikev2, "de-fra"};

class ConnectLabEnds : public ConnectLab {
protected:
    // The headlines shown until one of `ends` (each change once, in
    // order); empty when none came within the time.
    std::vector<std::string> headlinesUntil(std::vector<std::string> ends, int milliseconds) {
        std::vector<std::string> seen;
        const bool came = waitFor(
            [&] {
                const std::string now = text("vpn-status").toStdString();
                if (seen.empty() || seen.back() != now) seen.push_back(now);
                return std::find(ends.begin(), ends.end(), now) != ends.end();
            },
            milliseconds);
        if (!came) {
            std::string shownSoFar;
            for (const auto& line : seen) shownSoFar += line + " > ";
            ADD_FAILURE() << "no \"" << ends.front() << "\": " << shownSoFar << text("vpn-status-detail").toStdString();
            seen.clear();
        }
        return seen;
    }
    std::vector<std::string> headlinesUntil(const char* headline, int milliseconds) {
        return headlinesUntil(std::vector<std::string>{headline}, milliseconds);
    }

    // The status block of an attempt that ended and the alert, read against
    // the model that the screen shows.
    void expectTheEndShown(const char* headline, const std::string& diagnostic) {
        // What the model's last step told the screen reaches the window with
        // the next turn of the event loop.
        QCoreApplication::processEvents();
        const auto& connection = model->connection();
        EXPECT_EQ(text("vpn-status").toStdString(), headline);
        EXPECT_EQ(connection->diagnostic(), diagnostic);
        EXPECT_EQ(text("vpn-status-detail").toStdString(), connection->diagnostic());
        // Not in use any more: the control connects again.
        EXPECT_FALSE(model->connectionInUse());
        EXPECT_TRUE(shows("vpn-connect")) << shown();
        EXPECT_FALSE(shows("vpn-disconnect"));
        // A session left behind is offered for clearing.
        const bool leftover = connection->sessionID().has_value() || connection->hasPendingAuthorization();
        EXPECT_EQ(shows("vpn-cleanup-failed-connection"), leftover);
        // The one alert shows the model's error, and only then.
        EXPECT_EQ(shows("operation-alert-message"), model->error().has_value());
        if (model->error()) EXPECT_EQ(text("operation-alert-message").toStdString(), *model->error());
    }

    // Clears what the attempt left: nothing of the tunnel left in the
    // namespace, the clean-up when offered, "未连接" again.
    void clearAndExpectNothingLeft(const Protocol& protocol) {
        EXPECT_TRUE(waitFor([&] { return leftBehind(protocol).empty(); }, 15000))
            << "before:\n" << before << "after:\n" << state();
        clearLeftover();
    }
    // A tunnel that ended by itself keeps all traffic blocked until the
    // user acts; the clean-up is the user's stop, and the block goes with it.
    void expectBlockedUntilCleared(const Protocol& protocol) {
        EXPECT_TRUE(shows("vpn-cleanup-failed-connection"));
        const auto blocked = leftBehind(protocol);
        EXPECT_TRUE(std::any_of(blocked.begin(), blocked.end(),
                                [](const std::string& line) { return line.starts_with("+ blackhole default"); }))
            << "before:\n" << before << "after:\n" << state();
        clearLeftover();
        EXPECT_TRUE(waitFor([&] { return leftBehind(protocol).empty(); }, 15000)) << [&] {
            std::string left;
            for (const auto& line : leftBehind(protocol)) left += line + "\n";
            return left;
        }();
    }
    void clearLeftover() {
        if (shows("vpn-cleanup-failed-connection")) {
            click("vpn-cleanup-failed-connection");
            EXPECT_TRUE(waitFor(
                [&] { return !shows("vpn-cleanup-failed-connection") && text("vpn-status") == "未连接"; }, 30000))
                << shown();
            EXPECT_FALSE(model->connection()->sessionID().has_value());
        }
    }
};

// The messages of these ends.
constexpr const char* handshakeTimeout = "节点已授权，但尚未验证真实握手和数据传输。";
constexpr const char* leaseOver = "授权：租约到期，系统隧道停止。";
constexpr const char* tunnelLeaseOver = "授权已到期，隧道已停止。";
constexpr const char* tunnelGone = "系统 VPN 扩展当前不可用，请检查签名和授权条件。";

std::string withMessage(const std::string& diagnostic, const char* message) {
    return diagnostic.find(message) != std::string::npos ? diagnostic : std::string();
}

// charon answers no more: the service's dead-peer detection ends the IKE SA,
// the driver reports the tunnel down, and the controller gives up.
TEST_F(ConnectLabEnds, AnIKEv2NodeThatGoesAwayEndsTheConnectionOnScreen) {
    if (const auto why = tunneld::testing::IKEv2Responder::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    connectThroughTheWindow(ikev2);
    if (HasFatalFailure()) return;
    responder->kill();
    const auto seen = headlinesUntil("连接未完成", 90000);
    ASSERT_FALSE(seen.empty()) << nodeLogs();
    for (const auto& headline : seen) {
        EXPECT_TRUE(headline == "已连接" || headline == "正在连接…" || headline == "网络恢复中" ||
                    headline == "连接未完成")
            << headline;
    }
    expectTheEndShown("连接未完成", model->connection()->diagnostic());
    EXPECT_FALSE(model->connection()->diagnostic().empty());
    saveShots(runtime->window(), "ended-ikev2-node-gone");
    clearAndExpectNothingLeft(ikev2);
}

// The WireGuard node ends quietly and the tunnel carries nothing: once the
// last handshake has stood too long the tunnel is reconnecting, and 25 s
// without proof later the attempt has failed and the tunnel is gone.
TEST_F(ConnectLabEnds, AWireGuardNodeThatGoesAwayIsNoticedOnScreen) {
    connectThroughTheWindow(wireguard);
    if (HasFatalFailure()) return;
    programs.front()->end();
    ASSERT_FALSE(headlinesUntil("网络恢复中", 240000).empty());
    // Busy while it waits: the control cancels.
    EXPECT_EQ(text("vpn-status-detail"), "取消连接");
    EXPECT_TRUE(shows("vpn-disconnect"));
    const auto seen = headlinesUntil("连接未完成", 60000);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen, (std::vector<std::string>{"网络恢复中", "连接未完成"}));
    const std::string diagnostic = model->connection()->diagnostic();
    expectTheEndShown("连接未完成", withMessage(diagnostic, handshakeTimeout));
    clearAndExpectNothingLeft(wireguard);
}

// The backend stops renewing (it answers 503): the engine's lease runs out.
// The monitor reads the expired figures ("授权已到期" with its message), or
// the tunnel's own lease watch ends the tunnel first with "lease_expired"
// ("连接未完成" with that problem's message), or the monitor's next read
// finds the tunnel already gone ("连接未完成", the tunnel-gone message).
TEST_F(ConnectLabEnds, ALeaseThatRunsOutEndsTheConnection) {
    backend.setLeaseLifetime(45);
    backend.route("POST", "/v1/vpn-sessions/{id}/renew",
                  [](const tools::RecordedRequest&) { return Answer::error(503, "maintenance"); });
    connectThroughTheWindow(wireguard);
    if (HasFatalFailure()) return;
    const auto session = model->connection()->sessionID();
    ASSERT_TRUE(session.has_value());
    const auto seen = headlinesUntil({"授权已到期", "连接未完成"}, 90000);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.size(), 2u) << seen.back();
    EXPECT_EQ(seen.front(), "已连接");
    // The tunnel asked for more, and was answered no lease.
    EXPECT_FALSE(backend.requests("POST", "/v1/vpn-sessions/" + *session + "/renew").empty());
    const std::string diagnostic = model->connection()->diagnostic();
    if (seen.back() == "授权已到期") {
        expectTheEndShown("授权已到期", leaseOver);
    } else if (diagnostic.find(tunnelGone) == std::string::npos) {
        expectTheEndShown("连接未完成", withMessage(diagnostic, tunnelLeaseOver));
    } else {
        // The window's statistics read came after the tunnel had ended
        // itself: as with a refused renewal, it learns only that the tunnel
        // is gone, and the block holds until the user's clean-up.
        expectTheEndShown("连接未完成", diagnostic);
        saveShots(runtime->window(), "ended-lease-over");
        expectBlockedUntilCleared(wireguard);
        return;
    }
    saveShots(runtime->window(), "ended-lease-over");
    clearAndExpectNothingLeft(wireguard);
}

// The backend refuses the renewal (403, no pass): the tunnel ends itself at
// once. The application learns only that the tunnel is gone: the screen
// shows "tunnel_unavailable"'s message, not the backend's problem. Or the
// window's statistics read comes while the stopped tunnel still answers,
// with no lease left: "授权已到期" with its message. Either way the tunnel
// ended itself, so the block holds until the user's clean-up.
TEST_F(ConnectLabEnds, ARefusedRenewalEndsTheConnection) {
    // Renewed from 75 s before its end, so a few seconds after "已连接".
    backend.setLeaseLifetime(90);
    backend.route("POST", "/v1/vpn-sessions/{id}/renew",
                  [](const tools::RecordedRequest&) { return Answer::error(403, "entitlement_required"); });
    connectThroughTheWindow(wireguard);
    if (HasFatalFailure()) return;
    const auto session = model->connection()->sessionID();
    ASSERT_TRUE(session.has_value());
    const auto seen = headlinesUntil({"连接未完成", "授权已到期"}, 60000);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.size(), 2u) << seen.back();
    EXPECT_EQ(seen.front(), "已连接");
    EXPECT_EQ(backend.requests("POST", "/v1/vpn-sessions/" + *session + "/renew").size(), 1u);
    if (seen.back() == "授权已到期") {
        expectTheEndShown("授权已到期", leaseOver);
    } else {
        expectTheEndShown("连接未完成", withMessage(model->connection()->diagnostic(), tunnelGone));
    }
    expectBlockedUntilCleared(wireguard);
}

}  // namespace
}  // namespace orvinta::testing
