#pragma once

// The real window in-process on Qt's offscreen platform: the shell runtime
// with its QML over an app model on the GUI executor, talking to the local
// backend, with an idle tunnel driver and a scripted tunnel-service setup.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "Orvinta_For_Mac/MacNetworkExtensionSetup.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "TempFolder.hpp"
#include "platform/Clock.hpp"
#include "platform/PreferenceStore.hpp"
#include "ui/ShellRuntime.hpp"
#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "platform/Clock.hpp"

namespace orvinta::testing {

// The system's answers to the setup's requests, given at once.
class ScriptedSetupManager final : public ExtensionManager {
public:
    enum class Inspection { notInstalled, notEnabled, enabled, fails };
    enum class Activation { hold, completes, needsRestart, fails };

    void submitPropertiesRequest(std::uint64_t request, std::string identifier, boost::asio::any_io_executor executor,
                                 std::weak_ptr<ExtensionRequestDelegate> delegate) override;
    void submitActivationRequest(std::uint64_t request, std::string identifier, boost::asio::any_io_executor executor,
                                 std::weak_ptr<ExtensionRequestDelegate> delegate) override;

    Inspection inspection = Inspection::enabled;
    Activation activation = Activation::hold;
    int inspections = 0;
    int activations = 0;
};

class WindowTest : public ::testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;

    // Loads and shows the window; the disclosure accepted or not.
    void start(bool disclosureAccepted);
    // A user with an active pass, signed in through the client the model
    // will use, so that the launch restore finds them.
    void storeSignIn();
    // Shuts the window and everything under it down.
    void closeWindow();

    // Runs the loop until the condition holds (false after 5 s).
    bool waitFor(const std::function<bool()>& condition, int milliseconds = 5000);
    // Benchmarks wait without spinning, so that the figures are the program's
    // own; the tests' waits spin, as their timing was proven with.
    bool sleepWhileWaiting = false;
    // Runs the awaitable on the GUI executor and the loop until it ends.
    template <class T>
    T run(boost::asio::awaitable<T> task);
    void run(boost::asio::awaitable<void> task);

    QQuickItem* item(const char* objectName) const;
    // Found and visible, its own and every ancestor's visibility counted.
    bool shows(const char* objectName) const;
    QString text(const char* objectName) const;
    // What assistive technology reads for the item: its accessible name;
    // empty when the item is not in the accessibility tree.
    QString spoken(const char* objectName) const;
    void click(const char* objectName);
    // What the window shows now, for a failure message.
    std::string shown() const;

    TempFolder folder;
    platform::PreferenceStore store;
    tools::LocalBackend backend;
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    std::shared_ptr<ScriptedSetupManager> setupManager = std::make_shared<ScriptedSetupManager>();
    std::unique_ptr<ui::ShellRuntime> runtime;
    std::shared_ptr<APIClient> api;
    std::shared_ptr<AppModel> model;
    int modelsMade = 0;
    // Set before start(): the model's clocks and tunnel drivers (else the
    // machine's clocks and an idle driver).
    std::shared_ptr<const platform::Clock> modelClock;
    std::function<std::shared_ptr<TunnelDriver>(boost::asio::any_io_executor)> makeDriver;
    // The model's personal servers; none: a scripted stand-in.
    std::function<std::shared_ptr<PersonalServers>(boost::asio::any_io_executor)> makePersonal;
    // The models' browser control; none by default.
    std::function<std::shared_ptr<BrowserControl>(const std::shared_ptr<AppModel>&)> makeBrowserControl;
};

template <class T>
T WindowTest::run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(runtime->executor(), std::move(task), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) result = std::move(value);
        done = true;
    });
    if (!waitFor([&] { return done; }, 15000)) throw std::runtime_error("the task did not end");
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace orvinta::testing
