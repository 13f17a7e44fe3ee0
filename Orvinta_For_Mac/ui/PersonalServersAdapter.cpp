/*
 * Connects the personal server model and the VPN mode coordinator to the QML pages. An import
 * session reads a file off the GUI thread and builds a draft from it; a draft is an editable copy
 * of one profile that reaches the model only through save. The adapter turns model and coordinator
 * changes into its own signals and reads values from them on demand instead of caching them.
 * Drafts and sessions refer to the server model weakly, whereas the adapter shares ownership of
 * it.
 */
#include "PersonalServersAdapter.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QThreadPool>
#include <QVariantMap>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "AppModelAdapter.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "OrvintaCore/Connection/VPNModeCoordinator.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Tunnel/PersonalVPNError.hpp"
#include "PersonalFileImport.hpp"

namespace orvinta::ui {
namespace {

QString text(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

// An id that does not parse gives no value, which the callers treat as an unknown profile or
// question.
std::optional<UUID> uuidOf(const QString& text) { return UUID::parse(text.toStdString()); }

// Gives the object to the QML engine's garbage collector, so C++ code must neither delete it nor
// count on it staying alive after it is returned.
template <class T>
T* handedToQml(T* object) {
    QQmlEngine::setObjectOwnership(object, QQmlEngine::JavaScriptOwnership);
    return object;
}

}  // namespace

// The editor's copy.

PersonalProfileDraft::PersonalProfileDraft(PersonalProfile profile, std::shared_ptr<PersonalServerModel> servers)
    : profile_(std::move(profile)), servers_(std::move(servers)) {
    // The callback checks a QPointer instead of using this, so a notification that arrives after
    // the draft is gone does nothing.
    QPointer<PersonalProfileDraft> self(this);
    if (const auto model = servers_.lock()) {
        observer_ = model->addObserver([self](PersonalServerModel::Field field) {
            // Only the active profile decides saveDisabled, so other fields need no signal here.
            if (self && (field == PersonalServerModel::Field::active)) emit self->saveDisabledChanged();
        });
    }
}

PersonalProfileDraft::~PersonalProfileDraft() {
    if (const auto model = servers_.lock()) model->removeObserver(observer_);
    // The password leaves memory with the copy.
    std::fill(profile_.password.begin(), profile_.password.end(), '\0');
}

QString PersonalProfileDraft::profileID() const { return QString::fromStdString(profile_.id().uuidString()); }

void PersonalProfileDraft::setName(const QString& value) {
    if (name() == value) return;
    profile_.name = value.toStdString();
    emit changed();
}

// Any kind other than "wireguard" is shown as OpenVPN.
QString PersonalProfileDraft::protocolName() const {
    return profile_.kind() == "wireguard" ? QStringLiteral("WireGuard") : QStringLiteral("OpenVPN");
}

// Empty when the profile yields neither a WireGuard nor an OpenVPN configuration.
QString PersonalProfileDraft::serverAddress() const {
    if (const auto wireGuard = profile_.wireGuard()) return QString::fromStdString(wireGuard->endpointHost);
    if (const auto openVPN = profile_.openVPN()) return QString::fromStdString(openVPN->endpointHost);
    return {};
}

// The choice is offered only when the configuration itself lists at least one DNS server.
bool PersonalProfileDraft::offersConfigurationDNS() const {
    if (const auto wireGuard = profile_.wireGuard()) return !wireGuard->dnsServers.empty();
    if (const auto openVPN = profile_.openVPN()) return !openVPN->dnsServers.empty();
    return false;
}

bool PersonalProfileDraft::showsCredentials() const {
    const auto openVPN = profile_.openVPN();
    return openVPN && openVPN->needsCredentials;
}

QString PersonalProfileDraft::dns() const { return QString::fromUtf8(rawValue(profile_.dns)); }

void PersonalProfileDraft::setDNS(const QString& raw) {
    // A raw value that names no known mode is ignored and leaves the current mode in place.
    const auto mode = fromRawValue<PersonalDNS>(raw.toStdString());
    if (!mode || *mode == profile_.dns) return;
    profile_.dns = *mode;
    emit changed();
}

void PersonalProfileDraft::setUsername(const QString& value) {
    if (username() == value) return;
    profile_.username = value.toStdString();
    emit changed();
}

void PersonalProfileDraft::setPassword(const QString& value) {
    if (password() == value) return;
    profile_.password = value.toStdString();
    emit changed();
}

// Saving is disabled while this very profile is the active one. With the model gone this is false,
// but save then returns false by itself.
bool PersonalProfileDraft::saveDisabled() const {
    const auto model = servers_.lock();
    return model && model->active() == profile_.id();
}

// Returns true only when the model took the profile. An exception from the model becomes the error
// text, and the edits stay in the draft so the user can correct them and try again.
bool PersonalProfileDraft::save() {
    try {
        const auto model = servers_.lock();
        if (!model) return false;
        model->save(profile_);
    } catch (...) {
        error_ = errorText(std::current_exception());
        emit errorChanged();
        return false;
    }
    // A success removes the text of an earlier failed attempt and signals only if there was one.
    if (!error_.empty()) {
        error_.clear();
        emit errorChanged();
    }
    return true;
}

// The import sheet.

PersonalImportSession::PersonalImportSession(std::shared_ptr<PersonalServerModel> servers)
    : servers_(std::move(servers)) {}

void PersonalImportSession::setName(const QString& value) {
    if (name_ == value) return;
    name_ = value;
    emit changed();
}

// A URL that is not a local file is refused at once, and finishedReading is emitted for it too. A
// local file is read on the thread pool because the read blocks on the disk.
void PersonalImportSession::choose(const QUrl& file) {
    if (!file.isLocalFile()) {
        error_ = QString::fromStdString(PersonalVPNError::unsupported().errorDescription());
        emit changed();
        emit finishedReading();
        return;
    }
    const std::string path = file.toLocalFile().toStdString();
    // Numbers each read so that only the latest one counts. If a second file is chosen while read
    // 1 is running, the counter becomes 2 and the result of read 1 is dropped when it arrives.
    const std::uint64_t generation = ++readGeneration_;
    reading_ = true;
    emit changed();
    QPointer<PersonalImportSession> self(this);
    QThreadPool::globalInstance()->start([self, path, generation] {
        PersonalFileRead read = readPersonalFile(path);
        // Goes through the application object, so the result is handled in its thread and not on
        // the worker. The session cannot be the target, as it may be destroyed during the read;
        // the worker itself never dereferences self.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, read = std::move(read)]() mutable {
                if (!self || generation != self->readGeneration_) return;
                self->reading_ = false;
                // A failed read changes only the error; the name and the source of an earlier
                // successful read stay.
                if (!read.text) {
                    self->error_ = QString::fromStdString(read.error);
                } else {
                    const QString suggestion = QString::fromStdString(read.suggestedName);
                    // Replaces the name only if it is blank or still the last suggestion. After
                    // "home.conf" the name is "home", and choosing "work.ovpn" makes it "work",
                    // but a name the user typed is kept. The comparison needs the old
                    // suggestedName_, so that is updated afterwards.
                    if (self->name_.trimmed().isEmpty() || self->name_ == self->suggestedName_) self->name_ = suggestion;
                    self->source_ = std::move(read.text);
                    self->selectedFileName_ = QString::fromStdString(read.fileName);
                    self->suggestedName_ = suggestion;
                    self->error_.clear();
                }
                emit self->changed();
                emit self->finishedReading();
            },
            Qt::QueuedConnection);
    });
}

void PersonalImportSession::chooserFailed(const QString& message) {
    error_ = message;
    emit changed();
}

// Makes an unsaved draft from the entered name and the text read. If the profile cannot be
// constructed, the reason goes to error_ and the result is null, so the caller must check for
// null. The source is kept, which allows another attempt with a different name.
PersonalProfileDraft* PersonalImportSession::build() {
    try {
        PersonalProfile profile(name_.trimmed().toStdString(), source_.value_or(""));
        if (!error_.isEmpty()) {
            error_.clear();
            emit changed();
        }
        return handedToQml(new PersonalProfileDraft(std::move(profile), servers_.lock()));
    } catch (...) {
        error_ = QString::fromStdString(errorText(std::current_exception()));
        emit changed();
        return nullptr;
    }
}

// Overwrites the text before releasing it, since a VPN profile can contain private keys. The
// entered name and the file name remain.
void PersonalImportSession::clearSource() {
    if (source_) std::fill(source_->begin(), source_->end(), '\0');
    source_.reset();
    emit changed();
}

// The page's view of both models.

std::unique_ptr<PersonalServersAdapter> PersonalServersAdapter::make(AppModelAdapter* official) {
    const auto& app = official->sharedModel();
    // The aliasing pointer points at the personal servers but shares ownership of the whole app
    // model, so holding it keeps the app model alive. The cast gives null when the app uses
    // another implementation, and then no adapter is made.
    auto servers = std::dynamic_pointer_cast<PersonalServerModel>(std::shared_ptr<PersonalServers>(app, &app->personal()));
    if (!servers) return nullptr;
    return std::unique_ptr<PersonalServersAdapter>(new PersonalServersAdapter(official, std::move(servers)));
}

PersonalServersAdapter::PersonalServersAdapter(AppModelAdapter* official, std::shared_ptr<PersonalServerModel> servers)
    : official_(official), app_(official->sharedModel()), servers_(std::move(servers)) {
    QPointer<PersonalServersAdapter> self(this);
    observer_ = servers_->addObserver([self](PersonalServerModel::Field field) {
        if (self) self->fieldChanged(field);
    });
    // The signal carries the coordinator's field as an int, so it is cast back here. Only the
    // pending confirmation and the switching flag affect this page.
    connect(official_, &AppModelAdapter::vpnModeChanged, this, [this](int changed) {
        const auto field = static_cast<VPNModeCoordinator::Field>(changed);
        if (field == VPNModeCoordinator::Field::confirmation) emit confirmationChanged();
        if (field == VPNModeCoordinator::Field::isSwitching) emit stateChanged();
    });
    connect(official_, &AppModelAdapter::errorChanged, this, &PersonalServersAdapter::errorChanged);
}

// servers_ is a shared owner, so the model still exists here and can drop the callback.
PersonalServersAdapter::~PersonalServersAdapter() {
    servers_->removeObserver(observer_);
}

// Translates a model field into the page's signals. For the active profile and the state, the
// official adapter is told first, so it has been called before handlers of stateChanged run.
void PersonalServersAdapter::fieldChanged(PersonalServerModel::Field field) {
    using Field = PersonalServerModel::Field;
    switch (field) {
        case Field::profiles:
            emit profilesChanged();
            break;
        case Field::error:
            emit errorChanged();
            break;
        case Field::active:
            official_->refreshDerived();
            emit stateChanged();
            break;
        case Field::state:
            official_->personalStateMoved();
            emit stateChanged();
            break;
        case Field::busy:
        case Field::startingProfile:
            emit stateChanged();
            break;
        default:
            break;
    }
}

// Builds fresh rows on each call with just what the list shows; user names and passwords are not
// put into them.
QVariantList PersonalServersAdapter::profiles() const {
    QVariantList list;
    for (const PersonalProfile& profile : servers_->profiles()) {
        QVariantMap row;
        row.insert(QStringLiteral("id"), QString::fromStdString(profile.id().uuidString()));
        row.insert(QStringLiteral("name"), QString::fromStdString(profile.name));
        row.insert(QStringLiteral("kind"), QString::fromStdString(profile.kind()));
        row.insert(QStringLiteral("needsCredentials"), profile.needsCredentials());
        list.push_back(row);
    }
    return list;
}

QString PersonalServersAdapter::active() const {
    const auto active = servers_->active();
    return active ? QString::fromStdString(active->uuidString()) : QString();
}

QString PersonalServersAdapter::state() const { return QString::fromUtf8(rawValue(servers_->state())); }
QString PersonalServersAdapter::statusText() const { return QString::fromStdString(servers_->statusText()); }
bool PersonalServersAdapter::busy() const { return servers_->busy(); }
// Also true during a switch between VPN modes, when the server model itself may not be busy.
bool PersonalServersAdapter::locked() const { return servers_->busy() || app_->vpnCoordinator()->isSwitching(); }

// The server model's error comes first; the app's error shows only when there is none.
QString PersonalServersAdapter::error() const {
    if (servers_->error()) return text(servers_->error());
    return text(app_->error());
}

bool PersonalServersAdapter::hasError() const { return servers_->error() || app_->error(); }

bool PersonalServersAdapter::confirming() const { return app_->vpnCoordinator()->confirmation().has_value(); }

QString PersonalServersAdapter::confirmationID() const {
    const auto& pending = app_->vpnCoordinator()->confirmation();
    return pending ? QString::fromStdString(pending->id().uuidString()) : QString();
}

QString PersonalServersAdapter::confirmationMessage() const {
    const auto& pending = app_->vpnCoordinator()->confirmation();
    return pending ? QString::fromStdString(L10n::text(pending->messageKey())) : QString();
}

// Looks the profile up at the moment of the call, so the model's current version is used. A
// malformed or unknown id does nothing.
void PersonalServersAdapter::connectProfile(const QString& id) {
    const auto wanted = uuidOf(id);
    for (const PersonalProfile& profile : servers_->profiles())
        if (wanted && profile.id() == *wanted) return app_->connectPersonal(profile);
}

// Returns at once; the coroutine's parameter keeps the coordinator alive until the disconnect has
// ended. Within this class the name hides QObject::disconnect, which has to be called with its
// qualified name.
void PersonalServersAdapter::disconnect() {
    const auto coordinator = app_->vpnCoordinator();
    boost::asio::co_spawn(
        app_->mainExecutor(),
        [](std::shared_ptr<VPNModeCoordinator> held) -> boost::asio::awaitable<void> { (void)co_await held->disconnect(); }(
            coordinator),
        boost::asio::detached);
}

void PersonalServersAdapter::switchToOrvinta() { app_->vpnCoordinator()->request(VPNConnectionTarget::orVintaHome()); }

// The coroutine owns a reference to the model, so the deletion can go on after the page is closed.
// The deleted signal follows once the deletion has returned, if the adapter still exists, and
// carries the id just as the page passed it.
void PersonalServersAdapter::deleteProfile(const QString& id) {
    const auto wanted = uuidOf(id);
    if (!wanted) return;
    QPointer<PersonalServersAdapter> self(this);
    boost::asio::co_spawn(
        app_->mainExecutor(),
        [](std::shared_ptr<PersonalServerModel> servers, UUID profile, QPointer<PersonalServersAdapter> self,
           QString id) -> boost::asio::awaitable<void> {
            co_await servers->deleteProfile(profile);
            if (self) emit self->deleted(id);
        }(servers_, *wanted, self, id),
        boost::asio::detached);
}

// Clears both sources, because clearing only the server model's error would bring up the app's
// error behind it.
void PersonalServersAdapter::acknowledgeError() {
    if (servers_->error()) servers_->setError(std::nullopt);
    if (app_->error()) app_->setError(std::nullopt);
}

// The page passes back the id of the question it showed, so the answer is tied to that question
// and not simply to whichever is pending now. A malformed id does nothing.
void PersonalServersAdapter::confirmSwitch(const QString& id) {
    if (const auto expected = uuidOf(id)) app_->vpnCoordinator()->confirm(*expected);
}

void PersonalServersAdapter::cancelSwitch(const QString& id) {
    if (const auto expected = uuidOf(id)) app_->vpnCoordinator()->cancel(*expected);
}

// The draft gets its own copy, so edits do not touch the listed profile before save. Null when the
// id is malformed or unknown.
PersonalProfileDraft* PersonalServersAdapter::editorFor(const QString& id) {
    const auto wanted = uuidOf(id);
    for (const PersonalProfile& profile : servers_->profiles())
        if (wanted && profile.id() == *wanted) return handedToQml(new PersonalProfileDraft(profile, servers_));
    return nullptr;
}

// Each call starts an empty session with its own read counter, so imports do not share state.
PersonalImportSession* PersonalServersAdapter::newImport() { return handedToQml(new PersonalImportSession(servers_)); }

}  // namespace orvinta::ui
