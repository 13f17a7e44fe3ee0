/*
 * Drives the whole shell window against a scripted backend and setup manager: the privacy notice,
 * sign-in, tabs, alert, language and tunnel setup sheet. A test usually sets up stored state,
 * calls start, loads and shows the window, then clicks or changes the model and waits for the
 * screen to follow. State that start or the first load should see has to be in place before them.
 * The model appears only once the privacy notice is accepted, so tests wait for it before they use
 * it. The last test takes pictures of the signed-in tabs in both appearances.
 */
#include <QAccessible>
#include <QPointer>
#include <QQmlProperty>
#include <cstdlib>
#include <filesystem>

#include "Appearance.hpp"
#include "OrvintaCore/Core/L10n.hpp"

#include "WindowFixture.hpp"

namespace orvinta::testing {
namespace {

using Inspection = ScriptedSetupManager::Inspection;
using Activation = ScriptedSetupManager::Activation;

// Qt Quick reports "opened" only while no enter or exit transition is running, so a popup that is
// still fading out already counts as closed here. A missing popup counts as closed too.
bool popupOpen(QObject* popup) { return popup && popup->property("opened").toBool(); }

class ShellWindow : public WindowTest {
protected:
    // A Qt Quick popup is a QObject but not an item, so it is looked up by object name from the
    // window. The result is null when there is none.
    QObject* popup(const char* objectName) const {
        return runtime->window()->findChild<QObject*>(QString::fromUtf8(objectName));
    }
    // The tab whose button carries the selected trait.
    std::string selectedTab() const {
        // The ids are joined, not overwritten: two selected tabs give a string that equals no
        // single id, and no selected tab gives an empty one, so a comparison with one id also
        // proves that it is the only one.
        std::string selected;
        for (const char* id : {"mac-tab-connect", "mac-tab-passes", "mac-tab-account"}) {
            QQuickItem* button = item(id);
            if (button && button->property("selected").toBool()) selected += id;
        }
        return selected;
    }
};

TEST_F(ShellWindow, PrivacyGateComesFirstAndTheModelOnlyAfterAcceptance) {
    // With the service enabled the setup sheet stays down and can't cover the notice.
    setupManager->inspection = Inspection::enabled;
    // False starts without a stored acceptance, which is what brings up the gate; the other tests
    // pass true.
    start(false);
    // Typed before the window is even loaded, so the end of the test can show that the draft
    // outlives the gate and the making of the model.
    runtime->controller().loginDraft()->setEmail("typed@example.com");
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("privacy-gate") && shows("privacy-accept"); })) << shown();
    EXPECT_TRUE(shows("privacy-details"));
    EXPECT_FALSE(shows("auth-restoring"));
    // The condition never holds, so this simply lets events run for 100 ms. A model made too early
    // would have time to show up in the count below.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(modelsMade, 0);
    EXPECT_EQ(runtime->controller().model(), nullptr);

    // Both parts of the notice open the policy; back and "完成" close it;
    // none of them accepts.
    const std::pair<const char*, const char*> openAndClose[] = {{"privacy-accept", "mac-detail-back"},
                                                                {"privacy-details", "privacy-close"}};
    for (const auto& [opener, closer] : openAndClose) {
        click(opener);
        ASSERT_TRUE(waitFor([&] { return popupOpen(popup("privacy-policy")) && shows("privacy-confirm"); }))
            << opener << "; shown: " << shown();
        EXPECT_TRUE(shows("privacy-close"));
        click(closer);
        ASSERT_TRUE(waitFor([&] { return !popupOpen(popup("privacy-policy")); })) << closer;
        // nullopt means that nothing was written at all. A stored false would fail here too, since
        // closing the policy is not an answer.
        EXPECT_EQ(store.boolean("vpn-data-disclosure-v1"), std::nullopt) << closer;
        EXPECT_TRUE(shows("privacy-gate"));
        EXPECT_EQ(modelsMade, 0);
    }

    click("privacy-details");
    ASSERT_TRUE(waitFor([&] { return shows("privacy-confirm"); })) << shown();
    EXPECT_TRUE(shows("privacy-policy-content"));
    // The sheet is closed by the time the acceptance is stored.
    QPointer<QObject> sheet = popup("privacy-policy");
    // Stays empty until the signal arrives, so the later comparison with false fails both when the
    // sheet was still visible and when the signal never came. It reads "visible" instead of
    // "opened" because a sheet in its closing transition is still visible.
    std::optional<bool> sheetOpenWhenAccepted;
    QObject::connect(&runtime->controller(), &ui::ShellController::disclosureAcceptedChanged, runtime->window(),
                     [&] { sheetOpenWhenAccepted = sheet && sheet->property("visible").toBool(); });
    click("privacy-confirm");
    ASSERT_TRUE(waitFor([&] { return modelsMade == 1 && runtime->controller().model(); })) << shown();
    EXPECT_EQ(store.boolean("vpn-data-disclosure-v1"), true);
    EXPECT_EQ(sheetOpenWhenAccepted, false);
    EXPECT_FALSE(popupOpen(popup("privacy-policy")));
    // Nobody stored: the restore ends on the sign-in screen, draft kept.
    ASSERT_TRUE(waitFor([&] { return model->restored() && shows("auth-title"); })) << shown();
    EXPECT_FALSE(shows("privacy-accept"));
    EXPECT_EQ(runtime->controller().loginDraft()->email(), "typed@example.com");
    // Checked again after the restore: going on to the sign-in screen must not make a second
    // model.
    EXPECT_EQ(modelsMade, 1);
}

TEST_F(ShellWindow, AcceptedEarlierTheRootViewShowsAtOnce) {
    start(true);
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return modelsMade == 1; }));
    ASSERT_TRUE(waitFor([&] { return shows("auth-title"); })) << shown();
    EXPECT_FALSE(shows("privacy-accept"));
}

TEST_F(ShellWindow, TheAlertShowsTheModelsFailureAndClearsItWhenAcknowledged) {
    start(true);
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return model && model->restored(); })) << shown();
    EXPECT_FALSE(popupOpen(popup("operation-alert")));

    // Markup from a server is shown as it is.
    model->setError("<b>节点</b>暂时不可用");
    ASSERT_TRUE(waitFor([&] { return shows("operation-alert-ok"); })) << shown();
    EXPECT_EQ(text("operation-alert-title"), "操作未完成");
    EXPECT_EQ(text("operation-alert-message"), "<b>节点</b>暂时不可用");
    // The text alone would compare equal even if the label rendered the markup, so the format is
    // checked as well.
    EXPECT_EQ(item("operation-alert-message")->property("textFormat").toInt(), Qt::PlainText);
    // A screen reader reads the alert as it is shown.
    EXPECT_EQ(spoken("operation-alert-title"), "操作未完成");
    EXPECT_EQ(spoken("operation-alert-message"), "<b>节点</b>暂时不可用");
    click("operation-alert-ok");
    // The button clears the error in the model first, and the alert closes because the model has
    // nothing left to show.
    ASSERT_TRUE(waitFor([&] { return !model->error(); }));
    EXPECT_TRUE(waitFor([&] { return !popupOpen(popup("operation-alert")); }));

    // Not restored and not restoring: the placeholder offers "刷新", which restores.
    model->setRestored(false);
    ASSERT_TRUE(waitFor([&] { return shows("auth-restoring-refresh"); })) << shown();
    EXPECT_FALSE(shows("auth-restoring-progress"));
    click("auth-restoring-refresh");
    ASSERT_TRUE(waitFor([&] { return model->restored() && shows("auth-title"); })) << shown();
}

TEST_F(ShellWindow, ALanguageChangeRedrawsAtOnceAndDropsTheNotice) {
    start(true);
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return model && model->restored() && shows("auth-title"); })) << shown();
    EXPECT_EQ(text("auth-title"), "登录");
    // Set only so that the language change has a notice to drop.
    model->setNotice("通行证已启用");
    ASSERT_TRUE(runtime->controller().setLanguage("en"));
    EXPECT_TRUE(waitFor([&] { return text("auth-title") == "Sign In"; })) << shown();
    EXPECT_FALSE(model->notice());
    EXPECT_EQ(runtime->controller().languageCode(), "en");
    // An unknown code is refused with false. The switch back to Chinese after it restores the
    // texts that the tests here compare with.
    EXPECT_FALSE(runtime->controller().setLanguage("xx"));
    ASSERT_TRUE(runtime->controller().setLanguage("zh-Hans"));
    EXPECT_TRUE(waitFor([&] { return text("auth-title") == "登录"; })) << shown();
}

// Nobody signed in while the service's tunnel is in use: the connect screen
// alone, without tabs, whose passes row does nothing. (With a personal
// server running: the personal servers window tests.)
TEST_F(ShellWindow, SignedOutWhileTheTunnelIsInUseTheConnectScreenStandsAlone) {
    start(true);
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return model && model->restored() && shows("auth-title"); })) << shown();
    // Any identity will do; its presence is what replaces the sign-in screen with the connect
    // screen while nobody is signed in.
    model->setUnrestoredOfficialIdentity("a running tunnel");
    ASSERT_TRUE(waitFor([&] { return shows("connect-view"); })) << shown();
    EXPECT_FALSE(shows("mac-tab-bar"));
    EXPECT_FALSE(shows("auth-title"));
    EXPECT_FALSE(shows("personal-entry"));
    EXPECT_FALSE(shows("vpn-personal-server"));
    QQuickItem* root = item("root-view");
    // With no tabs to switch to, the click must leave both the tab property and the visible page
    // as they were.
    click("connection-passes");
    EXPECT_EQ(root->property("tab").toString(), "connect");
    EXPECT_TRUE(shows("connect-view"));
    // The tunnel gone, the sign-in screen takes its place.
    model->setUnrestoredOfficialIdentity(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return shows("auth-title") && !shows("connect-view"); })) << shown();
}

// Every change of the signed-in user starts on the connect tab with the
// automatic protocol and a fresh main screen.
TEST_F(ShellWindow, AChangeOfUserResetsTheTabAndTheProtocol) {
    start(true);
    storeSignIn();
    // Bob has to exist on the backend and hold an entitlement before the second step signs him in.
    // Ada is the user whose sign-in is stored.
    backend.grantEntitlement(backend.addUser("bob@example.com", "secret"));
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar") && !model->busy(); })) << shown();
    QQuickItem* root = item("root-view");
    // Logs in through the API and hands the user straight to the model, without the sign-in form.
    // That way one user can replace another with no sign-out in between.
    const auto signInAs = [&](const char* email) {
        const NativeSession session = run(api->login(email, "secret", "Test Linux", std::nullopt));
        model->setUser(session.user);
    };
    struct Step {
        const char* name;
        // Null when the step starts on the sign-in screen, where there are no tabs to click.
        const char* tab;  // chosen before the change
        std::function<void()> change;
        bool signedIn;  // after the change
    };
    const Step steps[] = {
        {"ada signs out", "mac-tab-account", [&] { run(model->logout()); }, false},
        {"bob signs in", nullptr, [&] { signInAs("bob@example.com"); }, true},
        {"ada replaces bob", "mac-tab-passes", [&] { signInAs("ada@example.com"); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.tab) {
            click(step.tab);
            ASSERT_TRUE(waitFor([&] { return root->property("tab").toString() != "connect"; }));
        }
        // Moved off the automatic value so that the reset can be seen; without this the wait after
        // the change would pass at once.
        model->setProtocolPreference(VPNProtocol::openvpn);
        // Remembers the bar from before the change. Afterwards it has either been destroyed, which
        // leaves the pointer null, or a different bar is found; both show that the main screen was
        // built anew.
        const QPointer<QQuickItem> tabBar = item("mac-tab-bar");
        step.change();
        ASSERT_TRUE(waitFor([&] { return model->protocolPreference() == VPNProtocol::auto_; })) << shown();
        EXPECT_EQ(root->property("tab").toString(), "connect");
        if (step.signedIn) {
            ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar") && shows("connect-view"); })) << shown();
            EXPECT_TRUE(tabBar.isNull() || item("mac-tab-bar") != tabBar.data()) << "a fresh main screen";
        } else {
            ASSERT_TRUE(waitFor([&] { return shows("auth-title"); })) << shown();
        }
        // Lets the requests set off by this change end, so that they don't run into the next step.
        ASSERT_TRUE(waitFor([&] { return !model->busy(); }));
    }
}

TEST_F(ShellWindow, TabsSwitchByClickAndByCtrlDigit) {
    start(true);
    storeSignIn();
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar"); })) << shown();
    EXPECT_EQ(selectedTab(), "mac-tab-connect");
    EXPECT_TRUE(shows("connect-view"));

    struct Step {
        const char* name;
        std::function<void()> act;
        const char* selected;
        const char* page;
    };
    QQuickWindow* window = runtime->window();
    // Each step leads to a tab other than the one the step before left open, so a click or
    // shortcut that does nothing is noticed: connect, passes, account, then by keys connect,
    // passes, account, and back to connect.
    const Step steps[] = {
        {"click passes", [&] { click("mac-tab-passes"); }, "mac-tab-passes", "plans-page"},
        {"click account", [&] { click("mac-tab-account"); }, "mac-tab-account", "account-view"},
        {"Ctrl+1", [&] { QTest::keyClick(window, Qt::Key_1, Qt::ControlModifier); }, "mac-tab-connect",
         "connect-view"},
        {"Ctrl+2", [&] { QTest::keyClick(window, Qt::Key_2, Qt::ControlModifier); }, "mac-tab-passes",
         "plans-page"},
        {"Ctrl+3", [&] { QTest::keyClick(window, Qt::Key_3, Qt::ControlModifier); }, "mac-tab-account",
         "account-view"},
        {"click connect", [&] { click("mac-tab-connect"); }, "mac-tab-connect", "connect-view"},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_TRUE(waitFor([&] { return selectedTab() == step.selected && shows(step.page); }))
            << step.name << ": selected " << selectedTab() << "; shown: " << shown();
    }
    // The passes tab refreshes the account; the others do not.
    const auto refreshes = [&] {
        // The comparison adds 1 for each request to the entitlement path and 0 for any other.
        int count = 0;
        for (const auto& request : backend.requests()) count += request.path == "/v1/entitlements/current";
        return count;
    };
    // The passes tab was opened twice above, so its refreshes must have ended before the count is
    // taken as the baseline.
    ASSERT_TRUE(waitFor([&] { return !model->busy(); }));
    const int before = refreshes();
    click("mac-tab-account");
    waitFor([&] { return !model->busy(); });
    EXPECT_EQ(refreshes(), before);
    click("mac-tab-passes");
    // Exactly one more request is expected: with a baseline of 4, a count of 5 passes, and 6 would
    // keep the wait from succeeding.
    EXPECT_TRUE(waitFor([&] { return refreshes() == before + 1 && !model->busy(); }));
    EXPECT_EQ(runtime->controller().model()->offThreadNotifications(), 0);
}

TEST_F(ShellWindow, EverythingTheModelTellsArrivesOnTheGuiThread) {
    start(true);
    storeSignIn();
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar"); })) << shown();
    // A refresh brings in many changes of the model at once, which gives a notification from the
    // wrong thread a chance to be counted.
    ASSERT_TRUE(runtime->controller().model()->refresh());
    ASSERT_TRUE(waitFor([&] { return !model->busy(); }));
    EXPECT_FALSE(model->regions().empty());
    EXPECT_EQ(runtime->controller().model()->offThreadNotifications(), 0);
    // 86400 seconds are one day (24 x 3600), so the stored user's entitlement must have more than
    // a day left.
    EXPECT_GT(runtime->controller().model()->remainingSeconds(), 86400.0);
}

TEST_F(ShellWindow, SetupSheetFollowsTheServiceState) {
    struct Case {
        const char* name;
        Inspection inspection;
        bool sheet;
        const char* title;
        const char* guidanceStart;  // empty: no guidance
        bool actions;
    };
    const Case cases[] = {
        {"enabled", Inspection::enabled, false, "", "", true},
        {"not installed", Inspection::notInstalled, true, "启用隧道服务", "这台电脑还没有安装", true},
        {"not enabled", Inspection::notEnabled, true, "启用隧道服务", "Orvinta 隧道服务已安装", true},
        {"unreadable", Inspection::fails, true, "启用隧道服务", "无法读取网络扩展状态", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager for each case, put in place before start, so that the inspections
        // awaited below belong to this window and not to the one before.
        setupManager = std::make_shared<ScriptedSetupManager>();
        setupManager->inspection = c.inspection;
        closeWindow();
        start(true);
        ASSERT_TRUE(runtime->load());
        runtime->show();
        ASSERT_TRUE(waitFor([&] { return setupManager->inspections > 0 && model && model->restored(); }));
        // Gives the sheet 50 ms to come up or stay away after the inspection. The "enabled" case
        // expects no sheet, so there is nothing it could wait for.
        waitFor([] { return false; }, 50);
        EXPECT_EQ(popupOpen(popup("network-extension-setup")), c.sheet) << shown();
        // The "enabled" row leaves here, so its title, guidance and actions columns are not
        // compared.
        if (!c.sheet) continue;
        ASSERT_TRUE(waitFor([&] { return shows("network-extension-later"); })) << shown();
        EXPECT_EQ(text("network-extension-title").toStdString(), c.title);
        EXPECT_TRUE(text("network-extension-guidance").startsWith(QString::fromUtf8(c.guidanceStart)))
            << text("network-extension-guidance").toStdString();
        EXPECT_EQ(shows("network-extension-settings"), c.actions);
        EXPECT_EQ(shows("network-extension-recheck"), c.actions);
    }

    // Not enabled; the activation waits for polkit, then fails: the failure shows.
    setupManager->inspection = Inspection::notEnabled;
    // Held, the activation doesn't finish, so the "submitted" text stays up and the second click
    // below falls within the first activation.
    setupManager->activation = Activation::hold;
    runtime->controller().extensionSetup()->inspect();
    ASSERT_TRUE(waitFor([&] { return shows("network-extension-settings"); })) << shown();
    click("network-extension-settings");
    ASSERT_TRUE(waitFor([&] { return shows("network-extension-submitted"); })) << shown();
    EXPECT_EQ(setupManager->activations, 1);
    click("network-extension-settings");
    EXPECT_EQ(setupManager->activations, 1) << "one activation in flight at a time";

    // "稍后" lowers the sheet, and a re-check of the same state keeps it down.
    click("network-extension-later");
    ASSERT_TRUE(waitFor([&] { return !popupOpen(popup("network-extension-setup")); }));
    const int inspections = setupManager->inspections;
    // Leaving and entering the active scene is what makes the controller inspect again, as when
    // the user comes back to the window. The count shows that the inspection really took place
    // before the sheet is checked.
    runtime->controller().setSceneActive(false);
    runtime->controller().setSceneActive(true);
    ASSERT_TRUE(waitFor([&] { return setupManager->inspections > inspections; }));
    waitFor([] { return false; }, 50);
    EXPECT_FALSE(popupOpen(popup("network-extension-setup")));

    // A restart: only "稍后" is offered.
    setupManager = std::make_shared<ScriptedSetupManager>();
    setupManager->inspection = Inspection::notEnabled;
    setupManager->activation = Activation::needsRestart;
    closeWindow();
    start(true);
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("network-extension-settings"); })) << shown();
    click("network-extension-settings");
    // The title changes only after the activation has answered that a restart is needed, so
    // waiting for it also makes sure that the absent buttons are checked in the final state.
    ASSERT_TRUE(waitFor([&] { return text("network-extension-title") == "需要重新启动电脑"; })) << shown();
    EXPECT_TRUE(shows("network-extension-later"));
    EXPECT_FALSE(shows("network-extension-settings"));
    EXPECT_FALSE(shows("network-extension-recheck"));
    EXPECT_FALSE(shows("network-extension-guidance"));
}

// Tests the text choice as plain functions, without a window, so that combinations can be checked
// which are hard to bring about on screen.
TEST(SetupSheetContent, TextsAndButtonsPerState) {
    using Status = NetworkExtensionApproval::Status;
    const std::optional<std::string> inspection = "无法读取网络扩展状态，请重试。";
    const std::optional<std::string> activation = "activation failed";
    struct Case {
        Status status;
        std::optional<std::string> inspectionFailure, activationFailure;
        bool restartTitle;
        std::optional<std::string> guidance;
        bool actions;
    };
    // The rows fix the precedence. A needed restart hides both failures and the actions. For an
    // unavailable service the activation's failure wins over the inspection's, which shows only
    // when it stands alone, and with neither there is no guidance.
    const Case cases[] = {
        {Status::unknown, std::nullopt, std::nullopt, false, std::nullopt, true},
        {Status::enabled, std::nullopt, std::nullopt, false, std::nullopt, true},
        {Status::restartRequired, inspection, activation, true, std::nullopt, false},
        {Status::unavailable, inspection, activation, false, activation, true},
        {Status::unavailable, inspection, std::nullopt, false, inspection, true},
        {Status::unavailable, std::nullopt, std::nullopt, false, std::nullopt, true},
    };
    for (const Case& c : cases) {
        const ui::SetupSheetContent content = ui::setupSheetContent(c.status, c.inspectionFailure, c.activationFailure);
        EXPECT_EQ(content.title, L10n::text(c.restartTitle ? "需要重新启动电脑" : "启用隧道服务")) << static_cast<int>(c.status);
        EXPECT_EQ(content.guidance, c.guidance) << static_cast<int>(c.status);
        EXPECT_EQ(content.offersActions, c.actions) << static_cast<int>(c.status);
    }
    // The guidance for a service that isn't installed has to name the program, so only that part
    // of the text is looked for and the wording around it may change.
    EXPECT_TRUE(ui::guidanceText(Status::notInstalled, std::nullopt, std::nullopt)->find("orvinta-tunneld") !=
                std::string::npos);
    EXPECT_EQ(ui::guidanceText(Status::approvalRequired, std::nullopt, std::nullopt),
              L10n::text("Orvinta 隧道服务已安装，但尚未启用。点按“启用服务”，并在系统请求授权时输入管理员密码。"));
}

}  // namespace
}  // namespace orvinta::testing

namespace orvinta::testing {
namespace {

// The signed-in main screen on every tab, light and dark, as pictures (kept
// under $ORVINTA_SCREENSHOT_DIR when set); the tab bar sits at the bottom edge.
TEST_F(ShellWindow, MainScreenPicturesInBothAppearances) {
    start(true);
    storeSignIn();
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar") && !model->busy(); })) << shown();
    QQuickItem* bar = item("mac-tab-bar");
    // The bar's lower edge in window coordinates must equal the window's height. In a window 700
    // high, for example, a bar of 56 would have to start at 644.
    EXPECT_EQ(bar->mapToScene(QPointF(0, bar->height())).y(), runtime->window()->height());
    EXPECT_GE(bar->height(), 56);

    const char* folder = std::getenv("ORVINTA_SCREENSHOT_DIR");
    if (folder) std::filesystem::create_directories(folder);
    // Filled in the light round, which runs first, and compared in the dark round; with the order
    // of the two swapped the comparison would have nothing to compare with.
    QImage lightConnect;
    for (const bool dark : {false, true}) {
        ui::Appearance::shared().setDark(dark);
        for (const char* tab : {"connect", "passes", "account"}) {
            click((std::string("mac-tab-") + tab).c_str());
            const std::string page = std::string(tab) == "account" ? "account-view"
                                   : std::string(tab) == "passes"  ? "plans-page"
                                   : std::string(tab) == "connect" ? "connect-view" : std::string("placeholder-") + tab;
            ASSERT_TRUE(waitFor([&] { return shows(page.c_str()) && !model->busy(); }));
            // Another 50 ms of events after the page has appeared, so that the picture doesn't
            // catch the switch halfway.
            waitFor([] { return false; }, 50);
            const QImage picture = runtime->window()->grabWindow();
            ASSERT_FALSE(picture.isNull());
            if (!dark && std::string(tab) == "connect") lightConnect = picture;
            if (dark && std::string(tab) == "connect") EXPECT_NE(picture, lightConnect) << "dark looks like light";
            if (folder) {
                // Two appearances and three tabs make six files, such as "dark-main-passes.png".
                const std::string name = std::string(dark ? "dark" : "light") + "-main-" + tab + ".png";
                EXPECT_TRUE(picture.save(QString::fromStdString((std::filesystem::path(folder) / name).string())));
            }
        }
    }
    // The appearance is shared by the whole process, so it is set back to light for whatever test
    // runs next.
    ui::Appearance::shared().setDark(false);
}

}  // namespace
}  // namespace orvinta::testing
