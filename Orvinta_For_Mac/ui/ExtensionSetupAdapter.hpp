#pragma once

#include <QObject>
#include <QString>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"

namespace orvinta::ui {

// What the setup sheet shows for one state of the tunnel service's setup.
struct SetupSheetContent {
    std::string title;
    std::string explanation;
    // What to do next on this machine; nothing when there is nothing to add.
    std::optional<std::string> guidance;
    // "启用服务" (submits the activation) and "重新检查".
    bool offersActions = true;
    bool operator==(const SetupSheetContent&) const = default;
};

// The guidance of a status: what to do on Linux, or the failure text of the
// last activation (else of the last inspection) when the service is unavailable.
std::optional<std::string> guidanceText(NetworkExtensionApproval::Status status,
                                        const std::optional<std::string>& inspectionFailure,
                                        const std::optional<std::string>& activationFailure);
// The sheet's texts and buttons in the language chosen now.
SetupSheetContent setupSheetContent(NetworkExtensionApproval::Status status,
                                    const std::optional<std::string>& inspectionFailure,
                                    const std::optional<std::string>& activationFailure);

// The tunnel service's setup as the setup sheet sees it. Lives on the GUI
// thread, the setup model's main executor.
class ExtensionSetupAdapter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool promptPresented READ promptPresented NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
    Q_PROPERTY(QString guidance READ guidance NOTIFY changed)
    Q_PROPERTY(bool offersActions READ offersActions NOTIFY changed)
    Q_PROPERTY(bool requestSubmitted READ requestSubmitted NOTIFY changed)
public:
    ExtensionSetupAdapter(std::shared_ptr<MacNetworkExtensionSetup> setup, boost::asio::any_io_executor mainExecutor,
                          QObject* parent = nullptr);

    MacNetworkExtensionSetup& setup() const { return *setup_; }

    QString status() const;
    bool promptPresented() const { return setup_->approval().isPromptPresented(); }
    QString title() const;
    QString explanation() const;
    QString guidance() const;
    bool offersActions() const;
    // The activation was submitted and nothing has been heard of it since.
    bool requestSubmitted() const { return requestSubmitted_; }

    // Inspects the service's state afresh (at start, on activation, "重新检查").
    Q_INVOKABLE void inspect();
    // Submits the activation unless a restart is required; the outcome shows
    // as the new status or the failure text.
    Q_INVOKABLE void openSystemSettings();
    // "稍后": lowers the sheet; the same status does not bring it back.
    Q_INVOKABLE void dismiss();

signals:
    void changed();

private:
    SetupSheetContent content() const;

    std::shared_ptr<MacNetworkExtensionSetup> setup_;
    boost::asio::any_io_executor main_;
    bool requestSubmitted_ = false;
};

}  // namespace orvinta::ui
