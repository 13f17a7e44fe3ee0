#include <gtest/gtest.h>

#include "PersonalWindowLab.hpp"

namespace orvinta::testing {
namespace {

// A WireGuard file imported twice through the sheet, edited, connected
// through the real service, then the service's own WireGuard tunnel taken
// through the root's question and the personal one taken back through the
// page's, and last both rows deleted.
TEST_F(PersonalWindowLab, WireGuardImportConnectSwitchBothWaysAndDelete) {
    const std::string personalPage = "through the personal WireGuard tunnel\n";
    startWireGuardNode(personalNode, personalKeys.publicKey, personalNodeKeys, personalPage);
    ASSERT_FALSE(HasFatalFailure());
    signIn();
    openPersonal();
    EXPECT_TRUE(shows("personal-empty"));

    // Imported: the name comes from the file; edited: a name of its own and
    // the file's DNS servers.
    const std::string path = file("Home Lab.conf", personalWireGuardFile());
    importFile(path);
    EXPECT_EQ(text("personal-editor-protocol"), "WireGuard");
    EXPECT_EQ(text("personal-editor-server"), personal_lab::nodeAddress);
    EXPECT_EQ(text("personal-editor-name"), "Home Lab");
    EXPECT_FALSE(shows("personal-username")) << "WireGuard asks for no credentials";
    type("personal-editor-name", "Lab WG");
    click("personal-dns-configuration");
    save();
    ASSERT_EQ(stored().size(), 1u);
    const PersonalProfile first = stored()[0];
    EXPECT_EQ(first.name, "Lab WG");
    EXPECT_EQ(first.dns, PersonalDNS::configuration);
    ASSERT_TRUE(waitFor([&] { return rowText(first.id(), "personal-name") == "Lab WG"; })) << shown();

    // The same file again is a profile of its own.
    importFile(path);
    save();
    ASSERT_EQ(stored().size(), 2u);
    const UUID second = stored()[0].id() == first.id() ? stored()[1].id() : stored()[0].id();
    EXPECT_NE(second, first.id());
    ASSERT_TRUE(waitFor([&] { return row(second) != nullptr; })) << shown();

    // Connected through the real service: the page closes, data comes back
    // through the tunnel from the tunnel's address, and the file's DNS server
    // is the namespace's resolver.
    clickInRow(first.id(), "personal-connect");
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers"); }, 30000)) << shown();
    ASSERT_TRUE(waitFetching([&] { return servers->state() == ConnectionState::connected; }, personalNode.tunnelSide, 60000))
        << logs();
    EXPECT_EQ(fetch(personalNode.tunnelSide), personalPage);
    EXPECT_EQ(lastClient(personalNode.tunnelSide), personalNode.client());
    EXPECT_NE(resolver().find(std::string("nameserver ") + personalNode.tunnelSide), std::string::npos) << resolver();
    openPersonal();
    EXPECT_TRUE(waitFor([&] { return rowText(first.id(), "personal-status") == "已连接"; })) << shown();
    ASSERT_TRUE(inRow(first.id(), "personal-disconnect")) << shown();
    QQuickItem* edit = inRow(first.id(), ("personal-edit-" + first.id().uuidString()).c_str());
    ASSERT_TRUE(edit) << shown();
    EXPECT_FALSE(edit->isEnabled()) << "a running profile is not edited";
    click("mac-detail-back");
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers"); })) << shown();

    // While it runs the connect page offers only its stop; the service's
    // connection is asked for as browser control asks. The root asks first;
    // yes stops the personal tunnel, then the service's session comes up.
    EXPECT_EQ(text("vpn-status"), "自有服务器已连接");
    EXPECT_EQ(text("vpn-status-detail"), "Lab WG");
    EXPECT_FALSE(shows("vpn-protocol"));
    backend.hold("POST", "/v1/vpn-sessions");
    model->connect("jp-tyo", VPNProtocol::wireguard);
    ASSERT_TRUE(waitFor([&] { return shows("vpn-mode-switch"); })) << shown();
    EXPECT_EQ(text("vpn-mode-switch-message"), "将先断开当前 VPN，再连接 Orvinta。");
    click("vpn-mode-switch-confirm");
    const std::string servicePage = "through the service's tunnel\n";
    serveHeldSession(servicePage);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitFetching([&] { return text("vpn-status") == "已连接"; }, serviceNode.tunnelSide, 60000))
        << text("vpn-status").toStdString() << "\n" << logs();
    EXPECT_FALSE(servers->active()) << "the personal tunnel was stopped first";
    EXPECT_EQ(fetch(serviceNode.tunnelSide), servicePage);
    EXPECT_EQ(lastClient(serviceNode.tunnelSide), serviceNode.client());
    EXPECT_EQ(fetch(personalNode.tunnelSide), personalPage);
    EXPECT_EQ(lastClient(personalNode.tunnelSide), serviceNode.client()) << "the personal node is now reached through the service's tunnel";

    // And back: the row asks on the page; no keeps the service's tunnel.
    openPersonal();
    ASSERT_TRUE(waitFor([&] { return inRow(first.id(), "personal-connect") != nullptr; })) << shown();
    clickInRow(first.id(), "personal-connect");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-mode-switch"); })) << shown();
    EXPECT_EQ(text("vpn-mode-switch-message"), "将先断开当前 VPN，再连接所选服务器。");
    click("vpn-mode-switch-cancel");
    ASSERT_TRUE(waitFor([&] { return !shows("vpn-mode-switch"); }));
    EXPECT_EQ(fetch(serviceNode.tunnelSide), servicePage) << "a cancelled question leaves the tunnel running";
    EXPECT_FALSE(servers->active());
    clickInRow(first.id(), "personal-connect");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-mode-switch"); })) << shown();
    click("vpn-mode-switch-confirm");
    ASSERT_TRUE(waitFetching([&] { return servers->state() == ConnectionState::connected; }, personalNode.tunnelSide, 60000))
        << logs();
    EXPECT_EQ(fetch(personalNode.tunnelSide), personalPage);
    EXPECT_EQ(lastClient(personalNode.tunnelSide), personalNode.client());
    EXPECT_EQ(fetch(serviceNode.tunnelSide), servicePage);
    EXPECT_EQ(lastClient(serviceNode.tunnelSide), personalNode.client()) << "the service's tunnel is down";

    // Back to the service from the page: asked, then the personal tunnel
    // stops and the node is reached outside any tunnel.
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers"); }, 10000)) << "the page closes once the switch is done";
    openPersonal();
    click("personal-switch-orvinta");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-mode-switch"); })) << shown();
    EXPECT_EQ(text("vpn-mode-switch-message"), "将断开当前 VPN 并返回 Orvinta。");
    click("vpn-mode-switch-confirm");
    ASSERT_TRUE(waitFor([&] { return !servers->active() && servers->state() == ConnectionState::disconnected; }, 30000))
        << logs();
    EXPECT_EQ(fetch(personalNode.tunnelSide), personalPage);
    EXPECT_EQ(lastClient(personalNode.tunnelSide), personal_lab::hostAddress) << "now outside any tunnel";
    EXPECT_EQ(resolver().find(std::string("nameserver ") + personalNode.tunnelSide), std::string::npos) << resolver();

    // Both rows deleted through their question.
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers"); }, 10000)) << "the page closes once the switch is done";
    openPersonal();
    for (const UUID& id : {first.id(), second}) {
        ASSERT_TRUE(waitFor([&] { return inRow(id, ("personal-delete-" + id.uuidString()).c_str()) != nullptr; })) << shown();
        clickInRow(id, ("personal-delete-" + id.uuidString()).c_str());
        ASSERT_TRUE(waitFor([&] { return shows("personal-delete-confirm"); })) << shown();
        click("personal-delete-confirm");
        ASSERT_TRUE(waitFor([&] { return row(id) == nullptr; })) << shown();
    }
    EXPECT_TRUE(waitFor([&] { return shows("personal-empty"); })) << shown();
    EXPECT_TRUE(stored().empty());
}

// An OpenVPN file that asks for a password and names two remotes, of which
// the first never answers: the credentials typed in the editor, the tunnel
// up through the second remote, stopped from the row.
TEST_F(PersonalWindowLab, OpenVPNWithAPasswordGetsThroughItsSecondRemote) {
    if (lab::runCommand({"openvpn", "--version"}).status == -1) GTEST_SKIP() << "openvpn is not installed";
    const std::string password = "lab-pass-7f3e91";
    startOpenVPNNode("ada", password);
    ASSERT_FALSE(HasFatalFailure());
    signIn();
    openPersonal();

    importFile(file("Office.ovpn", personalOpenVPNFile()));
    EXPECT_EQ(text("personal-editor-protocol"), "OpenVPN");
    EXPECT_EQ(text("personal-editor-name"), "Office");
    ASSERT_TRUE(shows("personal-username"));
    ASSERT_TRUE(shows("personal-password"));
    type("personal-username", "ada");
    type("personal-password", QString::fromStdString(password));
    click("personal-dns-configuration");
    save();
    ASSERT_EQ(stored().size(), 1u);
    const PersonalProfile profile = stored()[0];
    EXPECT_EQ(profile.username, "ada");
    EXPECT_EQ(profile.password, password);
    EXPECT_FALSE(profile.needsCredentials());
    EXPECT_EQ(shown().find(password), std::string::npos) << "no visible text holds the password";

    ASSERT_TRUE(waitFor([&] { return rowText(profile.id(), "personal-connect") == "连接"; })) << shown();
    clickInRow(profile.id(), "personal-connect");
    ASSERT_TRUE(waitFetching([&] { return servers->state() == ConnectionState::connected; }, openVPNSide, 90000))
        << logs();
    EXPECT_EQ(fetch(openVPNSide), "through the personal OpenVPN tunnel\n") << logs();
    EXPECT_TRUE(lastClient(openVPNSide).starts_with("10.66.0.")) << "the page came through the tunnel: " << lastClient(openVPNSide);
    EXPECT_NE(personal_lab::fileText(folder / "openvpn.log").find("10.89.0.1"), std::string::npos)
        << "the client reached the second remote";
    if (!shows("personal-servers")) openPersonal();
    EXPECT_TRUE(waitFor([&] { return rowText(profile.id(), "personal-status") == "已连接"; })) << shown();

    clickInRow(profile.id(), "personal-disconnect");
    ASSERT_TRUE(waitFor([&] { return !servers->active() && servers->state() == ConnectionState::disconnected; }, 30000))
        << logs();
    EXPECT_TRUE(waitFor([&] { return inRow(profile.id(), "personal-connect") != nullptr; })) << shown();
    EXPECT_EQ(fetch(openVPNSide), "through the personal OpenVPN tunnel\n");
    EXPECT_EQ(lastClient(openVPNSide), personal_lab::hostAddress) << "now outside the tunnel";
    EXPECT_EQ(service->log().find(password), std::string::npos) << "the password is never logged";
}

}  // namespace
}  // namespace orvinta::testing
