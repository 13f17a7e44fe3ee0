/*
 * Presents the signed-in account to QML: values are computed from the app model on each read, and
 * change signals tell bindings when to read again. setModel registers the adapter as the model's
 * observer, and propertyChanged turns model changes into those signals. Commands wrap a coroutine
 * and hand it to perform, which reports only whether it was started. The id of this device is
 * fetched separately by loadOwnDevice and kept here, guarded by a generation counter against late
 * answers. Without a live model, reads of account data give empty or false results and commands
 * return false.
 */
#include "AccountAdapter.hpp"

#include <QQmlEngine>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <QVariantMap>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "AccountNotices.hpp"
#include "AccountRules.hpp"
#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/DeviceDirectory.hpp"
#include "OrvintaCore/API/WebLinks.hpp"
#include "OrvintaCore/Core/BuildInfo.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Core/StateLabel.hpp"

// References the QML plugin class so that a static build links it in. The macro stands at global
// scope because the symbols it declares belong there, not in orvinta::ui.
Q_IMPORT_QML_PLUGIN(Orvinta_AccountPlugin)

namespace orvinta::ui {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// A language tag that ICU cannot parse falls back to the root locale, so callers can format dates
// without handling an error.
icu::Locale textLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(L10n::localeIdentifier(), status);
    return U_FAILURE(status) ? icu::Locale::getRoot() : locale;
}

// A null format gives an empty string, which covers a failed createDateTimeInstance in deviceDate.
QString written(icu::DateFormat* format, const Date& date) {
    if (!format) return {};
    icu::UnicodeString out;
    // ICU counts time in milliseconds since the epoch as a double, so 1.5 seconds becomes 1500.0.
    format->format(UDate(date.epochSeconds() * 1000.0), out);
    std::string utf8;
    out.toUTF8String(utf8);
    return qt(utf8);
}

// Numeric date and short time in the chosen language, local time zone.
QString deviceDate(const Date& date) {
    // ICU hands over ownership of the new format, so the unique_ptr has to delete it.
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kShort, textLocale()));
    return written(format.get(), date);
}

// Year, abbreviated month and day in the chosen language.
QString invitationDate(const Date& date) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = textLocale();
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
    // The status is checked after each ICU step because the generator may be null after a failure
    // and must not be dereferenced. A failure at any step gives an empty date.
    if (U_FAILURE(status)) return {};
    // The skeleton names only the fields wanted; the generator picks their order and punctuation
    // for the locale, for example "MMM d, y" in US English.
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("yMMMd"), status);
    if (U_FAILURE(status)) return {};
    icu::SimpleDateFormat format(pattern, locale, status);
    if (U_FAILURE(status)) return {};
    return written(&format, date);
}

// Has no trailing slash: websiteURL appends one, while shareText searches for the address exactly
// as built here.
std::string websiteAddress() { return "https://" + std::string(BuildSettings::productionWebHost); }

}  // namespace

AccountAdapter::AccountAdapter(QObject* parent) : QObject(parent) {}

// The model was given a plain pointer to this object, so it has to be withdrawn before the object
// goes. An expired observed_ means that the model and its observer list are already gone.
AccountAdapter::~AccountAdapter() {
    if (const auto model = observed_.lock()) model->removeObserver(this);
}

// Moves the observer registration from the old model to the new one. The early return keeps the
// same adapter from being registered twice. The old model is reached through observed_ and not
// adapter_, because the QPointer may have been cleared while the model still lives.
void AccountAdapter::setModel(AppModelAdapter* adapter) {
    if (adapter == adapter_) return;
    if (const auto model = observed_.lock()) model->removeObserver(this);
    observed_.reset();
    adapter_ = adapter;
    if (adapter_) {
        observed_ = adapter_->sharedModel();
        adapter_->model().addObserver(this);
    }
    // Taken before the signals so that reloadPermission later compares against the value of this
    // model, not of the previous one.
    approved_ = browserControlApproved();
    emit modelChanged();
    emit devicesChanged();
    emit referralChanged();
    emit browserControlApprovedChanged();
    loadOwnDevice();
}

void AccountAdapter::propertyChanged(AppModel::Property property) {
    using P = AppModel::Property;
    switch (property) {
        case P::user:
            // Runs before the signals so that, when the user id has changed, the bindings no
            // longer see the previous user's device marked.
            loadOwnDevice();
            emit devicesChanged();
            emit referralChanged();
            break;
        case P::devices: emit devicesChanged(); break;
        case P::referral:
        case P::invitations: emit referralChanged(); break;
        default: break;
    }
}

// Asks the API which device this is and marks it in deviceGroups. It returns at once; the id
// arrives later through devicesChanged. A failed request leaves the id empty and is not repeated
// while the user id stays the same.
void AccountAdapter::loadOwnDevice() {
    AppModel* model = appModel();
    const std::string user = model && model->user() ? model->user()->id : std::string();
    // The generation test lets the very first call through: with nobody signed in both ids are
    // empty and equal, but the generation is still 0. Later calls for the same user stop here, so
    // frequent user updates cause no new requests.
    if (user == ownDeviceUser_ && ownDeviceGeneration_ > 0) return;
    ownDeviceUser_ = user;
    // Numbers each request so that late answers can be told apart. If user A's request is 1 and a
    // switch to user B starts 2, A's answer finds 2 instead of 1 and is dropped.
    const std::uint64_t generation = ++ownDeviceGeneration_;
    // Clears the old mark at once instead of leaving it on show until the new request ends.
    if (ownDeviceID_) {
        ownDeviceID_.reset();
        emit devicesChanged();
    }
    if (!model || user.empty()) return;
    // The adapter may be destroyed while the request is pending, so the coroutine holds a
    // QPointer, which then turns null, instead of a bare this. co_spawn keeps the lambda with its
    // captures until the coroutine ends.
    QPointer<AccountAdapter> self(this);
    boost::asio::co_spawn(
        model->mainExecutor(),
        [self, generation, api = model->api()]() -> boost::asio::awaitable<void> {
            std::optional<std::string> id;
            try {
                const std::optional<DeviceIdentity> identity = co_await api->device();
                if (identity) id = identity->deviceID;
            } catch (const std::exception&) {
                // Unknown: nothing is marked as this device.
            }
            // Both tests come after the wait, since either the adapter or the user may have
            // changed during it. The null test must come first because the second one dereferences
            // self.
            if (!self || self->ownDeviceGeneration_ != generation) co_return;
            self->ownDeviceID_ = std::move(id);
            emit self->devicesChanged();
        },
        boost::asio::detached);
}

// Builds the nested maps afresh on each read, with status and date texts already localised, which
// is why languageUpdated also emits devicesChanged.
QVariantList AccountAdapter::deviceGroups() const {
    QVariantList groups;
    const AppModel* model = appModel();
    if (!model) return groups;
    for (const DeviceGroup& group : DeviceDirectory::groups(model->devices(), ownDeviceID_)) {
        QVariantList devices;
        for (const Device& device : group.devices) {
            const QString platform = qt(device.platform);
            // The parts are joined by middle dots: platform, state and, for the device whose id
            // matches ownDeviceID_, the "此设备" label. Until loadOwnDevice has an answer no entry
            // gets that last part.
            QString status = accountrules::platformLabel(platform) + QStringLiteral(" · ") +
                             qt(StateLabel::text(device.status));
            if (ownDeviceID_ && *ownDeviceID_ == device.id) status += QStringLiteral(" · ") + qt(L10n::text("此设备"));
            QString dateLine;
            // Only groups of two or more devices get a date line. The last activity wins over the
            // registration date, and with neither date the line stays empty.
            if (group.devices.size() > 1) {
                if (device.last_seen_at) {
                    dateLine = qt(L10n::format("最近活动：%@", {deviceDate(*device.last_seen_at).toStdString()}));
                } else if (device.created_at) {
                    dateLine = qt(L10n::format("登记时间：%@", {deviceDate(*device.created_at).toStdString()}));
                }
            }
            QVariantMap entry;
            entry.insert(QStringLiteral("id"), qt(device.id));
            entry.insert(QStringLiteral("name"), qt(device.name));
            entry.insert(QStringLiteral("symbol"), accountrules::deviceSymbol(platform));
            entry.insert(QStringLiteral("statusLine"), status);
            entry.insert(QStringLiteral("dateLine"), dateLine);
            entry.insert(QStringLiteral("revocable"), device.status != "revoked");
            devices.push_back(entry);
        }
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), qt(group.id()));
        entry.insert(QStringLiteral("devices"), devices);
        groups.push_back(entry);
    }
    return groups;
}

bool AccountAdapter::hasReferral() const {
    const AppModel* model = appModel();
    return model && model->referral().has_value();
}

QString AccountAdapter::invitationCode() const {
    const AppModel* model = appModel();
    return model && model->referral() ? qt(model->referral()->code) : QString();
}

QString AccountAdapter::invitationURL() const {
    const std::optional<std::string> url =
        InvitationLink::url(invitationCode().toStdString(), AppConfiguration::deployment().environment());
    return url ? qt(*url) : QString();
}

// The invitation link takes the place of the plain site address wherever the localised text
// contains it. With no link, or no such address in the text, the text stays as formatted.
QString AccountAdapter::shareText() const {
    QString text = qt(L10n::format("使用我的邀请码 %@ 注册Orvinta。首次付费成功后，我们各获7天奖励。",
                                   {invitationCode().toStdString()}));
    const QString url = invitationURL();
    if (!url.isEmpty()) text.replace(qt(websiteAddress()), url);
    return text;
}

QStringList AccountAdapter::referralFigures() const {
    const AppModel* model = appModel();
    if (!model || !model->referral()) return {};
    const ReferralSummary& summary = *model->referral();
    QStringList figures;
    for (const std::int64_t value : {summary.successful_invites, summary.pending_invites, summary.rewarded_passes}) {
        figures.push_back(qt(L10n::formatLookedUp("%d", {value})));
    }
    return figures;
}

QVariantList AccountAdapter::invitations() const {
    QVariantList list;
    const AppModel* model = appModel();
    if (!model) return list;
    for (const ReferralInvitation& invitation : model->invitations()) {
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), qt(invitation.id));
        entry.insert(QStringLiteral("invitee"), accountrules::inviteeText(qt(invitation.invitee_hint)));
        entry.insert(QStringLiteral("date"), invitationDate(invitation.created_at));
        entry.insert(QStringLiteral("status"), accountrules::invitationStatusText(qt(invitation.status)));
        list.push_back(entry);
    }
    return list;
}

QVariantList AccountAdapter::languages() const {
    QVariantList list;
    for (const AppLanguage language : applanguages::allCases()) {
        // The system choice is not a language of its own, so it gets no row; selectedLanguage
        // reports the locale in effect for it instead.
        if (language == AppLanguage::system) continue;
        QVariantMap entry;
        entry.insert(QStringLiteral("code"), QString::fromUtf8(rawValue(language)));
        entry.insert(QStringLiteral("name"), qt(applanguages::nativeName(language)));
        list.push_back(entry);
    }
    return list;
}

QString AccountAdapter::selectedLanguage() const {
    const AppLanguage selection = L10n::selection();
    if (selection == AppLanguage::system) return qt(L10n::localeIdentifier());
    return QString::fromUtf8(rawValue(selection));
}

// Unlike selectedLanguage this does not resolve the system choice to a locale: it shows the name
// that nativeName gives for that choice.
QString AccountAdapter::languageDetail() const { return qt(applanguages::nativeName(L10n::selection())); }

QString AccountAdapter::versionText() const {
    return accountrules::versionText(AppConfiguration::deployment().environment(), qt(BuildInfo::marketingVersion()));
}

QString AccountAdapter::websiteHost() const { return qt(std::string(BuildSettings::productionWebHost)); }
QString AccountAdapter::websiteURL() const { return qt(websiteAddress()) + QLatin1Char('/'); }

bool AccountAdapter::developmentMailbox() const {
    const AppEnvironment environment = AppConfiguration::deployment().environment();
    return environment == AppEnvironment::local || environment == AppEnvironment::dev;
}

// Reads the preferences on each call and not approved_. A missing value, or one that is not a
// boolean, counts as not approved, as does having no model.
bool AccountAdapter::browserControlApproved() const {
    const AppModel* model = appModel();
    return model && model->preferences().boolean(browserControlKey).value_or(false);
}

void AccountAdapter::setBrowserControlApproved(bool approved) {
    const AppModel* model = appModel();
    if (model) {
        try {
            model->preferences().set(browserControlKey, platform::PropertyValue(approved));
        } catch (const std::exception& error) {
            qWarning("The browser control permission could not be stored: %s", error.what());
        }
    }
    // The switch shows what is stored, also after a failed write.
    approved_ = browserControlApproved();
    // Emitted even if the value is unchanged, because after a failed write the switch in QML may
    // already have moved and has to read the stored value again.
    emit browserControlApprovedChanged();
}

// approved_ holds the value last announced to QML. The getter reads the store directly, so without
// this copy an outside change could not be noticed.
void AccountAdapter::reloadPermission() {
    const bool stored = browserControlApproved();
    if (stored == approved_) return;
    approved_ = stored;
    emit browserControlApprovedChanged();
}

void AccountAdapter::languageUpdated() {
    emit languageChanged();
    emit devicesChanged();
    emit referralChanged();
}

bool AccountAdapter::canSavePassword(const QString& current, const QString& password,
                                     const QString& confirmation) const {
    const AppModel* model = appModel();
    return model && accountrules::passwordChangeAllowed(model->busy(), current, password, confirmation);
}

bool AccountAdapter::canDelete(const QString& email, const QString& password) const {
    const AppModel* model = appModel();
    if (!model) return false;
    // Stays empty when nobody is signed in, and deletionAllowed then refuses.
    std::optional<QString> account;
    if (model->user()) account = qt(model->user()->email);
    return accountrules::deletionAllowed(model->busy(), account, email, password);
}

// Depends on the typed texts and the account, not on whether the model is busy. Without a
// signed-in user only the comparison with the current address falls away.
bool AccountAdapter::canRequestEmailCode(const QString& current, const QString& email) const {
    const AppModel* model = appModel();
    if (!model) return false;
    std::optional<QString> account;
    if (model->user()) account = qt(model->user()->email);
    return accountrules::emailCodeRequestAllowed(current, email, account);
}

bool AccountAdapter::canConfirmEmailChange(const QString& current, const QString& code) const {
    return accountrules::emailChangeConfirmAllowed(current, code);
}

// A non-null result from the model means that the operation was started. True therefore says
// nothing about its success.
bool AccountAdapter::perform(AppModel::Operation operation) {
    AppModel* model = appModel();
    return model && model->perform(std::move(operation)) != nullptr;
}

bool AccountAdapter::logout() {
    // The operation holds the model weakly, so a waiting operation does not keep it alive. Once it
    // runs, the locked pointer holds the model until the awaited call returns. The other
    // operations that lock a weak pointer follow the same pattern.
    const std::weak_ptr<AppModel> weak = observed_;
    return perform([weak]() -> boost::asio::awaitable<void> {
        if (const auto model = weak.lock()) co_await model->logout();
    });
}

bool AccountAdapter::revokeDevice(const QString& deviceID) {
    const AppModel* model = appModel();
    if (!model) return false;
    const std::string id = deviceID.toStdString();
    const auto& devices = model->devices();
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
    // False here means that the id is not in the model's list, for instance after the list was
    // refreshed under an open screen.
    if (found == devices.end()) return false;
    const std::weak_ptr<AppModel> weak = observed_;
    // The device is copied into the operation because the list, and with it the iterator, may
    // change before the coroutine uses it.
    return perform([weak, device = *found]() -> boost::asio::awaitable<void> {
        if (const auto model = weak.lock()) co_await model->revokeDevice(device);
    });
}

// Takes the password first, while canDelete takes the email first; both are strings, so the
// compiler will not catch a swap. The texts are copied because the coroutine can outlive the
// caller's references.
bool AccountAdapter::deleteAccount(const QString& password, const QString& email) {
    const std::weak_ptr<AppModel> weak = observed_;
    return perform([weak, password = password.toStdString(), email = email.toStdString()]() -> boost::asio::awaitable<void> {
        if (const auto model = weak.lock()) co_await model->deleteAccount(password, email);
    });
}

bool AccountAdapter::changePassword(const QString& current, const QString& password) {
    const std::weak_ptr<AppModel> weak = observed_;
    return perform(
        [weak, current = current.toStdString(), password = password.toStdString()]() -> boost::asio::awaitable<void> {
            if (const auto model = weak.lock()) co_await model->changePassword(current, password);
        });
}

// Calls the API directly instead of going through a model method. The argument order is the
// reverse of canRequestEmailCode. If the call throws, emailCodeSent is not emitted.
bool AccountAdapter::requestEmailCode(const QString& email, const QString& current) {
    const AppModel* model = appModel();
    if (!model) return false;
    QPointer<AccountAdapter> self(this);
    return perform([self, api = model->api(), email = accountrules::normalisedEmail(email).toStdString(),
                    current = current.toStdString()]() -> boost::asio::awaitable<void> {
        co_await api->requestEmailChange(email, current);
        if (self) emit self->emailCodeSent();
    });
}

// Email and code are normalised just as the button rules do it, so spaces around a pasted code
// pass the check and are not sent.
bool AccountAdapter::confirmEmailChange(const QString& email, const QString& code, const QString& current) {
    const std::weak_ptr<AppModel> weak = observed_;
    return perform([weak, email = accountrules::normalisedEmail(email).toStdString(),
                    code = accountrules::normalisedCode(code).toStdString(),
                    current = current.toStdString()]() -> boost::asio::awaitable<void> {
        if (const auto model = weak.lock()) co_await model->confirmEmailChange(email, code, current);
    });
}

bool AccountAdapter::signOutAfterCredentialChange() {
    const std::weak_ptr<AppModel> weak = observed_;
    return perform([weak]() -> boost::asio::awaitable<void> {
        if (const auto model = weak.lock()) co_await model->signOutAfterCredentialChange();
    });
}

bool AccountAdapter::loadReferrals() {
    const std::weak_ptr<AppModel> weak = observed_;
    return perform([weak]() -> boost::asio::awaitable<void> {
        if (const auto model = weak.lock()) co_await model->loadReferrals();
    });
}

// Both steps form one operation, and the locked pointer keeps the model alive across the two
// waits. An exception from the first step would skip the refresh.
bool AccountAdapter::reloadReferrals() {
    const std::weak_ptr<AppModel> weak = observed_;
    return perform([weak]() -> boost::asio::awaitable<void> {
        const auto model = weak.lock();
        if (!model) co_return;
        co_await model->loadReferrals();
        co_await model->refresh();
    });
}

// The files are read on the calling thread, so QML waits until all of them are loaded.
QVariantList AccountAdapter::notices() const {
    QVariantList list;
    for (const accountnotices::Notice& notice : accountnotices::read(accountnotices::folder())) {
        QVariantMap entry;
        entry.insert(QStringLiteral("name"), qt(notice.name));
        entry.insert(QStringLiteral("text"), qt(notice.text));
        list.push_back(entry);
    }
    return list;
}

// Has to run before QML that imports Orvinta.AccountModel is loaded. QML creates the object
// itself, which needs the constructor's default parent argument.
void registerAccountTypes() {
    qmlRegisterType<AccountAdapter>("Orvinta.AccountModel", 1, 0, "AccountAdapter");
}

}  // namespace orvinta::ui
