/*
 * Feeds the routing page: it loads the directory of countries from the API client, shapes it into
 * card and search rows, and passes the user's choices on to the app model. Attaching a model
 * registers this object as its observer and starts a load, and a finished load or a change of mode
 * or country emits the one shared signal that makes bindings read again. The choices live in the
 * model, while the directory and the load flags live here. Each load carries a generation number,
 * so a late result from a replaced load cannot overwrite a newer one.
 */
#include "RoutingSettings.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QVariantMap>
#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "AppModelAdapter.hpp"
#include "ConnectScreen.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"

namespace orvinta::ui {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

#pragma push_macro("emit")
#undef emit
// Qt defines emit as an empty macro, which would erase the method name in this call, hence the
// push, undef and pop around it. Terminal is the cancellation type that a coroutine started with
// co_spawn honours by default.
void fire(boost::asio::cancellation_signal& signal) { signal.emit(boost::asio::cancellation_type::terminal); }
#pragma pop_macro("emit")

icu::UnicodeString folded(const std::string& text, const icu::Locale& locale) {
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    value.toLower(locale);
    return value;
}

}  // namespace

const std::vector<std::string>& popularDirectCountries() {
    static const std::vector<std::string> codes{"CN", "SG", "JP", "US", "GB", "DE", "HK", "TW"};
    return codes;
}

// A chosen code missing from the directory gets no row. With a directory of CN, JP, FR, choosing
// FR gives FR, CN, JP; choosing JP leaves CN, JP, since it is already listed and is not moved.
std::vector<std::string> visibleDirectCountries(const std::vector<std::string>& directory, const std::string& chosen) {
    const auto offered = [&](const std::string& code) {
        return std::find(directory.begin(), directory.end(), code) != directory.end();
    };
    std::vector<std::string> rows;
    for (const std::string& code : popularDirectCountries()) {
        if (offered(code)) rows.push_back(code);
    }
    if (offered(chosen) && std::find(rows.begin(), rows.end(), chosen) == rows.end()) rows.insert(rows.begin(), chosen);
    return rows;
}

std::vector<std::string> filteredDirectCountries(const std::vector<std::string>& directory, const std::string& search) {
    const icu::Locale& system = icu::Locale::getDefault();
    struct Entry {
        std::string code;
        icu::UnicodeString name;
    };
    std::vector<Entry> kept;
    // Needle, code and name are lowered with the same locale, so a locale's special case rules,
    // such as the Turkish dotted i, affect all three alike.
    const icu::UnicodeString needle = folded(search, system);
    for (const std::string& code : directory) {
        const std::string name = directCountryName(code);
        // An empty search keeps the whole directory; otherwise a match anywhere in either the code
        // or the name is enough.
        if (!search.empty() && folded(code, system).indexOf(needle) < 0 && folded(name, system).indexOf(needle) < 0) {
            continue;
        }
        kept.push_back({code, icu::UnicodeString::fromUTF8(name)});
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(system, status));
    if (U_SUCCESS(status) && collator) {
        // Secondary strength tells accents apart but not upper from lower case. Names that compare
        // equal keep their directory order through the stable sort.
        collator->setStrength(icu::Collator::SECONDARY);
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        std::stable_sort(kept.begin(), kept.end(), [&](const Entry& a, const Entry& b) {
            UErrorCode compareStatus = U_ZERO_ERROR;
            return collator->compare(a.name, b.name, compareStatus) == UCOL_LESS;
        });
    } else {
        // Without a collator the names are still sorted, by plain code unit order instead of the
        // locale's.
        std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    }
    std::vector<std::string> codes;
    codes.reserve(kept.size());
    for (Entry& entry : kept) codes.push_back(std::move(entry.code));
    return codes;
}

RoutingSettings::RoutingSettings(QObject* parent) : QObject(parent) {}

RoutingSettings::~RoutingSettings() {
    if (loadSignal_) fire(*loadSignal_);
    if (model_) model_->removeObserver(this);
}

QObject* RoutingSettings::modelObject() const { return adapter_.data(); }

// An object of another type casts to null and detaches the current model. Setting the same adapter
// again returns early, so it starts no second load.
void RoutingSettings::setModelObject(QObject* object) {
    auto* adapter = qobject_cast<AppModelAdapter*>(object);
    if (adapter == adapter_) return;
    adapter_ = adapter;
    attach(adapter ? adapter->sharedModel() : nullptr);
    emit modelChanged();
}

// The old model must lose this observer before its pointer is replaced, or it would go on
// notifying an object that no longer tracks it. Detaching keeps the countries already loaded.
void RoutingSettings::attach(std::shared_ptr<AppModel> model) {
    if (model_) model_->removeObserver(this);
    model_ = std::move(model);
    if (!model_) return;
    model_->addObserver(this);
    reload();
}

QString RoutingSettings::routingMode() const {
    return model_ ? QString::fromUtf8(rawValue(model_->routingMode())) : QStringLiteral("global");
}

QString RoutingSettings::directCountry() const { return model_ ? qt(model_->directRoutingCountry()) : QString(); }

QVariantList RoutingSettings::modes() const {
    QVariantList list;
    for (const RoutingMode mode : {RoutingMode::global, RoutingMode::smart}) {
        QVariantMap entry;
        entry.insert(QStringLiteral("raw"), QString::fromUtf8(rawValue(mode)));
        entry.insert(QStringLiteral("title"), qt(routingmodes::title(mode)));
        entry.insert(QStringLiteral("selected"), model_ && model_->routingMode() == mode);
        list.push_back(entry);
    }
    return list;
}

QVariantList RoutingSettings::rows(const std::vector<std::string>& codes) const {
    QVariantList list;
    const std::string chosen = model_ ? model_->directRoutingCountry() : std::string();
    for (const std::string& code : codes) {
        QVariantMap entry;
        entry.insert(QStringLiteral("code"), qt(code));
        entry.insert(QStringLiteral("name"), qt(directCountryName(code)));
        entry.insert(QStringLiteral("checked"), code == chosen);
        list.push_back(entry);
    }
    return list;
}

QVariantList RoutingSettings::visibleRows() const {
    return rows(visibleDirectCountries(countries_, model_ ? model_->directRoutingCountry() : std::string()));
}

QVariantList RoutingSettings::searchRows(const QString& search) const {
    return rows(filteredDirectCountries(countries_, search.toStdString()));
}

void RoutingSettings::chooseMode(const QString& raw) {
    if (!model_) return;
    // A raw value that names no mode is ignored and the stored mode stays.
    if (const auto mode = fromRawValue<RoutingMode>(raw.toStdString())) model_->setRoutingMode(*mode);
}

void RoutingSettings::chooseCountry(const QString& code) {
    if (model_) model_->setDirectRoutingCountry(code.toStdString());
}

void RoutingSettings::propertyChanged(AppModel::Property property) {
    if (property == AppModel::Property::routingMode || property == AppModel::Property::directRoutingCountry) {
        emit changed();
    }
}

void RoutingSettings::reload() {
    if (!model_) return;
    // The earlier load is cancelled before its signal is replaced, because afterwards nothing here
    // could reach it.
    if (loadSignal_) fire(*loadSignal_);
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    loadSignal_ = signal;
    // The completion handler holds the signal so that its slot outlives the coroutine, even once a
    // newer load has taken over the member. It drops the exception because load records failures
    // itself.
    boost::asio::co_spawn(model_->mainExecutor(), load(++generation_),
                          boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

// Results count only while the generation still matches: if run 1 is waiting when a reload starts
// run 2, run 1 resumes, finds 1 against 2, and leaves the list and both flags alone.
boost::asio::awaitable<void> RoutingSettings::load(std::uint64_t generation) {
    QPointer<RoutingSettings> self(this);
    loading_ = true;
    failed_ = false;
    emit changed();
    std::shared_ptr<APIClient> api = model_->api();
    std::vector<std::string> found;
    std::exception_ptr failure;
    try {
        // Thrown inside the try so that a missing client ends in the same failed state as a failed
        // request.
        if (!api) throw std::runtime_error("no client");
        found = co_await api->routingCountries();
    } catch (...) {
        // The exception is kept for later because a coroutine may not use co_await inside a catch
        // block, and the cancellation state is awaited next.
        failure = std::current_exception();
    }
    const bool cancelled =
        (co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none;
    // The page may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!self) co_return;
    const bool current = generation == generation_ && !cancelled;
    if (current) {
        // A failed load keeps the previous countries, and a cancelled one does not count as a
        // failure.
        if (!failure) countries_ = std::move(found);
        else if (!isCancellation(failure)) failed_ = true;
    }
    // A superseded run leaves the loading flag to the run that replaced it.
    if (generation == generation_) loading_ = false;
    emit changed();
}

}  // namespace orvinta::ui
