#pragma once

// An app model over the real core against the local backend over HTTP: its
// own API client, connection controllers over scripted tunnel drivers, a
// manual clock that only the controllers' pauses and the test move, and
// scripted personal servers and extension check. The model lives on an I/O
// thread; the test reaches it through onMain.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "Orvinta_For_Mac/AppModel.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "TempFolder.hpp"
#include "platform/Clock.hpp"
#include "platform/PreferenceStore.hpp"
#include "support/IOThread.hpp"
#include "support/ModelDoubles.hpp"
#include "support/ScriptedTunnelDriver.hpp"
#include "support/Sleepers.hpp"

namespace orvinta::testing {

// A memory vault whose writes can be made to fail.
class FailingVault final : public Vault {
public:
    std::optional<Bytes> read(const std::string& key) const override { return inner_.read(key); }
    void write(const std::optional<Bytes>& data, const std::string& key) override;
    void update(const std::string& key, const Transform& transform) override;

    // Writes of this key throw an APIProblem "keychain_unavailable".
    void failWrites(std::optional<std::string> key) { failing_ = std::move(key); }

private:
    MemoryVault inner_;
    std::optional<std::string> failing_;
};

// The extension check as a test scripts it (main executor only): answers
// `answer`, or waits while held until released.
class ScriptedExtension {
public:
    explicit ScriptedExtension(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    boost::asio::awaitable<bool> ensureReady();
    void hold() { holding_ = true; }
    // Ends the held checks with this answer; later ones answer at once.
    void release(bool ready);

    bool answer = true;
    int asks = 0;
    int waiting = 0;

private:
    boost::asio::any_io_executor executor_;
    bool holding_ = false;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> held_;
};

class BackendModelTest : public ::testing::Test {
public:
    static constexpr double serverEpoch = 1.8e9;
    static constexpr const char* email = "ada@example.com";
    static constexpr const char* password = "secret";

    BackendModelTest();
    ~BackendModelTest() override;

    // Adds the user (with a 30-day entitlement unless told not to) and signs
    // in through the client, which binds this device.
    void signIn(bool entitled = true);
    // Makes the model over the client; once per test.
    AppModel& makeModel();
    // Signed in, the model made and restored.
    void startSignedIn(bool entitled = true);

    template <class F>
    auto onMain(F f) -> std::invoke_result_t<F> {
        return io.call(std::move(f));
    }
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return io.run(std::move(work));
    }
    // Waits (real time, 10 s at most) until the condition holds on the main executor.
    bool eventually(const std::function<bool()>& condition) { return io.eventually(condition); }
    // Runs the operation through perform and waits until the model took its outcome.
    void perform(AppModel::Operation operation);

    // The properties told since the last clear, on the main executor.
    std::vector<AppModel::Property> told();
    void clearTold();
    std::size_t count(const std::string& method, const std::string& path) const {
        return backend.requests(method, path).size();
    }
    bool sessionStored() const { return vault->read("session").has_value(); }
    // The driver of the model's current controller.
    std::shared_ptr<ScriptedTunnelDriver> currentDriver();

    tools::LocalBackend backend;
    TempFolder folder;
    platform::PreferenceStore preferences;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<FailingVault> vault;
    IOThread io;
    std::shared_ptr<URLTransport> transport;
    std::shared_ptr<APIClient> api;
    std::shared_ptr<SteppingSleeper> sleeper;
    std::shared_ptr<ScriptedPersonalServers> personal;
    std::unique_ptr<ScriptedExtension> extension;
    std::string userID;
    std::string deviceID;

    // Main executor only.
    std::shared_ptr<AppModel> model;
    RecordingObserver observer;
    std::vector<std::shared_ptr<ScriptedTunnelDriver>> drivers;
    std::vector<std::string> lines;
    // The states of the model's current controller, as told.
    std::vector<ConnectionState> states;
    int purges = 0;
};

// A fixture of its own, for tests that run several cases.
class BackendModelRun final : public BackendModelTest {
    void TestBody() override {}
};

}  // namespace orvinta::testing
