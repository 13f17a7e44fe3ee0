/*
 * Holds the state of the app shell: the tabs, acceptance of the data-use disclosure, the language
 * and whether the scene is active. It also builds the app model, which has to wait for acceptance:
 * createModel does nothing until the flag is set, either from the store at construction or by
 * acceptDisclosure. The model's adapter and the personal servers adapter are then created together
 * in a task posted to the main executor.
 */
#include "ShellController.hpp"

#include <QPointer>
#include <QVariantMap>
#include <boost/asio/post.hpp>

#include "OrvintaCore/Core/L10n.hpp"
#include "KitSetup.hpp"

namespace orvinta::ui {

const std::vector<TabEntry>& tabEntries() {
    static const std::vector<TabEntry> entries{
        {AppTab::connect, "connect", "globe.asia.australia", "mac-tab-connect", "Ctrl+1"},
        {AppTab::passes, "passes", "ticket", "mac-tab-passes", "Ctrl+2"},
        {AppTab::account, "account", "person.crop.circle", "mac-tab-account", "Ctrl+3"},
    };
    return entries;
}

ShellController::ShellController(platform::PreferenceStore store, std::string environment,
                                 boost::asio::any_io_executor mainExecutor, ModelFactory makeModel,
                                 ExtensionSetupAdapter* extensionSetup, QObject* parent)
    : QObject(parent),
      store_(std::move(store)),
      environment_(std::move(environment)),
      main_(std::move(mainExecutor)),
      makeModel_(std::move(makeModel)),
      extensionSetup_(extensionSetup),
      loginDraft_(std::make_unique<LoginDraft>()) {
    // Missing or unreadable reads as not accepted.
    accepted_ = store_.boolean(disclosureKey).value_or(false);
}

ShellController::~ShellController() = default;

QString ShellController::languageCode() const {
    return QString::fromUtf8(rawValue(L10n::selection()));
}

QVariantList ShellController::tabs() const {
    QVariantList list;
    for (const TabEntry& entry : tabEntries()) {
        QVariantMap map;
        map.insert(QStringLiteral("name"), QString::fromStdString(entry.name));
        map.insert(QStringLiteral("symbol"), QString::fromStdString(entry.symbol));
        map.insert(QStringLiteral("identifier"), QString::fromStdString(entry.identifier));
        map.insert(QStringLiteral("shortcut"), QString::fromStdString(entry.shortcut));
        list.push_back(map);
    }
    return list;
}

// The store is written before the early return, so a repeated call tries again after a failed
// write, while the signal is emitted just once.
void ShellController::acceptDisclosure() {
    try {
        store_.set(disclosureKey, platform::PropertyValue(true));
    } catch (const platform::PreferenceError& error) {
        // Accepted for this run; the next start asks again.
        qWarning("The data-use acceptance could not be stored: %s", error.what());
    }
    if (accepted_) return;
    accepted_ = true;
    emit disclosureAcceptedChanged();
}

void ShellController::createModel() {
    if (!accepted_ || model_ || creating_) return;
    // Covers the gap between posting and running, when the model is still null and a second call
    // would otherwise post a second build.
    creating_ = true;
    QPointer<ShellController> self(this);
    boost::asio::post(main_, [self] {
        // The controller can be gone by the time the task runs; the guarded pointer is then null.
        if (!self) return;
        self->creating_ = false;
        if (self->model_) return;
        self->model_ = std::make_unique<AppModelAdapter>(self->makeModel_(self->main_));
        // Built from the finished model adapter, and may be null. Both members are set before the
        // signal, so its receivers see them together.
        self->personal_ = PersonalServersAdapter::make(self->model_.get());
        emit self->modelChanged();
    });
}

// An unknown code or a failed store returns false before any retranslation or signal.
bool ShellController::setLanguage(const QString& code) {
    const std::optional<AppLanguage> language = fromRawValue<AppLanguage>(code.toStdString());
    if (!language) return false;
    try {
        L10n::setSelection(*language);
    } catch (const platform::PreferenceError& error) {
        qWarning("The language could not be stored: %s", error.what());
        return false;
    }
    if (engine_) retranslate(*engine_);
    emit languageCodeChanged();
    return true;
}

void ShellController::setSceneActive(bool active) {
    // Repeated reports of the same state are dropped, so sceneActivated marks a real change from
    // inactive to active.
    if (active == sceneActive_) return;
    sceneActive_ = active;
    emit sceneActiveChanged();
    if (active) emit sceneActivated();
}

}  // namespace orvinta::ui
