/*
 * Drives the personal server screens in a window by object name, then compares three things: what
 * the window shows, what the vault holds through stored(), and which requests the tunnel peer
 * received. Tests that connect call scriptTunnel() before openPage(). Profiles reach the vault
 * either through the import sheet or by a direct PersonalProfileStore save, and each direct save
 * needs servers->load() afterwards so that the model reads it in. Results are polled with
 * waitFor(), because clicks and model calls take effect over several turns of the event loop.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QAccessible>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "PersonalWindow.hpp"

namespace orvinta::testing {
namespace {

// Its helper holds ASSERT lines, and a failed ASSERT returns from the helper alone. Callers
// therefore wrap it in ASSERT_NO_FATAL_FAILURE, or they would go on without a running tunnel.
class PersonalServersWindow : public PersonalWindow {
protected:
    // A personal tunnel of `profile` runs, and the page it was started from
    // is closed again.
    void connectThenLeaveThePage(const PersonalProfile& profile) {
        scriptTunnel();
        openPage();
        // Saved behind the model's back, so load() has to come before connect().
        PersonalProfileStore(personalVault).save(profile);
        run(servers->load());
        run(servers->connect(profile));
        ASSERT_TRUE(waitFor([&] { return model->personalActive(); }));
        // A connect made through the model leaves the page open, unlike the page's own connect
        // button, so the page is closed by hand.
        click("mac-detail-back");
        ASSERT_TRUE(waitFor([&] { return !shows("personal-servers"); }));
    }
};

// One profile goes through its whole life, and each stage needs the state left by the one before.
// The id is read once after the import and still finds the row's buttons after the rename, so an
// edit has to keep the id.
TEST_F(PersonalServersWindow, ImportEditConnectSwitchAndDelete) {
    scriptTunnel();
    openPage();
    EXPECT_TRUE(shows("personal-empty"));
    EXPECT_TRUE(shows("personal-switch-orvinta"));
    EXPECT_TRUE(shows("personal-import"));

    // Import: the name comes from the file; the editor offers the file's DNS.
    choose(file("Home.CONF", personalWireGuard));
    // The upper-case suffix is deliberate: "Home.CONF" must be accepted like "Home.conf", and the
    // suggested name drops the suffix to give "Home".
    EXPECT_EQ(text("personal-selected-file-name"), "Home.CONF");
    EXPECT_EQ(session()->property("name").toString(), "Home");
    ASSERT_TRUE(enabled("personal-parse"));
    click("personal-parse");
    ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); })) << shown();
    EXPECT_EQ(text("personal-editor-protocol"), "WireGuard");
    EXPECT_EQ(text("personal-editor-server"), "192.0.2.1");
    EXPECT_FALSE(shows("personal-username")) << "WireGuard asks for no credentials";
    ASSERT_TRUE(shows("personal-dns-configuration")) << shown();
    // The two modes read as radio buttons, the draft's one checked; a
    // screen reader's action (AT-SPI's first) chooses.
    const auto dnsChecked = [&](const char* checked) {
        // Both options are checked on each call, so the test also fails when both or neither are
        // chosen. The std::string makes the comparison go by content; two const char pointers
        // would compare addresses.
        for (const char* option : {"personal-dns-encrypted", "personal-dns-configuration"}) {
            SCOPED_TRACE(option);
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item(option));
            ASSERT_TRUE(face);
            EXPECT_EQ(face->role(), QAccessible::RadioButton);
            EXPECT_TRUE(face->state().checkable);
            EXPECT_EQ(bool(face->state().checked), std::string(option) == checked);
        }
    };
    // A new draft starts on encrypted DNS even though the file's own DNS is on offer; that has to
    // be chosen.
    dnsChecked("personal-dns-encrypted");
    {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item("personal-dns-configuration"));
        ASSERT_TRUE(face && face->actionInterface());
        const QStringList actions = face->actionInterface()->actionNames();
        ASSERT_FALSE(actions.isEmpty());
        face->actionInterface()->doAction(actions.front());
    }
    dnsChecked("personal-dns-configuration");
    click("personal-save");
    // Saving an import closes two layers, the editor and the sheet beneath it, so both must be
    // gone before the list is looked at.
    ASSERT_TRUE(waitFor([&] { return !shows("personal-editor") && !shows("personal-import-sheet"); })) << shown();
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].name, "Home");
    EXPECT_EQ(stored()[0].dns, PersonalDNS::configuration);
    const std::string id = rowID(0);
    ASSERT_TRUE(waitFor([&] { return shows(("personal-profile-" + id).c_str()); })) << shown();
    EXPECT_FALSE(shows("personal-empty"));

    // Edit: rename and back to encrypted DNS.
    click(("personal-edit-" + id).c_str());
    ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); }));
    // The stored name must come out as "Home NAS", so the typed text has to replace the old "Home"
    // and not be added to it.
    type("personal-editor-name", "Home NAS");
    click("personal-dns-encrypted");
    dnsChecked("personal-dns-encrypted");
    click("personal-save");
    ASSERT_TRUE(waitFor([&] { return !shows("personal-editor"); }));
    EXPECT_EQ(stored()[0].name, "Home NAS");
    EXPECT_EQ(stored()[0].dns, PersonalDNS::encrypted);

    // Connect: the switch completes and the page closes; reopened it shows
    // the running row with its status.
    click("personal-connect");
    // Nobody clicks back here: the page has to close by itself once the connection is made. The
    // model's state is polled separately, since a closed page alone does not prove that the tunnel
    // is up.
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers"); }, 10000)) << shown();
    ASSERT_TRUE(waitFor([&] { return servers->state() == ConnectionState::connected; }, 10000));
    reopen();
    EXPECT_TRUE(waitFor([&] { return text("personal-status") == "已连接"; })) << shown();
    EXPECT_TRUE(shows("personal-disconnect"));
    // While its tunnel runs, a profile can be neither edited nor deleted, which keeps the stored
    // profile in step with the running one.
    EXPECT_FALSE(enabled(("personal-edit-" + id).c_str()));
    EXPECT_FALSE(enabled(("personal-delete-" + id).c_str()));

    // Back to the service: asked first on this page, then stopped.
    click("personal-switch-orvinta");
    // The first click only raises the question. Cancel must leave the active id as it was, and the
    // same click must raise the question again for the confirm that follows.
    ASSERT_TRUE(waitFor([&] { return shows("vpn-mode-switch"); })) << shown();
    EXPECT_EQ(text("vpn-mode-switch-message"), "将断开当前 VPN 并返回 Orvinta。");
    click("vpn-mode-switch-cancel");
    ASSERT_TRUE(waitFor([&] { return !shows("vpn-mode-switch"); }));
    EXPECT_EQ(servers->active(), stored()[0].id()) << "a cancelled question leaves the tunnel running";
    click("personal-switch-orvinta");
    ASSERT_TRUE(waitFor([&] { return shows("vpn-mode-switch"); }));
    click("vpn-mode-switch-confirm");
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers") && !servers->active(); }, 10000)) << shown();
    // An empty active() is just the model's view; the recorded request shows that the tunnel
    // itself was told to stop.
    EXPECT_FALSE(peer->requestsOf("stop").empty());

    // Delete.
    reopen();
    // Works again because nothing runs now. This click opens the confirmation, and the profile
    // stays until that is confirmed.
    click(("personal-delete-" + id).c_str());
    ASSERT_TRUE(waitFor([&] { return shows("personal-delete-confirm"); }));
    click("personal-delete-confirm");
    ASSERT_TRUE(waitFor([&] { return shows("personal-empty"); })) << shown();
    EXPECT_TRUE(stored().empty());
}

// With the page closed, the root has to put the question itself. Its wording differs from the
// page's, because here a connection to the service follows the disconnect.
TEST_F(PersonalServersWindow, ARequestForTheServiceIsAskedByTheRootWhileAPersonalTunnelRuns) {
    const PersonalProfile profile("Office", personalWireGuard);
    ASSERT_NO_FATAL_FAILURE(connectThenLeaveThePage(profile));

    model->vpnCoordinator()->request(VPNConnectionTarget::orVinta("JP", VPNProtocol::wireguard));
    ASSERT_TRUE(waitFor([&] { return shows("vpn-mode-switch"); })) << shown();
    EXPECT_EQ(text("vpn-mode-switch-message"), "将先断开当前 VPN，再连接 Orvinta。");
    click("vpn-mode-switch-cancel");
    // Waits on the coordinator and not on the dialog: the pending confirmation itself must be
    // dropped, or the request could still be carried out later.
    ASSERT_TRUE(waitFor([&] { return !model->vpnCoordinator()->confirmation(); }));
    EXPECT_EQ(servers->active(), profile.id());
}

// The chooser itself: cancelled it changes nothing and says nothing; a file
// picked in it is read as the chosen one.
TEST_F(PersonalServersWindow, TheFileChooserReadsThePickedFileAndACancelChangesNothing) {
    openPage();
    // Both files exist before the chooser looks at the folder. The second is there to be filtered
    // out.
    file("Office.conf", personalWireGuard);
    file("notes.txt", "not a profile");
    click("personal-import");
    ASSERT_TRUE(waitFor([&] { return session() != nullptr && shows("personal-file"); })) << shown();
    // Fetched as a plain QObject, which is enough to read its "visible" property and set
    // "currentFolder".
    QObject* chooser = runtime->window()->findChild<QObject*>("personal-file-dialog");
    ASSERT_NE(chooser, nullptr);
    // Visible items of the window that pass the test, in tree order.
    const auto find = [&](const std::function<bool(QQuickItem*)>& test) {
        // A breadth-first walk: items are taken from the front and their children added at the
        // back, so shallower items are found before deeper ones. Children of hidden items are
        // walked too but not reported, since isVisible() also depends on the ancestors.
        std::vector<QQuickItem*> found, pending{runtime->window()->contentItem()};
        while (!pending.empty()) {
            QQuickItem* next = pending.front();
            pending.erase(pending.begin());
            if (next->isVisible() && test(next)) found.push_back(next);
            for (QQuickItem* child : next->childItems()) pending.push_back(child);
        }
        return found;
    };
    const auto press = [&](QQuickItem* target) {
        // The click needs window coordinates, so the item's centre is mapped to the scene first.
        // It is a real mouse event, so an item covering the target would receive it instead.
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(runtime->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    };
    // Null when no visible button bears the title, so callers assert on it before press(), which
    // dereferences its argument. The match is exact and needs the chooser's labels in English.
    const auto button = [&](const QString& title) {
        const auto buttons = find([&](QQuickItem* candidate) {
            // inherits() compares class names through the meta-object, so the button's private Qt
            // header is not needed.
            return candidate->inherits("QQuickAbstractButton") && candidate->property("text").toString() == title;
        });
        return buttons.empty() ? nullptr : buttons.front();
    };
    const auto listed = [&] {
        QStringList names;
        for (QQuickItem* row : find([](QQuickItem* candidate) {
                 return candidate->objectName().startsWith(QStringLiteral("fileDialogDelegate"));
             }))
            names << row->property("fileName").toString();
        return names;
    };
    const auto openChooser = [&] {
        click("personal-file");
        ASSERT_TRUE(waitFor([&] { return chooser->property("visible").toBool() && shows("fileDialogListView"); }))
            << shown();
        // Set on each opening, then polled, because the folder's listing arrives some time after
        // the property changes.
        chooser->setProperty("currentFolder", QUrl::fromLocalFile(QString::fromStdString(folder.path().string())));
        // Only configuration files (and folders) are offered.
        ASSERT_TRUE(waitFor([&] { return listed().contains(QStringLiteral("Office.conf")); })) << shown();
        // Means something only after the wait above: a list that is still empty would not contain
        // notes.txt either.
        EXPECT_FALSE(listed().contains(QStringLiteral("notes.txt")));
    };

    openChooser();
    ASSERT_NE(button("Cancel"), nullptr) << shown();
    press(button("Cancel"));
    ASSERT_TRUE(waitFor([&] { return !chooser->property("visible").toBool(); }));
    // The parse button must stay disabled as well, since no file has been chosen in this session
    // yet.
    EXPECT_FALSE(shows("personal-selected-file"));
    EXPECT_FALSE(shows("personal-import-error"));
    EXPECT_FALSE(enabled("personal-parse"));

    openChooser();
    // Pressing the row selects the file; the Open button then hands it over. The row is looked up
    // afresh because the chooser was closed and opened again in between.
    for (QQuickItem* row : find([](QQuickItem* candidate) {
             return candidate->objectName().startsWith(QStringLiteral("fileDialogDelegate")) &&
                    candidate->property("fileName").toString() == QStringLiteral("Office.conf");
         }))
        press(row);
    ASSERT_NE(button("Open"), nullptr) << shown();
    press(button("Open"));
    ASSERT_TRUE(waitFor([&] { return text("personal-selected-file-name") == "Office.conf"; })) << shown();
    EXPECT_EQ(session()->property("name").toString(), "Office");
    EXPECT_FALSE(shows("personal-import-error"));
    EXPECT_TRUE(enabled("personal-parse"));
}

// The personal servers page from the root's side: the account tab's entry
// opens it and back returns to that tab; while it is open the root's
// failure alert waits (the page shows the failure in its own alert) and
// shows once a dismissal request closes the page and goes to the connect
// tab; signing out closes it too.
TEST_F(PersonalServersWindow, TheAccountEntryOpensThePageAndTheRootsAlertWaitsWhileItIsOpen) {
    openPage();
    click("mac-detail-back");
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers"); }));
    click("mac-tab-account");
    ASSERT_TRUE(waitFor([&] { return shows("account-personal-servers"); })) << shown();
    click("account-personal-servers");
    ASSERT_TRUE(waitFor([&] { return shows("personal-servers"); })) << shown();
    click("mac-detail-back");
    // Back must return to where the page was opened from, so the account tab's entry has to be
    // visible again, not merely the page gone.
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers") && shows("account-personal-servers"); })) << shown();

    click("account-personal-servers");
    ASSERT_TRUE(waitFor([&] { return shows("personal-servers"); })) << shown();
    // The same error feeds two alerts, and while the page is open only the page's own may show it.
    // Otherwise the user would have to dismiss one failure twice.
    model->setError("节点暂时不可用");
    ASSERT_TRUE(waitFor([&] { return shows("personal-alert"); })) << shown();
    EXPECT_FALSE(shows("operation-alert-ok"));
    // The request is a change of this number. Adding one to its present value makes it differ
    // whatever it was before.
    model->setPersonalNavigationDismissID(model->personalNavigationDismissID() + 1);
    // Closing the page does not clear the error, so the root's alert now takes over with the same
    // text. Its OK button is what clears it in the model.
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers") && shows("operation-alert-ok"); })) << shown();
    EXPECT_EQ(text("operation-alert-message"), "节点暂时不可用");
    EXPECT_EQ(item("root-view")->property("tab").toString(), "connect");
    click("operation-alert-ok");
    ASSERT_TRUE(waitFor([&] { return !model->error(); }));

    // The dismissal closed the page, so it is opened again to be the screen that the sign-out has
    // to close.
    reopen();
    run(model->logout());
    ASSERT_TRUE(waitFor([&] { return !shows("personal-servers") && shows("auth-title"); })) << shown();
}

// Signed out while a personal server runs: the connect screen alone, without
// tabs, whose server row opens the personal servers page.
TEST_F(PersonalServersWindow, SignedOutWithAServerRunningTheConnectScreenStandsAlone) {
    const PersonalProfile profile("Office", personalWireGuard);
    ASSERT_NO_FATAL_FAILURE(connectThenLeaveThePage(profile));
    // The sign-in lost (a sign-out would stop the tunnel first).
    model->setUser(std::nullopt);
    // Both halves are needed: the connect view is also shown to a signed-in user, and the missing
    // tab bar is what tells the two cases apart.
    ASSERT_TRUE(waitFor([&] { return shows("connect-view") && !shows("mac-tab-bar"); })) << shown();
    EXPECT_FALSE(shows("auth-title"));
    EXPECT_FALSE(shows("personal-entry")) << "the bar's entry needs a user";
    click("vpn-personal-server");
    ASSERT_TRUE(waitFor([&] { return shows("personal-servers"); })) << shown();
    EXPECT_EQ(servers->active(), profile.id());
}

// The connect screen's headline and control follow the personal tunnel's own
// state while it runs.
TEST_F(PersonalServersWindow, TheConnectScreenShowsThePersonalTunnelsState) {
    const PersonalProfile profile("Office", personalWireGuard);
    ASSERT_NO_FATAL_FAILURE(connectThenLeaveThePage(profile));
    // Reads the name a screen reader would speak. Without an accessible interface it returns a
    // readable marker, so a failure prints that and does not dereference null.
    const auto action = [&] {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item("vpn-disconnect"));
        return face ? face->text(QAccessible::Name).toStdString() : std::string("(no vpn-disconnect)");
    };
    ASSERT_TRUE(waitFor([&] { return text("vpn-status") == "自有服务器已连接"; })) << text("vpn-status").toStdString();
    EXPECT_EQ(action(), "断开连接");
    // Status pushes are addressed by the identifier of the start request, and the last one belongs
    // to the tunnel that runs now.
    const auto starts = peer->requestsOf("start");
    ASSERT_FALSE(starts.empty());
    const std::string identifier = starts.back()["identifier"];

    // After 4 the model must read reconnecting, and after the 3 below the headline must read
    // connected again. The control stays the same item, and its name changes from "断开连接" to "取消连接"
    // and back.
    pushLater(identifier, {4});
    ASSERT_TRUE(waitFor([&] { return servers->state() == ConnectionState::reconnecting; }));
    EXPECT_TRUE(waitFor([&] { return text("vpn-status") == "网络恢复中"; })) << text("vpn-status").toStdString();
    EXPECT_EQ(action(), "取消连接");
    // A reconnecting tunnel still counts as active, so its id must not be dropped in between.
    EXPECT_EQ(servers->active(), profile.id());

    pushLater(identifier, {3});
    EXPECT_TRUE(waitFor([&] { return text("vpn-status") == "自有服务器已连接"; }, 10000)) << text("vpn-status").toStdString();
    EXPECT_EQ(action(), "断开连接");
}

// The refusals run one after another in the same session, so each also shows that an earlier
// refusal does not upset the next.
TEST_F(PersonalServersWindow, ImportRefusalsStoreNothing) {
    openPage();
    const std::string invalid = "配置文件无效，请检查密钥、证书和服务器地址。";
    const std::string unsupported = "配置包含暂不支持的选项，请查看自有服务器导入说明。";
    const std::string fifo = (folder / "pipe.conf").string();
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test. The importer has to refuse it without waiting.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Created and then removed, so the path is well formed and the read fails with ENOENT. Its row
    // expects the system's own message, not one of the app's two texts.
    const std::string vanished = file("gone.conf", personalWireGuard);
    std::filesystem::remove(vanished);
    const std::string exact(262144, '#');
    // notes.txt holds the same profile that good.conf is accepted with below, so its suffix alone
    // causes the refusal. The binary row passes its length, 4 bytes plus "remote" making 10,
    // because a plain C string would end at the zero byte after two.
    const struct {
        const char* name;
        std::string path;
        std::string error;
    } rows[] = {
        {"empty", file("empty.conf", ""), invalid},
        {"one byte over", file("big.conf", std::string(personalWireGuard) + std::string(262145, '#')), invalid},
        {"plain text", file("notes.txt", personalWireGuard), unsupported},
        {"binary", file("blob.ovpn", std::string("\xff\xfe\x00\x01remote", 10)), invalid},
        {"fifo", fifo, invalid},
        {"vanished", vanished, std::system_category().message(ENOENT)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        choose(row.path);
        EXPECT_EQ(text("personal-import-error").toStdString(), row.error);
        EXPECT_FALSE(enabled("personal-parse"));
        EXPECT_TRUE(stored().empty());
    }
    // A good file afterwards clears the line; a bad one then keeps its text.
    choose(file("good.conf", personalWireGuard));
    EXPECT_FALSE(shows("personal-import-error"));
    EXPECT_TRUE(enabled("personal-parse"));
    choose(file("bad.conf", ""));
    // A refusal must not replace an earlier good choice: the name still reads good.conf, and that
    // file can still be parsed.
    EXPECT_EQ(text("personal-selected-file-name"), "good.conf");
    EXPECT_TRUE(enabled("personal-parse")) << "the previous file stays";
    EXPECT_TRUE(stored().empty());
}

// The read stops at the limit: a good file of exactly 256 KiB is taken, the
// same file with one byte more is refused and stores nothing.
TEST_F(PersonalServersWindow, AFileOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
    openPage();
    std::string exact(personalWireGuard);
    // Two characters, 61 dots and a newline make 64 bytes a line. Comment lines add size without
    // changing the profile.
    const std::string line = "# " + std::string(61, '.') + "\n";
    while (exact.size() + line.size() <= 262144) exact += line;
    // Fills the rest exactly: with 10 bytes left it adds nine '#' and a newline, which brings the
    // total to 262144.
    exact += std::string(262144 - exact.size() - 1, '#') + "\n";
    ASSERT_EQ(exact.size(), 262144u);
    // The accepted file comes first, so one profile is stored before the two refusals and the
    // final count of 1 covers them both. The newline row shows that trailing white space counts
    // towards the limit.
    const struct {
        const char* name;
        std::string content;
        bool taken;
    } rows[] = {
        {"at the limit", exact, true},
        {"one byte over", exact + "#", false},
        {"one byte over, a newline", exact + "\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The sheet is closed after the accepted row, so choose() has to bring it up again for the
        // next. Both refused rows write to limit-over.conf.
        choose(file(std::string("limit-") + (row.taken ? "in" : "over") + ".conf", row.content));
        EXPECT_EQ(enabled("personal-parse"), row.taken) << text("personal-import-error").toStdString();
        EXPECT_EQ(shows("personal-import-error"), !row.taken);
        if (!row.taken)
            EXPECT_EQ(text("personal-import-error"), "配置文件无效，请检查密钥、证书和服务器地址。");
        if (row.taken) {
            click("personal-parse");
            ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); })) << shown();
            EXPECT_EQ(text("personal-editor-server"), "192.0.2.1");
            click("personal-save");
            ASSERT_TRUE(waitFor([&] { return !shows("personal-import-sheet"); })) << shown();
            ASSERT_EQ(stored().size(), 1u);
            // The profile keeps the file's text whole, padding included, so its size must equal
            // the file's.
            EXPECT_EQ(stored()[0].source().size(), 262144u) << "nothing of the file is cut off";
        }
    }
    EXPECT_EQ(stored().size(), 1u) << "the refused files stored nothing";
}

// The same file imported twice must give two profiles with different ids, so neither name nor
// content may serve as the identity.
TEST_F(PersonalServersWindow, SecondImportAndTheLimitOf32) {
    openPage();
    const std::string path = file("lab.conf", personalWireGuard);
    for (int round = 0; round < 2; ++round) {
        choose(path);
        click("personal-parse");
        ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); }));
        click("personal-save");
        ASSERT_TRUE(waitFor([&] { return !shows("personal-import-sheet"); })) << shown();
    }
    ASSERT_EQ(stored().size(), 2u) << "each import is a profile of its own";
    EXPECT_NE(stored()[0].id(), stored()[1].id());

    // Two profiles exist already, so i from 2 to 31 adds 30 and makes 32. They go straight to the
    // vault, which is why load() follows.
    for (int i = 2; i < 32; ++i) PersonalProfileStore(personalVault).save(PersonalProfile("n" + std::to_string(i), personalWireGuard));
    run(servers->load());
    choose(path);
    click("personal-parse");
    ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); }));
    // Parsing and editing still work with a full list; the 33rd profile is refused only when it is
    // saved, and the store must stay at 32.
    click("personal-save");
    ASSERT_TRUE(waitFor([&] { return shows("personal-editor-error"); }));
    EXPECT_EQ(text("personal-editor-error"), "配置包含暂不支持的选项，请查看自有服务器导入说明。");
    EXPECT_TRUE(shows("personal-editor")) << "the editor stays open with its edits";
    EXPECT_EQ(stored().size(), 32u);
}

}  // namespace
}  // namespace orvinta::testing

namespace orvinta::testing {
namespace {

// The page's states one after another, each saved as a picture when
// $ORVINTA_SCREENSHOT_DIR is set (screens-personal.sh runs this under Xvfb).
class PersonalScreens : public PersonalWindow {
protected:
    // The ASSERT lines end this function alone, so a picture that fails marks the test as failed
    // while the later states are still visited.
    void shot(const char* name) {
        // The condition is never true, so this waits out the full 300 and lets the window settle
        // before it is grabbed.
        waitFor([] { return false; }, 300);
        const char* folder = std::getenv("ORVINTA_SCREENSHOT_DIR");
        // Without the folder no picture is taken, but the test still walks through the states and
        // checks them.
        if (!folder) return;
        std::filesystem::create_directories(folder);
        const QImage picture = runtime->window()->grabWindow();
        ASSERT_FALSE(picture.isNull());
        ASSERT_TRUE(picture.save(QString::fromStdString(std::string(folder) + "/" + name + ".png")));
    }
};

// Each picture builds on the state before it, so the steps cannot be reordered freely.
TEST_F(PersonalScreens, ListSheetsAndTheRunningRow) {
    scriptTunnel();
    openPage();
    ASSERT_TRUE(shows("personal-empty"));
    shot("personal-list-empty");

    choose(file("Home.conf", personalWireGuard));
    ASSERT_TRUE(enabled("personal-parse"));
    shot("personal-import-sheet");
    click("personal-parse");
    ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); }));
    shot("personal-editor");
    click("personal-save");
    ASSERT_TRUE(waitFor([&] { return !shows("personal-import-sheet"); }));

    PersonalProfileStore(personalVault).save(PersonalProfile("Office", personalWireGuard));
    PersonalProfileStore(personalVault).save(PersonalProfile("Lab", personalWireGuard));
    run(servers->load());
    // Home from the import plus Office and Lab from the vault make three.
    ASSERT_TRUE(waitFor([&] { return servers->profiles().size() == 3; }));
    shot("personal-list-several");

    // Connecting through the model keeps the page open, so the running row can be pictured without
    // opening it again.
    run(servers->connect(servers->profiles().front()));
    ASSERT_TRUE(waitFor([&] { return text("personal-status") == "已连接"; })) << shown();
    shot("personal-list-connected");
}

}  // namespace
}  // namespace orvinta::testing

namespace orvinta::testing {
namespace {

// Adds nothing to its base; a type of its own gives the credential test its own suite name to
// filter by.
class PersonalCredentialsWindow : public PersonalWindow {};

// An OpenVPN file that asks for a user name and password: stored without
// them, the row asks for them and opens the editor; the password field hides
// what is typed and the password never reaches the screen as text.
TEST_F(PersonalCredentialsWindow, AnOpenVPNProfileAsksForItsCredentials) {
    std::ifstream sample(ORVINTA_OPENVPN_SAMPLE);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string profile((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>());
    openPage();
    choose(file("Office.ovpn", profile));
    click("personal-parse");
    ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); }));
    EXPECT_EQ(text("personal-editor-protocol"), "OpenVPN");
    ASSERT_TRUE(shows("personal-username"));
    ASSERT_TRUE(shows("personal-password"));
    EXPECT_EQ(item("personal-password")->property("echoMode").toInt(), 2) << "TextInput.Password";
    click("personal-save");
    ASSERT_TRUE(waitFor([&] { return !shows("personal-import-sheet"); }));
    ASSERT_EQ(stored().size(), 1u);
    // Missing credentials do not block the import; the stored profile reports the gap itself.
    EXPECT_TRUE(stored()[0].needsCredentials());

    // One button has two roles: while credentials are missing its text is the request for them and
    // a click opens the editor. Once they are saved it reads "连接".
    ASSERT_TRUE(waitFor([&] { return text("personal-connect") == "请填写此服务器的用户名和密码。"; })) << shown();
    click("personal-connect");
    ASSERT_TRUE(waitFor([&] { return shows("personal-editor"); })) << "the button opens the editor, it does not connect";
    // The peer's record proves that no start was tried with the credentials still missing.
    EXPECT_TRUE(peer->requestsOf("start").empty());
    type("personal-username", "ada");
    type("personal-password", "s3cret-pass");
    click("personal-save");
    ASSERT_TRUE(waitFor([&] { return !shows("personal-editor"); }));
    EXPECT_EQ(stored()[0].username, "ada");
    EXPECT_EQ(stored()[0].password, "s3cret-pass");
    EXPECT_TRUE(waitFor([&] { return text("personal-connect") == "连接"; }));
    EXPECT_EQ(shown().find("s3cret-pass"), std::string::npos) << "no visible text holds the password";
}

}  // namespace
}  // namespace orvinta::testing
