/*
 * Turns the state of the tunnel service setup into the texts of a setup sheet and passes the
 * sheet's actions back to that setup. The free functions compute the wording from a status and two
 * optional failure messages; the adapter's getters call them on every read, so no text is cached.
 * A change reported by the setup object reaches the adapter's observer, which emits `changed` so
 * that readers fetch the texts again.
 */
#include "ExtensionSetupAdapter.hpp"

#include <QPointer>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "OrvintaCore/Core/L10n.hpp"

namespace orvinta::ui {
namespace {

using Status = NetworkExtensionApproval::Status;

// The names must stay ASCII, because status() converts them with fromLatin1.
const char* statusName(Status status) {
    switch (status) {
        case Status::unknown: return "unknown";
        case Status::notInstalled: return "notInstalled";
        case Status::approvalRequired: return "approvalRequired";
        case Status::enabled: return "enabled";
        case Status::restartRequired: return "restartRequired";
        case Status::unavailable: return "unavailable";
    }
    // Reached only by a value outside the enumerators; without a default case the compiler can
    // still warn when a new status is not handled.
    return "unknown";
}

}  // namespace

std::optional<std::string> guidanceText(Status status, const std::optional<std::string>& inspectionFailure,
                                        const std::optional<std::string>& activationFailure) {
    switch (status) {
        case Status::notInstalled:
            return L10n::text(
                "这台电脑还没有安装 Orvinta 隧道服务（orvinta-tunneld）。请先用软件包安装它，再点按“启用服务”。");
        case Status::approvalRequired:
            return L10n::text(
                "Orvinta 隧道服务已安装，但尚未启用。点按“启用服务”，并在系统请求授权时输入管理员密码。");
        case Status::unavailable:
            // The activation failure wins: with inspection "A" and activation "B" the result is
            // "B". With neither set the result is empty.
            if (activationFailure) return activationFailure;
            return inspectionFailure;
        case Status::unknown:
        case Status::enabled:
        case Status::restartRequired:
            return std::nullopt;
    }
    return std::nullopt;
}

SetupSheetContent setupSheetContent(Status status, const std::optional<std::string>& inspectionFailure,
                                    const std::optional<std::string>& activationFailure) {
    SetupSheetContent content;
    // A pending restart gets its own wording and no actions; guidanceText also returns nothing for
    // it, so the explanation stands alone.
    if (status == Status::restartRequired) {
        content.title = L10n::text("需要重新启动电脑");
        content.explanation = L10n::text("系统要求重新启动后才能启用隧道服务。请重新启动电脑，再打开 Orvinta 连接。");
        content.offersActions = false;
    } else {
        content.title = L10n::text("启用隧道服务");
        content.explanation = L10n::text(
            "Orvinta 需要隧道服务来建立 Hushveil、Rushline、WireGuard 和 OpenVPN 连接。未启用时，这些协议无法连接。");
    }
    content.guidance = guidanceText(status, inspectionFailure, activationFailure);
    return content;
}

ExtensionSetupAdapter::ExtensionSetupAdapter(std::shared_ptr<MacNetworkExtensionSetup> setup,
                                             boost::asio::any_io_executor mainExecutor, QObject* parent)
    : QObject(parent), setup_(std::move(setup)), main_(std::move(mainExecutor)) {
    // The observer may outlive the adapter, so it holds a QPointer, which turns null once the
    // adapter is destroyed.
    QPointer<ExtensionSetupAdapter> self(this);
    setup_->addObserver([self](MacNetworkExtensionSetup::Property, bool willChange) {
        // Observers are told before and after a change; only afterwards do the getters read the
        // new values.
        if (willChange || !self) return;
        self->requestSubmitted_ = false;
        emit self->changed();
    });
}

SetupSheetContent ExtensionSetupAdapter::content() const {
    return setupSheetContent(setup_->approval().status(), setup_->inspectionFailure(), setup_->activationFailure());
}

QString ExtensionSetupAdapter::status() const { return QString::fromLatin1(statusName(setup_->approval().status())); }
QString ExtensionSetupAdapter::title() const { return QString::fromStdString(content().title); }
QString ExtensionSetupAdapter::explanation() const { return QString::fromStdString(content().explanation); }
QString ExtensionSetupAdapter::guidance() const {
    const std::optional<std::string> text = content().guidance;
    // No guidance becomes a null QString, which QML sees as an empty string.
    return text ? QString::fromStdString(*text) : QString();
}
bool ExtensionSetupAdapter::offersActions() const { return content().offersActions; }

void ExtensionSetupAdapter::inspect() {
    // The coroutine owns its own reference to the setup, so it can finish after the adapter is
    // gone. Being detached, it reports neither completion nor an exception.
    const std::shared_ptr<MacNetworkExtensionSetup> setup = setup_;
    boost::asio::co_spawn(
        main_, [setup]() -> boost::asio::awaitable<void> { co_await setup->inspect(); }, boost::asio::detached);
}

void ExtensionSetupAdapter::openSystemSettings() {
    // With a restart pending there is nothing to submit.
    if (setup_->approval().status() == Status::restartRequired) return;
    setup_->activate();
    // Set after activate(), because a change reported during that call would clear the flag
    // through the observer.
    requestSubmitted_ = true;
    emit changed();
}

void ExtensionSetupAdapter::dismiss() { setup_->dismissPrompt(); }

}  // namespace orvinta::ui
