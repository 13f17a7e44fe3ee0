#pragma once

// The system tunnel driver against the real tunnel service in a namespace,
// with the scripted provider installed as this build's extension, and a
// local backend with a signed-in user.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LocalBackend/LocalBackend.hpp"
#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/SystemTunnelDriver.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Connection/TunnelDriver.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "TempFolder.hpp"
#include "platform/Clock.hpp"
#include "platform/MainBundle.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "platform/netext/TunnelServiceClient.hpp"
#include "support/BackendSignIn.hpp"
#include "support/IOThread.hpp"
#include "support/ServiceHarness.hpp"

namespace orvinta::testing {

namespace harness = tunneld::testing;
using platform::NETunnelProviderManager;
using platform::NEVPNStatus;
using platform::PropertyValue;

inline constexpr const char* driverBundleID = "com.orvinta.test";
// The bundle identifier with .tunnel added, which is the form a build recognises as its own;
// change both together. The same text names the link to the provider in SetUp.
inline constexpr const char* driverExtensionID = "com.orvinta.test.tunnel";

// The IKEv2 side as a test scripts it.
class ScriptedIKEv2 final : public TunnelDriver {
public:
    boost::asio::awaitable<void> start(TunnelBootstrap bootstrap) override {
        // Keeps just the session's identifier, in the order of the calls, and completes at once
        // without opening a tunnel.
        started.push_back(bootstrap.sessionID);
        co_return;
    }
    // Answers with whatever the test has put in stopAnswer, so both results can be played through.
    boost::asio::awaitable<bool> stop() override {
        ++stops;
        co_return stopAnswer;
    }
    boost::asio::awaitable<TunnelStats> statistics() override {
        ++statisticsCalls;
        // Fixed figures: a test that finds 7 and 8 in its result knows that they came from this
        // driver and not from the system tunnel.
        co_return TunnelStats("running", std::nullopt, "7", "8", 1000, true, std::nullopt, std::nullopt);
    }
    boost::asio::awaitable<bool> detectRunningTunnel() override {
        ++detections;
        co_return running;
    }

    std::vector<std::string> started;
    int stops = 0;
    bool stopAnswer = true;
    int statisticsCalls = 0;
    int detections = 0;
    bool running = false;
};

// Information of a local build whose extension is the scripted provider.
inline void useDriverBuild(const std::string& apiURL) {
    platform::mainbundle::setInfoDictionaryForTesting(
        PropertyValue::Dictionary{{"OrvintaEnvironment", "local"},
                                  {"OrvintaAPIURL", apiURL},
                                  {"OrvintaAppBundleID", driverBundleID},
                                  {"CFBundleVersion", "7"}});
    // The deployment is kept after its first read. Without this reset, a later test would go on
    // using the URL of an earlier backend.
    AppConfiguration::resetDeploymentForTesting();
}

class DriverLab : public ::testing::Test {
protected:
    // The backend and the manual clock both start at this time, so the two sides agree on the time
    // when a session is judged.
    static constexpr double serverEpoch = 1.8e9;

    void SetUp() override {
        const auto reason = harness::ServiceUnderTest::unavailableReason();
        // The skip returns from SetUp, but TearDown still runs. It therefore has to manage without
        // a service, and it touches only state of the whole process.
        if (!reason.empty()) GTEST_SKIP() << reason;
        // Set before the user signs in, so that the session is issued at this time and not at the
        // machine's own.
        backend.setTime(serverEpoch);
        backend.addUser("ada@example.com", "secret");
        signedIn = io.run(signIn(*transport, backend.origin(), "ada@example.com", "secret"));
        storeSignedIn(*vault, signedIn);
        useDriverBuild(backend.origin());
        service.emplace();
        std::filesystem::create_symlink(ORVINTA_TUNNELD_SCRIPTED_PROVIDER,
                                        service->providersFolder() / driverExtensionID);
        service->start();
        socketVariable.emplace("ORVINTA_TUNNELD_SOCKET", service->socketPath().string());
        // Drops any connection made earlier in the process, so that the next call connects to the
        // socket path set just above.
        platform::disconnectFromTunnelService();
    }
    // The connection, the bundle information and the deployment belong to the process and would
    // otherwise reach into the next test. The service and the environment variables are members
    // and go away with the fixture, after this has run.
    void TearDown() override {
        platform::disconnectFromTunnelService();
        platform::mainbundle::setInfoDictionaryForTesting(std::nullopt);
        AppConfiguration::resetDeploymentForTesting();
    }

    // The functions handed out here hold a pointer to the fixture, so a driver made from them must
    // not be used once the fixture is gone.
    SystemTunnelDriver::Dependencies dependencies() {
        SystemTunnelDriver::Dependencies d;
        d.mainExecutor = io.executor();
        d.ikev2 = ikev2;
        // A new client for every call, but all of them share the vault with the signed-in session.
        // The counter lets a test see how often the driver asked for one.
        d.makeAPIClient = [this](const std::string& url) {
            ++clientsMade;
            return std::make_shared<APIClient>(io.executor(), url, vault, transport, true, AppleClientRuntime::native,
                                               APIClientTiming{clock, nullptr});
        };
        d.extensionApproval = []() -> boost::asio::awaitable<void> { co_return; };
        // Notes the server and reports success, so no DNS query leaves the test.
        d.dnsProbe = [this](std::string server) -> boost::asio::awaitable<void> {
            probed.push_back(server);
            co_return;
        };
        d.log = [this](const std::string& line) {
            std::lock_guard guard(linesMutex);
            lines.push_back(line);
        };
        // Short limits, so that a test with a provider that stays silent or stops slowly takes
        // fractions of a second.
        d.limits.message = std::chrono::milliseconds(500);
        d.limits.stopPoll = std::chrono::milliseconds(20);
        return d;
    }
    std::shared_ptr<SystemTunnelDriver> makeDriver() { return SystemTunnelDriver::create(dependencies()); }

    // A configuration as this build's driver writes it, or with changes.
    static std::shared_ptr<NETunnelProviderManager> serviceConfiguration(
        const std::string& sessionID, const std::string& apiURL, PropertyValue::Dictionary extra = {},
        const std::string& bundle = driverExtensionID) {
        auto manager = NETunnelProviderManager::create();
        platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = bundle;
        protocol.serverAddress = "Orvinta";
        PropertyValue::Dictionary configuration{
            {"session_id", sessionID}, {"api_url", apiURL}, {"environment", "local"}};
        // Runs after the usual keys are in place, so an extra value replaces one of them: passing
        // environment as dev overwrites local. Keys can be changed or added this way, but not
        // taken out.
        for (auto& [key, value] : extra) configuration.insert_or_assign(key, value);
        protocol.providerConfiguration = std::move(configuration);
        manager->setProtocolConfiguration(protocol);
        manager->setLocalizedDescription("Orvinta");
        manager->setEnabled(true);
        return manager;
    }

    // Saves through a driver's own call, so the test waits on the same path.
    void save(const std::shared_ptr<NETunnelProviderManager>& manager) {
        const auto driver = makeDriver();
        io.run(driver->preferences(manager, true));
    }
    // Turns the callback into a blocking call through a future. It returns once the callback has
    // come, whatever error that carried, and throws if none arrives in time.
    static void remove(const std::shared_ptr<NETunnelProviderManager>& manager) {
        std::promise<std::optional<platform::PlatformError>> done;
        auto removed = done.get_future();
        manager->removeFromPreferences([&done](const auto& error) { done.set_value(error); });
        if (removed.wait_for(harness::kServiceGuard) != std::future_status::ready) throw std::runtime_error("no answer");
    }
    std::vector<std::shared_ptr<NETunnelProviderManager>> loadAll() {
        const auto driver = makeDriver();
        return io.run(driver->managers()).values;
    }
    // Saves, starts with the options and waits until it is connected.
    void startSaved(const std::shared_ptr<NETunnelProviderManager>& manager, PropertyValue::Dictionary options) {
        save(manager);
        manager->session()->startTunnel(options);
        // An ASSERT in a helper leaves only the helper. The calling test goes on after a failure
        // unless it checks for one itself.
        ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected));
    }
    static bool waitStatus(NETunnelProviderManager& manager, NEVPNStatus status) {
        // Measured on the real steady clock, as the service runs in real time and the manual clock
        // does not move by itself. The status is read before the deadline, so one already reached
        // returns at once.
        const auto deadline = std::chrono::steady_clock::now() + harness::kServiceGuard;
        while (manager.connection().status() != status) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // A message straight to the provider, outside the driver.
    static std::optional<std::string> ask(NETunnelProviderManager& manager, const std::string& text) {
        std::promise<std::optional<std::vector<std::uint8_t>>> done;
        auto answer = done.get_future();
        manager.session()->sendProviderMessage(std::vector<std::uint8_t>(text.begin(), text.end()),
                                               [&done](const auto& response) { done.set_value(response); });
        if (answer.wait_for(harness::kServiceGuard) != std::future_status::ready) throw std::runtime_error("no answer");
        const auto response = answer.get();
        // No value means that the provider answered with nothing, while an empty answer becomes an
        // empty string. No callback at all within the limit throws above.
        if (!response) return std::nullopt;
        return std::string(response->begin(), response->end());
    }
    // The app messages the provider of this configuration received.
    static std::vector<std::string> received(NETunnelProviderManager& manager) {
        const auto text = ask(manager, "messages");
        // An empty list can therefore mean that no messages came in, or that the provider gave no
        // answer.
        if (!text) return {};
        return nlohmann::json::parse(*text).get<std::vector<std::string>>();
    }
    // The "answers" start option of the scripted provider.
    static PropertyValue::Dictionary answering(const nlohmann::json& answers) {
        return PropertyValue::Dictionary{{"answers", answers.dump()}};
    }
    std::vector<std::string> takeLines() {
        std::lock_guard guard(linesMutex);
        // Leaves the list empty, so the next call returns only lines logged since this one.
        return std::exchange(lines, {});
    }

    tools::LocalBackend backend;
    // Declared ahead of the transport, whose initialiser already uses its executor. Members are
    // destroyed in reverse order, so the transport also goes first.
    IOThread io;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1000, 1000, serverEpoch);
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
    NativeSession signedIn;
    std::shared_ptr<HTTPTransport> transport = std::make_shared<URLTransport>(io.executor(), false);
    std::shared_ptr<ScriptedIKEv2> ikev2 = std::make_shared<ScriptedIKEv2>();
    int clientsMade = 0;
    std::vector<std::string> probed;
    // Guards lines alone, so the log function may be called on another thread than the one that
    // takes the lines.
    std::mutex linesMutex;
    std::vector<std::string> lines;

    TempFolder folder;
    // Has to follow folder, whose path it uses. In reverse order, the variable is also released
    // before the folder is.
    ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    // Empty until SetUp has found that the service can run here, so a skipped test never creates
    // one.
    std::optional<harness::ServiceUnderTest> service;
    std::optional<ScopedVariable> socketVariable;
};

}  // namespace orvinta::testing
