#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "AppModelAdapter.hpp"

namespace orvinta::ui {

// The account tab's screens over the app model: the devices, the referral
// data, the language choice, the about texts, the notices, and the account
// operations (each through the model's perform, so one at a time). QML type
// AccountAdapter of Orvinta.AccountModel; one per account tab.
class AccountAdapter : public QObject, private AppModel::Observer {
    Q_OBJECT
    Q_PROPERTY(orvinta::ui::AppModelAdapter* model READ model WRITE setModel NOTIFY modelChanged)
    // Groups as [{id, devices: [{id, name, symbol, statusLine, dateLine, revocable}]}].
    Q_PROPERTY(QVariantList deviceGroups READ deviceGroups NOTIFY devicesChanged)
    Q_PROPERTY(QString ownDeviceID READ ownDeviceID NOTIFY devicesChanged)
    Q_PROPERTY(bool hasReferral READ hasReferral NOTIFY referralChanged)
    Q_PROPERTY(QString invitationCode READ invitationCode NOTIFY referralChanged)
    Q_PROPERTY(QString invitationURL READ invitationURL NOTIFY referralChanged)
    Q_PROPERTY(QString shareText READ shareText NOTIFY referralChanged)
    // The three figures in the language's digits: [successful, pending, rewarded].
    Q_PROPERTY(QStringList referralFigures READ referralFigures NOTIFY referralChanged)
    // [{id, invitee, date, status}] in the model's order.
    Q_PROPERTY(QVariantList invitations READ invitations NOTIFY referralChanged)
    // [{code, name}] of the nine languages.
    Q_PROPERTY(QVariantList languages READ languages CONSTANT)
    Q_PROPERTY(QString selectedLanguage READ selectedLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString languageDetail READ languageDetail NOTIFY languageChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(QString websiteHost READ websiteHost CONSTANT)
    Q_PROPERTY(QString websiteURL READ websiteURL CONSTANT)
    // The local development mailbox is named only in local and dev builds.
    Q_PROPERTY(bool developmentMailbox READ developmentMailbox CONSTANT)
    Q_PROPERTY(bool browserControlApproved READ browserControlApproved WRITE setBrowserControlApproved NOTIFY
                   browserControlApprovedChanged)
public:
    static constexpr std::string_view browserControlKey = "browser-control-approved-v1";

    explicit AccountAdapter(QObject* parent = nullptr);
    ~AccountAdapter() override;

    AppModelAdapter* model() const { return adapter_; }
    void setModel(AppModelAdapter* adapter);

    QVariantList deviceGroups() const;
    QString ownDeviceID() const { return ownDeviceID_ ? QString::fromStdString(*ownDeviceID_) : QString(); }
    bool hasReferral() const;
    QString invitationCode() const;
    QString invitationURL() const;
    QString shareText() const;
    QStringList referralFigures() const;
    QVariantList invitations() const;
    QVariantList languages() const;
    QString selectedLanguage() const;
    QString languageDetail() const;
    QString versionText() const;
    QString websiteHost() const;
    QString websiteURL() const;
    bool developmentMailbox() const;
    bool browserControlApproved() const;
    void setBrowserControlApproved(bool approved);

    // Button rules (see AccountRules).
    Q_INVOKABLE bool canSavePassword(const QString& current, const QString& password,
                                     const QString& confirmation) const;
    Q_INVOKABLE bool canDelete(const QString& email, const QString& password) const;
    Q_INVOKABLE bool canRequestEmailCode(const QString& current, const QString& email) const;
    Q_INVOKABLE bool canConfirmEmailChange(const QString& current, const QString& code) const;

    // Operations; false when the model was busy and nothing started.
    Q_INVOKABLE bool logout();
    Q_INVOKABLE bool revokeDevice(const QString& deviceID);
    Q_INVOKABLE bool deleteAccount(const QString& password, const QString& email);
    Q_INVOKABLE bool changePassword(const QString& current, const QString& password);
    // emailCodeSent follows once the backend took the request.
    Q_INVOKABLE bool requestEmailCode(const QString& email, const QString& current);
    Q_INVOKABLE bool confirmEmailChange(const QString& email, const QString& code, const QString& current);
    Q_INVOKABLE bool signOutAfterCredentialChange();
    Q_INVOKABLE bool loadReferrals();
    // The referrals reloaded, then the account.
    Q_INVOKABLE bool reloadReferrals();
    // Tells the bindings over localised values that the language changed.
    Q_INVOKABLE void languageUpdated();
    // Re-reads the stored permission (another part of the program may have written it).
    Q_INVOKABLE void reloadPermission();
    // [{name, text}] of the notices that could be read, read afresh.
    Q_INVOKABLE QVariantList notices() const;

signals:
    void modelChanged();
    void devicesChanged();
    void referralChanged();
    void languageChanged();
    void browserControlApprovedChanged();
    void emailCodeSent();

private:
    void propertyChanged(AppModel::Property property) override;
    void controllerChanged(ConnectionController::Field) override {}
    void loadOwnDevice();
    bool perform(AppModel::Operation operation);
    // The model while its adapter lives, else none.
    AppModel* appModel() const { return adapter_ && !observed_.expired() ? &adapter_->model() : nullptr; }

    QPointer<AppModelAdapter> adapter_;
    // Not owned: the shell decides when the model goes.
    std::weak_ptr<AppModel> observed_;
    std::optional<std::string> ownDeviceID_;
    std::string ownDeviceUser_;
    std::uint64_t ownDeviceGeneration_ = 0;
    bool approved_ = false;
};

// Registers the account screens' C++ types for QML (Orvinta.AccountModel).
void registerAccountTypes();

}  // namespace orvinta::ui
