// The account tab through the real window on the offscreen platform, against
// the local backend: the credential changes, a device revoked, the account
// deleted, the language switched.
#include <QAccessible>
#include <QDesktopServices>
#include <QTest>
#include <QUrl>
#include <fstream>

#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "WindowFixture.hpp"
#include "ui/AccountAdapter.hpp"
#include "ui/AccountNotices.hpp"
#include "ui/AppModelAdapter.hpp"

namespace orvinta::testing {
namespace {

// The addresses the window hands to the desktop to open.
class OpenedURLs : public QObject {
    Q_OBJECT

public slots:
    // QDesktopServices finds this slot by the name given to setUrlHandler, "open", and passes it
    // one QUrl. The name, the slot section and the Q_OBJECT macro therefore have to stay together.
    void open(const QUrl& url) { urls.push_back(url); }

public:
    std::vector<QUrl> urls;
};

// A test signs in with openAccount(), walks to a page with open(), then fills fields with type()
// and reads the result from the window, the model and the backend's recorded requests. An ASSERT
// inside one of these void helpers leaves only the helper, and the test body goes on with its next
// line.
class AccountWindow : public WindowTest {
protected:
    // Signed in as ada@example.com ("secret"), the account tab open.
    void openAccount() {
        start(true);
        // The user, the entitlement and the login come before load(), so the window starts with a
        // session already there. That is why the tab bar is the first thing waited for.
        userID = backend.addUser("ada@example.com", "secret");
        backend.grantEntitlement(userID);
        (void)run(api->login("ada@example.com", "secret", "Test Linux", std::nullopt));
        ASSERT_TRUE(runtime->load());
        runtime->show();
        ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar"); })) << shown();
        click("mac-tab-account");
        ASSERT_TRUE(waitFor([&] { return shows("account-security"); })) << shown();
    }

    // The click only starts the change of page, so the page's own object is waited for before the
    // caller touches anything on it.
    void open(const char* entry, const char* page) {
        click(entry);
        ASSERT_TRUE(waitFor([&] { return shows(page); })) << page << "; shown: " << shown();
    }

    // Types into the field as a user would (focus, then key presses).
    void type(const char* objectName, const QString& value) {
        // The old text is cleared first because tests type into the same field twice. Without it
        // "1234567" followed by "12345678" would read "123456712345678".
        QQuickItem* field = item(objectName);
        ASSERT_TRUE(field) << objectName;
        field->setProperty("text", QString());
        field->forceActiveFocus();
        // toLatin1() gives 0 for a character outside Latin-1, so values have to stay within that
        // range.
        for (const QChar c : value) QTest::keyClick(runtime->window(), c.toLatin1());
        // Reading the field back catches keys that were dropped or changed. Spaces typed at the
        // ends must still be there, so any trimming happens after the field, not in it.
        ASSERT_EQ(field->property("text").toString(), value) << objectName;
    }

    // An item that is not found also counts as disabled. isEnabled() takes the parents into
    // account, so a control inside a disabled page reads as disabled too.
    bool enabled(const char* objectName) const {
        const QQuickItem* found = item(objectName);
        return found && found->isEnabled();
    }

    // The page's adapter (one per account tab).
    ui::AccountAdapter* adapter() const {
        // Gives null when the hub is not in the window or its property holds another type. The
        // pointer belongs to the page, so callers must not delete it.
        QQuickItem* hub = item("account-view");
        return hub ? hub->property("account").value<ui::AccountAdapter*>() : nullptr;
    }

    // The backend's id for the user. It is set by openAccount(), or by the test itself where the
    // sign-in order matters.
    std::string userID;
};

// The button is held off by a password that is too short, a valid one is saved, and the change is
// then proved from outside the window by a second client.
TEST_F(AccountWindow, ChangingThePasswordSignsOutAndTheNewPasswordSignsIn) {
    openAccount();
    open("account-security", "security-page");
    EXPECT_EQ(text("security-email"), "ada@example.com");
    open("security-change-password", "change-password-page");

    // The current password is right and the two new entries match, so at 7 characters the length
    // is the only reason left for the button to be off. One more character turns it on.
    type("security-current-password", "secret");
    type("security-new-password", "1234567");
    type("security-confirm-password", "1234567");
    EXPECT_FALSE(enabled("security-save-password")) << "7 characters";
    type("security-new-password", "12345678");
    type("security-confirm-password", "12345678");
    ASSERT_TRUE(enabled("security-save-password"));
    EXPECT_EQ(item("security-new-password")->property("echoMode").toInt(), 2) << "password echo";
    // Tested as a bit, since the field may carry other input hints beside this one.
    EXPECT_TRUE(item("security-new-password")->property("inputMethodHints").toInt() & Qt::ImhNoPredictiveText);

    click("security-save-password");
    // Waiting for the user to be gone and the model to be idle keeps the notice from being read
    // while the operation still runs. The notice says that the account was updated and asks for a
    // new sign-in.
    ASSERT_TRUE(waitFor([&] { return !model->user() && !model->busy(); })) << shown();
    EXPECT_EQ(model->notice().value_or(""), "账号已更新，请重新登录。");
    EXPECT_FALSE(shows("change-password-page"));
    // The backend took the new password.
    const auto fresh = std::make_shared<APIClient>(runtime->executor(), backend.origin(), std::make_shared<MemoryVault>(),
                                                   std::make_shared<URLTransport>(runtime->executor(), false), true,
                                                   AppleClientRuntime::native);
    // This client has a vault of its own with no session in it, so only the new password can let
    // it in.
    EXPECT_NO_THROW((void)run(fresh->login("ada@example.com", "12345678", "Check", std::nullopt)));
}

// Two steps in one page: the first sends a code to the new address, the second confirms with it.
// The address is compared and stored in its trimmed, lower-case form, while the code must have its
// full length.
TEST_F(AccountWindow, ChangingTheEmailTakesTheMailedCodeAndSignsOut) {
    openAccount();
    open("account-security", "security-page");
    open("security-change-email", "change-email-page");

    // With the password already filled in, the unchanged address alone keeps the send button off.
    type("security-current-password", "secret");
    type("security-new-email", "ada@example.com");
    EXPECT_FALSE(enabled("security-send-email-code")) << "the same address";
    type("security-new-email", "  Ada.New@Example.com ");
    ASSERT_TRUE(enabled("security-send-email-code"));
    EXPECT_FALSE(shows("security-email-code"));
    click("security-send-email-code");
    ASSERT_TRUE(waitFor([&] { return shows("security-email-code"); })) << shown();
    EXPECT_FALSE(enabled("security-new-email")) << "the address is locked once a code was sent";
    // A condition that is never true makes this a plain pause with the window's loop running, so
    // the layout has settled before positions are measured.
    waitFor([] { return false; }, 300);
    {
        const QQuickItem* send = item("security-send-email-code");
        const QQuickItem* save = item("security-save-email");
        // Both corners are mapped to the scene because the items may have different parents, and
        // their own y values could not be compared. With the send button at y 200 and 40 high, the
        // confirm button must start at 240 or lower.
        const QPointF a = send->mapToScene(QPointF(0, 0));
        const QPointF b = save->mapToScene(QPointF(0, 0));
        EXPECT_GE(b.y(), a.y() + send->height()) << "the confirm button stands below the send button";
    }
    // A local build names the development mailbox.
    EXPECT_NE(shown().find("请查看本地开发邮箱，验证码15分钟内有效。"), std::string::npos) << shown();

    const std::optional<std::string> code = backend.mailedCode("ada.new@example.com");
    ASSERT_TRUE(code);
    // The next step cuts this code to 42 characters, so the length is pinned here first.
    ASSERT_EQ(code->size(), 43U);
    // The first 42 characters of the real code are used, so nothing but the missing last one can
    // keep the button off.
    type("security-email-code", QString::fromStdString(code->substr(0, 42)));
    EXPECT_FALSE(enabled("security-save-email")) << "42 characters";
    // With a space at each end the field holds 45 characters, yet the button turns on and the save
    // succeeds. The length is therefore judged without the outer spaces.
    type("security-email-code", " " + QString::fromStdString(*code) + " ");
    ASSERT_TRUE(enabled("security-save-email"));
    click("security-save-email");
    ASSERT_TRUE(waitFor([&] { return !model->user() && !model->busy(); })) << shown();
    EXPECT_EQ(backend.userEmail(userID).value_or(""), "ada.new@example.com");
    EXPECT_EQ(model->notice().value_or(""), "账号已更新，请重新登录。");
}

// This test does not use openAccount() because the other device has to be registered before this
// one. Otherwise the list could show this device first merely by age.
TEST_F(AccountWindow, DevicesListThisDeviceFirstAndRevokeAnotherAfterConfirmation) {
    start(true);
    // A separate vault gives this client an identity of its own, so its login adds a second device
    // to the same user.
    const auto second = std::make_shared<APIClient>(runtime->executor(), backend.origin(),
                                                             std::make_shared<MemoryVault>(),
                                                             std::make_shared<URLTransport>(runtime->executor(), false),
                                                             true, AppleClientRuntime::native);
    userID = backend.addUser("ada@example.com", "secret");
    backend.grantEntitlement(userID);
    (void)run(second->login("ada@example.com", "secret", "Second Linux", std::nullopt));
    // The backend's clock moves on between the two logins, so the devices do not share a
    // registration time.
    backend.advance(60);
    (void)run(api->login("ada@example.com", "secret", "Test Linux", std::nullopt));
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar"); })) << shown();
    click("mac-tab-account");
    ASSERT_TRUE(waitFor([&] { return shows("account-devices"); })) << shown();
    open("account-devices", "devices-page");

    const std::optional<DeviceIdentity> own = run(api->device());
    ASSERT_TRUE(own);
    const std::vector<std::string> ids = backend.deviceIDs(userID);
    ASSERT_EQ(ids.size(), 2U);
    // The order of the backend's list is not relied on: whichever id is not this client's own is
    // the other device.
    const std::string other = ids[0] == own->deviceID ? ids[1] : ids[0];
    const std::string ownStatus = "device-status-" + own->deviceID;
    // The suffix means "this device". It is waited for because the page can be up before its list
    // has been loaded.
    ASSERT_TRUE(waitFor([&] { return text(ownStatus.c_str()).endsWith(" · 此设备"); })) << shown();
    EXPECT_EQ(text(("device-name-" + other).c_str()).toStdString(), "Second Linux");
    // Comparing the whole text also shows that the other device lacks the "this device" suffix.
    // The status reads "in use".
    EXPECT_EQ(text(("device-status-" + other).c_str()).toStdString(), "macOS · 使用中");
    // This device is listed first although the other was registered first.
    const QVariantList groups = adapter()->deviceGroups();
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].toMap()["id"].toString().toStdString(), own->deviceID);

    const std::string revoke = "device-revoke-" + other;
    click(revoke.c_str());
    ASSERT_TRUE(waitFor([&] { return shows("device-revoke-cancel"); })) << shown();
    click("device-revoke-cancel");
    // The dialog must be gone before the row and the requests are checked, so that the cancel has
    // taken effect by then.
    ASSERT_TRUE(waitFor([&] { return !shows("device-revoke-cancel"); }));
    EXPECT_TRUE(shows(revoke.c_str())) << "cancelled, the device stays";
    EXPECT_TRUE(backend.requests("DELETE", "/v1/devices/" + other).empty());

    click(revoke.c_str());
    ASSERT_TRUE(waitFor([&] { return shows("device-revoke-confirm"); })) << shown();
    click("device-revoke-confirm");
    ASSERT_TRUE(waitFor([&] { return !shows(revoke.c_str()) && !model->busy(); })) << shown();
    // The count covers the whole test, so one request means the confirmation sent it once and the
    // earlier cancel sent none.
    EXPECT_EQ(backend.requests("DELETE", "/v1/devices/" + other).size(), 1U);
    EXPECT_TRUE(model->user()) << "another device leaves this one signed in";
    EXPECT_TRUE(shows(ownStatus.c_str()));
}

// Two guards are tested in turn: the typed address must match the account's, and a dialog must
// then be confirmed. Only the confirmation may send the DELETE request.
TEST_F(AccountWindow, DeletingTheAccountNeedsItsAddressAndPasswordAndAConfirmation) {
    openAccount();
    open("account-security", "security-page");
    open("security-delete-account", "delete-account-page");

    // The password comes first, so that the wrong address is the only thing holding the button
    // off.
    type("delete-account-password", "secret");
    type("delete-account-email", "bob@example.com");
    EXPECT_FALSE(enabled("delete-account-submit"));
    type("delete-account-email", "  ADA@example.com");
    ASSERT_TRUE(enabled("delete-account-submit"));

    click("delete-account-submit");
    ASSERT_TRUE(waitFor([&] { return shows("delete-account-cancel"); })) << shown();
    click("delete-account-cancel");
    ASSERT_TRUE(waitFor([&] { return !shows("delete-account-cancel"); }));
    EXPECT_EQ(text("delete-account-password"), "secret") << "cancelling keeps both fields";
    EXPECT_TRUE(backend.requests("DELETE", "/v1/me").empty());

    // Submitting again without typing works only because the cancel kept both fields.
    click("delete-account-submit");
    ASSERT_TRUE(waitFor([&] { return shows("delete-account-confirm"); })) << shown();
    click("delete-account-confirm");
    ASSERT_TRUE(waitFor([&] { return !model->user() && !model->busy(); })) << shown();
    EXPECT_EQ(model->notice().value_or(""), "账户已删除。");
    // One request in the whole test shows that the first, cancelled attempt sent nothing. The
    // notice just before says the account was deleted.
    const auto sent = backend.requests("DELETE", "/v1/me");
    ASSERT_EQ(sent.size(), 1U);
    // The address goes as typed.
    EXPECT_NE(sent[0].body.find("\"confirm_email\":\"  ADA@example.com\""), std::string::npos) << sent[0].body;
}

// The texts are checked on the open language page and again on the hub after going back, with no
// restart or new sign-in in between.
TEST_F(AccountWindow, ALanguageChoiceRedrawsTheHubAtOnce) {
    openAccount();
    const QQuickItem* language = item("account-language");
    ASSERT_TRUE(language);
    EXPECT_EQ(language->property("detail").toString(), "简体中文");
    open("account-language", "language-page");
    // The check mark exists on chosen and unchosen rows alike and is shown or hidden by its
    // opacity, so the opacity is read instead of asking whether the item is there.
    EXPECT_EQ(item("language-check-zh-Hans")->opacity(), 1.0);
    EXPECT_EQ(item("language-check-de")->opacity(), 0.0);

    click("language-option-de");
    // The title is the sign that the new language has reached the window. The other texts are read
    // only after it has changed.
    ASSERT_TRUE(waitFor([&] { return text("mac-detail-title") == "Sprache"; })) << shown();
    EXPECT_EQ(text("language-note"), "Wirkt sofort, ohne Neustart.");
    EXPECT_EQ(item("language-check-de")->opacity(), 1.0);
    // The store keeps the language code, "de", not the name the user sees.
    EXPECT_EQ(L10n::preferenceStore().string(L10n::selectionKey).value_or(""), "de");

    click("mac-detail-back");
    ASSERT_TRUE(waitFor([&] { return shows("account-security"); })) << shown();
    // The entries are looked up again by name instead of through the earlier pointer, so this
    // holds whether the hub was kept or built anew.
    EXPECT_EQ(item("account-language")->property("title").toString(), "Sprache");
    EXPECT_EQ(item("account-language")->property("detail").toString(), "Deutsch");
    EXPECT_EQ(item("account-devices")->property("title").toString(), "Meine Geräte");
}

// A screen reader reads each language as one choice of several: a radio
// button, checked on the chosen language only; its first action chooses.
TEST_F(AccountWindow, TheLanguagesReadAsRadioButtonsCheckedOnTheChoice) {
    // The two arrays go by position: codes[5] is "zh-Hans" and names[5] its name. A new language
    // needs an entry at the same place in both.
    const char* const codes[] = {"en", "fr", "de", "es", "pt", "zh-Hans", "zh-Hant", "ja", "ko"};
    // Each name is in its own language, so the same list is expected before and after the
    // interface language changes.
    const char* const names[] = {"English", "Français", "Deutsch", "Español", "Português",
                                 "简体中文", "繁體中文", "日本語", "한국어"};
    // Goes over all the rows, not just the chosen one, so a second row left checked fails as well.
    // The trace names the row, which the shared expectations could not tell.
    const auto expectChoice = [&](const std::string& chosen) {
        for (std::size_t i = 0; i < std::size(codes); ++i) {
            const std::string name = std::string("language-option-") + codes[i];
            SCOPED_TRACE(name);
            QQuickItem* option = item(name.c_str());
            ASSERT_TRUE(option);
            // Qt keeps and owns this interface, so it must not be deleted here.
            QAccessibleInterface* face = QAccessible::queryAccessibleInterface(option);
            ASSERT_TRUE(face);
            EXPECT_EQ(face->role(), QAccessible::RadioButton);
            EXPECT_EQ(face->text(QAccessible::Name), QString::fromUtf8(names[i]));
            EXPECT_TRUE(face->state().checkable);
            // The state is a one-bit field, so it is turned into a bool. The right side compares
            // text, since chosen is a std::string.
            EXPECT_EQ(bool(face->state().checked), codes[i] == chosen);
        }
    };
    openAccount();
    open("account-language", "language-page");
    expectChoice("zh-Hans");

    // The first action (what AT-SPI's doAction(0) runs) chooses the row.
    QAccessibleInterface* german = QAccessible::queryAccessibleInterface(item("language-option-de"));
    ASSERT_TRUE(german && german->actionInterface());
    // The action is taken by position and not by name, as a client calling doAction(0) would do.
    const QStringList actions = german->actionInterface()->actionNames();
    ASSERT_FALSE(actions.isEmpty());
    german->actionInterface()->doAction(actions.front());
    ASSERT_TRUE(waitFor([&] { return text("mac-detail-title") == "Sprache"; })) << shown();
    EXPECT_EQ(L10n::preferenceStore().string(L10n::selectionKey).value_or(""), "de");
    expectChoice("de");
    EXPECT_EQ(item("language-check-de")->opacity(), 1.0);
    EXPECT_EQ(item("language-check-zh-Hans")->opacity(), 0.0);
    // The chosen row's action again leaves it chosen.
    german->actionInterface()->doAction(actions.front());
    // Nothing should change here, so there is no condition to wait for. The short pause gives a
    // wrong change time to show itself.
    waitFor([] { return false; }, 50);
    expectChoice("de");

    // The page made anew reads the same; a click moves the check, a click
    // on the checked row keeps it.
    click("mac-detail-back");
    // The old page has to be gone as well, or the next lookups could still find its rows instead
    // of those of the new page.
    ASSERT_TRUE(waitFor([&] { return shows("account-security") && !shows("language-page"); })) << shown();
    open("account-language", "language-page");
    expectChoice("de");
    click("language-option-ja");
    // The stored code is waited for directly, which avoids depending on a Japanese title text.
    ASSERT_TRUE(waitFor([&] { return L10n::preferenceStore().string(L10n::selectionKey) == "ja"; })) << shown();
    expectChoice("ja");
    click("language-option-ja");
    waitFor([] { return false; }, 50);
    expectChoice("ja");
}

// A screen reader user goes through the window by the controls' own
// actions alone (AT-SPI's doAction(0)), no pointer: the tabs, the hub's
// entries, a language, the back control, the connect screen's rows.
TEST_F(AccountWindow, EveryStepOfAPathAnswersTheAccessibilityPress) {
    openAccount();
    // Starting from the connect tab makes the first step a real change, since openAccount() leaves
    // the account tab open.
    click("mac-tab-connect");
    ASSERT_TRUE(waitFor([&] { return shows("connect-view"); })) << shown();
    const auto press = [&](const char* objectName) {
        QQuickItem* control = item(objectName);
        // Visibility is checked because an action can be called on a hidden control, which a user
        // could not reach.
        ASSERT_TRUE(control && control->isVisible()) << objectName << "; shown: " << shown();
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
        ASSERT_TRUE(face && face->actionInterface()) << objectName;
        const QStringList actions = face->actionInterface()->actionNames();
        ASSERT_FALSE(actions.isEmpty()) << objectName;
        face->actionInterface()->doAction(actions.front());
    };
    // Each step starts on the screen the one before it left, so the order matters. The condition
    // beside a control tells when its press has taken effect; after the back control, it also
    // demands that the old page is gone.
    const struct {
        const char* control;
        std::function<bool()> then;
    } steps[] = {
        {"mac-tab-account", [&] { return shows("account-security"); }},
        {"account-language", [&] { return shows("language-page"); }},
        {"language-option-de", [&] { return text("mac-detail-title") == "Sprache"; }},
        {"mac-detail-back", [&] { return shows("account-security") && !shows("language-page"); }},
        {"account-security", [&] { return shows("security-page"); }},
        {"mac-detail-back", [&] { return shows("account-language") && !shows("security-page"); }},
        {"mac-tab-connect", [&] { return shows("connect-view") && shows("vpn-region"); }},
        {"vpn-region", [&] { return shows("vpn-region-list"); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.control);
        press(step.control);
        // A failed ASSERT inside press() leaves only that lambda. This wait is what ends the test
        // at the step that did not get through.
        ASSERT_TRUE(waitFor(step.then)) << shown();
    }
}

TEST_F(AccountWindow, ReferralsShowTheCodeAndItsShareButtons) {
    openAccount();
    // The route is set before the page is opened, because opening it loads the invitations. The
    // two entries differ in the case of the hint and of the status, which the expectations below
    // tell apart.
    backend.route("GET", "/v1/referrals/invitations", [](const tools::RecordedRequest&) {
        return tools::Answer::json(
            200, R"({"items":[{"id":"inv-1","status":"rewarded","invitee_hint":"Friend B***","created_at":"2026-03-02T10:00:00Z"},
                              {"id":"inv-2","status":"QUALIFIED","invitee_hint":"friend c***","created_at":"2026-03-04T10:00:00Z"}],
                     "server_time":"2026-03-05T10:00:00Z"})");
    });
    open("account-referrals", "referrals-page");
    ASSERT_TRUE(waitFor([&] { return shows("referral-summary") && !model->busy(); })) << shown();
    const QString code = text("referral-code");
    EXPECT_EQ(code.size(), 12);
    EXPECT_TRUE(shows("referral-share"));
    EXPECT_TRUE(shows("referral-share-link"));
    // The code must stand at the very end of the link, with no other parameter after it.
    EXPECT_TRUE(adapter()->invitationURL().endsWith("?ref=" + code)) << adapter()->invitationURL().toStdString();
    EXPECT_TRUE(adapter()->shareText().contains(code));
    EXPECT_EQ(text("referral-figure-0"), "0");

    const QVariantList invitations = adapter()->invitations();
    ASSERT_EQ(invitations.size(), 2);
    // "Friend B***" is translated to the Chinese word for friend, while "friend c***" stays as
    // sent, so the prefix is matched with its capital. The status texts say that both rewards were
    // issued and that the first payment is awaited.
    EXPECT_EQ(invitations[0].toMap()["invitee"].toString(), "好友B***");
    EXPECT_EQ(invitations[0].toMap()["status"].toString(), "双方奖励已发放");
    EXPECT_EQ(invitations[1].toMap()["invitee"].toString(), "friend c***");
    EXPECT_EQ(invitations[1].toMap()["status"].toString(), "等待首次付款");

    // Checked before the click, so the note that appears afterwards can only come from the copy.
    EXPECT_FALSE(shows("referral-copied"));
    click("referral-copy");
    EXPECT_TRUE(waitFor([&] { return shows("referral-copied"); }));
    EXPECT_FALSE(shows("referral-rules-text"));
    click("referral-rules");
    EXPECT_TRUE(waitFor([&] { return shows("referral-rules-text"); }));
}

// The permission is turned on and off again, and each time both the adapter and the stored
// preference must follow. Then the test goes back to the hub and signs out.
TEST_F(AccountWindow, SignOutAndTheSecurityPagesSwitch) {
    openAccount();
    open("account-security", "security-page");
    ui::AccountAdapter* account = adapter();
    ASSERT_TRUE(account);
    EXPECT_FALSE(account->browserControlApproved());
    click("browser-control-permission");
    ASSERT_TRUE(waitFor([&] { return account->browserControlApproved(); }));
    EXPECT_EQ(model->preferences().boolean("browser-control-approved-v1"), true);
    click("browser-control-permission");
    ASSERT_TRUE(waitFor([&] { return !account->browserControlApproved(); }));
    EXPECT_EQ(model->preferences().boolean("browser-control-approved-v1"), false);

    click("mac-detail-back");
    ASSERT_TRUE(waitFor([&] { return shows("account-logout"); })) << shown();
    click("account-logout");
    ASSERT_TRUE(waitFor([&] { return !model->user() && !model->busy(); })) << shown();
    EXPECT_EQ(backend.requests("POST", "/v1/auth/logout").size(), 1U);
}

// "忘记密码？" on the password page: off while the model is busy; the sheet
// starts with the signed-in address, and a finished reset signs out.
TEST_F(AccountWindow, TheForgottenPasswordResetStartsWithTheUsersAddressAndSignsOut) {
    openAccount();
    open("account-security", "security-page");
    open("security-change-password", "change-password-page");
    ASSERT_TRUE(waitFor([&] { return !model->busy(); }));
    // Holding this answer keeps the refresh unfinished, so the model stays busy for as long as the
    // button is examined. Without it the busy time could be over before the check.
    backend.hold("GET", "/v1/entitlements/current");
    ASSERT_TRUE(runtime->controller().model()->refresh());
    ASSERT_TRUE(waitFor([&] { return model->busy(); }));
    EXPECT_FALSE(enabled("security-forgot-password"));
    // The answer has to be released before the next wait, which needs the model to become idle.
    backend.release("GET", "/v1/entitlements/current");
    ASSERT_TRUE(waitFor([&] { return !model->busy() && enabled("security-forgot-password"); }));

    click("security-forgot-password");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-send"); })) << shown();
    // The address is already filled in, so the test sends the code without typing one.
    EXPECT_EQ(text("password-reset-email"), "ada@example.com");
    click("password-reset-send");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-code"); })) << shown();
    const std::optional<std::string> code = backend.mailedCode("ada@example.com");
    ASSERT_TRUE(code);
    type("password-reset-code", QString::fromStdString(*code));
    type("password-reset-password", "new password");
    type("password-reset-confirmation", "new password");
    click("password-reset-submit");
    ASSERT_TRUE(waitFor([&] { return !model->user() && !model->busy(); })) << shown();
    EXPECT_EQ(model->notice().value_or(""), "账号已更新，请重新登录。");
    EXPECT_EQ(backend.requests("POST", "/v1/auth/password-reset/confirm").size(), 1U);
    // Both are needed: the sign-in screen is up and the reset sheet no longer covers it.
    EXPECT_TRUE(waitFor([&] { return shows("auth-title") && !shows("password-reset-code"); })) << shown();
}

// The refresh of the referrals page loads the referrals, then refreshes the
// account; a failed load refreshes nothing and shows its failure.
TEST_F(AccountWindow, TheReferralRefreshLoadsThenRefreshesTheAccount) {
    openAccount();
    open("account-referrals", "referrals-page");
    // The first load has to be finished, or its requests would still be added to the counts taken
    // below.
    ASSERT_TRUE(waitFor([&] { return shows("referral-summary") && !model->busy(); })) << shown();
    const auto count = [&](const char* path) { return backend.requests("GET", path).size(); };
    struct Case {
        const char* name;
        bool loadFails;
    };
    // The failing case comes last because its alert stays up, and it is looked for after the loop.
    for (const Case c : {Case{"loaded", false}, Case{"load fails", true}}) {
        SCOPED_TRACE(c.name);
        // Only the referrals request gets the 503. The invitations are still asked for in both
        // cases, as their count shows.
        if (c.loadFails) backend.script("GET", "/v1/referrals", tools::Answer::error(503, "unavailable"));
        // The backend counts from the start of the test, so each round takes its own starting
        // values and compares differences.
        const std::size_t referrals = count("/v1/referrals"), invitations = count("/v1/referrals/invitations"),
                          refreshes = count("/v1/entitlements/current");
        click("referral-refresh");
        // Idle alone is not enough, since the model may not be busy yet right after the click. The
        // new request proves that the refresh has begun.
        ASSERT_TRUE(waitFor([&] { return count("/v1/referrals") == referrals + 1 && !model->busy(); })) << shown();
        EXPECT_EQ(count("/v1/referrals/invitations"), invitations + 1);
        // A loaded round adds one account refresh, for example from 2 to 3. A failed one leaves
        // the count where it was.
        EXPECT_EQ(count("/v1/entitlements/current"), refreshes + (c.loadFails ? 0 : 1));
        EXPECT_EQ(model->error().has_value(), c.loadFails);
    }
    EXPECT_TRUE(waitFor([&] { return shows("operation-alert-ok"); })) << shown();
}

// The about page: the website goes to the desktop's browser; the policy is
// pushed read-only and back returns to the page.
TEST_F(AccountWindow, AboutOpensTheWebsiteAndShowsThePolicyReadOnly) {
    OpenedURLs opened;
    // The handler keeps a pointer to a local object, so it has to be removed before that object
    // goes away. It takes https addresses only.
    QDesktopServices::setUrlHandler("https", &opened, "open");
    openAccount();
    open("account-about", "about-page");
    click("about-website");
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(opened.urls.size(), 1U);
    EXPECT_EQ(opened.urls[0].toString(), adapter()->websiteURL());
    EXPECT_EQ(opened.urls[0].host(), adapter()->websiteHost());

    open("about-privacy", "privacy-policy-page");
    EXPECT_TRUE(shows("privacy-policy-content"));
    // The buttons that would answer or close a disclosure must be missing, since the text is only
    // being read here.
    EXPECT_FALSE(shows("privacy-confirm"));
    EXPECT_FALSE(shows("privacy-close"));
    EXPECT_TRUE(shows("mac-tab-bar")) << "a page of the account tab, not a sheet";
    click("mac-detail-back");
    ASSERT_TRUE(waitFor([&] { return shows("about-page") && !shows("privacy-policy-page"); })) << shown();
    EXPECT_EQ(store.boolean("vpn-data-disclosure-v1"), true) << "reading changes nothing";
}

// Three cases in one folder: a file that is not there is skipped, one that is not valid UTF-8 is
// skipped, and an empty one is kept with an empty text.
TEST(AccountNotices, MissingUnreadableAndEmptyFiles) {
    TempFolder folder;
    const auto write = [&](const std::string& name, const std::string& bytes) {
        // Binary mode writes the bytes unchanged. The stream is a temporary, so the file is closed
        // and complete when the statement ends.
        std::ofstream(folder / (name + ".txt"), std::ios::binary) << bytes;
    };
    write("Corvane-GPL", "GPL text");
    // The bytes 0xff and 0xfe never occur in UTF-8, so this file cannot be read as text.
    write("OpenSSL-License", "bad \xff\xfe bytes");
    write("Spdlog-License", "");
    write("Qt-License", "Qt \xe6\x96\x87");
    const auto notices = ui::accountnotices::read(folder.path());
    std::vector<std::string> names;
    for (const auto& notice : notices) names.push_back(notice.name);
    // Qt comes after Spdlog, so the result is not sorted by name.
    EXPECT_EQ(names, (std::vector<std::string>{"Corvane-GPL", "Spdlog-License", "Qt-License"}));
    EXPECT_EQ(notices[1].text, "");
    EXPECT_TRUE(ui::accountnotices::read(std::nullopt).empty());
}

TEST(AccountNotices, TheBuildTreeHoldsTheSixAndTheShippedComponents) {
    const auto folder = ui::accountnotices::folder();
    ASSERT_TRUE(folder);
    const auto notices = ui::accountnotices::read(folder);
    std::vector<std::string> names;
    for (const auto& notice : notices) names.push_back(notice.name);
    // read() leaves out files it cannot use, so equal lists mean that none is missing and that the
    // order is kept.
    EXPECT_EQ(names, ui::accountnotices::names());
    // An empty file would pass the comparison of names, so the length is checked too.
    for (const auto& notice : notices) EXPECT_GT(notice.text.size(), 100U) << notice.name;
}

}  // namespace
}  // namespace orvinta::testing

#include "AccountWindowTests.moc"
