// The orvinta program: the application's one window over the app model.

#include <QGuiApplication>
#include <QQuickWindow>
#include <cstdio>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"
#include "OrvintaCore/API/ProcessSignalPolicy.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "ui/AppStartup.hpp"
#include "ui/ShellRuntime.hpp"
#include "ui/SignInScreens.hpp"

int main(int argc, char** argv) {
    orvinta::ProcessSignalPolicy::ignoreBrokenPipe();
    // The browser's native-messaging host mode takes the process over here,
    // before any window exists.

    try {
        orvinta::L10n::verifyConfiguration();
    } catch (const orvinta::L10n::StartupError& error) {
        std::fprintf(stderr, "orvinta: %s\n", error.what());
        return 1;
    }
    const std::string environment(rawValue(orvinta::AppConfiguration::deployment().environment()));

    orvinta::ui::SignInScreens::prepareApplication();
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("orvinta"));
    QGuiApplication::setDesktopFileName(QStringLiteral("orvinta"));

    orvinta::ui::ShellRuntime runtime({
        .store = orvinta::L10n::preferenceStore(),
        .environment = environment,
        .makeModel = &orvinta::ui::makeApplicationModel,
        .makeSetup =
            [](boost::asio::any_io_executor executor) {
                orvinta::MacNetworkExtensionSetup::configureShared(executor);
                return orvinta::MacNetworkExtensionSetup::shared().shared_from_this();
            },
    });
    if (!runtime.load()) {
        std::fprintf(stderr, "orvinta: the window could not be loaded\n");
        return 1;
    }
    if (qEnvironmentVariableIsSet("ORVINTA_FIRST_FRAME_MARK")) {
        // For the start-up benchmark: one line at the first frame.
        QObject::connect(
            runtime.window(), &QQuickWindow::frameSwapped, runtime.window(),
            [] {
                std::printf("frame\n");
                std::fflush(stdout);
            },
            Qt::SingleShotConnection);
    }
    runtime.show();
    const int status = application.exec();
    runtime.shutdown();
    return status;
}
