#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <boost/asio/cancellation_signal.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Orvinta_For_Mac/AppModel.hpp"
#include "OrvintaCore/Core/ReturnService.hpp"

namespace orvinta::ui {

class AppModelAdapter;

// The texts of the connect screen, derived from the model's state alone
// (nothing cached), so tests can read them without a window.
struct ConnectFacts {
    bool unverified = false;
    bool personal = false;
    bool inUse = false;
    bool switching = false;
    bool busy = false;
    ConnectionState displayed = ConnectionState::disconnected;
    ConnectionState controllerState = ConnectionState::disconnected;
    bool canConnect = false;
    bool regionSelected = false;
    std::string diagnostic;
    std::string personalName;
};
// The headline under the connect control.
std::string connectStatusTitle(const ConnectFacts& facts);
// "重试断开", "断开连接", "连接" or "取消连接".
std::string connectActionTitle(const ConnectFacts& facts);
struct DetailLine {
    std::string text;
    bool note = false;        // VaskFont.note, else subheadline
    bool fullHeight = false;  // keeps its ideal height
};
DetailLine connectDetailLine(const ConnectFacts& facts);
// The passes row's detail: the time left, or why there is none.
std::string usageText(const AppModel& model);
// The latency label of a region row; nothing measured: "测速中…" or "—".
std::string latencyText(std::optional<double> milliseconds, bool measuring);
// The name of a direct-country code in the app's language, "选择直连地区"
// for a code that is not a valid country.
std::string directCountryName(const std::string& code);

// The regions offered on the region-selection page, built as rows scroll in.
class RegionListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role { code = Qt::UserRole + 1, name, flag, latency, latencyLabel, measured, selected, last };
    struct Row {
        std::string code;
        std::string name;
        std::string flag;
    };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return int(rows_.size()); }

    // A new list of rows, or only new latencies and selection marks.
    void setRows(std::vector<Row> rows);
    void setMarks(const std::map<std::string, double>& latencies, bool measuring, const std::string& selectedCode);

signals:
    void countChanged();

private:
    std::vector<Row> rows_;
    std::map<std::string, double> latencies_;
    bool measuring_ = false;
    std::string selected_;
};

// The connect screen's own state and background work: the chosen region or
// return service, the latency measurement that picks the fastest region,
// return-service discovery, and the derived texts. Lives as long as the
// page; its tasks end with it.
class ConnectScreen : public QObject, private AppModel::Observer {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModelObject NOTIFY modelChanged)
    // Derived on every read; `changed` tells that one of them differs from
    // what was last told.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool personal READ personal NOTIFY changed)
    Q_PROPERTY(bool inUse READ inUse NOTIFY changed)
    Q_PROPERTY(bool switching READ switching NOTIFY changed)
    Q_PROPERTY(bool selectionLocked READ selectionLocked NOTIFY changed)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
    Q_PROPERTY(bool live READ live NOTIFY changed)
    Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY changed)
    Q_PROPERTY(QString connectIdentifier READ connectIdentifier NOTIFY changed)
    Q_PROPERTY(QString connectActionTitle READ connectActionTitleText NOTIFY changed)
    Q_PROPERTY(QString statusTitle READ statusTitle NOTIFY changed)
    Q_PROPERTY(QString detailText READ detailText NOTIFY changed)
    Q_PROPERTY(bool detailNote READ detailNote NOTIFY changed)
    Q_PROPERTY(bool showCleanup READ showCleanup NOTIFY changed)
    Q_PROPERTY(QString protocolPreference READ protocolPreference NOTIFY changed)
    Q_PROPERTY(QString protocolTitle READ protocolTitle NOTIFY changed)
    // Told apart: a new list remakes the choices' items.
    Q_PROPERTY(QVariantList protocolOptions READ protocolOptions NOTIFY protocolOptionsChanged)
    Q_PROPERTY(QString regionTitle READ regionTitle NOTIFY changed)
    Q_PROPERTY(QString regionRowTitle READ regionRowTitle NOTIFY changed)
    Q_PROPERTY(QString regionRowDetail READ regionRowDetail NOTIFY changed)
    Q_PROPERTY(QString regionRowFlag READ regionRowFlag NOTIFY changed)
    Q_PROPERTY(QString routingText READ routingText NOTIFY changed)
    Q_PROPERTY(QString personalName READ personalName NOTIFY changed)
    Q_PROPERTY(QString personalProtocolTitle READ personalProtocolTitle NOTIFY changed)
    Q_PROPERTY(QString region READ region NOTIFY changed)
    Q_PROPERTY(bool returnSelected READ returnSelected NOTIFY changed)
    Q_PROPERTY(QString returnDiscoveryError READ returnDiscoveryError NOTIFY changed)
    Q_PROPERTY(bool measuring READ measuring NOTIFY changed)
    // The region-selection page.
    Q_PROPERTY(QObject* regionList READ regionList CONSTANT)
    Q_PROPERTY(bool mainlandOffered READ mainlandOffered NOTIFY changed)
    Q_PROPERTY(QString emptyReason READ emptyReason NOTIFY changed)
public:
    explicit ConnectScreen(QObject* parent = nullptr);
    ~ConnectScreen() override;

    QObject* modelObject() const;
    void setModelObject(QObject* model);
    // Without QML: the model and a store for the preferred region.
    void attach(std::shared_ptr<AppModel> model);

    bool signedIn() const;
    bool personal() const;
    bool inUse() const;
    bool switching() const;
    bool selectionLocked() const;
    bool canConnect() const;
    bool live() const { return personal() || inUse() || canConnect(); }
    bool connectEnabled() const;
    QString connectIdentifier() const;
    QString connectActionTitleText() const;
    QString statusTitle() const;
    QString detailText() const;
    bool detailNote() const;
    bool showCleanup() const;
    QString protocolPreference() const;
    QString protocolTitle() const;
    QVariantList protocolOptions() const;
    QString regionTitle() const;
    QString regionRowTitle() const;
    QString regionRowDetail() const;
    QString regionRowFlag() const;
    QString routingText() const;
    QString personalName() const;
    QString personalProtocolTitle() const;
    QString region() const { return QString::fromStdString(region_); }
    bool returnSelected() const { return selectedReturn_.has_value(); }
    QString returnDiscoveryError() const;
    bool measuring() const { return measuring_; }
    QObject* regionList() const { return regionList_; }
    bool mainlandOffered() const;
    QString emptyReason() const;

    // Read afresh each second by the passes row.
    Q_INVOKABLE QString usage() const;

    // The page was shown: the first run of the region handler, the
    // measurement and the discovery.
    Q_INVOKABLE void start();
    Q_INVOKABLE void toggleConnection();
    Q_INVOKABLE void cleanUpAuthorization();
    Q_INVOKABLE void chooseProtocol(const QString& raw);
    // From the region-selection page; each closes it.
    Q_INVOKABLE void chooseRegion(const QString& code);
    Q_INVOKABLE void chooseMainland();
    // Refresh of the page (Ctrl+R/F5): the model, then measure and discover.
    Q_INVOKABLE void refreshPage();
    // Refresh of the region-selection page (its control and "重试"), through
    // the model's perform: nothing while the model is busy or choices are
    // locked.
    Q_INVOKABLE void refreshLatencies();
    // The region-selection page is shown: its refresh, unless a measurement
    // runs or choices are locked.
    Q_INVOKABLE void regionPageShown();
    Q_INVOKABLE void retryDiscovery();

    // For tests and benchmarks.
    const std::string& preferredRegion() const { return preferredRegion_; }
    const std::map<std::string, double>& latencies() const { return latencies_; }
    const std::vector<ReturnService>& returnServices() const { return returnServices_; }
    // Replaces the measured latencies as a finished measurement would.
    void setLatenciesForTesting(std::map<std::string, double> latencies, bool measuring);

signals:
    void modelChanged();
    void changed();
    void protocolOptionsChanged();

private:
    struct Task {
        std::shared_ptr<boost::asio::cancellation_signal> signal;
        void cancel();
    };

    void propertyChanged(AppModel::Property property) override;
    void controllerChanged(ConnectionController::Field field) override;
    void modelMoved();
    // Emits `changed` and `protocolOptionsChanged` for what differs from the
    // values last told.
    void announce();
    void followStoredPreference();
    void takePreferredRegion();
    ConnectFacts facts() const;
    std::vector<Region> candidates() const;
    const Region* selectedRegion() const;
    std::string latencyKey() const;
    std::string discoveryKey() const;
    std::optional<std::string> userID() const;
    void setRegion(std::string code);
    void setPreferredRegion(std::string code);
    void updateRegionList();
    void restartLatencyMeasurement();
    void restartReturnDiscovery();
    boost::asio::awaitable<void> measure();
    boost::asio::awaitable<void> discover();
    boost::asio::awaitable<void> refreshThenMeasure(bool always);
    void spawn(boost::asio::awaitable<void> work, Task* slot);

    QPointer<AppModelAdapter> adapter_;
    std::shared_ptr<AppModel> model_;
    bool started_ = false;
    std::string region_;
    std::string preferredRegion_;
    std::vector<ReturnService> returnServices_;
    std::optional<std::string> returnDiscoveryError_;
    std::optional<ReturnService> selectedReturn_;
    std::uint64_t discoveryGeneration_ = 0;
    std::map<std::string, double> latencies_;
    bool measuring_ = false;
    std::uint64_t latencyGeneration_ = 0;
    Task latencyTask_;
    Task discoveryTask_;
    std::string watchedLatencyKey_;
    std::string watchedDiscoveryKey_;
    std::string regionListKey_;
    QVariantList announced_;
    bool announcing_ = false;
    QVariantList announcedOptions_;
    RegionListModel* regionList_;
};

// Makes the connect screen's types known to QML as Orvinta.ConnectModel.
void registerConnectScreens();

}  // namespace orvinta::ui
