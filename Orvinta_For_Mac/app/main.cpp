// The orvinta program: the application's one window over the app model.

#include <QGuiApplication>
#include <QQuickWindow>
#include <cstdio>
#include <memory>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"
#include "OrvintaCore/API/ProcessSignalPolicy.hpp"
#include "OrvintaCore/Core/L10n.hpp"
#include "BenchControl.hpp"
#include "browser/AppInstance.hpp"
#include "browser/BrowserWire.hpp"
#include "browser/NativeHost.hpp"
#include "ui/AppStartup.hpp"
#include "ui/ShellRuntime.hpp"
#include "ui/SignInScreens.hpp"

// Start-up runs in a fixed order: host mode, texts and the claim on the single instance can each
// end the process before Qt is set up. Then the runtime is built and loaded, the frame hooks are
// connected, the window is shown, and only then does the process listen for later starts.
int main(int argc, char** argv) {
    orvinta::ProcessSignalPolicy::ignoreBrokenPipe();
    // The browser's native-messaging host mode takes the process over here,
    // before any window exists.
    if (const auto status = orvinta::NativeHost::runIfRequested(argc, argv, ORVINTA_BROWSER_EXTENSION_ORIGIN, [] {
            const std::string environment(rawValue(orvinta::AppConfiguration::deployment().environment()));
            return orvinta::NativeHost::Settings{
                .environment = environment,
                .socket = orvinta::BrowserWire::socketPath(environment),
                .launch = [] { return orvinta::NativeHost::launchDetached(orvinta::NativeHost::ownExecutable()); },
            };
        })) {
        // The test is on whether a status came back, not on its value, so a host run that ends
        // with 0 also leaves here.
        return *status;
    }

    try {
        orvinta::L10n::verifyConfiguration();
    } catch (const orvinta::L10n::StartupError& error) {
        std::fprintf(stderr, "orvinta: %s\n", error.what());
        return 1;
    }
    const std::string environment(rawValue(orvinta::AppConfiguration::deployment().environment()));

    // One application per user: a second start brings the first forward.
    const std::filesystem::path runtimeFolder = orvinta::BrowserWire::socketFolder();
    std::unique_ptr<orvinta::AppInstance> instance;
    try {
        orvinta::BrowserWire::prepareSocketFolder(runtimeFolder);
        orvinta::AppInstance::Claim claim = orvinta::AppInstance::claim(runtimeFolder, environment);
        // The running application has confirmed the request, so this process has done its work and
        // ends with success.
        if (claim.outcome == orvinta::AppInstance::Outcome::handedOver) return 0;
        if (claim.outcome == orvinta::AppInstance::Outcome::failed) {
            std::fprintf(stderr, "orvinta: another orvinta of this user runs but does not answer\n");
            return 1;
        }
        // Held until after the event loop, since destroying the instance gives up the lock that
        // marks this process as the first.
        instance = std::move(claim.instance);
    } catch (const std::exception& error) {
        // An exception here does not stop the start: instance stays null, the window still opens,
        // and the listening step below is skipped.
        std::fprintf(stderr, "orvinta: %s\n", error.what());
    }

    orvinta::ui::SignInScreens::prepareApplication();
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("orvinta"));
    QGuiApplication::setDesktopFileName(QStringLiteral("orvinta"));

    // The model factory needs the runtime that is still being constructed, so it captures this
    // pointer by reference and reads it when called. It must not be called before the assignment
    // that follows the constructor, or it would go through a null pointer.
    orvinta::ui::ShellRuntime* shell = nullptr;
    orvinta::ui::ShellRuntime runtime({
        .store = orvinta::L10n::preferenceStore(),
        .environment = environment,
        .makeModel =
            [&shell, environment](boost::asio::any_io_executor executor) {
                return orvinta::ui::makeApplicationModel(
                    executor, shell->browserControl().factory(environment, [] {
                        return orvinta::MacNetworkExtensionSetup::shared().ensureReady();
                    }));
            },
        .makeSetup =
            [](boost::asio::any_io_executor executor) {
                // The shared setup is configured with the executor before the next line fetches
                // it.
                orvinta::MacNetworkExtensionSetup::configureShared(executor);
                return orvinta::MacNetworkExtensionSetup::shared().shared_from_this();
            },
    });
    shell = &runtime;
    if (!runtime.load()) {
        std::fprintf(stderr, "orvinta: the window could not be loaded\n");
        return 1;
    }
    // Connected before show, so the first frame cannot pass unseen; the single-shot connection
    // keeps later frames silent.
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
    orvinta::app::installBenchControl(runtime.window());
    runtime.show();
    if (instance) {
        // The callback runs on the instance's listening thread, while windows belong to the
        // application's thread. The queued call carries the raise over and returns at once, so the
        // later start gets its reply without waiting for the window.
        instance->listen([&application, &runtime] {
            QMetaObject::invokeMethod(
                &application, [&runtime] { orvinta::ui::raiseWindow(runtime.window()); }, Qt::QueuedConnection);
        });
    }
    const int status = application.exec();
    // Joins the listening thread before the runtime shuts down, so no raise callback can run
    // against a runtime that is going away. Left to scope exit, this would come too late: instance
    // is declared before runtime and would be destroyed after it.
    instance.reset();
    runtime.shutdown();
    return status;
}
