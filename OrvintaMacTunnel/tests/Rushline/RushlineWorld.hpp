#pragma once

// A Rushline session at the local backend as the application creates it,
// the extension's API client for it, and pauses that a test releases one at
// a time.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "LocalBackend/LocalBackend.hpp"
#include "OrvintaCoding/JSON.hpp"
#include "OrvintaCore/API/APIClient.hpp"
#include "OrvintaCore/API/Sleeper.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Core/BuildSettings.hpp"
#include "OrvintaCore/Core/MemoryVault.hpp"
#include "OrvintaCore/Core/VPNSession.hpp"
#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "platform/MainBundle.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel::testing {

// A "dev" build: Rushline grants name the build's environment.
inline void useDevBuild() {
    platform::mainbundle::setInfoDictionaryForTesting(platform::PropertyValue::Dictionary{
        {"OrvintaEnvironment", std::string("dev")},
        {"OrvintaAPIURL", "https://" + std::string(BuildSettings::developmentAPIHost) + "/"}});
    AppConfiguration::resetDeploymentForTesting();
}

// A folder of its own for a test, removed with the object.
struct TestFolderPath {
    std::filesystem::path path;
    TestFolderPath() {
        static int serial = 0;
        path = std::filesystem::temp_directory_path() /
               ("orvinta-rushline-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::create_directories(path);
    }
    ~TestFolderPath() { std::filesystem::remove_all(path); }
};

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Pauses that end only when the test releases them, one per release.
class SteppedSleeper final : public Sleeper {
public:
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds) override {
        int ticket = 0;
        {
            std::lock_guard guard(mutex_);
            ticket = ++started_;
            changed_.notify_all();
        }
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (released_ >= ticket) break;
            }
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }
    // Waits until `count` pauses have begun (a pass ended before each).
    bool waitPauses(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return started_ >= count; });
    }
    void release() {
        std::lock_guard guard(mutex_);
        ++released_;
    }
    int pauses() {
        std::lock_guard guard(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    int released_ = 0;
};

// An account with an entitlement and a device at the backend, signed in the
// way the application is, creating Rushline sessions.
class RushlineAccount {
public:
    RushlineAccount(IOThread& io, tools::LocalBackend& backend)
        : io_(io), backend_(backend), transport_(std::make_shared<URLTransport>(io.executor(), false)) {
        static int serial = 0;
        const std::string email = "rush" + std::to_string(++serial) + "@example.com";
        const std::string user = backend.addUser(email, "secret");
        backend.grantEntitlement(user);
        const auto login = send("POST", "/v1/auth/login",
                                nlohmann::json{{"client_kind", "native"}, {"email", email}, {"password", "secret"}}.dump(),
                                false);
        signedIn = JSON::decoder().decode<NativeSession>(login);
        const auto device = nlohmann::json::parse(
            send("POST", "/v1/devices", R"({"name":"lab","platform":"macos","app_version":"1"})"));
        deviceID = device["id"];
        send("POST", "/v1/auth/device", nlohmann::json{{"device_id", deviceID}}.dump());
    }

    // A new session of the protocol "orvinta_rushline".
    VPNSession createSession() {
        const nlohmann::json body = {{"device_id", deviceID},
                                     {"region_code", "us-sjc"},
                                     {"client_auth", {{"protocol", "orvinta_rushline"}}}};
        return JSON::decoder().decode<VPNSession>(send("POST", "/v1/vpn-sessions", body.dump()));
    }
    // The session's Rushline credentials as the backend answers them.
    std::string credentialsText(const std::string& id) {
        return send("POST", "/v1/vpn-sessions/" + id + "/rushline-credentials", "{}");
    }
    // The session as the backend holds it now, as JSON text.
    std::string sessionText(const std::string& id) { return send("GET", "/v1/vpn-sessions/" + id, ""); }

    // The extension's client: the handed-over access credentials, no
    // refresh, and a first reading of the server clock.
    std::shared_ptr<APIClient> extensionClient(const std::string& sessionID) {
        auto client = std::make_shared<APIClient>(io_.executor(), backend_.origin(), std::make_shared<MemoryVault>(),
                                                  transport_, false, AppleClientRuntime::native);
        io_.run(client->installAccessCredentials(AccessCredentials(signedIn)));
        (void)io_.run(client->get<VPNSession>("/v1/vpn-sessions/" + sessionID));
        return client;
    }

    NativeSession signedIn;
    std::string deviceID;

private:
    std::string send(const std::string& method, const std::string& path, const std::string& body, bool authorized = true) {
        HTTPRequest request;
        request.url = backend_.origin() + path;
        request.method = method;
        if (!body.empty()) {
            request.body = body;
            request.setHeader("Content-Type", "application/json");
        }
        if (authorized) request.setHeader("Authorization", "Bearer " + signedIn.access_token);
        const HTTPExchange exchange = io_.run(transport_->send(std::move(request)));
        if (exchange.response.statusCode / 100 != 2)
            throw std::runtime_error(method + " " + path + " answered " + std::to_string(exchange.response.statusCode) +
                                     ": " + exchange.body);
        return exchange.body;
    }

    IOThread& io_;
    tools::LocalBackend& backend_;
    std::shared_ptr<URLTransport> transport_;
};

}  // namespace orvinta::tunnel::testing
