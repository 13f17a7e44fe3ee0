// What the real orvinta finds when its personal servers are pictured under
// Xvfb, made with the application's own settings (the same information
// property list, so the same keychain items):
//   signin URL EMAIL PASSWORD  signs in through the API at URL
//   profiles NAME...           stores a WireGuard profile per name
//   service SOCKET [NAME]      a tunnel service stand-in at SOCKET that
//                              brings a started tunnel up with verified
//                              traffic (with NAME: that profile's tunnel
//                              runs already); ends when its input closes

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Orvinta_For_Mac/AppConfiguration.hpp"
#include "Orvinta_For_Mac/PersonalServerModel.hpp"
#include "OrvintaCoding/Base64.hpp"
#include "OrvintaCore/API/URLTransport.hpp"
#include "OrvintaCore/Tunnel/PersonalProfileStore.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderConfiguration.hpp"
#include "TunnelServicePeer.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"

namespace {

using orvinta::testing::TunnelServicePeer;
using json = nlohmann::json;

const char* const wireGuardFile =
    "[Interface]\nPrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\nAddress = 10.0.0.2/24\n"
    "DNS = 10.0.0.1\n[Peer]\nPublicKey = ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
    "Endpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n";

// Drives the login coroutine on an io_context of its own from the calling thread, with no second
// thread involved. Returns 0 once login has come back, and 1 when it threw or gave no answer in
// time.
int signIn(const std::string& url, const std::string& email, const std::string& password) {
    boost::asio::io_context io;
    const auto client = orvinta::AppConfiguration::makeAPIClient(
        io.get_executor(), url, std::make_shared<orvinta::URLTransport>(io.get_executor(), false));
    std::exception_ptr failure;
    bool done = false;
    // The completion handler gets a null exception_ptr when login succeeds, so failure alone can't
    // tell "succeeded" from "still waiting". The separate done flag does that.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { (void)co_await client->login(email, password, "Screens", std::nullopt); },
        [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
    // run_one_for returns after one handler or after 100 ms, whichever comes first, so done and
    // the 30 second limit are looked at again between slices even when the server is silent.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
    if (!done) {
        std::fprintf(stderr, "signin: no answer\n");
        return 1;
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "signin: %s\n", error.what());
        }
        return 1;
    }
    return 0;
}

// Opens the store over the vault of the model's placeholder URL, exactly as saveRunning does, so
// that a later service run in another process can find these profiles by name.
int storeProfiles(const std::vector<std::string>& names) {
    orvinta::PersonalProfileStore store(
        orvinta::AppConfiguration::credentialVault(orvinta::PersonalServerModel::vaultPlaceholderURL));
    for (const auto& name : names) store.save(orvinta::PersonalProfile(name, wireGuardFile));
    return 0;
}

// The profile's configuration saved as the application saves it.
std::optional<std::string> saveRunning(const std::string& name) {
    orvinta::PersonalProfileStore store(
        orvinta::AppConfiguration::credentialVault(orvinta::PersonalServerModel::vaultPlaceholderURL));
    // The first profile whose name matches is saved and ends the search. When none matches the
    // loop runs out and nullopt tells serve to give up.
    for (const auto& profile : store.all()) {
        if (profile.name != name) continue;
        auto manager = orvinta::platform::NETunnelProviderManager::create();
        orvinta::platform::NETunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier =
            orvinta::AppConfiguration::infoValue(orvinta::AppConfiguration::appBundleIDKey) + ".tunnel";
        protocol.serverAddress = profile.name;
        orvinta::platform::PropertyValue::Dictionary configuration;
        for (const auto& [key, value] : orvinta::PersonalProviderConfiguration::values(
                 profile.id(), orvinta::AppConfiguration::deployment().environment()))
            configuration.emplace(key, value);
        protocol.providerConfiguration = std::move(configuration);
        manager->setProtocolConfiguration(protocol);
        manager->setEnabled(true);
        std::promise<void> done;
        // The save reports through a callback, and the promise turns that into a blocking wait.
        // The callback holds done by reference, so the wait has to finish before done leaves the
        // scope.
        manager->saveToPreferences([&done](const auto&) { done.set_value(); });
        done.get_future().wait();
        return manager->identifier();
    }
    return std::nullopt;
}

// The order matters: the socket variable and the peer come first, then the overrides, then the
// profile that already runs, and "ready" is printed last, when a client can count on all of them.
int serve(const std::string& socket, const std::optional<std::string>& running) {
    ::setenv("ORVINTA_TUNNELD_SOCKET", socket.c_str(), 1);
    TunnelServicePeer peer(socket);
    std::mutex mutex;
    std::vector<std::thread> later;
    // Each call gets a thread of its own, so the request handler can answer at once while the
    // statuses follow later. For {2, 3} that is status 2 after about 60 ms and 3 after about 120
    // ms. The identifier and the list are copied into the thread because the arguments are gone by
    // then.
    const auto push = [&](const std::string& identifier, std::vector<int> statuses) {
        std::lock_guard guard(mutex);
        later.emplace_back([&peer, identifier, statuses] {
            for (const int status : statuses) {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                // The peer's own state changes before the event goes out, so a client that asks
                // again on hearing the event finds the status it was told.
                peer.setStatus(identifier, json{{"status", status}});
                peer.pushEvent({{"event", "status"}, {"configuration", identifier}, {"status", status}});
            }
        });
    };
    // A start ends at status 3, the same value that a profile already running is given below.
    peer.override("start", [&](const json& request) -> std::optional<json> {
        push(request["identifier"], {2, 3});
        return json{{"id", request["id"]}, {"ok", true}};
    });
    peer.override("stop", [&](const json& request) -> std::optional<json> {
        push(request["identifier"], {5, 1});
        return json{{"id", request["id"]}, {"ok", true}};
    });
    // Every message gets the same statistics, whatever it asks. The JSON travels as base64 text in
    // the data field, and its byte counters are strings while the lease is a number.
    peer.override("message", [](const json& request) -> std::optional<json> {
        const std::string stats = R"({"state":"running","last_handshake_at":"2026-12-16T10:00:00Z",)"
                                  R"("rx_bytes":"100","tx_bytes":"200","lease_remaining_ms":0,"data_verified":true})";
        return json{{"id", request["id"]},
                    {"ok", true},
                    {"data", orvinta::base64::encode(std::vector<std::uint8_t>(stats.begin(), stats.end()))}};
    });
    if (running) {
        const auto identifier = saveRunning(*running);
        if (!identifier) {
            std::fprintf(stderr, "service: no profile %s\n", running->c_str());
            return 1;
        }
        peer.setStatus(*identifier, json{{"status", 3}});
    }
    // std::endl also flushes, so a script that reads this output through a pipe sees the line at
    // once and knows it can go on.
    std::cout << "ready" << std::endl;
    char byte;
    // The bytes read are thrown away. The blocking read only keeps the peer alive until the input
    // ends (0) or fails (-1).
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    // The status threads use peer, so they are joined before it is destroyed. They don't take the
    // mutex themselves, so holding it during the joins doesn't stop them from finishing.
    std::lock_guard guard(mutex);
    for (auto& thread : later) thread.join();
    return 0;
}

}  // namespace

// Exit status 2 means the arguments fit no command, while 1 means that a sign-in or the service
// failed.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "signin") return signIn(args[1], args[2], args[3]);
    if (args.size() >= 2 && args[0] == "profiles") return storeProfiles({args.begin() + 1, args.end()});
    if ((args.size() == 2 || args.size() == 3) && args[0] == "service")
        return serve(args[1], args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
    std::fprintf(stderr, "usage: %s signin URL EMAIL PASSWORD | profiles NAME... | service SOCKET [NAME]\n", argv[0]);
    return 2;
}
