#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "Orvinta_For_Mac/AppModel.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"
#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "TempFolder.hpp"
#include "platform/Clock.hpp"
#include "platform/PreferenceStore.hpp"

namespace orvinta::testing {

// A driver for models whose controller never reaches a tunnel.
class IdleTunnelDriver final : public TunnelDriver {
public:
    boost::asio::awaitable<void> start(TunnelBootstrap) override { co_return; }
    boost::asio::awaitable<bool> stop() override { co_return true; }
    boost::asio::awaitable<TunnelStats> statistics() override { co_return TunnelStats{}; }
    boost::asio::awaitable<bool> detectRunningTunnel() override { co_return false; }
};

// Every notification in the order it came.
class RecordingObserver final : public AppModel::Observer {
public:
    void propertyChanged(AppModel::Property property) override { properties.push_back(property); }
    void controllerChanged(ConnectionController::Field field) override { fields.push_back(field); }

    std::vector<AppModel::Property> properties;
    std::vector<ConnectionController::Field> fields;
};

// A model over a client of a local URL, an idle controller and a preference
// file of the test's own.
class ModelFixture : public ::testing::Test {
protected:
    ModelFixture() : preferences_(platform::PreferenceStore::atPath(folder_ / "preferences.json")) {}
    ~ModelFixture() override {
        if (model_) model_->removeObserver(&observer_);
    }

    std::shared_ptr<APIClient> makeAPI() {
        return std::make_shared<APIClient>(io_.get_executor(), "http://127.0.0.1:18080/",
                                           std::make_shared<MemoryVault>(), transport_, true,
                                           AppleClientRuntime::native);
    }
    std::shared_ptr<ConnectionController> makeController() {
        return std::make_shared<ConnectionController>(io_.get_executor(), makeAPI(),
                                                      std::make_shared<IdleTunnelDriver>());
    }
    AppModel& makeModel() {
        AppModel::Dependencies dependencies{io_.get_executor(), makeAPI(), makeController(), preferences_, clock_};
        model_ = AppModel::create(std::move(dependencies));
        model_->addObserver(&observer_);
        return *model_;
    }

    boost::asio::io_context io_;
    TempFolder folder_;
    platform::PreferenceStore preferences_;
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    std::shared_ptr<URLTransport> transport_ = std::make_shared<URLTransport>(io_.get_executor(), false);
    std::shared_ptr<AppModel> model_;
    RecordingObserver observer_;
};

}  // namespace orvinta::testing
