/*
 * Drives the connect page: free functions turn a snapshot of facts into texts, and the screen
 * object watches the model, settles on a region and publishes the result to QML. After start(),
 * model changes are checked against two text keys, and a key that differs restarts the latency
 * measurement or the return-service discovery. Both run as cancellable coroutines with a
 * generation number, so that an overtaken run does not store its result. Model changes are
 * gathered into one queued announce(), which signals only when a value really differs.
 */
#include "ConnectScreen.hpp"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QVariantMap>
#include <QtQml/qqml.h>
#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <set>

#include "AppModelAdapter.hpp"
#include "Orvinta_For_Mac/DurationText.hpp"
#include "Orvinta_For_Mac/ErrorText.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Connection/RegionDisplay.hpp"
#include "OrvintaCore/Connection/RegionRecommendation.hpp"
#include "RoutingSettings.hpp"
#include "OrvintaCore/Connection/ReturnServiceDiscovery.hpp"
#include "OrvintaCore/Core/Cancellation.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "OrvintaCore/Routing/CountryRoutingPolicy.hpp"
#include "OrvintaCore/Tunnel/ConnectionState.hpp"

namespace orvinta::ui {
namespace {

// The name under which the region is stored; with another text the region stored so far would no
// longer be found.
constexpr std::string_view preferredRegionKey = "vpn-preferred-region";

QString qt(const std::string& text) { return QString::fromStdString(text); }
std::string lookup(std::string_view source) { return L10n::text(source); }

#pragma push_macro("emit")
#undef emit
// Qt defines emit as an empty macro, which would break the call to the signal's own emit(). The
// macro is put aside for this one function and restored after it. Terminal is the kind of
// cancellation that a coroutine started by co_spawn reacts to by default.
void fire(boost::asio::cancellation_signal& signal) { signal.emit(boost::asio::cancellation_type::terminal); }
#pragma pop_macro("emit")

bool isCancelled(boost::asio::cancellation_state state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace

// Unverified comes before the state, because facts() shows such a connection as connecting and it
// would otherwise read "正在连接…". It wins over an active personal server too.
std::string connectStatusTitle(const ConnectFacts& f) {
    using S = ConnectionState;
    if (f.unverified) return lookup("连接状态待确认");
    switch (f.displayed) {
        case S::checking:
        case S::authorizing:
        case S::provisioning:
        case S::connecting: return lookup("正在连接…");
        case S::disconnected: return lookup("未连接");
        case S::connected: return f.personal ? lookup("自有服务器已连接") : lookup("已连接");
        default: return connectionstates::title(f.displayed);
    }
}

// The displayed state decides first, then whether anything is running. Authorizing with inUse set
// gives "取消连接"; failed with neither personal nor inUse gives "连接".
std::string connectActionTitle(const ConnectFacts& f) {
    if (f.displayed == ConnectionState::disconnecting) return lookup("重试断开");
    if (f.displayed == ConnectionState::connected) return lookup("断开连接");
    return !f.personal && !f.inUse ? lookup("连接") : lookup("取消连接");
}

// The first match wins, so the order is the rule. The busy cases stand before failed and expired:
// a busy controller in the failed state shows the action's title and not its diagnostic.
DetailLine connectDetailLine(const ConnectFacts& f) {
    using S = ConnectionState;
    if (f.personal) return {f.personalName.empty() ? lookup("自有服务器") : f.personalName, false, true};
    if (f.unverified) return {lookup("发现未验证的 VPN 连接，请断开后重新连接。"), false, true};
    // Without this case the next one would answer a running disconnect with "重试断开", the title the
    // button already carries.
    if (f.busy && f.controllerState == S::disconnecting) return {f.diagnostic, false, true};
    if (f.busy) return {connectActionTitle(f), false, true};
    if (f.controllerState == S::failed || f.controllerState == S::expired) return {f.diagnostic, true, true};
    if (f.canConnect) return {lookup("轻点上方按钮开始"), false, false};
    // A region is selected but canConnect is false. With no return service chosen, that means
    // there is no time left.
    if (f.regionSelected) return {lookup("启用套餐后即可连接"), false, false};
    return {lookup("选择地区并启用套餐后连接"), false, false};
}

// Goes from the best state down: time left, a pass that can be activated, something used up,
// nothing bought. With no time left, no entitlement and one activated pass, the answer is "已到期";
// "暂无可用时长" remains for passes that fit none of these.
std::string usageText(const AppModel& model) {
    const double remaining = model.remainingSeconds();
    if (remaining > 0) {
        // The cast drops the fraction: 59.9 becomes 59, and 0.4 becomes 0 but still takes this
        // branch.
        return L10n::format("剩余 %@", {remainingTimeText(static_cast<std::int64_t>(remaining))});
    }
    const auto& passes = model.passes();
    // A view of the model's own orders, usable here because the function never suspends.
    const std::span<const Order> orders(model.orders());
    if (std::any_of(passes.begin(), passes.end(), [&](const Pass& pass) { return pass.canActivate(orders); })) {
        return lookup("待启用");
    }
    if (model.entitlement() && model.entitlement()->entitlement) return lookup("已到期");
    if (std::any_of(passes.begin(), passes.end(), [](const Pass& pass) { return pass.status == "activated"; })) {
        return lookup("已到期");
    }
    return passes.empty() ? lookup("未购买") : lookup("暂无可用时长");
}

// A known value wins even while measuring. 41.6 gives "42 ms"; 0.3 would round to 0 and is lifted
// to "1 ms".
std::string latencyText(std::optional<double> milliseconds, bool measuring) {
    if (milliseconds) {
        const double rounded = std::max(1.0, std::round(*milliseconds));
        return std::to_string(static_cast<long long>(rounded)) + " ms";
    }
    return measuring ? lookup("测速中…") : "—";
}

// An invalid code gives the prompt to choose; a valid one that the locale has no name for is shown
// as the code itself.
std::string directCountryName(const std::string& code) {
    if (!CountryRoutingPolicy::validCountry(code)) return lookup("选择直连地区");
    return L10n::locale().regionName(code).value_or(code);
}

// --- RegionListModel ---

int RegionListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant RegionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const Row& row = rows_[std::size_t(index.row())];
    const auto found = latencies_.find(row.code);
    const std::optional<double> value =
        found == latencies_.end() ? std::nullopt : std::optional<double>(found->second);
    switch (role) {
        case code: return qt(row.code);
        case name: return qt(row.name);
        case flag: return qt(row.flag);
        case latency: return qt(latencyText(value, measuring_));
        case latencyLabel:
            // Says in words what latencyText() shows as a dash.
            return qt(L10n::format("网络延迟，%@", {value || measuring_ ? latencyText(value, measuring_)
                                                                       : lookup("无法测量")}));
        case measured: return value.has_value();
        case selected: return row.code == selected_;
        case last: return index.row() + 1 == int(rows_.size());
        default: return {};
    }
}

QHash<int, QByteArray> RegionListModel::roleNames() const {
    return {{code, "code"},           {name, "name"},         {flag, "flag"},         {latency, "latency"},
            {latencyLabel, "latencyLabel"}, {measured, "measured"}, {selected, "selected"}, {last, "last"}};
}

// A reset makes the views drop and rebuild their rows, which is why updateRegionList() calls this
// only when its key differs. The count is signalled only if it changed.
void RegionListModel::setRows(std::vector<Row> rows) {
    const bool sizeChanged = rows.size() != rows_.size();
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    if (sizeChanged) emit countChanged();
}

void RegionListModel::setMarks(const std::map<std::string, double>& latencies, bool measuring,
                               const std::string& selectedCode) {
    // Only the rows whose label or mark differs are told.
    int first = -1;
    int lastRow = -1;
    for (int i = 0; i < int(rows_.size()); ++i) {
        const std::string& c = rows_[std::size_t(i)].code;
        const auto before = latencies_.find(c);
        const auto after = latencies.find(c);
        const bool hadValue = before != latencies_.end();
        const bool hasValue = after != latencies.end();
        // A row differs when its value came, went or changed, when it has no value and the
        // measuring text switches with the dash, or when it gained or lost the selection.
        const bool differs = hadValue != hasValue || (hasValue && before->second != after->second) ||
                             (!hasValue && measuring != measuring_) || ((c == selected_) != (c == selectedCode));
        if (!differs) continue;
        if (first < 0) first = i;
        lastRow = i;
    }
    latencies_ = latencies;
    measuring_ = measuring;
    selected_ = selectedCode;
    // Sent after the new marks are stored, since views answer by calling data(). It covers one
    // range: if the selection moves from row 0 to row 2, row 1 is told as well.
    if (first >= 0) emit dataChanged(index(first), index(lastRow), {latency, latencyLabel, measured, selected});
}

// --- ConnectScreen ---

void ConnectScreen::Task::cancel() {
    // Only asks the coroutine to stop. Its completion handler holds the signal too, so dropping it
    // here does not take it from a run that is still ending.
    if (signal) fire(*signal);
    signal.reset();
}

ConnectScreen::ConnectScreen(QObject* parent) : QObject(parent), regionList_(new RegionListModel(this)) {}

// Cancelled coroutines may resume after this; they find their QPointer null and leave without
// touching the screen.
ConnectScreen::~ConnectScreen() {
    latencyTask_.cancel();
    discoveryTask_.cancel();
    if (model_) model_->removeObserver(this);
}

QObject* ConnectScreen::modelObject() const { return adapter_.data(); }

void ConnectScreen::setModelObject(QObject* object) {
    auto* adapter = qobject_cast<AppModelAdapter*>(object);
    if (adapter == adapter_) return;
    if (adapter_) disconnect(adapter_, nullptr, this, nullptr);
    adapter_ = adapter;
    if (adapter_) {
        // The screen observes the model directly, but the coordinator has room for one observer,
        // the adapter, so switching has to be heard through it. The personal signals come the same
        // way.
        connect(adapter_, &AppModelAdapter::switchingChanged, this, [this] { modelMoved(); });
        connect(adapter_, &AppModelAdapter::personalActiveChanged, this, [this] { modelMoved(); });
        connect(adapter_, &AppModelAdapter::personalStateChanged, this, [this] { modelMoved(); });
    }
    attach(adapter ? adapter->sharedModel() : nullptr);
    emit modelChanged();
}

// The old model is let go and its tasks are cancelled before the pointer changes, because a
// resumed task reads the user and the lock through model_.
void ConnectScreen::attach(std::shared_ptr<AppModel> model) {
    if (model_) model_->removeObserver(this);
    latencyTask_.cancel();
    discoveryTask_.cancel();
    model_ = std::move(model);
    if (!model_) return;
    model_->addObserver(this);
    preferredRegion_ = model_->preferences().string(preferredRegionKey).value_or("");
    if (started_) {
        // start() returns at once when started_ is set, so it is cleared to let the new model be
        // measured. Without a model the flag stays set, and the next model attached starts by
        // itself.
        started_ = false;
        start();
    }
}

std::optional<std::string> ConnectScreen::userID() const {
    if (!model_ || !model_->user()) return std::nullopt;
    return model_->user()->id;
}

bool ConnectScreen::signedIn() const { return model_ && model_->user().has_value(); }
bool ConnectScreen::personal() const { return model_ && model_->personalActive(); }
bool ConnectScreen::inUse() const { return model_ && model_->connectionInUse(); }
bool ConnectScreen::switching() const { return model_ && model_->vpnCoordinator()->isSwitching(); }
// While this holds, no region, protocol or mainland choice is taken and no measurement begins.
bool ConnectScreen::selectionLocked() const { return inUse() || personal() || switching(); }

std::vector<Region> ConnectScreen::candidates() const {
    if (!model_) return {};
    return RegionRecommendation::eligibleRegions(model_->regions(), model_->protocolPreference());
}

// The pointer leads into the model's own list and is good only until that list changes, so use it
// at once and do not keep it across a suspension.
const Region* ConnectScreen::selectedRegion() const {
    if (!model_ || region_.empty()) return nullptr;
    const auto& regions = model_->regions();
    const auto accepted = RegionRecommendation::acceptedProtocols(model_->protocolPreference());
    // The first eligible region with the code: "cn" stands first, so a
    // region of another code is found in list order.
    for (const Region& region : regions) {
        if (region.code != region_ || !region.available) continue;
        for (const auto& protocol : accepted) {
            if (std::find(region.available_protocols.begin(), region.available_protocols.end(), protocol) !=
                region.available_protocols.end()) {
                return &region;
            }
        }
    }
    return nullptr;
}

bool ConnectScreen::canConnect() const {
    if (!model_ || model_->remainingSeconds() <= 0) return false;
    // A chosen return service replaces the region here and has to be in the latest discovery's
    // list. discover() empties that list first, so connecting is not possible until the service
    // has been found again.
    if (selectedReturn_) {
        const std::string id = selectedReturn_->id();
        return std::any_of(returnServices_.begin(), returnServices_.end(),
                           [&](const ReturnService& service) { return service.id() == id; });
    }
    return selectedRegion() != nullptr;
}

// Collects everything the text functions need, so that they depend on plain values and not on the
// model. Without a model the defaults stand.
ConnectFacts ConnectScreen::facts() const {
    ConnectFacts f;
    if (!model_) return f;
    f.unverified = model_->unrestoredOfficialIdentity().has_value();
    f.personal = personal();
    f.inUse = inUse();
    f.switching = switching();
    const auto& controller = model_->connection();
    f.controllerState = controller ? controller->state() : ConnectionState::disconnected;
    f.busy = controller && controller->busy();
    f.diagnostic = controller ? controller->diagnostic() : std::string();
    // An active personal server hides the other two; an unverified connection hides the
    // controller's state. With personal active and the controller disconnected, the personal
    // tunnel's state is displayed.
    f.displayed = f.personal     ? model_->personal().state()
                  : f.unverified ? ConnectionState::connecting
                                 : f.controllerState;
    f.canConnect = canConnect();
    f.regionSelected = selectedRegion() != nullptr;
    f.personalName = personalName().toStdString();
    return f;
}

// What runs can be stopped even when no time is left; only a switch in progress disables the
// button.
bool ConnectScreen::connectEnabled() const {
    if (switching()) return false;
    return personal() || inUse() || canConnect();
}

QString ConnectScreen::connectIdentifier() const {
    return personal() || inUse() ? QStringLiteral("vpn-disconnect") : QStringLiteral("vpn-connect");
}

QString ConnectScreen::connectActionTitleText() const { return qt(connectActionTitle(facts())); }
QString ConnectScreen::statusTitle() const { return qt(connectStatusTitle(facts())); }
QString ConnectScreen::detailText() const { return qt(connectDetailLine(facts()).text); }
bool ConnectScreen::detailNote() const { return connectDetailLine(facts()).note; }

// Offered when nothing is in use but the controller still holds a session or an authorization that
// is pending.
bool ConnectScreen::showCleanup() const {
    if (!model_ || personal() || inUse()) return false;
    const auto& controller = model_->connection();
    return controller && (controller->sessionID().has_value() || controller->hasPendingAuthorization());
}

QString ConnectScreen::protocolPreference() const {
    return model_ ? QString::fromUtf8(rawValue(model_->protocolPreference())) : QStringLiteral("auto");
}

QString ConnectScreen::protocolTitle() const {
    if (!model_ || model_->protocolPreference() == VPNProtocol::auto_) return qt(lookup("自动"));
    return qt(vpnprotocols::title(model_->protocolPreference()));
}

QVariantList ConnectScreen::protocolOptions() const {
    QVariantList options;
    for (const VPNProtocol protocol : vpnprotocols::allCases()) {
        QVariantMap option;
        option.insert(QStringLiteral("raw"), QString::fromUtf8(rawValue(protocol)));
        option.insert(QStringLiteral("title"),
                      qt(protocol == VPNProtocol::auto_ ? lookup("自动") : vpnprotocols::title(protocol)));
        option.insert(QStringLiteral("selected"), model_ && model_->protocolPreference() == protocol);
        options.push_back(option);
    }
    return options;
}

QString ConnectScreen::regionTitle() const {
    if (selectedReturn_) return qt(lookup("中国大陆"));
    if (const Region* region = selectedRegion()) return qt(localizedName(*region, L10n::localeIdentifier()));
    return qt(candidates().empty() ? lookup("暂无可用地区") : lookup("选择地区"));
}

// Title and detail trade places. With a choice made the title is "连接地区" and the detail names the
// region; with none, the title carries the prompt and the detail the reason why nothing is
// available, if there is one.
QString ConnectScreen::regionRowTitle() const {
    if (selectedReturn_ || selectedRegion()) return qt(lookup("连接地区"));
    return regionTitle();
}

QString ConnectScreen::regionRowDetail() const {
    if (selectedReturn_ || selectedRegion()) return regionTitle();
    if (!model_) return {};
    return qt(RegionRecommendation::unavailableMessage(model_->regions(), model_->protocolPreference()).value_or(""));
}

QString ConnectScreen::regionRowFlag() const {
    if (selectedReturn_) return qt(RegionDisplay::flag("cn", std::string("CN")).value_or(""));
    if (const Region* region = selectedRegion()) {
        return qt(RegionDisplay::flag(region->code, region->countryCode).value_or(""));
    }
    return {};
}

QString ConnectScreen::routingText() const {
    if (!model_) return {};
    // A running connection shows the mode it runs with, which need not be the current setting. The
    // second test also guards the pointer used on the next line.
    const bool running = model_->connectionInUse() && model_->connection();
    const RoutingMode mode = running ? model_->connection()->activeRoutingMode() : model_->routingMode();
    const std::string title = routingmodes::title(mode);
    if (mode == RoutingMode::global) return qt(title);
    return qt(title + " · " + directCountryName(model_->activeDirectCountry()));
}

QString ConnectScreen::personalName() const {
    if (!model_) return {};
    const std::optional<UUID> active = model_->personal().active();
    if (!active) return {};
    // An active ID that no profile carries gives an empty name, for which connectDetailLine() puts
    // "自有服务器".
    for (const PersonalProfile& profile : model_->personal().profiles()) {
        if (profile.id() == *active) return qt(profile.name);
    }
    return {};
}

QString ConnectScreen::personalProtocolTitle() const {
    if (!model_) return {};
    const std::optional<UUID> active = model_->personal().active();
    if (!active) return {};
    for (const PersonalProfile& profile : model_->personal().profiles()) {
        // Any kind other than "openvpn" reads as WireGuard.
        if (profile.id() == *active) return profile.kind() == "openvpn" ? QStringLiteral("OpenVPN") : QStringLiteral("WireGuard");
    }
    return {};
}

QString ConnectScreen::returnDiscoveryError() const {
    return returnDiscoveryError_ ? qt(*returnDiscoveryError_) : QString();
}

bool ConnectScreen::mainlandOffered() const {
    if (!model_) return false;
    // Asks with the same arguments as chooseMainland(), so the choice is offered when it would
    // find a destination.
    return ReturnService::mainlandDestination(returnServices_, model_->regions(), model_->protocolPreference())
        .has_value();
}

QString ConnectScreen::emptyReason() const { return candidates().empty() ? regionRowDetail() : QString(); }

QString ConnectScreen::usage() const { return model_ ? qt(usageText(*model_)) : QString(); }

// --- Watching the model ---

std::string ConnectScreen::latencyKey() const {
    if (!model_) return {};
    // The key holds what a measurement depends on: protocol preference, lock, user and the
    // regions. One open region "xx" with protocols b and a, for user u1, gives
    // "auto|false|u1|xx:true:a,b".
    std::string key = std::string(rawValue(model_->protocolPreference()));
    key += selectionLocked() ? "|true|" : "|false|";
    key += userID().value_or("");
    for (const Region& region : model_->regions()) {
        std::vector<std::string> protocols = region.available_protocols;
        // Sorted so that the same protocols in another order do not start a new measurement. The
        // order of the regions does count.
        std::sort(protocols.begin(), protocols.end());
        key += "|" + region.code + (region.available ? ":true:" : ":false:");
        for (std::size_t i = 0; i < protocols.size(); ++i) key += (i ? "," : "") + protocols[i];
    }
    return key;
}

std::string ConnectScreen::discoveryKey() const {
    if (!model_) return {};
    // Leaves out the regions and the lock, so switching or an ordinary connection does not start
    // another discovery; an active personal server does.
    return std::string(rawValue(model_->protocolPreference())) + ":" + userID().value_or("") + ":" +
           (personal() ? "true" : "false");
}

void ConnectScreen::propertyChanged(AppModel::Property property) {
    if (property == AppModel::Property::displayedRegionCode) followStoredPreference();
    modelMoved();
}

// Other parts of the app (browser control) store the preferred region and
// then show it; the screen takes a stored preference it has not seen yet as
// its own change.
void ConnectScreen::followStoredPreference() {
    if (!model_) return;
    std::string stored = model_->preferences().string(preferredRegionKey).value_or("");
    if (stored == preferredRegion_) return;
    // Noted before the region is set. Setting it changes the model's displayed region, which leads
    // back here, and the comparison above then ends the round.
    preferredRegion_ = std::move(stored);
    takePreferredRegion();
}
void ConnectScreen::controllerChanged(ConnectionController::Field) { modelMoved(); }

void ConnectScreen::modelMoved() {
    // Before start() nothing is measured or discovered; only the list and the announcement follow
    // the model.
    if (started_) {
        if (std::string key = latencyKey(); key != watchedLatencyKey_) {
            // Stored before the restart, because measure() can set the displayed region and so
            // come back here; with the old key it would be restarted again.
            watchedLatencyKey_ = std::move(key);
            restartLatencyMeasurement();
        }
        if (std::string key = discoveryKey(); key != watchedDiscoveryKey_) {
            watchedDiscoveryKey_ = std::move(key);
            restartReturnDiscovery();
        }
    }
    updateRegionList();
    // A step of the model often tells of several fields at once, and goes
    // on to wait for the service or the backend: QML reads the values once,
    // after the step, while that request is on its way.
    if (announcing_) return;
    announcing_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so a change caused by the announcement itself can queue another one.
            announcing_ = false;
            announce();
        },
        Qt::QueuedConnection);
}

// Reads every property of this class whose notifier is changed() and compares the values with the
// last ones sent, so a new property with that notifier is covered without an edit here. The
// protocol options have their own signal and their own comparison.
void ConnectScreen::announce() {
    // Each notice makes QML read every value again: one that changes
    // nothing costs a few milliseconds of the GUI thread for no change.
    static const QMetaMethod told = QMetaMethod::fromSignal(&ConnectScreen::changed);
    const QMetaObject* meta = metaObject();
    QVariantList values;
    for (int index = meta->propertyOffset(); index < meta->propertyCount(); ++index) {
        const QMetaProperty property = meta->property(index);
        if (property.notifySignal() == told) values.push_back(property.read(this));
    }
    if (values != announced_) {
        // Kept before the signal, so a slot that leads back here compares with the new values.
        announced_ = std::move(values);
        emit changed();
    }
    QVariantList options = protocolOptions();
    if (options != announcedOptions_) {
        announcedOptions_ = std::move(options);
        emit protocolOptionsChanged();
    }
}

void ConnectScreen::updateRegionList() {
    // Names and flags are looked up only when the candidates or the language
    // changed; latency updates only mark rows.
    const std::vector<Region> regions = candidates();
    std::string key = L10n::localeIdentifier();
    for (const Region& region : regions) {
        // The control characters keep the fields apart: code "a" with name "bc" and code "ab" with
        // name "c" would otherwise give the same key.
        key += "\x1e" + region.code + "\x1f" + region.name + "\x1f" + region.countryCode.value_or("");
    }
    if (key != regionListKey_) {
        regionListKey_ = std::move(key);
        std::vector<RegionListModel::Row> rows;
        rows.reserve(regions.size());
        for (const Region& region : regions) {
            rows.push_back({region.code, localizedName(region, L10n::localeIdentifier()),
                            RegionDisplay::flag(region.code, region.countryCode).value_or("")});
        }
        regionList_->setRows(std::move(rows));
    }
    // A chosen return service marks the "cn" row.
    regionList_->setMarks(latencies_, measuring_, selectedReturn_ ? std::string("cn") : region_);
}

void ConnectScreen::setRegion(std::string code) {
    // An unchanged code is not passed to the model again, which also ends a round of screen and
    // model telling each other.
    if (code == region_) return;
    region_ = std::move(code);
    if (model_) model_->setDisplayedRegionCode(region_);
}

void ConnectScreen::setPreferredRegion(std::string code) {
    const bool differs = code != preferredRegion_;
    // The field is updated before the store, so followStoredPreference() finds the two equal and
    // does not take the screen's own write for a change from elsewhere.
    preferredRegion_ = std::move(code);
    if (model_) model_->preferences().set(preferredRegionKey, platform::PropertyValue(preferredRegion_));
    if (!differs || !model_) return;
    takePreferredRegion();
}

// A changed preferred region that the model knows becomes the region.
void ConnectScreen::takePreferredRegion() {
    const auto& regions = model_->regions();
    // The region has to be in the model's list but need not be available. An unknown one leaves
    // both the region and the chosen return service alone.
    if (std::any_of(regions.begin(), regions.end(), [&](const Region& r) { return r.code == preferredRegion_; })) {
        setRegion(preferredRegion_);
        // A return service outranks the region in canConnect() and toggleConnection(), so the
        // region takes effect only once it is dropped.
        selectedReturn_.reset();
    }
}

void ConnectScreen::start() {
    if (started_ || !model_) return;
    started_ = true;
    // The tabs make their page afresh: a new page goes on from the region
    // the model shows (the page before chose it). While the choices are
    // locked no measurement settles one, so an empty region would stay.
    if (region_.empty()) region_ = model_->displayedRegionCode();
    model_->setDisplayedRegionCode(region_);
    // Both keys are noted before the first runs begin, so the next model change does not start
    // them a second time.
    watchedLatencyKey_ = latencyKey();
    watchedDiscoveryKey_ = discoveryKey();
    restartLatencyMeasurement();
    restartReturnDiscovery();
    updateRegionList();
    announce();
}

// Runs the work on the model's main executor; an exception that leaves it is dropped. With a slot
// given, the task already there is cancelled before the new signal takes its place, so a slot
// refers to its latest task.
void ConnectScreen::spawn(boost::asio::awaitable<void> work, Task* slot) {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto slotOf = signal->slot();
    if (slot) {
        slot->cancel();
        slot->signal = signal;
    }
    // The signal lives as long as the task that listens to it.
    boost::asio::co_spawn(model_->mainExecutor(), std::move(work),
                          boost::asio::bind_cancellation_slot(slotOf, [signal](std::exception_ptr) {}));
}

void ConnectScreen::restartLatencyMeasurement() {
    if (model_) spawn(measure(), &latencyTask_);
}

void ConnectScreen::restartReturnDiscovery() {
    if (model_) spawn(discover(), &discoveryTask_);
}

// Before the wait it clears the old values and settles a region for the time being; after it, it
// checks what moved meanwhile and takes the result. The first part is announced so that the page
// shows the measuring state at once.
boost::asio::awaitable<void> ConnectScreen::measure() {
    QPointer<ConnectScreen> self(this);
    // Leaves before the generation is raised. The run this one replaced therefore still counts as
    // the latest and switches measuring_ off when it ends.
    if (selectionLocked()) co_return;
    // Tells runs apart: if run 1 is waiting when run 2 raises the counter to 2, run 1 resumes with
    // 1 and leaves latencies_ and measuring_ to run 2.
    const std::uint64_t generation = ++latencyGeneration_;
    const std::vector<Region> regions = candidates();
    latencies_.clear();
    measuring_ = !regions.empty();
    const bool preferredEligible = std::any_of(regions.begin(), regions.end(),
                                               [&](const Region& r) { return r.code == preferredRegion_; });
    const bool currentEligible =
        std::any_of(regions.begin(), regions.end(), [&](const Region& r) { return r.code == region_; });
    // The preferred region comes first, then the current one if still eligible, else none. With
    // "aa" preferred but not eligible and "bb" current and eligible, "bb" stays until the
    // latencies arrive and the fastest may replace it.
    setRegion(preferredEligible ? preferredRegion_ : currentEligible ? region_ : std::string());
    // Noted after the line above, which may just have changed the region; a later difference then
    // means that something else chose one during the wait.
    const std::string notedRegion = region_;
    const std::string notedPreferred = preferredRegion_;
    const std::optional<std::string> notedUser = userID();
    updateRegionList();
    announce();

    // The shared pointer goes into the request function, so the client lives through the wait even
    // if the screen or its model changes.
    std::shared_ptr<APIClient> api = model_->api();
    RegionRecommendation::LatencyMap measured;
    if (api && !regions.empty()) {
        measured = co_await RegionRecommendation::latencies(
            [api](std::string path) { return api->get<Page<Candidate>>(std::move(path)); }, regions,
            model_->protocolPreference());
    }
    // Asked of the coroutine itself, as the awaited call may come back with an ordinary result
    // after a cancellation. No member may be touched between the wait and the check of self.
    const bool cancelled = isCancelled(co_await boost::asio::this_coro::cancellation_state);
    if (!self) co_return;
    // A lambda, so each test can leave by return while the lines after it still end the measuring
    // state and update the page.
    [&] {
        if (cancelled || latencyGeneration_ != generation || selectionLocked()) return;
        if (userID() != notedUser) return;
        latencies_ = measured;
        // From here on the latencies are kept, but the fastest region is taken only if nobody
        // chose meanwhile: the preference is as noted, the preferred region is not among those
        // measured, and the region has not moved.
        if (preferredRegion_ != notedPreferred) return;
        if (std::any_of(regions.begin(), regions.end(), [&](const Region& r) { return r.code == preferredRegion_; }))
            return;
        if (region_ != notedRegion) return;
        if (const auto fastest = RegionRecommendation::fastest(latencies_)) setRegion(*fastest);
    }();
    if (latencyGeneration_ == generation) measuring_ = false;
    updateRegionList();
    announce();
}

boost::asio::awaitable<void> ConnectScreen::discover() {
    QPointer<ConnectScreen> self(this);
    // Raised before the sign-in check, unlike in measure(), so even a run that ends early makes an
    // older one out of date. The list is emptied too, and stays empty when signed out or on a
    // personal server.
    const std::uint64_t generation = ++discoveryGeneration_;
    returnServices_.clear();
    returnDiscoveryError_.reset();
    announce();
    if (!model_->user() || personal()) co_return;
    const std::string notedKey = discoveryKey();
    std::shared_ptr<APIClient> api = model_->api();
    if (!api) co_return;
    std::vector<std::pair<VPNProtocol, ReturnService>> found;
    std::exception_ptr failure;
    try {
        found = co_await returnservice::discover(*api, model_->protocolPreference(), std::nullopt);
    } catch (...) {
        // A handler cannot contain co_await, and the cancellation state is still to be awaited, so
        // the exception is kept and judged below.
        failure = std::current_exception();
    }
    const bool cancelled = isCancelled(co_await boost::asio::this_coro::cancellation_state);
    if (!self) co_return;
    // A cancelled run that returned normally becomes a failure, so its services are not taken.
    if (!failure && cancelled) failure = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
    // The generation catches a newer run; the key catches a changed protocol, user or personal
    // server.
    const bool current = discoveryGeneration_ == generation && discoveryKey() == notedKey;
    if (failure) {
        // A cancelled or outdated run leaves no error text, as its failure says nothing about the
        // present state.
        if (isCancellation(failure) || cancelled || !current) co_return;
        returnDiscoveryError_ = errorText(failure);
    } else {
        if (!current) co_return;
        std::set<std::string> seen;
        for (auto& [protocol, service] : found) {
            // The first service with an ID is kept, so one found under two protocols is listed
            // once. One without an entry point is skipped before its ID is noted, and a later one
            // with the same ID can still get in.
            if (!service.hasEntryPoint() || !seen.insert(service.id()).second) continue;
            returnServices_.push_back(std::move(service));
        }
    }
    updateRegionList();
    announce();
}

// With always set, a failed reload still leads to a measurement and a discovery, and the failure
// is thrown at the end. Otherwise it is thrown at once and the old latencies stay.
boost::asio::awaitable<void> ConnectScreen::refreshThenMeasure(bool always) {
    QPointer<ConnectScreen> self(this);
    std::exception_ptr failure;
    try {
        co_await model_->refresh();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure && !always) std::rethrow_exception(failure);
    restartLatencyMeasurement();
    // Awaited here and not put in discoveryTask_, so a restarted discovery does not cancel it; the
    // generation alone decides whose result counts.
    co_await discover();
    if (failure) std::rethrow_exception(failure);
}

void ConnectScreen::toggleConnection() {
    if (!model_) return;
    // The same test as in connectIdentifier(), so the press does what the button announces.
    if (personal() || inUse()) {
        if (adapter_) adapter_->disconnect();
        else {
            // Without an adapter the coordinator is asked directly. co_spawn keeps the closure,
            // and with it the model, until the coroutine ends.
            std::shared_ptr<AppModel> model = model_;
            boost::asio::co_spawn(
                model->mainExecutor(),
                [model]() -> boost::asio::awaitable<void> { (void)co_await model->vpnCoordinator()->disconnect(); },
                [](std::exception_ptr) {});
        }
        return;
    }
    // The return service goes before the region, the same order as in canConnect().
    if (!selectedReturn_) model_->connect(region_, model_->protocolPreference());
    else model_->connect(*selectedReturn_, model_->protocolPreference());
}

void ConnectScreen::cleanUpAuthorization() {
    if (switching()) return;
    if (adapter_) adapter_->disconnect();
}

void ConnectScreen::chooseProtocol(const QString& raw) {
    if (!model_ || selectionLocked()) return;
    // An unknown raw value changes nothing.
    if (const auto value = vpnprotocols::fromRawValue(raw.toStdString())) model_->setProtocolPreference(*value);
}

void ConnectScreen::chooseRegion(const QString& code) {
    if (!model_ || selectionLocked()) return;
    selectedReturn_.reset();
    // Set directly as well, because setPreferredRegion() goes on only when the preference differs.
    // Choosing the stored region again after another one was settled on would otherwise have no
    // effect.
    setRegion(code.toStdString());
    setPreferredRegion(code.toStdString());
    updateRegionList();
    announce();
}

void ConnectScreen::chooseMainland() {
    if (!model_ || selectionLocked()) return;
    // The region is kept. If no destination is found, the result is empty and the region counts
    // again.
    selectedReturn_ =
        ReturnService::mainlandDestination(returnServices_, model_->regions(), model_->protocolPreference());
    updateRegionList();
    announce();
}

void ConnectScreen::refreshPage() {
    if (!model_) return;
    QPointer<ConnectScreen> self(this);
    std::shared_ptr<AppModel> model = model_;
    boost::asio::co_spawn(
        model->mainExecutor(),
        [self, model]() -> boost::asio::awaitable<void> {
            const std::weak_ptr<AppModel> weak = model;
            // When perform() gives no operation there is nothing to wait for, but the measurement
            // and the discovery below still run.
            if (auto operation = model->perform([weak]() -> boost::asio::awaitable<void> {
                    if (const auto m = weak.lock()) co_await m->refresh();
                })) {
                co_await operation->wait();
            }
            // The page may have been closed during the reload; the closure holds the model
            // strongly but the screen only weakly.
            if (!self) co_return;
            self->restartLatencyMeasurement();
            co_await self->discover();
        },
        [](std::exception_ptr) {});
}

void ConnectScreen::regionPageShown() {
    // A measurement under way is left to finish, since a new one would clear the values and begin
    // again.
    if (!measuring_) refreshLatencies();
}

void ConnectScreen::refreshLatencies() {
    if (!model_ || selectionLocked()) return;
    QPointer<ConnectScreen> self(this);
    (void)model_->perform([self]() -> boost::asio::awaitable<void> {
        // With false, a failed reload ends the operation before any measurement, and the exception
        // goes to perform().
        if (self) co_await self->refreshThenMeasure(false);
    });
}

void ConnectScreen::retryDiscovery() {
    if (!selectionLocked()) restartReturnDiscovery();
}

void ConnectScreen::setLatenciesForTesting(std::map<std::string, double> latencies, bool measuring) {
    latencies_ = std::move(latencies);
    measuring_ = measuring;
    updateRegionList();
    announce();
}

// Has to run before QML that imports Orvinta.ConnectModel is loaded. The list model gets no name
// because QML receives it from a screen and does not create one.
void registerConnectScreens() {
    qmlRegisterType<ConnectScreen>("Orvinta.ConnectModel", 1, 0, "ConnectScreen");
    qmlRegisterType<RoutingSettings>("Orvinta.ConnectModel", 1, 0, "RoutingSettings");
    qmlRegisterAnonymousType<RegionListModel>("Orvinta.ConnectModel", 1);
}

}  // namespace orvinta::ui
