#include "ShellRuntime.hpp"

#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include "AccountAdapter.hpp"
#include "ConnectScreen.hpp"
#include "KitSetup.hpp"
#include "PassesScreens.hpp"
#include "SignInScreens.hpp"

Q_IMPORT_QML_PLUGIN(Orvinta_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Orvinta_SignInPlugin)
Q_IMPORT_QML_PLUGIN(Orvinta_ConnectPlugin)

namespace orvinta::ui {

ShellRuntime::ShellRuntime(Options options)
    : executor_(queue_, io_.context()), store_(options.store), environment_(options.environment) {
    setup_ = std::make_unique<ExtensionSetupAdapter>(options.makeSetup(executor_), executor_);
    controller_ = std::make_unique<ShellController>(std::move(options.store), std::move(options.environment), executor_,
                                                    std::move(options.makeModel), setup_.get());
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, controller_.get(),
                     [controller = controller_.get()](Qt::ApplicationState state) {
                         controller->setSceneActive(state == Qt::ApplicationActive);
                     });
}

ShellRuntime::~ShellRuntime() { shutdown(); }

bool ShellRuntime::load() {
    engine_ = std::make_unique<QQmlApplicationEngine>();
    installKit(*engine_);
    registerAccountTypes();
    registerPassesScreens();
    registerConnectScreens();
    controller_->setEngine(engine_.get());
    engine_->rootContext()->setContextProperty(QStringLiteral("shell"), controller_.get());
    engine_->rootContext()->setContextProperty(QStringLiteral("signInScreens"), signInScreens_.get());
    engine_->rootContext()->setContextProperty(QStringLiteral("browserControl"), browser_.get());
    engine_->load(QUrl(QStringLiteral("qrc:/Orvinta/Shell/Main.qml")));
    if (engine_->rootObjects().isEmpty()) return false;
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
    if (!window_) return false;
    browser_->setWindow(window_);
    frameKeeper_ = std::make_unique<WindowFrameKeeper>(*window_, store_, environment_);
    return true;
}

void ShellRuntime::show() {
    if (frameKeeper_) frameKeeper_->show();
}

void ShellRuntime::shutdown() {
    // No completion may arrive while the objects it would touch go away.
    io_.stop();
    if (frameKeeper_) frameKeeper_->saveNow();
    frameKeeper_.reset();
    window_ = nullptr;
    engine_.reset();
    controller_.reset();
    browser_.reset();
    setup_.reset();
    // Items the window deleted later (a replaced screen) go now, while the
    // queue their tasks' cancellations are posted to still takes them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // What still waits in the queue holds timers and sockets of the reactor:
    // destroyed while the reactor is still there.
    queue_.close();
}

}  // namespace orvinta::ui
