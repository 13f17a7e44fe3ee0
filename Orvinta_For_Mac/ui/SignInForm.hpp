#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <string>

#include "AppModelAdapter.hpp"
#include "InlineAuthVerification.hpp"
#include "LoginDraft.hpp"

namespace orvinta::ui {

// User-perceived characters (not code units), counted up to `limit`.
int characterCount(const QString& text, int limit);
// Whether a password has at least this many characters.
inline bool hasMinimumLength(const QString& password, int characters = 8) {
    return characterCount(password, characters) >= characters;
}

// The sign-in and registration form over the shared draft: the inline error,
// the address still waiting for activation, the inline verification and the
// operations, which run through the app model one at a time. Without a model
// (in front of the privacy gate) nothing can be submitted. GUI thread only.
class SignInForm final : public QObject {
    Q_OBJECT
    Q_PROPERTY(orvinta::ui::InlineAuthVerification* verification READ verification CONSTANT)
    Q_PROPERTY(QString authError READ authError NOTIFY changed)
    Q_PROPERTY(bool hasAuthError READ hasAuthError NOTIFY changed)
    Q_PROPERTY(QString activationEmail READ activationEmail NOTIFY changed)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)
    Q_PROPERTY(bool offersResend READ offersResend NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
public:
    SignInForm(AppModelAdapter* model, LoginDraft* draft, QObject* parent = nullptr);
    ~SignInForm() override;

    InlineAuthVerification* verification() { return &verification_; }
    QString authError() const { return authError_; }
    bool hasAuthError() const { return !authError_.isEmpty(); }
    QString activationEmail() const { return activationEmail_; }
    bool canSubmit() const;
    bool offersResend() const;
    bool busy() const { return model_ && model_->busy(); }

    // The screen came into view, or its mode or language changed: clears
    // the error and prepares a verification for the current action.
    Q_INVOKABLE void appear();
    // The screen left the view: the verification is dropped.
    Q_INVOKABLE void leave();
    Q_INVOKABLE void submit();
    Q_INVOKABLE void resendActivation();
    Q_INVOKABLE void retry();

signals:
    void changed();

private:
    std::string action() const;
    void prepare();
    void setAuthError(const QString& value);
    void operationFailed(const std::exception_ptr& failure, const std::string& email);

    QPointer<AppModelAdapter> model_;
    QPointer<LoginDraft> draft_;
    InlineAuthVerification verification_;
    QString authError_;
    QString activationEmail_;
    bool shown_ = false;
};

}  // namespace orvinta::ui
