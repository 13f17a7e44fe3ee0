#pragma once

#include <QObject>
#include <QString>

namespace orvinta::ui {

// The one set of sign-in form entries of the process, shared by the privacy
// gate, the root view and the sign-in screen. Writing a value it already has
// notifies nobody.
class LoginDraft final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool registering READ registering WRITE setRegistering NOTIFY registeringChanged)
    Q_PROPERTY(QString referralCode READ referralCode WRITE setReferralCode NOTIFY referralCodeChanged)
public:
    using QObject::QObject;

    const QString& email() const { return email_; }
    void setEmail(const QString& value);
    const QString& password() const { return password_; }
    void setPassword(const QString& value);
    bool registering() const { return registering_; }
    void setRegistering(bool value);
    const QString& referralCode() const { return referralCode_; }
    void setReferralCode(const QString& value);

signals:
    void emailChanged();
    void passwordChanged();
    void registeringChanged();
    void referralCodeChanged();

private:
    QString email_;
    QString password_;
    bool registering_ = false;
    QString referralCode_;
};

}  // namespace orvinta::ui
