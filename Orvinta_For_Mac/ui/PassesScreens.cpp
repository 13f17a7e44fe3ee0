/*
 * Feeds the passes, orders and wholesale pages from the shared AppModel and formats their amounts,
 * dates and numbers. The passes page observes the model, gathers a burst of changes into one
 * update and recomputes its snapshot in tick(). The orders page mirrors the model's order history,
 * whose single observer slot belongs to the page that took it last. The wholesale page loads its
 * catalogue itself, and a generation number lets only the newest load write. The pages signal
 * after storing, so handlers read the new values.
 */
#include "PassesScreens.hpp"

#include <QDesktopServices>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqml.h>
#include <QtQml/qqmlextensionplugin.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <map>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "OrvintaCore/API/PassOverview.hpp"
#include "OrvintaCore/API/WebLinks.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Core/StateLabel.hpp"

// A statically linked QML plugin needs this reference, or its module is not registered. The macro
// has to stand outside any namespace.
Q_IMPORT_QML_PLUGIN(Orvinta_PassesPlugin)

namespace orvinta::ui {

namespace passtexts {

// Takes hundredths and shows them only when there are some: 12345 gives "USD 123.45", 50000 gives
// "USD 500".
std::string wholesaleAmount(std::int64_t minimumMinor) {
    char out[64];
    if (minimumMinor % 100 != 0) {
        std::snprintf(out, sizeof out, "USD %lld.%02lld", static_cast<long long>(minimumMinor / 100),
                      static_cast<long long>(std::llabs(minimumMinor % 100)));
    } else {
        std::snprintf(out, sizeof out, "USD %lld", static_cast<long long>(minimumMinor / 100));
    }
    return out;
}

// Writes the share to pay in tenths, as Chinese discounts are quoted: 85 gives "8.5", 80 gives
// "8".
std::string chineseDiscount(std::int64_t payPercent) {
    std::string out = std::to_string(payPercent / 10);
    if (payPercent % 10 != 0) out += "." + std::to_string(std::llabs(payPercent % 10));
    return out;
}

std::string orderDate(Date date, const std::string& localeIdentifier, const std::string& timeZone) {
    // One formatter per locale and zone; the pattern generator is slow to make.
    static std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formatters;
    // An empty zone gets an entry of its own, such as "en-US|", apart from those with a named
    // zone. The map has no lock, so calls must stay on one thread.
    const std::string key = localeIdentifier + "|" + timeZone;
    auto found = formatters.find(key);
    if (found == formatters.end()) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale = icu::Locale::forLanguageTag(localeIdentifier, status);
        // Each failure returns an empty text and stores nothing, so the next call tries again.
        if (U_FAILURE(status)) return {};
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status)) return {};
        // The skeleton names the wanted fields and leaves their order to the locale; j picks its
        // usual 12 or 24 hour clock.
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"yMMMdjmm"), status);
        if (U_FAILURE(status)) return {};
        auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        if (U_FAILURE(status)) return {};
        // The formatter takes ownership of the zone. Without a name it keeps ICU's default zone.
        if (!timeZone.empty()) formatter->adoptTimeZone(icu::TimeZone::createTimeZone(timeZone.c_str()));
        found = formatters.emplace(key, std::move(formatter)).first;
    }
    icu::UnicodeString text;
    // ICU counts in milliseconds, so 1.5 s become 1500.
    found->second->format(static_cast<UDate>(date.epochSeconds() * 1000.0), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Keeps the first eight UTF-8 characters, not bytes, so a multi-byte character is never cut:
// "A1B2C3D4E5" gives "A1B2C3D4", and a shorter id comes back whole.
std::string shortOrderNumber(const std::string& id) {
    std::size_t end = 0;
    for (int characters = 0; end < id.size() && characters < 8; ++characters) {
        ++end;
        // Continuation bytes belong to the character before.
        while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
    }
    return id.substr(0, end);
}

}  // namespace passtexts

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// An available pass is "ready" or "unavailable" depending on whether it can be activated beside
// these orders. An activated one reads "expired", and every other status "void". startable looks
// at the status alone, so it can be true while canActivate is false.
QVariantMap passRow(const Pass& pass, const std::vector<Order>& orders) {
    const bool canActivate = pass.canActivate(orders);
    QString status;
    if (pass.status == "available") status = canActivate ? QStringLiteral("ready") : QStringLiteral("unavailable");
    else if (pass.status == "activated") status = QStringLiteral("expired");
    else status = QStringLiteral("void");
    return {{QStringLiteral("id"), qt(pass.id)},
            {QStringLiteral("duration"), QVariant::fromValue<qint64>(pass.duration_seconds)},
            {QStringLiteral("deviceLimit"), QVariant::fromValue<qint64>(pass.device_limit)},
            {QStringLiteral("referral"), pass.isReferralReward()},
            {QStringLiteral("status"), status},
            {QStringLiteral("startable"), pass.status == "available"},
            {QStringLiteral("canActivate"), canActivate}};
}

std::shared_ptr<AppModel> modelOf(AppModelAdapter* app) { return app ? app->sharedModel() : nullptr; }

}  // namespace

// --- Passes ---

PassesScreenModel::PassesScreenModel(QObject* parent) : QObject(parent) {}

PassesScreenModel::~PassesScreenModel() {
    // The model is shared and may outlive the page, so it must not keep a pointer to it.
    if (model_) model_->removeObserver(this);
}

void PassesScreenModel::setApp(AppModelAdapter* app) {
    if (app == app_) return;
    // Leaves the old model while model_ still points to it; after the next lines it could no
    // longer be reached from here.
    if (model_) model_->removeObserver(this);
    app_ = app;
    model_ = modelOf(app);
    if (model_) model_->addObserver(this);
    emit appChanged();
    updatePending();
    tick();
}

void PassesScreenModel::propertyChanged(AppModel::Property property) {
    using P = AppModel::Property;
    switch (property) {
        case P::passes:
        case P::orders:
        case P::entitlement:
        case P::serverAnchor:
        case P::serverDate:
        case P::hasCompleteOrderSummary: scheduleUpdate(); break;
        default: break;
    }
}

// A refresh writes its values one after another: read them once they all stand.
void PassesScreenModel::scheduleUpdate() {
    // The first change of a burst sets the flag and queues one update; the rest find it set and
    // return.
    if (updateScheduled_) return;
    updateScheduled_ = true;
    // Runs once control is back in the event loop. With this as context, Qt drops the call if the
    // page is destroyed first.
    QTimer::singleShot(0, this, [this] {
        // Cleared before reading, so a change made during the update queues another one.
        updateScheduled_ = false;
        updatePending();
        tick();
    });
}

void PassesScreenModel::updatePending() {
    int pending = 0;
    // Without the complete summary the count stays 0 instead of showing a partial number.
    if (model_ && model_->hasCompleteOrderSummary()) {
        for (const Order& order : model_->orders()) pending += order.status == "pending" ? 1 : 0;
    }
    if (pending == pendingOrderCount_) return;
    pendingOrderCount_ = pending;
    emit pendingOrderCountChanged();
}

// Recomputes everything from the model, then compares group by group. When only a second has
// passed, just secondsChanged() goes out and the lists keep their delegates.
void PassesScreenModel::tick() {
    if (!model_) return;
    const double remaining = model_->remainingSeconds();
    const auto seconds = static_cast<qint64>(std::trunc(remaining));
    // A pass counts as running only with a full second left. At 0.4 s, seconds is 0 and running
    // stays empty, while timeLeft below is still true.
    std::optional<Entitlement> running;
    if (seconds >= 1 && model_->entitlement() && model_->entitlement()->entitlement)
        running = model_->entitlement()->entitlement;
    const PassCollection collection(model_->passes(), running);

    QVariantList available;
    for (const Pass& pass : collection.available()) available.push_back(passRow(pass, model_->orders()));
    QVariantList history;
    for (const Pass& pass : collection.history()) history.push_back(passRow(pass, model_->orders()));

    const bool isRunning = running.has_value();
    const bool timeLeft = remaining > 0;
    const bool hasCurrent = collection.current().has_value();
    const qint64 duration = hasCurrent ? collection.current()->duration_seconds : 0;
    const qint64 devices = running ? running->device_limit : 0;
    // A running entitlement keeps the empty page away even when the list of passes is empty.
    const bool showEmpty = model_->passes().empty() && !isRunning;

    // These values are stored together before the one signal, so a handler never sees a mix of old
    // and new.
    if (isRunning != running_ || timeLeft != timeLeft_ || hasCurrent != hasCurrentPass_ ||
        duration != currentDuration_ || devices != currentDeviceLimit_ || showEmpty != showEmpty_) {
        running_ = isRunning;
        timeLeft_ = timeLeft;
        hasCurrentPass_ = hasCurrent;
        currentDuration_ = duration;
        currentDeviceLimit_ = devices;
        showEmpty_ = showEmpty;
        emit timelineChanged();
    }
    if (seconds != seconds_) {
        seconds_ = seconds;
        emit secondsChanged();
    }
    if (available != available_) {
        available_ = std::move(available);
        emit availableChanged();
    }
    if (history != history_) {
        history_ = std::move(history);
        emit historyChanged();
    }
}

// True means that perform() accepted the action, not that the pass is active. False covers a
// missing model, an unknown id and a refused action.
bool PassesScreenModel::activate(const QString& passID) {
    if (!model_) return false;
    const std::string id = passID.toStdString();
    for (const Pass& pass : model_->passes()) {
        if (pass.id != id) continue;
        // The action holds the model weakly, so waiting to run does not keep it alive; once it
        // runs, the locked pointer holds it until the activation ends. The pass is copied, as the
        // model's list may be replaced meanwhile.
        const std::weak_ptr<AppModel> weak = model_;
        return model_->perform([weak, pass]() -> boost::asio::awaitable<void> {
            if (const std::shared_ptr<AppModel> model = weak.lock()) co_await model->activatePass(pass);
        }) != nullptr;
    }
    return false;
}

// --- Orders ---

namespace {
// The history tells one observer; the newest orders page holds it.
OrdersScreenModel* historyWatcher = nullptr;
}  // namespace

OrdersScreenModel::OrdersScreenModel(QObject* parent) : QObject(parent) {}

OrdersScreenModel::~OrdersScreenModel() {
    // Only the page holding the slot clears it. An older page destroyed after a newer one has
    // opened must not silence the newer one.
    if (model_ && historyWatcher == this) {
        model_->orderHistory().setObserver({});
        historyWatcher = nullptr;
    }
}

void OrdersScreenModel::setApp(AppModelAdapter* app) {
    if (app == app_) return;
    if (model_ && historyWatcher == this) {
        model_->orderHistory().setObserver({});
        historyWatcher = nullptr;
    }
    app_ = app;
    model_ = modelOf(app);
    if (model_) {
        // Takes the slot over from any earlier page, which gets no more changes from then on.
        historyWatcher = this;
        // The observer holds a bare this, which is why the destructor and a change of app take it
        // back.
        model_->orderHistory().setObserver([this](OrderHistory::Property property) {
            historyChanged(static_cast<int>(property));
        });
    }
    emit appChanged();
    relabel();
    emit stateChanged();
}

void OrdersScreenModel::historyChanged(int property) {
    using P = OrderHistory::Property;
    // New items rebuild the rows, and a new revision has its own signal. What falls to default is
    // read straight from the history, so one common signal is enough.
    switch (static_cast<P>(property)) {
        case P::items: relabel(); break;
        case P::revision: emit revisionChanged(); break;
        case P::onUnauthorized: break;
        default: emit stateChanged(); break;
    }
}

void OrdersScreenModel::relabel() {
    QVariantList rows;
    if (model_) {
        // The locale is read on each call, so labels and dates follow the language in force at
        // that moment.
        const std::string locale = L10n::localeIdentifier();
        for (const Order& order : model_->orderHistory().items()) {
            rows.push_back(QVariantMap{
                {QStringLiteral("id"), qt(order.id)},
                {QStringLiteral("amount"), qt(order.price().formatted())},
                {QStringLiteral("status"), qt(order.status)},
                {QStringLiteral("statusLabel"), qt(StateLabel::text(order.status))},
                {QStringLiteral("date"), qt(passtexts::orderDate(order.created_at, locale))},
                {QStringLiteral("number"), qt(passtexts::shortOrderNumber(order.id))}});
        }
    }
    // Equal rows send no signal, which spares the list a rebuild.
    if (rows == items_) return;
    items_ = std::move(rows);
    emit itemsChanged();
}

// Without a model the getters describe an untouched first page: page 1, nothing loaded and no way
// back or forward.
int OrdersScreenModel::pageNumber() const { return model_ ? model_->orderHistory().pageNumber() : 1; }
bool OrdersScreenModel::isLoading() const { return model_ && model_->orderHistory().isLoading(); }
bool OrdersScreenModel::hasLoaded() const { return model_ && model_->orderHistory().hasLoaded(); }
QString OrdersScreenModel::error() const {
    return model_ && model_->orderHistory().error() ? qt(*model_->orderHistory().error()) : QString();
}
// Asked apart from error(), whose empty text could also be an error without words.
bool OrdersScreenModel::hasError() const { return model_ && model_->orderHistory().error().has_value(); }
bool OrdersScreenModel::canGoBack() const { return model_ && model_->orderHistory().canGoBack(); }
bool OrdersScreenModel::canGoForward() const { return model_ && model_->orderHistory().canGoForward(); }
qint64 OrdersScreenModel::revision() const { return model_ ? model_->orderHistory().revision() : 0; }

void OrdersScreenModel::loadIfNeeded() { run(Step::loadIfNeeded); }
void OrdersScreenModel::next() { run(Step::next); }
void OrdersScreenModel::previous() { run(Step::previous); }
void OrdersScreenModel::retry() { run(Step::retry); }

// Each step runs to its end, also after the page has gone; the model keeps
// the history alive meanwhile.
void OrdersScreenModel::run(Step step) {
    if (!model_) return;
    // The lambda captures nothing and takes parameters instead: those are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension. The page itself is not touched.
    boost::asio::co_spawn(
        model_->mainExecutor(),
        [](std::shared_ptr<AppModel> model, Step step) -> boost::asio::awaitable<void> {
            OrderHistory& history = model->orderHistory();
            switch (step) {
                case Step::loadIfNeeded: co_await history.loadIfNeeded(); break;
                case Step::next: co_await history.next(); break;
                case Step::previous: co_await history.previous(); break;
                case Step::retry: co_await history.retry(); break;
            }
        }(model_, step),
        boost::asio::detached);
}

// --- Wholesale ---

struct WholesaleScreenModel::Load {
    // The running load refers to this signal through its slot, so it has to live until the load
    // has finished.
    boost::asio::cancellation_signal signal;

// Qt's `emit` keyword would swallow the signal's member of that name.
#pragma push_macro("emit")
#undef emit
    void cancel() { signal.emit(boost::asio::cancellation_type::terminal); }
#pragma pop_macro("emit")
};

WholesaleScreenModel::WholesaleScreenModel(QObject* parent) : QObject(parent) {}

WholesaleScreenModel::~WholesaleScreenModel() {
    // Raised before cancelling: the completion may still find the object through its QPointer, and
    // the changed number makes it return without writing.
    ++generation_;
    if (load_) load_->cancel();
}

// Loads nothing by itself; the catalogue comes only with reload().
void WholesaleScreenModel::setApp(AppModelAdapter* app) {
    if (app == app_) return;
    app_ = app;
    model_ = modelOf(app);
    emit appChanged();
}

bool WholesaleScreenModel::chinese() const { return L10n::localeIdentifier().starts_with("zh"); }

QString WholesaleScreenModel::websiteAddress() const {
    return qt(WholesaleLink::url(AppConfiguration::deployment().environment(), L10n::localeIdentifier()));
}

void WholesaleScreenModel::reload() {
    if (!model_ || !model_->api()) return;
    // Asks the earlier load to stop. Should it complete all the same, the raised number below
    // keeps its result out.
    if (load_) load_->cancel();
    const std::uint64_t generation = ++generation_;
    load_ = std::make_shared<Load>();
    loading_ = true;
    failed_ = false;
    hasCatalogue_ = false;
    // The old catalogue goes at once, so the page shows loading and never old tiers beside the new
    // state.
    tiers_.clear();
    emit stateChanged();

    QPointer<WholesaleScreenModel> self(this);
    // The completion runs on the model's main executor. It holds the page weakly and the Load
    // strongly, so the signal outlives the operation even after load_ has been replaced.
    boost::asio::co_spawn(
        model_->mainExecutor(),
        [](std::shared_ptr<APIClient> api) -> boost::asio::awaitable<WholesaleCatalogue> {
            co_return co_await api->get<WholesaleCatalogue>("/v1/wholesale/catalogue");
        }(model_->api()),
        boost::asio::bind_cancellation_slot(
            load_->signal.slot(),
            [self, generation, load = load_](std::exception_ptr failure, WholesaleCatalogue catalogue) {
                // Only the newest load of a page still shown writes.
                if (!self || self->generation_ != generation) return;
                // After a failure the catalogue is only a default value, so it is read only on
                // this branch.
                if (!failure) {
                    self->hasCatalogue_ = true;
                    // Both must hold: the policy is enabled and payments are available.
                    self->purchasingOpen_ = catalogue.policy.enabled && catalogue.payments_available;
                    // A tier with 85 percent to pay gives "8.5" for the Chinese text and 100 - 85
                    // = 15 for the others.
                    for (const auto& tier : catalogue.policy.tiers) {
                        self->tiers_.push_back(QVariantMap{
                            {QStringLiteral("amount"), qt(passtexts::wholesaleAmount(tier.minimumMinor()))},
                            {QStringLiteral("chineseDiscount"), qt(passtexts::chineseDiscount(tier.pay_percent))},
                            {QStringLiteral("discountPercent"), QVariant::fromValue<qint64>(100 - tier.pay_percent)}});
                    }
                } else if (!isCancellation(failure)) {
                    self->failed_ = true;
                }
                self->finish(generation);
            }));
}

void WholesaleScreenModel::finish(std::uint64_t generation) {
    // Checked here too, so that an older load cannot clear the newer one's handle or its loading
    // state.
    if (generation != generation_) return;
    load_.reset();
    loading_ = false;
    emit stateChanged();
}

void WholesaleScreenModel::openWebsite() {
    const bool opened = QDesktopServices::openUrl(QUrl(websiteAddress()));
    // True when the outcome is the same as last time, as when it opened and openFailed_ is already
    // false; only a change is signalled.
    if (opened == !openFailed_) return;
    openFailed_ = !opened;
    emit openFailedChanged();
}

void registerPassesScreens() {
    // A function's static is initialised once, so repeated calls register the types a single time.
    // This has to happen before QML that imports the module is loaded.
    static const bool once = [] {
        qmlRegisterType<PassesScreenModel>("Orvinta.PassesData", 1, 0, "PassesScreenModel");
        qmlRegisterType<OrdersScreenModel>("Orvinta.PassesData", 1, 0, "OrdersScreenModel");
        qmlRegisterType<WholesaleScreenModel>("Orvinta.PassesData", 1, 0, "WholesaleScreenModel");
        return true;
    }();
    (void)once;
}

}  // namespace orvinta::ui
