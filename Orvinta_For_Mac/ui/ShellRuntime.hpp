#pragma once

#include <QQmlApplicationEngine>
#include <memory>
#include <string>

#include "BrowserControlAdapter.hpp"
#include "ExtensionSetupAdapter.hpp"
#include "IoThread.hpp"
#include "QtExecutor.hpp"
#include "ShellController.hpp"
#include "SignInScreens.hpp"
#include "WindowFrameKeeper.hpp"

class QQuickWindow;

namespace orvinta::ui {

// Everything of the window in one place, in the order of its life: the
// reactor thread, the GUI executor, the tunnel service's setup, the
// application object, the QML engine and the window's frame keeper. Made
// after the QGuiApplication; shut down (reactor stopped and joined first)
// before it goes.
class ShellRuntime {
public:
    using SetupFactory = std::function<std::shared_ptr<MacNetworkExtensionSetup>(boost::asio::any_io_executor)>;

    struct Options {
        platform::PreferenceStore store;
        std::string environment;
        ShellController::ModelFactory makeModel;
        SetupFactory makeSetup;
    };

    explicit ShellRuntime(Options options);
    ~ShellRuntime();
    ShellRuntime(const ShellRuntime&) = delete;
    ShellRuntime& operator=(const ShellRuntime&) = delete;

    // Loads the window's QML; false (with the engine's warnings printed) when
    // it does not load.
    bool load();
    // Sizes, shows and frames the window.
    void show();
    void shutdown();

    QtExecutor executor() const { return executor_; }
    IoThread& io() { return io_; }
    ShellController& controller() { return *controller_; }
    ExtensionSetupAdapter& extensionSetup() { return *setup_; }
    BrowserControlAdapter& browserControl() { return *browser_; }
    QQmlApplicationEngine& engine() { return *engine_; }
    QQuickWindow* window() const { return window_; }
    WindowFrameKeeper* frameKeeper() const { return frameKeeper_.get(); }

private:
    // The reactor goes first: what its shutdown releases may still post here.
    QtWorkQueue queue_;
    IoThread io_;
    QtExecutor executor_;
    std::unique_ptr<ExtensionSetupAdapter> setup_;
    std::unique_ptr<BrowserControlAdapter> browser_ = std::make_unique<BrowserControlAdapter>();
    std::unique_ptr<ShellController> controller_;
    std::unique_ptr<SignInScreens> signInScreens_ = std::make_unique<SignInScreens>();
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
    std::unique_ptr<WindowFrameKeeper> frameKeeper_;
    platform::PreferenceStore store_;
    std::string environment_;
};

}  // namespace orvinta::ui
