// Sign-in and registration through the real window against the local backend.

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>

#include "Appearance.hpp"
#include "Fonts.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "SignInFixture.hpp"

namespace orvinta::testing {
namespace {

using Page = tools::LocalBackend::VerificationPage;

// Runs the code through the app's own error wording, so the expectations below follow a changed
// text and check only which problem is shown.
QString problemText(const char* code) {
    return QString::fromStdString(errorText(std::make_exception_ptr(APIProblem(code, 400, ""))));
}

class SignInWindow : public SignInTest {};

TEST_F(SignInWindow, SignsInAndReachesTheMainScreenWithThePasswordCleared) {
    backend.grantEntitlement(backend.addUser("ada@example.com", "correct horse"));
    showSignIn();
    // Both fields are still empty here, which is enough to keep the button off.
    EXPECT_FALSE(enabled("auth-submit"));
    type("auth-email", "ada@example.com");
    type("auth-password", "correct horse");
    ASSERT_TRUE(waitFor([&] { return enabled("auth-submit"); })) << shown();
    click("auth-submit");
    ASSERT_TRUE(waitFor([&] { return shows("mac-tab-bar"); })) << shown();
    EXPECT_EQ(model->user()->email, "ada@example.com");
    // The tab bar may come up before the operation ends, so the draft is checked only once the
    // model is idle.
    ASSERT_TRUE(waitFor([&] { return !model->busy(); }));
    // After success the password is wiped from the draft while the address stays.
    EXPECT_TRUE(draft().password().isEmpty());
    EXPECT_EQ(draft().email(), "ada@example.com");
    const auto logins = backend.requests("POST", "/v1/auth/login");
    ASSERT_EQ(logins.size(), 1u);
    // This device registers under the screen's device name.
    bool named = false;
    // Searches the top-level values of each request body, whatever the endpoint. A body that isn't
    // a JSON object yields an empty object, and a value that isn't a string yields an empty
    // string, so neither can match the name.
    for (const auto& request : backend.requests()) {
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object();
        for (const QJsonValue value : body)
            named = named || value.toString().toStdString() == L10n::text("我的 Mac");
    }
    EXPECT_TRUE(named);
}

TEST_F(SignInWindow, AWrongPasswordShowsTheInlineErrorAndKeepsWhatWasTyped) {
    backend.addUser("ada@example.com", "correct horse");
    showSignIn();
    type("auth-email", "ada@example.com");
    // Five characters are enough in sign-in mode, so the button goes on and the refusal comes from
    // the backend.
    type("auth-password", "wrong");
    ASSERT_TRUE(waitFor([&] { return enabled("auth-submit"); })) << shown();
    click("auth-submit");
    ASSERT_TRUE(waitFor([&] { return shows("auth-inline-error"); })) << shown();
    EXPECT_EQ(text("auth-inline-error"), problemText("invalid_credentials"));
    EXPECT_EQ(spoken("auth-inline-error"), problemText("invalid_credentials")) << "a screen reader reads the error";
    // A refused login belongs to the form; the general alert must stay away, and the typed text
    // must survive for another try.
    EXPECT_FALSE(shows("operation-alert"));
    EXPECT_FALSE(model->user().has_value());
    EXPECT_EQ(draft().password(), "wrong");
    EXPECT_EQ(text("auth-email"), "ada@example.com");

    // A mode change clears the error.
    click("auth-toggle");
    ASSERT_TRUE(waitFor([&] { return !shows("auth-inline-error") && draft().registering(); })) << shown();
}

TEST_F(SignInWindow, TheModeSwitchMovesTheRolesAndTheFields) {
    showSignIn();
    EXPECT_TRUE(shows("auth-forgot-password"));
    EXPECT_FALSE(shows("auth-referral-code"));
    EXPECT_EQ(item("auth-submit")->property("text").toString(), "登录账户");
    EXPECT_EQ(item("auth-password")->property("placeholderText").toString(), "密码");
    click("auth-toggle");
    // The title is the sign that the mode change has reached the screen; the checks after it read
    // the items without waiting.
    ASSERT_TRUE(waitFor([&] { return text("auth-title") == "注册"; })) << shown();
    EXPECT_EQ(item("auth-submit")->property("text").toString(), "创建账户");
    EXPECT_EQ(item("auth-toggle")->property("text").toString(), "登录账户");
    EXPECT_TRUE(shows("auth-referral-code"));
    EXPECT_FALSE(shows("auth-forgot-password"));
    EXPECT_EQ(item("auth-password")->property("placeholderText").toString(), "密码（至少 8 位）");
    // The password field hides what is typed and keeps it from the input method.
    QQuickItem* password = item("auth-password");
    EXPECT_EQ(password->property("echoMode").toInt(), 2);  // TextInput.Password
    const int hints = password->property("inputMethodHints").toInt();
    // Each flag is tested on its own, so other hints may be set as well without failing the test.
    for (const int hint : {int(Qt::ImhSensitiveData), int(Qt::ImhNoPredictiveText), int(Qt::ImhHiddenText)})
        EXPECT_EQ(hints & hint, hint);
}

// Which passwords and addresses let the submit button go (no verification asked).
TEST_F(SignInWindow, SubmitNeedsAnAddressAndAPasswordLongEnoughForTheMode) {
    showSignIn();
    // In this phase no proof is needed, so the button depends on the two fields and the mode
    // alone.
    ASSERT_TRUE(waitForPhase("disabled"));
    struct Case {
        bool registering;
        QString email;
        QString password;
        bool enabled;
    };
    // Tells counting characters from counting units: seven of these are 14 UTF-16 units and 21
    // UTF-8 bytes, yet must still fall short of the minimum of 8, while eight pass.
    const QString combining = QString::fromUtf8("e\xCC\x81");  // e + combining acute: one character
    // Sign-in takes any password that isn't empty, so "x" passes; registration starts at 8
    // characters, so "1234567" is refused and "12345678" accepted. The last row has 8 Chinese
    // characters and passes like 8 Latin ones.
    const std::vector<Case> cases{
        {false, "ada@example.com", "x", true},
        {false, "ada@example.com", "", false},
        {false, "", "secret", false},
        {false, "   ", "secret", true},  // spaces count as filled in
        {true, "ada@example.com", "1234567", false},
        {true, "ada@example.com", "12345678", true},
        {true, "ada@example.com", combining.repeated(7), false},
        {true, "ada@example.com", combining.repeated(8), true},
        {true, "ada@example.com", QString::fromUtf8("密码密码密码密码"), true},
    };
    for (const Case& c : cases) {
        // Sets the mode on the draft directly, then waits for the verification to settle again
        // before typing, since a mode change prepares it anew.
        draft().setRegistering(c.registering);
        ASSERT_TRUE(waitForPhase("disabled"));
        type("auth-email", c.email);
        type("auth-password", c.password);
        EXPECT_TRUE(waitFor([&] { return enabled("auth-submit") == c.enabled; }, 1000))
            << "registering " << c.registering << " email '" << c.email.toStdString() << "' password '"
            << c.password.toStdString() << "'";
    }
}

TEST_F(SignInWindow, RegistersWithVerificationThenSignInOffersToResendTheActivation) {
    // Has to precede showSignIn, so that the form finds verification required from its first
    // request.
    serveVerification(Page::proof);
    showSignIn();
    click("auth-toggle");
    ASSERT_TRUE(waitForPhase("verified")) << shown();
    EXPECT_EQ(verification()->state().challenge()->action, "register");
    type("auth-email", "new@example.com");
    type("auth-password", "long enough");
    ASSERT_TRUE(waitFor([&] { return enabled("auth-submit"); })) << shown();
    // Kept before the submit, because registering uses up this challenge and the return to sign-in
    // prepares another with a new ID.
    const std::string nonce = verification()->challengeID().toStdString();
    click("auth-submit");
    // Success leads back to sign-in mode with a notice and does not sign the user in.
    ASSERT_TRUE(waitFor([&] { return !draft().registering() && shows("auth-notice"); })) << shown();
    EXPECT_EQ(text("auth-notice"), "注册成功，激活邮件已写入开发邮箱。请点击邮件中的链接激活账户后再登录。");
    EXPECT_EQ(spoken("auth-notice"), text("auth-notice")) << "a screen reader reads the notice";
    EXPECT_EQ(spoken("auth-title"), "登录");
    const auto registrations = backend.requests("POST", "/v1/auth/register");
    ASSERT_EQ(registrations.size(), 1u);
    // The page builds its token from the nonce, so finding this nonce in the body ties the
    // registration to the very challenge that was on screen.
    EXPECT_NE(registrations[0].body.find("local-proof-" + nonce), std::string::npos);
    EXPECT_FALSE(model->user().has_value());
    EXPECT_EQ(draft().email(), "new@example.com");
    EXPECT_TRUE(shows("auth-resend-activation"));

    // A new check for sign-in; the account still waits for activation.
    ASSERT_TRUE(waitFor([&] { return verification()->state().challenge() &&
                                     verification()->state().challenge()->action == "login" &&
                                     verification()->phase() == "verified"; }, 15000)) << shown();
    // Nothing is typed before this click: the address and password from the registration are still
    // in the form.
    click("auth-submit");
    ASSERT_TRUE(waitFor([&] { return shows("auth-inline-error"); })) << shown();
    EXPECT_EQ(text("auth-inline-error"), problemText("email_activation_required"));
    EXPECT_TRUE(shows("auth-resend-activation"));
    // The refused login spent its proof, so the resend needs a freshly verified challenge before
    // its button can be used.
    ASSERT_TRUE(waitForPhase("verified")) << shown();
    ASSERT_TRUE(waitFor([&] { return enabled("auth-resend-activation"); }));
    click("auth-resend-activation");
    ASSERT_TRUE(waitFor([&] { return text("auth-notice") == "已请求重新发送激活邮件，请检查对应邮箱。"; })) << shown();
    EXPECT_EQ(backend.requests("POST", "/v1/auth/activation/resend").size(), 1u);

    // Only for exactly that address.
    type("auth-email", "new@example.co");
    EXPECT_TRUE(waitFor([&] { return !shows("auth-resend-activation"); }, 1000));
}

// Signed out behind the gate: the policy sheet is read-only and closes by
// "完成" (the kit's medium subheadline) or by back, leaving the form as it was.
TEST_F(SignInWindow, ThePrivacySheetIsReadOnlyAndClosesByDoneOrBack) {
    showSignIn();
    type("auth-email", "ada@example.com");
    // The expected face is taken at the current text scale, so the size comparison holds whatever
    // the scale is.
    const QFont medium = ui::fonts::font(ui::fonts::subheadlineMedium, ui::Appearance::shared().textScale());
    // Each round opens the sheet anew and must end with it closed, or the next click on the
    // privacy link would not reach the form.
    for (const char* closer : {"privacy-close", "mac-detail-back"}) {
        click("auth-privacy");
        ASSERT_TRUE(waitFor([&] { return shows("privacy-close") && shows("privacy-policy-content"); })) << shown();
        // Without a confirm button the sheet can only be read, not agreed to.
        EXPECT_FALSE(shows("privacy-confirm"));
        QQuickItem* done = item("privacy-close");
        EXPECT_EQ(done->property("text").toString(), "完成");
        // The font is read from the button's content item, which draws the label.
        const auto face = done->property("contentItem").value<QQuickItem*>()->property("font").value<QFont>();
        EXPECT_EQ(face.pixelSize(), medium.pixelSize());
        EXPECT_EQ(face.weight(), QFont::Medium);
        click(closer);
        ASSERT_TRUE(waitFor([&] { return !shows("privacy-close"); })) << closer << "; shown: " << shown();
        EXPECT_TRUE(shows("auth-title"));
        EXPECT_EQ(text("auth-email"), "ada@example.com");
    }
    // Reading and closing the sheet leaves the earlier acceptance stored as it was.
    EXPECT_EQ(store.boolean("vpn-data-disclosure-v1"), true);
}

TEST_F(SignInWindow, InFrontOfThePrivacyGateNothingCanBeSubmitted) {
    // Starts with the disclosure not accepted, which showSignIn can't do since it always starts
    // with it accepted.
    start(false);
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return shows("privacy-gate") && shows("auth-title"); })) << shown();
    type("auth-email", "ada@example.com");
    type("auth-password", "secret");
    // The same kind of input enables the button in sign-in mode elsewhere, so here it is the gate
    // that holds it back.
    EXPECT_FALSE(enabled("auth-submit"));
    EXPECT_FALSE(enabled("auth-forgot-password"));
    EXPECT_FALSE(shows("auth-verification"));
    EXPECT_FALSE(shows("auth-privacy"));
    EXPECT_TRUE(shows("privacy-accept"));
    // Switching the mode sends nothing, so it still works in front of the gate and keeps the
    // address.
    click("auth-toggle");
    ASSERT_TRUE(waitFor([&] { return draft().registering(); }));
    EXPECT_EQ(draft().email(), "ada@example.com");
}

}  // namespace
}  // namespace orvinta::testing
