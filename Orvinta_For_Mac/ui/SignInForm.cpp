/*
 * Turns the shared draft into API requests and their outcomes back into form state. An operation
 * runs in a fixed order: canSubmit() gates it, the draft's values are copied, takeProof() hands
 * over the verification for the action, and a coroutine given to the model's perform() does the
 * network work. Between its steps the coroutine relies on weak references to the form and draft,
 * so the screen may go away during a request. Failed logins and registrations return through
 * operationFailed(), which prepares the next verification. State changes reach QML through the one
 * changed() signal.
 */
#include "SignInForm.hpp"

#include <QTextBoundaryFinder>
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "Orvinta_For_Mac/AppModel.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Connection/VPNModeCoordinator.hpp"
#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::ui {
namespace asio = boost::asio;
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

std::optional<std::string> optionalText(const QString& value) {
    if (value.isEmpty()) return std::nullopt;
    return value.toStdString();
}

}  // namespace

// Stops at the limit, so a long text is not walked to its end: twelve characters with limit 8 give
// 8. Grapheme boundaries make a letter plus its combining accent one character; an empty text has
// no next boundary and gives 0.
int characterCount(const QString& text, int limit) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (count < limit && finder.toNextBoundary() > 0) ++count;
    return count;
}

SignInForm::SignInForm(AppModelAdapter* model, LoginDraft* draft, QObject* parent)
    : QObject(parent), model_(model), draft_(draft) {
    const auto notify = [this] { emit changed(); };
    if (model_) connect(model_, &AppModelAdapter::busyChanged, this, notify);
    if (draft_) {
        connect(draft_, &LoginDraft::emailChanged, this, notify);
        connect(draft_, &LoginDraft::passwordChanged, this, notify);
        // A verification is prepared for one action, login or register, so switching the mode
        // while the form is shown prepares a new one; a hidden form waits for the next appear().
        connect(draft_, &LoginDraft::registeringChanged, this, [this] {
            emit changed();
            if (shown_) appear();
        });
    }
    connect(&verification_, &InlineAuthVerification::changed, this, notify);
}

SignInForm::~SignInForm() = default;

std::string SignInForm::action() const { return draft_ && draft_->registering() ? "register" : "login"; }

// The minimum length is required only of a new password; a login accepts any non-empty one. The
// verification is asked last, and about the action of the current mode.
bool SignInForm::canSubmit() const {
    if (!model_ || model_->busy() || !draft_) return false;
    if (draft_->email().isEmpty()) return false;
    if (draft_->registering() ? !hasMinimumLength(draft_->password()) : draft_->password().isEmpty()) return false;
    return verification_.state().ready(action());
}

// Compared with the draft's present address: editing the email withdraws the offer, and typing the
// same address again brings it back.
bool SignInForm::offersResend() const {
    return draft_ && !draft_->registering() && !activationEmail_.isEmpty() && activationEmail_ == draft_->email();
}

void SignInForm::appear() {
    shown_ = true;
    if (!model_) return;
    setAuthError({});
    prepare();
}

// With shown_ cleared, a later mode switch no longer prepares a verification for a form that is
// out of view.
void SignInForm::leave() {
    shown_ = false;
    verification_.reset();
}

void SignInForm::prepare() {
    if (!model_) return;
    AppModel& model = model_->model();
    verification_.prepare(model.mainExecutor(), model.api(), action());
}

void SignInForm::retry() {
    if (!model_ || model_->busy()) return;
    prepare();
}

void SignInForm::setAuthError(const QString& value) {
    if (authError_ == value) return;
    authError_ = value;
    emit changed();
}

void SignInForm::operationFailed(const std::exception_ptr& failure, const std::string& email) {
    // A cancelled operation leaves the shown error and the verification as they are.
    if (isCancellation(failure)) return;
    setAuthError(qt(errorText(failure)));
    if (holdsProblem(failure, "email_activation_required")) {
        activationEmail_ = qt(email);
        emit changed();
    }
    // The failed attempt has taken its proof, so another try needs a new verification.
    prepare();
}

void SignInForm::submit() {
    if (!model_ || !draft_ || !canSubmit()) return;
    const std::string email = draft_->email().toStdString();
    std::string password = draft_->password().toStdString();
    const bool registering = draft_->registering();
    const std::optional<std::string> referral = optionalText(draft_->referralCode());
    std::optional<AuthVerificationProof> proof;
    try {
        // A throw here ends the submit before any request is started, with the reason shown
        // inline.
        proof = verification_.takeProof(action());
    } catch (...) {
        setAuthError(qt(errorText(std::current_exception())));
        return;
    }
    setAuthError({});
    const std::weak_ptr<AppModel> weak = model_->sharedModel();
    const QPointer<SignInForm> form(this);
    const QPointer<LoginDraft> draft(draft_);
    if (registering) {
        (void)model_->model().perform(
            [weak, form, draft, email, password, referral, proof]() -> asio::awaitable<void> {
                const std::shared_ptr<AppModel> model = weak.lock();
                if (!model) co_return;
                std::exception_ptr failure;
                try {
                    const std::shared_ptr<APIClient> api = model->api();
                    const RegistrationReceipt receipt =
                        co_await api->registerWithReceipt(email, password, referral, proof);
                    if (form) {
                        // Set before the draft leaves register mode, so that offersResend() can
                        // already hold when the form turns to login.
                        form->activationEmail_ = receipt.activationRequired ? qt(email) : QString();
                        emit form->changed();
                    }
                    if (draft) draft->setRegistering(false);
                    model->setNotice(L10n::text(receipt.noticeKey()));
                } catch (...) {
                    failure = std::current_exception();
                }
                // Passes the submitted address, since the draft may have been edited during the
                // request.
                if (failure && form) form->operationFailed(failure, email);
            });
        return;
    }
    (void)model_->model().perform([weak, form, draft, email, password, proof]() -> asio::awaitable<void> {
        const std::shared_ptr<AppModel> model = weak.lock();
        if (!model) co_return;
        std::exception_ptr failure;
        try {
            const std::shared_ptr<APIClient> api = model->api();
            const NativeSession session = co_await api->login(email, password, L10n::text("我的 Mac"), proof);
            model->setUser(session.user);
            if (!model->restored()) model->setRestored(true);
            co_await model->refresh();
            const std::shared_ptr<VPNModeCoordinator> coordinator = model->vpnCoordinator();
            // Held weakly, so that keeping the body does not keep the model alive.
            const std::weak_ptr<AppModel> held = model;
            std::function<asio::awaitable<void>()> body = [held]() -> asio::awaitable<void> {
                if (const std::shared_ptr<AppModel> current = held.lock()) co_await current->discoverAfterLogin();
            };
            co_await coordinator->refresh(std::move(body));
            // Reached only after the login and both refreshes succeeded; a throw before this
            // leaves the password in place for another try.
            if (draft) draft->setPassword({});
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && form) form->operationFailed(failure, email);
    });
}

void SignInForm::resendActivation() {
    if (!model_ || !draft_ || draft_->registering() || !canSubmit() || !offersResend()) return;
    const std::string email = draft_->email().toStdString();
    const std::string password = draft_->password().toStdString();
    std::optional<AuthVerificationProof> proof;
    try {
        proof = verification_.takeProof("login");
    } catch (...) {
        setAuthError(qt(errorText(std::current_exception())));
        return;
    }
    setAuthError({});
    const std::weak_ptr<AppModel> weak = model_->sharedModel();
    const QPointer<SignInForm> form(this);
    (void)model_->model().perform([weak, form, email, password, proof]() -> asio::awaitable<void> {
        const std::shared_ptr<AppModel> model = weak.lock();
        if (!model) co_return;
        std::exception_ptr failure;
        try {
            const std::shared_ptr<APIClient> api = model->api();
            co_await api->resendRegistrationActivation(email, password, proof);
            model->setNotice(L10n::text("已请求重新发送激活邮件，请检查对应邮箱。"));
        } catch (...) {
            failure = std::current_exception();
        }
        if (!form) co_return;
        if (failure) form->setAuthError(qt(errorText(failure)));
        // Done after success too: the proof is taken either way, and a login or another resend
        // needs a new one.
        form->prepare();
    });
}

}  // namespace orvinta::ui
