#pragma once

// The whole chain for Rushline: the local backend's Rushline session with its
// credentials fetched as the tunnel driver fetches them, the tunnel service
// with orvinta-tunnel and the Rushline engine, and the Rushline test node
// relaying to a web server in the node namespace.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lab/NetworkLab.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "support/EndToEndLab.hpp"
#include "support/RushlineTestNode.hpp"

namespace orvinta::tunnel::testing {

inline constexpr std::uint16_t kRushlinePort = 4433;
inline constexpr const char* kRushlinePage = "orvinta over rushline\n";
inline constexpr const char* kRushlinePageURL = "http://10.64.0.1:8080/index.html";
// The tunnel service's own routing table (its default).
inline constexpr const char* kTunnelTable = "20522";
// The test provider built for "dev", where Rushline grants are valid.
inline constexpr const char* kRushlineTestBundle = "com.orvinta.test.rushline.tunnel";

class RushlineEndToEndLab : public EndToEndLab {
protected:
    void SetUp() override {
        EndToEndLab::SetUp();
        if (IsSkipped()) return;
        std::filesystem::create_symlink(ORVINTA_TEST_RUSHLINE_PROVIDER, service().providersFolder() / kRushlineTestBundle);
        // The uplink carries the default route, so the path the tunnel's watch
        // starts from is usable.
        service().network().ip({"route", "add", "default", "via", kNodeAddress, "dev", "up0"});
        // The page lives on the node's side, where the node relays flows to it.
        node().ip({"addr", "add", std::string(kNodeTunnelAddress) + "/32", "dev", "lo"});
        const auto files = folder_ / "rushline";
        std::filesystem::create_directories(files);
        rushNode_ = std::make_unique<RushlineTestNode>(node(), files, kNodeAddress, kRushlinePort);
        ASSERT_EQ(rushNode_->port(), kRushlinePort) << "the Rushline test node did not come up";
        tools::LocalBackend::RushlineNode where;
        where.dnsServer = kNodeTunnelAddress;
        rushNode_->serve(backend(), where);
        serveWebPage(kRushlinePage);
    }

    void TearDown() override {
        rushNode_.reset();
        EndToEndLab::TearDown();
    }

    RushlineTestNode& rushNode() { return *rushNode_; }

    VPNSession openRushlineSession() { return lab().open("orvinta_rushline", "us-sjc").session; }

    // Starts the session as the tunnel driver does: its Rushline credentials
    // in the provider bootstrap of the start options, with the configuration
    // saved for the session. The "dev" test provider runs it from the
    // runtime's Rushline start on. Waits until connected.
    std::shared_ptr<platform::NETunnelProviderManager> startRushline(const VPNSession& session) {
        ProviderBootstrap record = lab().bootstrapFor(session);
        record.rushLineCredentials = lab().rushlineCredentials(session.id);
        platform::NETunnelProviderProtocol protocol = lab().savedFor(session.id);
        protocol.providerBundleIdentifier = kRushlineTestBundle;
        protocol.serverAddress = "Orvinta";
        protocol.providerConfiguration->emplace("testDataHome", dataHome().string());
        auto manager = save(protocol);
        platform::PropertyValue::Dictionary options;
        options["bootstrap"] = platform::PropertyValue(StartLab::encode(record));
        options["test_start"] = platform::PropertyValue(std::string("rushline"));
        manager->session()->startTunnel(options);
        EXPECT_TRUE(waitStatus(*manager, platform::NEVPNStatus::connected)) << diagnostics();
        return manager;
    }

    // The service's log and the node's events, for failure messages.
    std::string diagnostics() {
        std::string text = "--- service log\n" + service().log() + "--- node events\n";
        for (const auto& line : rushNode_->process().lines(50)) text += line + "\n";
        return text;
    }

    // "stats" as the application asks for it; null when there is no answer.
    nlohmann::json stats(platform::NETunnelProviderManager& manager) {
        const auto reply = message(manager, "stats");
        if (!reply) return nullptr;
        return nlohmann::json::parse(std::string(reply->begin(), reply->end()), nullptr, false);
    }
    static std::uint64_t counter(const nlohmann::json& stats, const char* key) {
        return stats.is_object() && stats.contains(key) && stats[key].is_string() ? std::stoull(stats[key].get<std::string>())
                                                                                    : 0;
    }

    // Waits for `done` as the application waits on a running tunnel: with a
    // "stats" request every second meanwhile, so the tunnel never sees a
    // silent application.
    bool waitAsApp(platform::NETunnelProviderManager& manager, const std::function<bool()>& done,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        auto nextStats = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= nextStats) {
                if (manager.connection().status() == platform::NEVPNStatus::connected) (void)message(manager, "stats");
                nextStats = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    // The page through the tunnel, tried until it comes or time is up.
    bool pageComes(platform::NETunnelProviderManager& manager, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return waitAsApp(manager, [&] { return fetchThroughTunnel(kRushlinePageURL, 5) == kRushlinePage; }, limit);
    }

    // What the tunnel's settings put into the service's namespace: the rules
    // that lead to the tunnel's table and the routes in it.
    std::string tunnelRouting() {
        std::string found;
        for (const char* family : {"-4", "-6"}) {
            const auto rules = nlohmann::json::parse(service().network().ipJSON({family, "rule", "show"}), nullptr, false);
            if (rules.is_array()) {
                for (const auto& rule : rules) {
                    if (rule.value("table", "") == kTunnelTable) found += rule.dump() + "\n";
                }
            }
            const auto routes =
                lab::runCommand({"ip", "-n", service().network().name(), "-j", family, "route", "show", "table", kTunnelTable});
            const auto listed = nlohmann::json::parse(routes.output, nullptr, false);
            if (routes.status == 0 && listed.is_array() && !listed.empty()) found += listed.dump() + "\n";
        }
        return found;
    }

    // The service's uplink moves to a second link into the node's namespace,
    // as from Wi-Fi to wired: the new link takes the default route and the
    // old one goes down. The node keeps its address, now reached through the
    // new link.
    void moveUplink() {
        lab::connect({&service().network(), "up1", "10.90.0.1/24", ""}, {&node(), "node1", "10.90.0.2/24", ""});
        service().network().ip({"route", "replace", "default", "via", "10.90.0.2", "dev", "up1"});
        service().network().ip({"link", "set", "up0", "down"});
    }

    // Stops the tunnel as the application does; true once the service reports
    // it disconnected and the provider has gone.
    bool stopRushline(platform::NETunnelProviderManager& manager) {
        manager.session()->stopTunnel();
        return waitStatus(manager, platform::NEVPNStatus::disconnected) &&
               waitFor([&] { return !service().providerPid(); }, std::chrono::seconds(10));
    }

private:
    std::unique_ptr<RushlineTestNode> rushNode_;
};

// Page fetches through the tunnel, one after another on a thread of their
// own, each noted with its start and outcome.
class RushlineFetchLoop {
public:
    struct Fetch {
        std::chrono::steady_clock::time_point started;
        bool ok = false;
    };

    explicit RushlineFetchLoop(std::function<std::string()> fetch) {
        thread_ = std::thread([this, fetch = std::move(fetch)] {
            while (!stop_) {
                const auto started = std::chrono::steady_clock::now();
                const bool ok = fetch() == kRushlinePage;
                std::lock_guard guard(mutex_);
                fetches_.push_back({started, ok});
            }
        });
    }
    ~RushlineFetchLoop() { finish(); }
    RushlineFetchLoop(const RushlineFetchLoop&) = delete;
    RushlineFetchLoop& operator=(const RushlineFetchLoop&) = delete;

    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Fetch> fetches() {
        std::lock_guard guard(mutex_);
        return fetches_;
    }
    // Fetches that started at or after `since`: how many, and how many came.
    std::pair<int, int> since(std::chrono::steady_clock::time_point since) {
        std::lock_guard guard(mutex_);
        int started = 0, ok = 0;
        for (const auto& fetch : fetches_) {
            if (fetch.started < since) continue;
            ++started;
            ok += fetch.ok ? 1 : 0;
        }
        return {started, ok};
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Fetch> fetches_;
    std::thread thread_;
};

}  // namespace orvinta::tunnel::testing
