/*
 * Runs a password reset as two requests against the API client: sendCode asks for a code, and
 * confirmReset sends that code with the new password. Both set busy_ and clear the old error, run
 * a coroutine on the model's main executor and end in finish, which stores a failure and releases
 * busy_. The coroutines hold the form through a QPointer, so it may be destroyed while a request
 * is under way.
 */
#include "PasswordResetForm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "Orvinta_For_Mac/AppModel.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "SignInForm.hpp"

namespace orvinta::ui {
namespace asio = boost::asio;

PasswordResetForm::PasswordResetForm(AppModelAdapter* model, const QString& email, QObject* parent)
    : QObject(parent), model_(model), email_(email) {}

// The address is fixed while a request runs and once a code was sent, so the code is confirmed for
// the address it was requested for. changeEmail unlocks it.
void PasswordResetForm::setEmail(const QString& value) {
    if (email_ == value || sent_ || busy_) return;
    email_ = value;
    emit changed();
}

void PasswordResetForm::setCode(const QString& value) {
    if (code_ == value) return;
    code_ = value;
    emit changed();
}

void PasswordResetForm::setPassword(const QString& value) {
    if (password_ == value) return;
    password_ = value;
    emit changed();
}

void PasswordResetForm::setConfirmation(const QString& value) {
    if (confirmation_ == value) return;
    confirmation_ = value;
    emit changed();
}

void PasswordResetForm::setError(const QString& value) {
    if (error_ == value) return;
    error_ = value;
    emit changed();
}

// The code is counted without surrounding white space, and a limit of 44 is enough to tell 43
// characters from a longer text. The password is taken untrimmed, and its upper bound is in UTF-8
// bytes: 512 two-byte characters fill the 1024.
bool PasswordResetForm::canReset() const {
    return !busy_ && characterCount(code_.trimmed(), codeLength + 1) == codeLength && hasMinimumLength(password_) &&
           password_.toUtf8().size() <= maximumPasswordBytes && confirmation_ == password_;
}

// Emits one changed signal that also covers the fields the coroutine set just before calling this.
void PasswordResetForm::finish(const std::exception_ptr& failure) {
    if (failure) error_ = QString::fromStdString(errorText(failure));
    busy_ = false;
    emit changed();
}

void PasswordResetForm::sendCode() {
    if (!model_ || busy_) return;
    busy_ = true;
    error_.clear();
    emit changed();
    const QString trimmed = email_.trimmed();
    const std::shared_ptr<APIClient> api = model_->model().api();
    // The lambda captures nothing and takes its values as parameters, because those are copied
    // into the coroutine frame and outlive this call.
    asio::co_spawn(
        model_->model().mainExecutor(),
        [](QPointer<PasswordResetForm> self, std::shared_ptr<APIClient> api, QString trimmed) -> asio::awaitable<void> {
            std::exception_ptr failure;
            try {
                co_await api->requestPasswordReset(trimmed.toStdString());
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self) co_return;
            if (!failure) {
                // Keeps the trimmed address that was really sent, so confirmReset uses the same
                // one.
                self->email_ = trimmed;
                self->sent_ = true;
            }
            self->finish(failure);
        }(QPointer(this), api, trimmed),
        asio::detached);
}

void PasswordResetForm::confirmReset() {
    if (!model_ || !canReset()) return;
    busy_ = true;
    error_.clear();
    emit changed();
    const std::shared_ptr<APIClient> api = model_->model().api();
    asio::co_spawn(
        model_->model().mainExecutor(),
        [](QPointer<PasswordResetForm> self, std::shared_ptr<APIClient> api, std::string email, std::string code,
           std::string password) -> asio::awaitable<void> {
            std::exception_ptr failure;
            try {
                co_await api->confirmPasswordReset(email, code, password);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self) co_return;
            if (!failure) {
                self->code_.clear();
                self->password_.clear();
                self->confirmation_.clear();
                self->completed_ = true;
                // Emitted before finish, so busy_ is still true while directly connected handlers
                // run.
                emit self->passwordReset(self->email_);
            }
            self->finish(failure);
        }(QPointer(this), api, email_.toStdString(), code_.trimmed().toStdString(), password_.toStdString()),
        asio::detached);
}

void PasswordResetForm::changeEmail() {
    if (busy_) return;
    sent_ = false;
    code_.clear();
    password_.clear();
    confirmation_.clear();
    emit changed();
}

}  // namespace orvinta::ui
