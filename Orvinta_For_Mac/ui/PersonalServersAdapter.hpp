#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Orvinta_For_Mac/AppModel.hpp"
#include "Orvinta_For_Mac/PersonalServerModel.hpp"
#include "OrvintaCore/Tunnel/PersonalProfile.hpp"

namespace orvinta::ui {

class AppModelAdapter;

// One profile on its way to the store: the editor's own copy. The file text
// and the password stay here; the screens get the password only for the
// secure field and never the text.
class PersonalProfileDraft final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString profileID READ profileID CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString protocolName READ protocolName CONSTANT)
    Q_PROPERTY(QString serverAddress READ serverAddress CONSTANT)
    Q_PROPERTY(bool offersConfigurationDNS READ offersConfigurationDNS CONSTANT)
    Q_PROPERTY(bool showsCredentials READ showsCredentials CONSTANT)
    Q_PROPERTY(QString dns READ dns WRITE setDNS NOTIFY changed)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool saveDisabled READ saveDisabled NOTIFY saveDisabledChanged)
public:
    PersonalProfileDraft(PersonalProfile profile, std::shared_ptr<PersonalServerModel> servers);
    ~PersonalProfileDraft() override;

    QString profileID() const;
    QString name() const { return QString::fromStdString(profile_.name); }
    void setName(const QString& value);
    QString protocolName() const;
    QString serverAddress() const;
    bool offersConfigurationDNS() const;
    bool showsCredentials() const;
    QString dns() const;
    void setDNS(const QString& raw);
    QString username() const { return QString::fromStdString(profile_.username); }
    void setUsername(const QString& value);
    QString password() const { return QString::fromStdString(profile_.password); }
    void setPassword(const QString& value);
    QString error() const { return QString::fromStdString(error_); }
    bool saveDisabled() const;

    // Stores the copy; false with `error` set when the model refuses it.
    Q_INVOKABLE bool save();

    const PersonalProfile& profile() const { return profile_; }

signals:
    void changed();
    void errorChanged();
    void saveDisabledChanged();

private:
    PersonalProfile profile_;
    std::weak_ptr<PersonalServerModel> servers_;
    std::uint64_t observer_ = 0;
    std::string error_;
};

// One presentation of the import sheet: the name, the file read last and the
// failure line. The file is read off the GUI thread; its text never reaches
// the screens.
class PersonalImportSession final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QString selectedFileName READ selectedFileName NOTIFY changed)
    Q_PROPERTY(bool hasSource READ hasSource NOTIFY changed)
    Q_PROPERTY(bool reading READ reading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
public:
    explicit PersonalImportSession(std::shared_ptr<PersonalServerModel> servers);

    QString name() const { return name_; }
    void setName(const QString& value);
    QString selectedFileName() const { return selectedFileName_; }
    bool hasSource() const { return source_.has_value() && !source_->empty(); }
    bool reading() const { return reading_; }
    QString error() const { return error_; }

    // The chooser's file; read on a worker, the outcome applied here.
    Q_INVOKABLE void choose(const QUrl& file);
    // The chooser failed (not a cancellation).
    Q_INVOKABLE void chooserFailed(const QString& message);
    // A draft of the name and the file, or none with `error` set. The caller
    // owns it.
    Q_INVOKABLE orvinta::ui::PersonalProfileDraft* build();
    // Forgets the file text (after a save or on cancel).
    Q_INVOKABLE void clearSource();

signals:
    void changed();
    // A file was read (or refused).
    void finishedReading();

private:
    std::weak_ptr<PersonalServerModel> servers_;
    QString name_;
    std::optional<std::string> source_;
    QString selectedFileName_;
    QString suggestedName_;
    QString error_;
    bool reading_ = false;
    std::uint64_t readGeneration_ = 0;
};

// The personal servers as the screens see them, with the mode coordinator's
// pending question and its answers.
class PersonalServersAdapter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList profiles READ profiles NOTIFY profilesChanged)
    Q_PROPERTY(QString active READ active NOTIFY stateChanged)
    Q_PROPERTY(QString state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool locked READ locked NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(bool confirming READ confirming NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationID READ confirmationID NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmationMessage READ confirmationMessage NOTIFY confirmationChanged)
public:
    // None when the app model keeps another kind of personal servers.
    static std::unique_ptr<PersonalServersAdapter> make(AppModelAdapter* official);
    ~PersonalServersAdapter() override;

    QVariantList profiles() const;
    QString active() const;
    QString state() const;
    QString statusText() const;
    bool busy() const;
    bool locked() const;
    QString error() const;
    bool hasError() const;
    bool confirming() const;
    QString confirmationID() const;
    QString confirmationMessage() const;

    // Through AppModel::connectPersonal (validation, setup, coordinator).
    Q_INVOKABLE void connectProfile(const QString& id);
    // Stops the running VPN through the coordinator.
    Q_INVOKABLE void disconnect();
    // Back to the service's home: the coordinator's `orVintaHome`.
    Q_INVOKABLE void switchToOrvinta();
    Q_INVOKABLE void deleteProfile(const QString& id);
    // Clears both errors the page shows.
    Q_INVOKABLE void acknowledgeError();
    Q_INVOKABLE void confirmSwitch(const QString& id);
    Q_INVOKABLE void cancelSwitch(const QString& id);
    // The editor's copy of a stored profile; none for an unknown id.
    Q_INVOKABLE orvinta::ui::PersonalProfileDraft* editorFor(const QString& id);
    Q_INVOKABLE orvinta::ui::PersonalImportSession* newImport();

    const std::shared_ptr<PersonalServerModel>& servers() const { return servers_; }

signals:
    void profilesChanged();
    void stateChanged();
    void errorChanged();
    void confirmationChanged();
    // Deletion of this profile has finished.
    void deleted(const QString& id);

private:
    PersonalServersAdapter(AppModelAdapter* official, std::shared_ptr<PersonalServerModel> servers);
    void fieldChanged(PersonalServerModel::Field field);

    AppModelAdapter* official_;
    std::shared_ptr<AppModel> app_;
    std::shared_ptr<PersonalServerModel> servers_;
    std::uint64_t observer_ = 0;
};

}  // namespace orvinta::ui
