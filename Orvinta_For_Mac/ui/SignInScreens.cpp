#include "SignInScreens.hpp"

#include <QCoreApplication>
#include <QQmlEngine>

#include "PasswordResetForm.hpp"
#include "SignInForm.hpp"

namespace orvinta::ui {

QObject* SignInScreens::signInForm(AppModelAdapter* model, LoginDraft* draft) {
    auto* form = new SignInForm(model, draft);
    QQmlEngine::setObjectOwnership(form, QQmlEngine::JavaScriptOwnership);
    return form;
}

QObject* SignInScreens::passwordResetForm(AppModelAdapter* model, const QString& email) {
    auto* form = new PasswordResetForm(model, email);
    QQmlEngine::setObjectOwnership(form, QQmlEngine::JavaScriptOwnership);
    return form;
}

void SignInScreens::prepareApplication() {
    // Qt WebEngine draws through a context shared with the window's; the
    // module itself is loaded only with the first verification page.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

}  // namespace orvinta::ui
