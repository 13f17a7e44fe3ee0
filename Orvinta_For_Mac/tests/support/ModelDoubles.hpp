/*
 * Stands in for the tunnel, the personal servers and the observer of an app model, so that tests
 * can script answers and read back what the model did. Inputs are public fields set before a call;
 * counters and lists record the calls. The doubles take no locks, so fields should be touched on
 * the executor that runs the model. The scripted coroutines do their work when awaited, not when
 * called, so a counter rises only then.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Orvinta_For_Mac/AppModel.hpp"
#include "Orvinta_For_Mac/PersonalServers.hpp"
#include "OrvintaCore/Connection/TunnelDriver.hpp"

namespace orvinta::testing {

// A driver for models whose controller never reaches a tunnel.
class IdleTunnelDriver final : public TunnelDriver {
public:
    // Start succeeds at once without a tunnel, and detectRunningTunnel says false even after it.
    boost::asio::awaitable<void> start(TunnelBootstrap) override { co_return; }
    boost::asio::awaitable<bool> stop() override { co_return true; }
    boost::asio::awaitable<TunnelStats> statistics() override { co_return TunnelStats{}; }
    boost::asio::awaitable<bool> detectRunningTunnel() override { co_return false; }
};

// The user's own servers as a test scripts them.
class ScriptedPersonalServers final : public PersonalServers {
public:
    std::optional<UUID> active() const override { return activeProfile; }
    ConnectionState state() const override { return tunnelState; }
    std::int64_t generation() const override { return generationCount; }
    std::vector<PersonalProfile> profiles() const override { return stored; }
    void setError(std::optional<std::string> text) override { error = std::move(text); }

    boost::asio::awaitable<void> load() override {
        ++loads;
        // The hook runs after the count and before load finishes, so a test can change the stored
        // profiles in the middle of a load.
        if (onLoad) onLoad();
        co_return;
    }
    // Answers the scripted answers in turn, then disconnectAnswer.
    boost::asio::awaitable<bool> disconnect(std::optional<UUID> expected) override {
        // The expected profile is recorded but not compared with the active one.
        disconnects.push_back(expected);
        bool answer = disconnectAnswer;
        // With a script of false, true and the default answer, the first call returns false and
        // keeps activeProfile, the second clears it, and later calls use disconnectAnswer.
        if (!disconnectScript.empty()) {
            answer = disconnectScript.front();
            disconnectScript.pop_front();
        }
        if (answer) activeProfile.reset();
        co_return answer;
    }
    boost::asio::awaitable<void> connect(PersonalProfile profile) override {
        // Recorded before the failure is thrown, so connected lists attempts. A failed attempt
        // leaves activeProfile and generationCount as they were.
        connected.push_back(profile.id());
        if (connectFailure) std::rethrow_exception(connectFailure);
        activeProfile = profile.id();
        ++generationCount;
        co_return;
    }
    // Answers the queued signatures in turn, then the last one again.
    boost::asio::awaitable<OfficialTunnelSignature> officialTunnelSignature() override {
        ++signatureReads;
        // A set failure wins over queued signatures and uses none of them up, though the read is
        // still counted.
        if (signatureFailure) std::rethrow_exception(signatureFailure);
        if (signatures.empty()) co_return OfficialTunnelSignature{};
        OfficialTunnelSignature next = signatures.front();
        // The last entry stays in place: a queue of A, B gives A, B, B and so on.
        if (signatures.size() > 1) signatures.erase(signatures.begin());
        co_return next;
    }

    std::optional<UUID> activeProfile;
    // Read while a profile is active.
    ConnectionState tunnelState = ConnectionState::connected;
    std::int64_t generationCount = 0;
    std::vector<PersonalProfile> stored;
    std::optional<std::string> error;
    std::function<void()> onLoad;
    bool disconnectAnswer = true;
    std::deque<bool> disconnectScript;
    std::exception_ptr connectFailure;
    std::exception_ptr signatureFailure;
    std::vector<OfficialTunnelSignature> signatures;
    int loads = 0;
    int signatureReads = 0;
    std::vector<std::optional<UUID>> disconnects;
    std::vector<UUID> connected;
};

// Every notification in the order it came.
class RecordingObserver final : public AppModel::Observer {
public:
    void propertyChanged(AppModel::Property property) override { properties.push_back(property); }
    void controllerChanged(ConnectionController::Field field) override {
        // Recorded before the hook runs, so the hook already finds this field at the end of
        // fields.
        fields.push_back(field);
        if (onController) onController(field);
    }

    std::function<void(ConnectionController::Field)> onController;

    std::vector<AppModel::Property> properties;
    std::vector<ConnectionController::Field> fields;
};

}  // namespace orvinta::testing
