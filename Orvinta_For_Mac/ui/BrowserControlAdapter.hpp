#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browser/BrowserControl.hpp"



namespace orvinta::ui {

// Brings the window to the front: shown, raised, not minimised, active.
void raiseWindow(QWindow* window);

// The window's side of browser control: the approval prompt (the QML reads it
// as `browserControl`) and bringing the window forward. GUI thread.
class BrowserControlAdapter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool prompting READ prompting NOTIFY promptingChanged)
public:
    explicit BrowserControlAdapter(QObject* parent = nullptr);
    ~BrowserControlAdapter() override;

    void setWindow(QWindow* window) { window_ = window; }
    bool prompting() const { return !waiting_.empty(); }

    // Shows the prompt (once, however many ask) and completes with the answer.
    boost::asio::awaitable<bool> askApproval();
    void raise();
    // The prompt's buttons: "允许" true, "取消" false.
    Q_INVOKABLE void answer(bool allowed);

    // What BrowserControl needs of the window, over this adapter.
    BrowserControl::Window hooks(std::function<boost::asio::awaitable<bool>()> extensionReady);
    // The app model's browser-control factory for the environment.
    std::function<std::shared_ptr<BrowserControl>(const std::shared_ptr<AppModel>&)> factory(
        std::string environment, std::function<boost::asio::awaitable<bool>()> extensionReady);

signals:
    void promptingChanged();

private:
    QPointer<QWindow> window_;
    std::vector<boost::asio::any_completion_handler<void(bool)>> waiting_;
};

}  // namespace orvinta::ui
