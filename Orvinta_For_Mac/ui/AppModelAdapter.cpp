/*
 * Shows the app model to QML: state goes out as Qt values and signals, and user actions come in as
 * strings that are parsed into the model's own types. The constructor registers the adapter with
 * the model and with its mode coordinator, and the destructor undoes both. A model notification is
 * checked for its thread, mapped to the matching signal and followed by a comparison of two cached
 * flags, which have signals of their own. Operations that are coroutines start on the model's main
 * executor and hold the model while they run.
 */
#include "AppModelAdapter.hpp"

#include <QCoreApplication>
#include <QVariantMap>
#include <QtGlobal>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/Tunnel/ConnectionState.hpp"

namespace orvinta::ui {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// hasError and hasNotice test whether a value is present, not whether it has text, so "" has to
// become no value here to count as cleared.
std::optional<std::string> optionalText(const QString& value) {
    if (value.isEmpty()) return std::nullopt;
    return value.toStdString();
}

}  // namespace

AppModelAdapter::AppModelAdapter(std::shared_ptr<AppModel> model, QObject* parent)
    : QObject(parent), model_(std::move(model)) {
    // Start values for updateDerived(), read before the observers are set, so that the first
    // notification signals only a real difference from the state at construction.
    connectionInUse_ = model_->connectionInUse();
    personalActive_ = model_->personalActive();
    model_->addObserver(this);
    // The coordinator's field is not sorted out here: any of them makes QML read switching again,
    // and its number goes on to whoever listens to vpnModeChanged.
    model_->vpnCoordinator()->setObserver([this](VPNModeCoordinator::Field field) {
        emit switchingChanged();
        emit vpnModeChanged(static_cast<int>(field));
    });
}

AppModelAdapter::~AppModelAdapter() {
    // The model is shared and can outlive the adapter. Both registrations hold the adapter's plain
    // address, so they have to go before it does.
    model_->vpnCoordinator()->setObserver(nullptr);
    model_->removeObserver(this);
}

QString AppModelAdapter::userID() const { return model_->user() ? qt(model_->user()->id) : QString(); }
QString AppModelAdapter::userEmail() const { return model_->user() ? qt(model_->user()->email) : QString(); }
QString AppModelAdapter::error() const { return model_->error() ? qt(*model_->error()) : QString(); }
void AppModelAdapter::setError(const QString& value) { model_->setError(optionalText(value)); }
QString AppModelAdapter::notice() const { return model_->notice() ? qt(*model_->notice()) : QString(); }
void AppModelAdapter::setNotice(const QString& value) { model_->setNotice(optionalText(value)); }

QString AppModelAdapter::protocolPreference() const {
    return QString::fromUtf8(rawValue(model_->protocolPreference()));
}

void AppModelAdapter::setProtocolPreference(const QString& raw) {
    if (const std::optional<VPNProtocol> value = vpnprotocols::fromRawValue(raw.toStdString())) {
        model_->setProtocolPreference(*value);
    }
}

QString AppModelAdapter::displayedRegionCode() const { return qt(model_->displayedRegionCode()); }
void AppModelAdapter::setDisplayedRegionCode(const QString& code) { model_->setDisplayedRegionCode(code.toStdString()); }

QVariantList AppModelAdapter::regions() const {
    QVariantList list;
    for (const Region& region : model_->regions()) {
        QVariantMap entry;
        entry.insert(QStringLiteral("code"), qt(region.code));
        entry.insert(QStringLiteral("name"), qt(region.name));
        entry.insert(QStringLiteral("available"), region.available);
        // The key is there for every region; one without a country code gives an empty text, so
        // QML need not test for a missing entry.
        entry.insert(QStringLiteral("countryCode"), region.countryCode ? qt(*region.countryCode) : QString());
        QStringList protocols;
        for (const auto& raw : region.available_protocols) protocols.push_back(qt(raw));
        entry.insert(QStringLiteral("protocols"), protocols);
        list.push_back(entry);
    }
    return list;
}

QString AppModelAdapter::connectionState() const {
    const auto& controller = model_->connection();
    // Without a controller QML still gets a state word instead of an empty text.
    if (!controller) return QStringLiteral("disconnected");
    return QString::fromUtf8(rawValue(controller->state()));
}

// The task receives the model as a parameter, which the coroutine's frame keeps, so the work can
// go on after the adapter is gone. Pass only lambdas without captures: the function object ends
// with this call, while its coroutine may still be running. No result comes back to the caller.
void AppModelAdapter::spawn(std::function<boost::asio::awaitable<void>(std::shared_ptr<AppModel>)> task) {
    boost::asio::co_spawn(model_->mainExecutor(), task(model_), boost::asio::detached);
}

void AppModelAdapter::restoreSession() {
    spawn([](std::shared_ptr<AppModel> model) -> boost::asio::awaitable<void> { co_await model->restoreSession(); });
}

bool AppModelAdapter::refresh() {
    // The closure holds the model weakly and takes a strong pointer only while the reload runs; if
    // the model is gone by then, it does nothing. A null operation from perform() means nothing
    // was started and becomes false.
    const std::weak_ptr<AppModel> weak = model_;
    return model_->perform([weak]() -> boost::asio::awaitable<void> {
        if (const std::shared_ptr<AppModel> model = weak.lock()) co_await model->refresh();
    }) != nullptr;
}

void AppModelAdapter::connectRegion(const QString& region, const QString& protocol) {
    const std::optional<VPNProtocol> value = vpnprotocols::fromRawValue(protocol.toStdString());
    // An unknown protocol starts no connection at all, rather than one with some default.
    if (!value) return;
    model_->connect(region.toStdString(), *value);
}

void AppModelAdapter::disconnect() {
    spawn([](std::shared_ptr<AppModel> model) -> boost::asio::awaitable<void> {
        const std::shared_ptr<VPNModeCoordinator> coordinator = model->vpnCoordinator();
        // Its failure becomes the model's error through the coordinator.
        (void)co_await coordinator->disconnect();
    });
}

// Counts and logs, but does not stop the notification: the caller goes on to emit its signal. A
// missing application object counts as the wrong thread too.
void AppModelAdapter::checkThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    if (!application || QThread::currentThread() != application->thread()) {
        ++offThread_;
        qCritical("The app model told of a change off the GUI thread");
    }
}

// These two flags have no case in propertyChanged(), so they are compared after every
// notification. With false cached and true in the model, the cache is set and one signal sent; a
// second call finds true on both sides and is silent. The cache is written before the signal, so a
// slot that leads back here sees no difference.
void AppModelAdapter::updateDerived() {
    const bool inUse = model_->connectionInUse();
    if (inUse != connectionInUse_) {
        connectionInUse_ = inUse;
        emit connectionInUseChanged();
    }
    const bool personal = model_->personalActive();
    if (personal != personalActive_) {
        personalActive_ = personal;
        emit personalActiveChanged();
    }
}

void AppModelAdapter::propertyChanged(AppModel::Property property) {
    checkThread();
    using P = AppModel::Property;
    switch (property) {
        case P::user: emit userChanged(); break;
        case P::restored: emit restoredChanged(); break;
        case P::restoring: emit restoringChanged(); break;
        case P::busy: emit busyChanged(); break;
        case P::error: emit errorChanged(); break;
        case P::notice: emit noticeChanged(); break;
        case P::protocolPreference: emit protocolPreferenceChanged(); break;
        case P::displayedRegionCode: emit displayedRegionCodeChanged(); break;
        case P::regions: emit regionsChanged(); break;
        case P::connection: emit connectionStateChanged(); break;
        // These three share the signal that makes QML read remainingSeconds again.
        case P::entitlement:
        case P::serverAnchor:
        case P::serverDate: emit remainingAnchorChanged(); break;
        case P::personalNavigationDismissID: emit personalNavigationDismissIDChanged(); break;
        // Other properties have no signal here but still reach updateDerived() below.
        default: break;
    }
    updateDerived();
}

void AppModelAdapter::controllerChanged(ConnectionController::Field field) {
    checkThread();
    // The connection state is read from the controller, so it is signalled both here, when the
    // state moves, and in propertyChanged(), when the connection property changes.
    if (field == ConnectionController::Field::state) emit connectionStateChanged();
    updateDerived();
}

}  // namespace orvinta::ui
