/*
 * Holds the entered fields and the progress flags of a password reset for QML. One changed signal
 * serves every property, so a single edit makes all bindings read again, including canSend and
 * canReset, which are computed on each read and not stored. sent_ marks that a code was requested
 * and completed_ that the password was set, while busy_ keeps the two requests from overlapping.
 */
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>

#include "AppModelAdapter.hpp"

namespace orvinta::ui {

// The three steps of a password reset over the app model's API client:
// request a code, set the new password with it, done. Signs nobody in.
// GUI thread only.
class PasswordResetForm final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString confirmation READ confirmation WRITE setConfirmation NOTIFY changed)
    Q_PROPERTY(bool sent READ sent NOTIFY changed)
    Q_PROPERTY(bool completed READ completed NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString error READ error WRITE setError NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(bool canReset READ canReset NOTIFY changed)
public:
    // Measured after trimming; canReset accepts exactly this length.
    static constexpr int codeLength = 43;
    // Counts UTF-8 bytes, not characters.
    static constexpr int maximumPasswordBytes = 1024;

    PasswordResetForm(AppModelAdapter* model, const QString& email, QObject* parent = nullptr);

    QString email() const { return email_; }
    void setEmail(const QString& value);
    QString code() const { return code_; }
    void setCode(const QString& value);
    QString password() const { return password_; }
    void setPassword(const QString& value);
    QString confirmation() const { return confirmation_; }
    void setConfirmation(const QString& value);
    bool sent() const { return sent_; }
    bool completed() const { return completed_; }
    bool busy() const { return busy_; }
    QString error() const { return error_; }
    // An empty text clears the error.
    void setError(const QString& value);
    bool hasError() const { return !error_.isEmpty(); }
    bool canSend() const { return model_ && !busy_ && !email_.trimmed().isEmpty(); }
    bool canReset() const;

    Q_INVOKABLE void sendCode();
    Q_INVOKABLE void confirmReset();
    Q_INVOKABLE void changeEmail();

signals:
    void changed();
    // After a successful reset, with the address used.
    void passwordReset(const QString& email);

private:
    // Common end of both requests; a null pointer means success.
    void finish(const std::exception_ptr& failure);

    // Turns null when the adapter is destroyed; sendCode and confirmReset check it before use.
    QPointer<AppModelAdapter> model_;
    QString email_;
    QString code_;
    QString password_;
    QString confirmation_;
    // While set, setEmail ignores changes; changeEmail resets it.
    bool sent_ = false;
    bool completed_ = false;
    bool busy_ = false;
    QString error_;
};

}  // namespace orvinta::ui
