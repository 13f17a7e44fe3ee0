#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <string>
#include <vector>

#include "Orvinta_For_Mac/AppModel.hpp"

namespace orvinta::ui {

// The countries offered first on the routing page, in this order.
const std::vector<std::string>& popularDirectCountries();
// The rows of the country card: the popular codes the directory offers, with
// a chosen country of the directory outside them in front.
std::vector<std::string> visibleDirectCountries(const std::vector<std::string>& directory, const std::string& chosen);
// The rows of the search page: codes whose code or name contains the search
// (case-insensitive by the system locale's rules), ordered by name in the
// system locale's standard order (numbers by value); stable.
std::vector<std::string> filteredDirectCountries(const std::vector<std::string>& directory, const std::string& search);

// The routing page and its country search: the mode, the direct country and
// the directory of countries that may go direct. Lives as long as the page;
// its load ends with it.
class RoutingSettings : public QObject, private AppModel::Observer {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModelObject NOTIFY modelChanged)
    Q_PROPERTY(QString routingMode READ routingMode NOTIFY changed)
    Q_PROPERTY(QString directCountry READ directCountry NOTIFY changed)
    Q_PROPERTY(QVariantList modes READ modes NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(QVariantList visibleRows READ visibleRows NOTIFY changed)
public:
    explicit RoutingSettings(QObject* parent = nullptr);
    ~RoutingSettings() override;

    QObject* modelObject() const;
    void setModelObject(QObject* model);
    void attach(std::shared_ptr<AppModel> model);

    QString routingMode() const;
    QString directCountry() const;
    QVariantList modes() const;
    bool loading() const { return loading_; }
    bool failed() const { return failed_; }
    QVariantList visibleRows() const;

    // Each press stores the value again, also an unchanged one.
    Q_INVOKABLE void chooseMode(const QString& raw);
    Q_INVOKABLE void chooseCountry(const QString& code);
    // The search page's rows for this text.
    Q_INVOKABLE QVariantList searchRows(const QString& search) const;
    // A new load; the one still running is dropped.
    Q_INVOKABLE void reload();

signals:
    void modelChanged();
    void changed();

private:
    void propertyChanged(AppModel::Property property) override;
    void controllerChanged(ConnectionController::Field) override {}
    QVariantList rows(const std::vector<std::string>& codes) const;
    boost::asio::awaitable<void> load(std::uint64_t generation);

    QPointer<QObject> adapter_;
    std::shared_ptr<AppModel> model_;
    std::vector<std::string> countries_;
    bool loading_ = true;
    bool failed_ = false;
    std::uint64_t generation_ = 0;
    std::shared_ptr<boost::asio::cancellation_signal> loadSignal_;
};

}  // namespace orvinta::ui
