#pragma once

// A runtime in the state a WireGuard start leaves it, against the local
// backend, with a scripted engine and time that moves only in the runtime's
// pauses (the lease loops run in real time otherwise).

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "ScriptedEngine.hpp"
#include "support/Client.hpp"
#include "support/RuntimeFixtures.hpp"
#include "support/Sleepers.hpp"

namespace orvinta::tunnel::testing {

class UpkeepFixture : public ::testing::Test {
protected:
    static constexpr double T0 = 1'800'000'000;

    // Everything but the I/O thread is made anew, so that a test may run
    // several cases one after the other (TearDown, then SetUp).
    void SetUp() override {
        ScriptedEngine::reset();
        client.reset();
        backend = std::make_unique<tools::LocalBackend>();
        client = std::make_unique<tools::testing::Client>(*backend);
        userID = backend->addUser("ada@example.com", "correct horse");
        backend->setTime(T0);
        clock = std::make_shared<platform::ManualClock>();
        sleeper = std::make_shared<orvinta::testing::SteppingSleeper>(clock);
        provider = std::make_shared<RecordingProvider>();
        deadlineAtStop.reset();
        runtime = TunnelRuntime::create(io.executor(), ScriptedEngine::functions());
        runtime->clock = clock;
        runtime->sleeper = sleeper;
    }

    void TearDown() override {
        sleeper->onPause = nullptr;
        if (done.valid()) {
            io.run(runtime->stop());
            done.wait_for(std::chrono::seconds(10));
            done = {};
        }
    }

    // Polls the condition for up to five seconds.
    static bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 500; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }

    // Opens a WireGuard session at the backend and hands it to the runtime as
    // the start would: generation 1, engine handle 7, the application heard now.
    void running(bool returnPath = false) {
        const nlohmann::json login = client->login("ada@example.com", "correct horse");
        const std::string token = login["access_token"];
        const std::string deviceID =
            client->post("/v1/devices", {{"name", "L"}, {"platform", "macos"}, {"app_version", "1"}}, token).json()["id"];
        backend->grantEntitlement(userID);
        nlohmann::json create = {{"device_id", deviceID}, {"region_code", "jp-tyo"}, {"client_auth", {{"protocol", "wireguard"}}}};
        if (returnPath) create["service_id"] = "svc-1";
        const nlohmann::json opened = client->post("/v1/vpn-sessions", create, token, "open").json();
        ASSERT_TRUE(opened.contains("id")) << opened.dump();
        sessionID = opened["id"];
        sessionPath = "/v1/vpn-sessions/" + sessionID;

        api = std::make_shared<APIClient>(io.executor(), backend->origin(), std::make_shared<MemoryVault>(), transport, false,
                                          AppleClientRuntime::native, APIClientTiming{clock, nullptr});
        const NativeSession signedIn = JSON::decoder().decode<NativeSession>(login.dump());
        io.run(api->installAccessCredentials(AccessCredentials(signedIn)));

        runtime->generation = 1;
        runtime->stopped = false;
        runtime->handle = 7;
        runtime->api = api;
        runtime->current = JSON::decoder().decode<VPNSession>(opened.dump());
        runtime->provider = provider;
        runtime->lastAppMessage = runtime->continuousNow();
        backend->clearRequests();
    }

    // Runs the engine lease loop (or the other one) as the start's renewer.
    void startLoop(bool engine = true) {
        signal = std::make_shared<boost::asio::cancellation_signal>();
        runtime->leaseRenewal().adopt(RuntimeTask(runtime->strand(), signal));
        done = boost::asio::co_spawn(runtime->strand(), engine ? runtime->maintainEngineLease(1) : runtime->maintainLease(1),
                                     boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
    }

    // Whether the loop ended within ten seconds.
    bool finished() { return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

    // The provider's stop at the end of the runtime's pause number `pause`.
    void stopAtPause(std::size_t pause) {
        sleeper->onPause = [this, pause](std::size_t count) {
            if (count != pause) return;
            deadlineAtStop = runtime->sessionDeadline().at();
            boost::asio::co_spawn(runtime->strand(), runtime->stop(), boost::asio::detached);
        };
    }

    // Runs a step on the runtime's strand and waits for it.
    void onStrand(std::function<void()> step) { onStrandOf(*runtime, std::move(step)); }
    static void onStrandOf(const TunnelRuntime& target, std::function<void()> step) {
        boost::asio::co_spawn(
            target.strand(),
            [step]() -> boost::asio::awaitable<void> {
                step();
                co_return;
            },
            boost::asio::use_future)
            .get();
    }

    // The problem code the tunnel was cancelled with; empty when it was not.
    std::string cancelledWith() {
        std::lock_guard guard(provider->mutex);
        if (provider->cancellations.empty() || !provider->cancellations[0]) return "";
        return provider->cancellations[0]->info(TunnelProviderError::problemCodeKey).value_or("");
    }

    std::size_t requestCount(const std::string& method, const std::string& path) {
        return backend->requests(method, path).size();
    }

    IOThread io;
    std::unique_ptr<tools::LocalBackend> backend;
    std::unique_ptr<tools::testing::Client> client;
    std::string userID;
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<orvinta::testing::SteppingSleeper> sleeper;
    std::shared_ptr<URLTransport> transport = std::make_shared<URLTransport>(io.executor(), false);
    std::shared_ptr<RecordingProvider> provider;
    std::shared_ptr<APIClient> api;
    std::shared_ptr<TunnelRuntime> runtime;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    std::future<void> done;
    // The session deadline as the stop of stopAtPause found it.
    std::optional<std::int64_t> deadlineAtStop;
    std::string sessionID;
    std::string sessionPath;
};

}  // namespace orvinta::tunnel::testing
