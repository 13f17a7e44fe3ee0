#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AppModelAdapter.hpp"
#include "OrvintaCoding/Date.hpp"

namespace orvinta::ui {

// Texts of the passes, orders and wholesale pages that follow fixed rules.
namespace passtexts {
// "USD 500" for 50000 minor units, "USD 1234.56" for 123456: plain digits,
// never grouped.
std::string wholesaleAmount(std::int64_t minimumMinor);
// The share paid in tenths as a plain decimal: 85 -> "8.5", 80 -> "8", 5 -> "0.5".
std::string chineseDiscount(std::int64_t payPercent);
// Year, abbreviated month, day, hour (with the day period where the locale's
// clock has one) and minute in the locale; the time zone is the system's
// unless one is named.
std::string orderDate(Date date, const std::string& localeIdentifier, const std::string& timeZone = {});
// The first 8 characters of an order id, the whole id when shorter.
std::string shortOrderNumber(const std::string& id);
}  // namespace passtexts

// The passes tab over the app model: the timeline (running pass, passes to
// start, history) recomputed on every tick() and whenever the model changes,
// with change signals only when a value really changed, so that a tick that
// only moves the clock redraws only the clock.
class PassesScreenModel : public QObject, private AppModel::Observer {
    Q_OBJECT
    Q_PROPERTY(orvinta::ui::AppModelAdapter* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(bool running READ running NOTIFY timelineChanged)
    Q_PROPERTY(qint64 seconds READ seconds NOTIFY secondsChanged)
    Q_PROPERTY(bool timeLeft READ timeLeft NOTIFY timelineChanged)
    Q_PROPERTY(bool hasCurrentPass READ hasCurrentPass NOTIFY timelineChanged)
    Q_PROPERTY(qint64 currentDuration READ currentDuration NOTIFY timelineChanged)
    Q_PROPERTY(qint64 currentDeviceLimit READ currentDeviceLimit NOTIFY timelineChanged)
    Q_PROPERTY(QVariantList available READ available NOTIFY availableChanged)
    Q_PROPERTY(QVariantList history READ history NOTIFY historyChanged)
    Q_PROPERTY(bool showEmpty READ showEmpty NOTIFY timelineChanged)
    Q_PROPERTY(int pendingOrderCount READ pendingOrderCount NOTIFY pendingOrderCountChanged)
public:
    explicit PassesScreenModel(QObject* parent = nullptr);
    ~PassesScreenModel() override;

    AppModelAdapter* app() const { return app_; }
    void setApp(AppModelAdapter* app);

    bool running() const { return running_; }
    qint64 seconds() const { return seconds_; }
    // Any time left at all: start buttons stay disabled until none is.
    bool timeLeft() const { return timeLeft_; }
    bool hasCurrentPass() const { return hasCurrentPass_; }
    qint64 currentDuration() const { return currentDuration_; }
    qint64 currentDeviceLimit() const { return currentDeviceLimit_; }
    // Rows: id, duration, deviceLimit, referral, status ("ready",
    // "unavailable", "expired", "void"), startable, canActivate.
    QVariantList available() const { return available_; }
    QVariantList history() const { return history_; }
    bool showEmpty() const { return showEmpty_; }
    int pendingOrderCount() const { return pendingOrderCount_; }

    // Reads the model afresh; starts no request.
    Q_INVOKABLE void tick();
    // Starts the pass through the model's one-at-a-time operation; false
    // when the model was busy or the pass is unknown.
    Q_INVOKABLE bool activate(const QString& passID);

signals:
    void appChanged();
    void timelineChanged();
    void secondsChanged();
    void availableChanged();
    void historyChanged();
    void pendingOrderCountChanged();

private:
    void propertyChanged(AppModel::Property property) override;
    void controllerChanged(ConnectionController::Field) override {}
    void scheduleUpdate();
    void updatePending();

    QPointer<AppModelAdapter> app_;
    std::shared_ptr<AppModel> model_;
    bool updateScheduled_ = false;
    bool running_ = false;
    qint64 seconds_ = 0;
    bool timeLeft_ = false;
    bool hasCurrentPass_ = false;
    qint64 currentDuration_ = 0;
    qint64 currentDeviceLimit_ = 0;
    QVariantList available_;
    QVariantList history_;
    bool showEmpty_ = false;
    int pendingOrderCount_ = 0;
};

// The order history of the app model as the orders page shows it.
class OrdersScreenModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(orvinta::ui::AppModelAdapter* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(QVariantList items READ items NOTIFY itemsChanged)
    Q_PROPERTY(int pageNumber READ pageNumber NOTIFY stateChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
    Q_PROPERTY(bool hasLoaded READ hasLoaded NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY stateChanged)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY stateChanged)
    Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY stateChanged)
    Q_PROPERTY(qint64 revision READ revision NOTIFY revisionChanged)
public:
    explicit OrdersScreenModel(QObject* parent = nullptr);
    ~OrdersScreenModel() override;

    AppModelAdapter* app() const { return app_; }
    void setApp(AppModelAdapter* app);

    // Rows: id, amount, status (raw), statusLabel (the state table's), date, number.
    QVariantList items() const { return items_; }
    int pageNumber() const;
    bool isLoading() const;
    bool hasLoaded() const;
    QString error() const;
    bool hasError() const;
    bool canGoBack() const;
    bool canGoForward() const;
    qint64 revision() const;

    Q_INVOKABLE void loadIfNeeded();
    Q_INVOKABLE void next();
    Q_INVOKABLE void previous();
    Q_INVOKABLE void retry();
    // The rows again in the current language.
    Q_INVOKABLE void relabel();

signals:
    void appChanged();
    void itemsChanged();
    void stateChanged();
    void revisionChanged();

private:
    enum class Step { loadIfNeeded, next, previous, retry };
    void run(Step step);
    void historyChanged(int property);

    QPointer<AppModelAdapter> app_;
    std::shared_ptr<AppModel> model_;
    QVariantList items_;
};

// The wholesale terms page: the catalogue load with its states, the tiers'
// texts and the opening of the website.
class WholesaleScreenModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(orvinta::ui::AppModelAdapter* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY stateChanged)
    Q_PROPERTY(bool hasCatalogue READ hasCatalogue NOTIFY stateChanged)
    Q_PROPERTY(bool purchasingOpen READ purchasingOpen NOTIFY stateChanged)
    Q_PROPERTY(QVariantList tiers READ tiers NOTIFY stateChanged)
    Q_PROPERTY(bool chinese READ chinese NOTIFY stateChanged)
    Q_PROPERTY(bool openFailed READ openFailed NOTIFY openFailedChanged)
    Q_PROPERTY(QString websiteAddress READ websiteAddress NOTIFY stateChanged)
public:
    explicit WholesaleScreenModel(QObject* parent = nullptr);
    ~WholesaleScreenModel() override;

    AppModelAdapter* app() const { return app_; }
    void setApp(AppModelAdapter* app);

    bool loading() const { return loading_; }
    bool failed() const { return failed_; }
    bool hasCatalogue() const { return hasCatalogue_; }
    bool purchasingOpen() const { return purchasingOpen_; }
    // Rows: amount ("USD 500"), chineseDiscount ("9.5"), discountPercent (5).
    QVariantList tiers() const { return tiers_; }
    // The app runs in a Chinese language: discounts read as tenths.
    bool chinese() const;
    bool openFailed() const { return openFailed_; }
    QString websiteAddress() const;

    // Starts a new load; a load still under way is cancelled and its outcome dropped.
    Q_INVOKABLE void reload();
    // Hands the website's wholesale page to the default browser; a refusal
    // shows as openFailed.
    Q_INVOKABLE void openWebsite();

signals:
    void appChanged();
    void stateChanged();
    void openFailedChanged();

private:
    struct Load;
    void finish(std::uint64_t generation);

    QPointer<AppModelAdapter> app_;
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<Load> load_;
    std::uint64_t generation_ = 0;
    bool loading_ = false;
    bool failed_ = false;
    bool hasCatalogue_ = false;
    bool purchasingOpen_ = false;
    QVariantList tiers_;
    bool openFailed_ = false;
};

// Registers the three models for QML (import Orvinta.PassesData) and the
// pages' module; once, before the window's QML loads.
void registerPassesScreens();

}  // namespace orvinta::ui
