#pragma once

#include <QObject>
#include <QString>

class QQmlEngine;

namespace orvinta::ui {

class AppModelAdapter;
class LoginDraft;

// Makes the forms of the sign-in screens for the window's QML (`signInScreens`).
class SignInScreens final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The form of one sign-in screen; `model` is null in front of the privacy gate.
    Q_INVOKABLE QObject* signInForm(orvinta::ui::AppModelAdapter* model, orvinta::ui::LoginDraft* draft);
    Q_INVOKABLE QObject* passwordResetForm(orvinta::ui::AppModelAdapter* model, const QString& email);

    // Sets what the web view needs before the application object exists;
    // loads nothing of it.
    static void prepareApplication();
};

}  // namespace orvinta::ui
