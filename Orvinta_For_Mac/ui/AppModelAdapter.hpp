#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <QVariantList>
#include <atomic>
#include <memory>

#include "Orvinta_For_Mac/AppModel.hpp"

namespace orvinta::ui {

// The app model as the screens see it: its observable state as properties
// that notify when the model tells of a change, and its operations. The
// screens read nothing else and act only through these operations.
//
// Lives on the GUI thread, which is the model's main executor.
class AppModelAdapter final : public QObject, private AppModel::Observer {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY userChanged)
    Q_PROPERTY(QString userID READ userID NOTIFY userChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY userChanged)
    Q_PROPERTY(bool restored READ restored NOTIFY restoredChanged)
    Q_PROPERTY(bool restoring READ restoring NOTIFY restoringChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString error READ error WRITE setError NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(QString notice READ notice WRITE setNotice NOTIFY noticeChanged)
    Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY noticeChanged)
    Q_PROPERTY(QString protocolPreference READ protocolPreference WRITE setProtocolPreference NOTIFY
                   protocolPreferenceChanged)
    Q_PROPERTY(QString displayedRegionCode READ displayedRegionCode WRITE setDisplayedRegionCode NOTIFY
                   displayedRegionCodeChanged)
    Q_PROPERTY(QVariantList regions READ regions NOTIFY regionsChanged)
    Q_PROPERTY(QString connectionState READ connectionState NOTIFY connectionStateChanged)
    Q_PROPERTY(bool connectionInUse READ connectionInUse NOTIFY connectionInUseChanged)
    Q_PROPERTY(bool personalActive READ personalActive NOTIFY personalActiveChanged)
    Q_PROPERTY(double remainingSeconds READ remainingSeconds NOTIFY remainingAnchorChanged)
    Q_PROPERTY(qint64 personalNavigationDismissID READ personalNavigationDismissID NOTIFY
                   personalNavigationDismissIDChanged)
    Q_PROPERTY(bool switching READ switching NOTIFY switchingChanged)
public:
    explicit AppModelAdapter(std::shared_ptr<AppModel> model, QObject* parent = nullptr);
    ~AppModelAdapter() override;

    AppModel& model() const { return *model_; }
    const std::shared_ptr<AppModel>& sharedModel() const { return model_; }

    bool signedIn() const { return model_->user().has_value(); }
    QString userID() const;
    QString userEmail() const;
    bool restored() const { return model_->restored(); }
    bool restoring() const { return model_->restoring(); }
    bool busy() const { return model_->busy(); }
    QString error() const;
    // An empty text clears the error.
    void setError(const QString& value);
    bool hasError() const { return model_->error().has_value(); }
    QString notice() const;
    // An empty text clears the notice.
    void setNotice(const QString& value);
    bool hasNotice() const { return model_->notice().has_value(); }
    QString protocolPreference() const;
    // An unknown raw value changes nothing.
    void setProtocolPreference(const QString& raw);
    QString displayedRegionCode() const;
    void setDisplayedRegionCode(const QString& code);
    QVariantList regions() const;
    QString connectionState() const;
    bool connectionInUse() const { return model_->connectionInUse(); }
    bool personalActive() const { return model_->personalActive(); }
    // Read afresh on every call; screens that show it redraw once a second.
    Q_INVOKABLE double remainingSeconds() const { return model_->remainingSeconds(); }
    qint64 personalNavigationDismissID() const { return model_->personalNavigationDismissID(); }
    // The mode coordinator switches or stops.
    bool switching() const { return model_->vpnCoordinator()->isSwitching(); }

    // The launch restore (discovery, then the stored sign-in); safe to call often.
    Q_INVOKABLE void restoreSession();
    // The account's data reloaded as a user operation; nothing while busy.
    Q_INVOKABLE bool refresh();
    Q_INVOKABLE void connectRegion(const QString& region, const QString& protocol);
    // Stops whatever VPN runs, through the mode coordinator.
    Q_INVOKABLE void disconnect();

    // Re-reads the values derived from the personal servers after they changed.
    void refreshDerived() { updateDerived(); }
    // The personal tunnel's state moved (told by the personal servers' adapter).
    void personalStateMoved() { emit personalStateChanged(); }

    // Model notifications that arrived off the GUI thread (none is allowed).
    int offThreadNotifications() const { return offThread_.load(); }

signals:
    void userChanged();
    void restoredChanged();
    void restoringChanged();
    void busyChanged();
    void errorChanged();
    void noticeChanged();
    void protocolPreferenceChanged();
    void displayedRegionCodeChanged();
    void regionsChanged();
    void connectionStateChanged();
    void connectionInUseChanged();
    void personalActiveChanged();
    void personalStateChanged();
    void remainingAnchorChanged();
    void personalNavigationDismissIDChanged();
    // Any field of the mode coordinator (switching, its question) changed.
    void switchingChanged();
    // Every change of the mode coordinator (a VPNModeCoordinator::Field); the
    // coordinator has one observer, this adapter, which passes it on.
    void vpnModeChanged(int field);

private:
    void propertyChanged(AppModel::Property property) override;
    void controllerChanged(ConnectionController::Field field) override;
    void checkThread();
    void updateDerived();
    void spawn(std::function<boost::asio::awaitable<void>(std::shared_ptr<AppModel>)> task);

    std::shared_ptr<AppModel> model_;
    std::atomic<int> offThread_{0};
    bool connectionInUse_ = false;
    bool personalActive_ = false;
};

}  // namespace orvinta::ui
