// The password reset sheet through the real window, with the code read from
// the local backend's mailbox.

#include <QQuickItem>

#include "SignInFixture.hpp"

namespace orvinta::testing {
namespace {

// Adds the shared way into the sheet's second step. Its assertions end only the helper, so after a
// failure in it the test body still runs on and may report more failures.
class PasswordResetWindow : public SignInTest {
protected:
    // The sheet open in its second step for ada@example.com.
    void openCodeStep() {
        backend.addUser("ada@example.com", "old password");
        showSignIn();
        // The spaces are there on purpose: the sheet takes the address over just as it was typed,
        // and trimming happens only when it is sent.
        type("auth-email", "  ada@example.com  ");
        click("auth-forgot-password");
        ASSERT_TRUE(waitFor([&] { return shows("password-reset-send"); })) << shown();
        EXPECT_EQ(text("password-reset-email"), "  ada@example.com  ");
        click("password-reset-send");
        ASSERT_TRUE(waitFor([&] { return shows("password-reset-code"); })) << shown();
    }
};

TEST_F(PasswordResetWindow, ResetsWithTheMailedCodeAndHandsTheAddressBack) {
    openCodeStep();
    // Sent trimmed, shown trimmed and locked.
    EXPECT_EQ(text("password-reset-email"), "ada@example.com");
    EXPECT_FALSE(enabled("password-reset-email"));
    EXPECT_FALSE(shows("password-reset-send"));
    // Looked up under the trimmed address, so finding a code here also shows that the spaces were
    // not sent.
    const auto code = backend.mailedCode("ada@example.com");
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 43u);
    // Puts an old password into the sign-in draft, so that the check after the reset can tell a
    // cleared password from one that was never there.
    draft().setPassword("old password");

    // The space and the tab around the code must not count towards its length, nor reach the
    // backend; the request body is checked for that below.
    type("password-reset-code", QString::fromStdString(" " + *code + "\t"));
    type("password-reset-password", "new password");
    type("password-reset-confirmation", "new password");
    ASSERT_TRUE(waitFor([&] { return enabled("password-reset-submit"); }))
        << text("password-reset-code").toStdString() << "|" << text("password-reset-password").toStdString() << "|"
        << text("password-reset-confirmation").toStdString() << "|" << shown();
    click("password-reset-submit");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-success"); })) << shown();
    const auto confirms = backend.requests("POST", "/v1/auth/password-reset/confirm");
    // Exactly one confirmation, so the click did not send the form twice.
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_NE(confirms[0].body.find("\"code\":\"" + *code + "\""), std::string::npos);
    // The address is handed back and the old password cleared as soon as the reset succeeds,
    // before the sheet is left.
    EXPECT_EQ(draft().email(), "ada@example.com");
    EXPECT_TRUE(draft().password().isEmpty());

    click("password-reset-back");
    ASSERT_TRUE(waitFor([&] { return !shows("password-reset-success"); })) << shown();
    EXPECT_EQ(text("auth-email"), "ada@example.com");
    EXPECT_TRUE(text("auth-password").isEmpty());
    // Signing in with the new password shows that the backend really changed it, not just that the
    // sheet said so.
    type("auth-password", "new password");
    click("auth-submit");
    ASSERT_TRUE(waitFor([&] { return model->user().has_value(); })) << shown();
}

// "关闭" leaves the sheet and hands nothing back; while a request runs it is
// off, Escape does not close the sheet and the progress covers the page.
TEST_F(PasswordResetWindow, CloseIsOffWhileARequestRunsAndLeavesTheFormAsItWas) {
    backend.addUser("ada@example.com", "old password");
    showSignIn();
    type("auth-email", "ada@example.com");
    type("auth-password", "typed");
    click("auth-forgot-password");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-send"); })) << shown();
    EXPECT_EQ(item("password-reset-close")->property("label").toString(), "关闭");

    // Has to be set before the click. Otherwise the backend could answer at once and the busy
    // state would be over before the test could look at it.
    backend.hold("POST", "/v1/auth/password-reset/request");
    click("password-reset-send");
    // The window's event loop runs the request, so it must keep turning here.
    ASSERT_TRUE(waitFor([&] { return backend.heldCount("POST", "/v1/auth/password-reset/request") >= 1; }))
        << shown();
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-busy"); })) << shown();
    EXPECT_FALSE(enabled("password-reset-close"));
    // click() asks only that the item is visible, so this sends a real mouse press at the disabled
    // button, and Escape then tries the other way out.
    click("password-reset-close");
    QTest::keyClick(runtime->window(), Qt::Key_Escape);
    EXPECT_TRUE(shows("password-reset-busy"));
    backend.release("POST", "/v1/auth/password-reset/request");
    // Reaching the code step shows that the held request survived both attempts to close.
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-code"); })) << shown();

    ASSERT_TRUE(enabled("password-reset-close"));
    click("password-reset-close");
    ASSERT_TRUE(waitFor([&] { return !shows("password-reset-code"); })) << shown();
    EXPECT_TRUE(shows("auth-title"));
    // Unlike after a successful reset, the typed password is still in the draft.
    EXPECT_EQ(draft().email(), "ada@example.com");
    EXPECT_EQ(draft().password(), "typed");
}

TEST_F(PasswordResetWindow, AWrongCodeShowsTheAlertAndKeepsTheStep) {
    openCodeStep();
    // Has the right length, so the form lets it through and the refusal has to come from the
    // backend.
    const QString wrong(43, QChar('A'));
    type("password-reset-code", wrong);
    type("password-reset-password", "new password");
    type("password-reset-confirmation", "new password");
    click("password-reset-submit");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-alert-message"); })) << shown();
    // Only asks that there is some text, which leaves the wording free to change.
    EXPECT_FALSE(text("password-reset-alert-message").isEmpty());
    click("password-reset-alert-ok");
    ASSERT_TRUE(waitFor([&] { return !shows("password-reset-alert-message"); }));
    // The alert must not cost the user what was typed: correcting the code alone is enough for
    // another try.
    EXPECT_EQ(text("password-reset-code"), wrong);
    EXPECT_EQ(text("password-reset-password"), "new password");

    // Back to the first step: the address can be edited, the rest is gone.
    click("password-reset-change-email");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-send"); })) << shown();
    EXPECT_TRUE(enabled("password-reset-email"));
    // The trimmed address from the request stays, not the spaced one first typed.
    EXPECT_EQ(text("password-reset-email"), "ada@example.com");
}

// When "重置密码" is enabled: the code's length after trimming, the password's
// characters and UTF-8 bytes, the confirmation.
TEST_F(PasswordResetWindow, ResetNeedsACodeOf43AndAPasswordWithinLimits) {
    openCodeStep();
    const QString code(43, QChar('c'));
    struct Case {
        QString code;
        QString password;
        QString confirmation;
        bool enabled;
    };
    // The cases sit on both sides of each limit: 42, 43 and 44 characters for the code, 7 and 8
    // characters for the password, 1,024 and 1,025 bytes at its upper end. The case with spaces
    // and a line break passes because 43 characters remain after trimming.
    const std::vector<Case> cases{
        {code, "12345678", "12345678", true},
        {QString(42, QChar('c')), "12345678", "12345678", false},
        {QString(44, QChar('c')), "12345678", "12345678", false},
        {"  " + code + "\n", "12345678", "12345678", true},
        {code, "1234567", "1234567", false},
        {code, "12345678", "12345679", false},
        {code, QString(1024, QChar('p')), QString(1024, QChar('p')), true},
        {code, QString(1025, QChar('p')), QString(1025, QChar('p')), false},
        // 341 three-byte characters are 1,023 bytes; 342 are 1,026.
        {code, QString::fromUtf8("密").repeated(341), QString::fromUtf8("密").repeated(341), true},
        {code, QString::fromUtf8("密").repeated(342), QString::fromUtf8("密").repeated(342), false},
    };
    // All cases share one open sheet, so the three fields are typed anew for each and no case
    // submits the form.
    for (const Case& c : cases) {
        type("password-reset-code", c.code);
        type("password-reset-password", c.password);
        type("password-reset-confirmation", c.confirmation);
        // The button may follow the typing a little later, so the expected state is waited for, up
        // to a second. A failure names the code in characters and the password in bytes, the units
        // of their upper limits.
        EXPECT_TRUE(waitFor([&] { return enabled("password-reset-submit") == c.enabled; }, 1000))
            << "code " << c.code.size() << " password " << c.password.toUtf8().size() << " bytes";
    }
}

}  // namespace
}  // namespace orvinta::testing
