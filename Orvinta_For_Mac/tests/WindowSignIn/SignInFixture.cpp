/*
 * Drives the sign-in screen for the tests by finding QML items by object name and reaching the C++
 * form behind them. showSignIn comes first, because form and verification give null until the
 * login item exists. serveVerification belongs before it when the first challenge should need a
 * page.
 */
#include "SignInFixture.hpp"

#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QQuickItem>

namespace orvinta::testing {

// The window goes first, so no page is still open when its web origin is destroyed.
SignInTest::~SignInTest() {
    closeWindow();
    web.reset();
}

void SignInTest::showSignIn() {
    start(true);
    ASSERT_TRUE(runtime->load());
    runtime->show();
    ASSERT_TRUE(waitFor([&] { return model && model->restored() && shows("auth-title"); })) << shown();
}

void SignInTest::type(const char* objectName, const QString& text) {
    QQuickItem* field = item(objectName);
    ASSERT_TRUE(field && field->isVisible()) << "no field " << objectName << "; shown: " << shown();
    field->forceActiveFocus();
    QMetaObject::invokeMethod(field, "selectAll");
    // With everything selected, Backspace empties the field; other text replaces the selection
    // through the commit below.
    if (text.isEmpty()) {
        QTest::keyClick(runtime->window(), Qt::Key_Backspace);
        return;
    }
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(field, &commit);
}

ui::SignInForm* SignInTest::form() const {
    QQuickItem* login = item("auth-login");
    return login ? qobject_cast<ui::SignInForm*>(login->property("form").value<QObject*>()) : nullptr;
}

ui::InlineAuthVerification* SignInTest::verification() const {
    ui::SignInForm* current = form();
    return current ? current->verification() : nullptr;
}

bool SignInTest::enabled(const char* objectName) const {
    const QQuickItem* found = item(objectName);
    return found && found->isEnabled();
}

void SignInTest::serveVerification(tools::LocalBackend::VerificationPage page) {
    if (!web) {
        tools::LocalBackend::Options options;
        options.port = 15173;
        web = std::make_unique<tools::LocalBackend>(options);
    }
    web->setVerificationPage(page);
    backend.setVerificationRequired(true);
}

bool SignInTest::waitForPhase(const char* phase, int milliseconds) {
    // Looks the form up again on each poll, so waiting may begin before it exists.
    return waitFor([&] { return verification() && verification()->phase() == QLatin1String(phase); }, milliseconds);
}

}  // namespace orvinta::testing
