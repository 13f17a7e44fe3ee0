/*
 * Runs an app model on the test's own thread, with doubles in place of the tunnel and the personal
 * servers. Nothing on io_ moves until one of the run overloads drives the context, so work the
 * model posts in makeModel waits for the next run. A test calls makeModel, scripts personal_, runs
 * an operation and then reads observer_ or lines_. The bundle values are process-wide state, set
 * in the constructor and cleared in the destructor.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <stdexcept>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/AppModel.hpp"
#include "Orvinta_For_Mac/PersonalServers.hpp"
#include "platform/MainBundle.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"
#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "TempFolder.hpp"
#include "support/ModelDoubles.hpp"
#include "platform/Clock.hpp"
#include "platform/PreferenceStore.hpp"

namespace orvinta::testing {

// A model over a client of a local URL, an idle controller and a preference
// file of the test's own.
class ModelFixture : public ::testing::Test {
protected:
    ModelFixture() : preferences_(platform::PreferenceStore::atPath(folder_ / "preferences.json")) {
        // The deployment is reset after the values are set, so that one read earlier in the
        // process is not kept for this test.
        platform::mainbundle::setInfoDictionaryForTesting(platform::PropertyValue::Dictionary{
            {"OrvintaEnvironment", "local"}, {"OrvintaAPIURL", "http://127.0.0.1:18080/"},
            {"OrvintaAppBundleID", "com.orvinta.test"}});
        AppConfiguration::resetDeploymentForTesting();
    }
    ~ModelFixture() override {
        // Members go in reverse order, so observer_ is destroyed before model_. Without this the
        // model would hold a pointer to a dead observer.
        if (model_) model_->removeObserver(&observer_);
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
    }

    std::shared_ptr<APIClient> makeAPI() {
        // Each call makes a client with an empty vault of its own; the transport is shared.
        return std::make_shared<APIClient>(io_.get_executor(), "http://127.0.0.1:18080/",
                                           std::make_shared<MemoryVault>(), transport_, true,
                                           AppleClientRuntime::native);
    }
    std::shared_ptr<ConnectionController> makeController() {
        // The controller gets a client apart from the one makeModel puts in dependencies.api, so a
        // session stored through one is not in the other's vault.
        return std::make_shared<ConnectionController>(io_.get_executor(), makeAPI(),
                                                      std::make_shared<IdleTunnelDriver>());
    }
    AppModel& makeModel() {
        AppModel::Dependencies dependencies;
        dependencies.mainExecutor = io_.get_executor();
        dependencies.api = makeAPI();
        dependencies.connection = makeController();
        dependencies.preferences = preferences_;
        dependencies.clock = clock_;
        dependencies.personal = personal_;
        dependencies.log = [this](const std::string& line) { lines_.push_back(line); };
        dependencies.makeTunnelDriver = [] { return std::make_shared<IdleTunnelDriver>(); };
        dependencies.purgeRetainedKeys = [] {};
        dependencies.extensionReady = []() -> boost::asio::awaitable<bool> { co_return true; };
        model_ = AppModel::create(std::move(dependencies));
        model_->addObserver(&observer_);
        return *model_;
    }

    // Declared first and so destroyed last, because the members below hold its executor.
    boost::asio::io_context io_;
    TempFolder folder_;
    platform::PreferenceStore preferences_;
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    std::shared_ptr<URLTransport> transport_ = std::make_shared<URLTransport>(io_.get_executor(), false);
    std::shared_ptr<ScriptedPersonalServers> personal_ = std::make_shared<ScriptedPersonalServers>();
    std::vector<std::string> lines_;
    std::shared_ptr<AppModel> model_;
    RecordingObserver observer_;

    // Runs the operation on the main executor until it and all it started
    // have settled.
    template <class T>
    T run(boost::asio::awaitable<T> operation) {
        // Stays empty until the operation delivers a value, which tells a missing outcome from a
        // finished one.
        std::optional<T> result;
        std::exception_ptr failure;
        boost::asio::co_spawn(io_, std::move(operation), [&](std::exception_ptr error, T value) {
            failure = error;
            if (!error) result = std::move(value);
        });
        // A context that ran out of work stays stopped, and run_for would return at once. The
        // restart lets a test call run several times.
        io_.restart();
        // Returns as soon as no work is left, so ten seconds is a limit and not a delay. Work that
        // outlives the operation, such as a pending timer, is waited for within the same limit.
        io_.run_for(std::chrono::seconds(10));
        // The operation's own exception goes first, since a failed operation also leaves result
        // empty.
        if (failure) std::rethrow_exception(failure);
        if (!result) throw std::runtime_error("operation did not finish");
        return std::move(*result);
    }
    void run(boost::asio::awaitable<void> operation) {
        // There is no value to look for here, so a flag shows that the completion handler ran.
        bool finished = false;
        std::exception_ptr failure;
        boost::asio::co_spawn(io_, std::move(operation), [&](std::exception_ptr error) {
            failure = error;
            finished = true;
        });
        io_.restart();
        io_.run_for(std::chrono::seconds(10));
        if (failure) std::rethrow_exception(failure);
        if (!finished) throw std::runtime_error("operation did not finish");
    }
};

}  // namespace orvinta::testing
