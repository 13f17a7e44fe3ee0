#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "AppModelAdapter.hpp"
#include "ExtensionSetupAdapter.hpp"
#include "LoginDraft.hpp"
#include "PersonalServersAdapter.hpp"
#include "platform/PreferenceStore.hpp"

class QQmlEngine;

namespace orvinta::ui {

inline constexpr std::string_view disclosureKey = "vpn-data-disclosure-v1";

// The main screen's tabs in the order of the tab bar.
enum class AppTab { connect, passes, account };

struct TabEntry {
    AppTab tab;
    std::string name;        // the case name
    std::string symbol;      // the symbol image
    std::string identifier;  // "mac-tab-" + name
    std::string shortcut;    // Ctrl with the tab's position
};
const std::vector<TabEntry>& tabEntries();

// The application: the one model (made once the data-use disclosure is
// accepted), the one sign-in draft, the setup of the tunnel service, the
// scene's activity and the language. The window's QML reads it as `shell`.
class ShellController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool disclosureAccepted READ disclosureAccepted NOTIFY disclosureAcceptedChanged)
    Q_PROPERTY(orvinta::ui::AppModelAdapter* model READ model NOTIFY modelChanged)
    Q_PROPERTY(orvinta::ui::PersonalServersAdapter* personal READ personal NOTIFY modelChanged)
    Q_PROPERTY(orvinta::ui::LoginDraft* loginDraft READ loginDraft CONSTANT)
    Q_PROPERTY(orvinta::ui::ExtensionSetupAdapter* extensionSetup READ extensionSetup CONSTANT)
    Q_PROPERTY(bool sceneActive READ sceneActive NOTIFY sceneActiveChanged)
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY languageCodeChanged)
    Q_PROPERTY(QString environment READ environment CONSTANT)
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
public:
    using ModelFactory = std::function<std::shared_ptr<AppModel>(boost::asio::any_io_executor)>;

    ShellController(platform::PreferenceStore store, std::string environment, boost::asio::any_io_executor mainExecutor,
                    ModelFactory makeModel, ExtensionSetupAdapter* extensionSetup, QObject* parent = nullptr);
    ~ShellController() override;

    bool disclosureAccepted() const { return accepted_; }
    AppModelAdapter* model() const { return model_.get(); }
    PersonalServersAdapter* personal() const { return personal_.get(); }
    LoginDraft* loginDraft() const { return loginDraft_.get(); }
    ExtensionSetupAdapter* extensionSetup() const { return extensionSetup_; }
    bool sceneActive() const { return sceneActive_; }
    QString languageCode() const;
    QString environment() const { return QString::fromStdString(environment_); }
    QVariantList tabs() const;
    const platform::PreferenceStore& store() const { return store_; }

    void setEngine(QQmlEngine* engine) { engine_ = engine; }

    // Stores the acceptance; from then on the window shows its content.
    Q_INVOKABLE void acceptDisclosure();
    // Makes the model in a later turn of the GUI loop, once and only after
    // the disclosure was accepted.
    Q_INVOKABLE void createModel();
    // Stores the language ("system" or a code) and redraws every text.
    Q_INVOKABLE bool setLanguage(const QString& code);

    // The application became active or went to the background.
    void setSceneActive(bool active);

signals:
    void disclosureAcceptedChanged();
    void modelChanged();
    void sceneActiveChanged();
    // The scene became active (not at start).
    void sceneActivated();
    void languageCodeChanged();

private:
    platform::PreferenceStore store_;
    std::string environment_;
    boost::asio::any_io_executor main_;
    ModelFactory makeModel_;
    ExtensionSetupAdapter* extensionSetup_;
    std::unique_ptr<LoginDraft> loginDraft_;
    std::unique_ptr<AppModelAdapter> model_;
    std::unique_ptr<PersonalServersAdapter> personal_;
    QQmlEngine* engine_ = nullptr;
    bool accepted_ = false;
    bool creating_ = false;
    bool sceneActive_ = true;
};

}  // namespace orvinta::ui
