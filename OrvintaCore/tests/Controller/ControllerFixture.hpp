#pragma once

// A connection controller against the local backend over real HTTP, with a
// scripted tunnel driver and a manual clock that only pauses move.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/Connection/ConnectionController.hpp"
#include "OrvintaCore/Core/Candidate.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Tunnel/ConnectionTimingStage.hpp"
#include "platform/Clock.hpp"
#include "support/IOThread.hpp"
#include "support/ScriptedTunnelDriver.hpp"
#include "support/Sleepers.hpp"
#include "support/ThrownProblem.hpp"

namespace orvinta::testing {

class ControllerTest : public ::testing::Test {
public:
    static constexpr double serverEpoch = 1.8e9;

    ControllerTest();
    ~ControllerTest() override;

    // Signs in, registers the device, grants an entitlement (unless told not
    // to) and makes the controller. Call once per test.
    void start(AppleClientRuntime runtime = AppleClientRuntime::native, bool entitled = true);

    // Runs `f` on the controller's executor and gives back its result.
    template <class F>
    auto onMain(F f) -> std::invoke_result_t<F> {
        return io.call(std::move(f));
    }

    // Waits (real time, 10 s at most) until `condition`, checked on the
    // controller's executor, holds.
    bool eventually(const std::function<bool()>& condition);
    // Waits until the connect or restore task has ended.
    bool settled();

    void connect(const std::string& region, VPNProtocol protocol,
                 std::optional<std::string> serviceID = std::nullopt,
                 std::optional<std::string> serviceExit = std::nullopt, RoutingMode mode = RoutingMode::global,
                 std::optional<std::string> directCountry = std::nullopt);
    void disconnect();

    // Observed on the controller's executor.
    std::vector<ConnectionState> states();
    std::vector<ConnectionTimingStage> stages();
    ConnectionState state();
    std::string diagnostic();
    std::optional<std::string> sessionID();
    // The problem code of the failure diagnostic (empty for none).
    std::string failureCode();

    // The pending record's JSON text, or none.
    std::optional<std::string> pendingText() const;
    std::optional<PendingConnection> pending() const;
    void storePending(const std::string& text);

    std::vector<tools::RecordedRequest> sent(const std::string& method, const std::string& path) const;
    std::size_t count(const std::string& method, const std::string& path) const {
        return sent(method, path).size();
    }
    // Paths of all requests except the sign-in and device registration.
    std::vector<std::string> requestLine() const;

    tools::LocalBackend backend;
    IOThread io;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<MemoryVault> vault;
    std::shared_ptr<APIClient> api;
    std::shared_ptr<ScriptedTunnelDriver> driver;
    std::shared_ptr<SteppingSleeper> sleeper;
    std::shared_ptr<ConnectionController> controller;
    std::string userID;
    std::string deviceID;
    std::size_t setUpRequests = 0;

    // Main executor only.
    std::vector<ConnectionState> states_;
    std::vector<ConnectionTimingStage> stages_;
    std::vector<std::vector<Candidate>> probed_;
    std::vector<std::string> logLines_;
    std::function<void(ConnectionController::Field)> extraObserver_;
};

// A fixture of its own, for tests that run several cases.
class ControllerRun final : public ControllerTest {
    void TestBody() override {}
};

}  // namespace orvinta::testing
