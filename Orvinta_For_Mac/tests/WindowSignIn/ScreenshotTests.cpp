// Screenshots of the sign-in screens in German and Chinese, taken when
// ORVINTA_SIGNIN_SHOTS names a folder (screens.sh runs this under Xvfb).

#include <QDir>
#include <QImage>
#include <QQuickWindow>

#include "OrvintaCore/Core/L10n.hpp"
#include "SignInFixture.hpp"

namespace orvinta::testing {
namespace {

using Page = tools::LocalBackend::VerificationPage;
using namespace std::chrono_literals;

// Runs the same walk once per language; the parameter both picks the language and starts each file
// name.
class SignInScreenshots : public SignInTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        const char* folder = std::getenv("ORVINTA_SIGNIN_SHOTS");
        // Skipping here returns from SetUp and keeps the test body from running, so an ordinary
        // test run writes no pictures. TearDown still runs.
        if (!folder) GTEST_SKIP() << "ORVINTA_SIGNIN_SHOTS is not set";
        out = QString::fromUtf8(folder);
        QDir().mkpath(out);
        // Overrides the Chinese that the WindowTest constructor selects. Only "de" is tested for;
        // anything else gives Chinese.
        L10n::setSelection(std::string_view(GetParam()) == "de" ? AppLanguage::german : AppLanguage::simplifiedChinese);
    }
    void TearDown() override {
        // The limits and the language are shared by the whole process, so without this later tests
        // would run with the shortened limit or in German.
        ui::InlineAuthVerification::setLimitsForTesting(240s, 60s);
        L10n::setSelection(AppLanguage::simplifiedChinese);
    }
    void shot(const char* name) {
        // The condition never holds, so this is a 400 ms pause in which the loop keeps drawing and
        // layouts can settle.
        waitFor([] { return false; }, 400);
        const QImage image = runtime->window()->grabWindow();
        const QString file = out + "/" + GetParam() + "-" + name + ".png";
        EXPECT_TRUE(image.save(file)) << file.toStdString();
    }
    QString out;
};

// One continuous walk: each picture builds on the state the former step left, so a failed
// assertion also costs the pictures after it.
TEST_P(SignInScreenshots, Screens) {
    backend.addUser("ada@example.com", "correct horse");
    // The shorter second limit lets the failed state come within the five seconds waitFor() allows
    // by default.
    ui::InlineAuthVerification::setLimitsForTesting(240s, 1500ms);
    serveVerification(Page::proof);
    showSignIn();
    ASSERT_TRUE(waitForPhase("verified", 40000)) << verification()->phase().toStdString();
    shot("1-sign-in-verified");

    type("auth-email", "ada@example.com");
    type("auth-password", "wrong password");
    click("auth-submit");
    ASSERT_TRUE(waitFor([&] { return shows("auth-inline-error"); }));
    // The rejected sign-in is followed by a wait for a verified state, so that the picture shows
    // the error and not a verification in progress.
    ASSERT_TRUE(waitForPhase("verified"));
    shot("2-sign-in-error");

    click("auth-toggle");
    ASSERT_TRUE(waitForPhase("verified"));
    shot("3-registration");

    // Switched before the toggle, so that the verification for the other form meets a page that
    // does not answer. The proof page is put back after the failure picture.
    web->setVerificationPage(Page::silent);
    click("auth-toggle");
    ASSERT_TRUE(waitFor([&] { return shows("auth-verification-loading"); }));
    // The 400 ms pause in shot() fits inside the 1,500 ms limit, so the loading state is still
    // there when the picture is taken.
    shot("4-verification-loading");
    ASSERT_TRUE(waitFor([&] { return shows("auth-verification-failed"); }));
    shot("5-verification-failed");
    web->setVerificationPage(Page::proof);

    click("auth-forgot-password");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-send"); }));
    shot("6-reset-request");
    // No address is typed in the sheet; it comes from the sign-in form filled in earlier.
    click("password-reset-send");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-code"); }));
    // Long enough to enable the button but not the mailed code, which brings up the alert for
    // picture 8.
    type("password-reset-code", QString(43, QChar('x')));
    type("password-reset-password", "new password");
    type("password-reset-confirmation", "new password");
    shot("7-reset-code");
    click("password-reset-submit");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-alert-message"); }));
    shot("8-reset-alert");
    click("password-reset-alert-ok");
    const auto code = backend.mailedCode("ada@example.com");
    ASSERT_TRUE(code);
    // Only the code is typed again, since the sheet keeps both password fields after the alert.
    type("password-reset-code", QString::fromStdString(*code));
    click("password-reset-submit");
    ASSERT_TRUE(waitFor([&] { return shows("password-reset-success"); }));
    shot("9-reset-done");
}

INSTANTIATE_TEST_SUITE_P(Languages, SignInScreenshots, ::testing::Values("de", "zh"));

}  // namespace
}  // namespace orvinta::testing
