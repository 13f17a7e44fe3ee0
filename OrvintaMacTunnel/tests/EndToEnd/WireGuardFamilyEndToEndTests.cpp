// The WireGuard family through the whole chain: Hushveil against the node in
// its Hushveil mode, a personal WireGuard profile, smart routing with a signed
// country policy, and the ways a running WireGuard tunnel goes down (lease
// end, node gone, provider crash) or moves (another uplink).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "OrvintaCore/Tunnel/PersonalProfile.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderBootstrap.hpp"
#include "OrvintaCore/Tunnel/PersonalProviderConfiguration.hpp"
#include "OrvintaCore/Tunnel/TunnelProviderError.hpp"
#include "lab/NetworkLab.hpp"
#include "platform/netext/NEVPNError.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "support/EndToEndLab.hpp"

namespace orvinta::tunnel {
namespace {
namespace wgfamily {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NETunnelProviderManager;
using platform::NEVPNStatus;
using platform::PropertyValue;
using testing::fileText;
using testing::kNodeAddress;
using testing::kNodeTunnelAddress;
using testing::kWireGuardPort;
using testing::NodeKeys;
using testing::waitFor;

const std::string kTunnelPage = "through the tunnel\n";
const std::string kTunnelURL = std::string("http://") + kNodeTunnelAddress + ":8080/index.html";

std::uint64_t counter(const json& stats, const char* key) {
    const auto found = stats.find(key);
    if (found == stats.end() || !found->is_string()) return 0;
    return std::stoull(found->get<std::string>());
}

// The fields of the node's last "stats" line ("initiations=1 ..." -> map).
std::map<std::string, std::string> nodeStatsFields(const std::string& log) {
    std::map<std::string, std::string> fields;
    const auto line = log.rfind("stats ");
    if (line == std::string::npos) return fields;
    std::istringstream words(log.substr(line + 6, log.find('\n', line) - line - 6));
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
}

class WireGuardFamilyEndToEnd : public testing::EndToEndLab {
protected:
    using Manager = std::shared_ptr<NETunnelProviderManager>;

    void SetUp() override {
        EndToEndLab::SetUp();
        if (IsSkipped()) return;
        // The machine's own way out: a default route on an uplink that leads
        // nowhere (without one there is no usable network path).
        service().network().addUplink("wan0", "10.92.0.2/24", "fd92::2/64", 100);
    }

    std::string diagnostics() const {
        return "\n--- service log\n" + service_->log() + "\n--- node log\n" + fileText(nodeLog());
    }

    // What the kernel and resolver of the service's namespace hold: a tunnel
    // adds its device, routes, rules and DNS here.
    // Link-local addresses come as the links finish their address checks;
    // no tunnel touches them, so they are left out.
    std::string networkState() {
        auto& ns = service().network();
        std::istringstream routes(ns.ipOutput({"-6", "route", "show", "table", "all"}));
        std::string global;
        for (std::string line; std::getline(routes, line);) {
            if (line.find("fe80:") == std::string::npos) global += line + "\n";
        }
        return ns.ipOutput({"-4", "rule"}) + ns.ipOutput({"-6", "rule"}) + ns.ipOutput({"-4", "route", "show", "table", "all"}) +
               global + linkNames() + "resolv.conf:\n" + fileText(service().resolvConf());
    }
    std::string linkNames() {
        const json links = json::parse(service().network().ipJSON({"link", "show"}));
        std::string names = "links:";
        for (const auto& link : links) names += " " + link.value("ifname", "");
        return names + "\n";
    }

    // A WireGuard node with its web page and a service session for it,
    // started with the options the connection controller builds.
    Manager startWireGuard(const NodeKeys& keys, std::optional<RoutingSelection> routing = std::nullopt,
                           const std::optional<std::string>& countryRules = std::nullopt) {
        startNode(keys);
        serveWebPage(kTunnelPage);
        offerWireGuardNode("wireguard", keys);
        session_ = lab().open("wireguard").session;
        return startSession(keys, std::move(routing), countryRules);
    }

    Manager startSession(const NodeKeys& keys, std::optional<RoutingSelection> routing = std::nullopt,
                         const std::optional<std::string>& countryRules = std::nullopt) {
        auto manager = saveServiceConfiguration(session_.id);
        EXPECT_TRUE(startServiceConnected(
            *manager, [&] { return lab().bootstrapFor(session_, routing, keys.clientPrivate); }, countryRules))
            << lastErrorText(*manager) << diagnostics();
        return manager;
    }

    std::string lastErrorText(NETunnelProviderManager& manager) {
        const auto error = lastError(manager);
        return error ? std::string("last error: ") + error->what() + " (" + problemCode(error) + ")" : "no last error";
    }

    json stats(NETunnelProviderManager& manager) {
        const auto reply = message(manager, "stats");
        if (!reply) return json();
        return json::parse(std::string(reply->begin(), reply->end()), nullptr, false);
    }

    // One ICMP echo through whatever route the service namespace has now.
    bool pingOnce(const std::string& address) {
        return lab::runCommand({"ip", "netns", "exec", service().network().name(), "ping", "-n", "-q", "-c", "1", "-W", "1",
                                address})
                   .status == 0;
    }

    void startNode(const NodeKeys& keys, const std::vector<std::string>& extra = {}) {
        startWireGuardNode(keys, extra);
        nodeProgram_ = programs_.back().get();
    }

    // The node's counters, asked for on its control input.
    std::map<std::string, std::string> nodeStats() {
        const std::size_t before = fileText(nodeLog()).size();
        EXPECT_TRUE(nodeProgram_ && nodeProgram_->writeLine("stats"));
        EXPECT_TRUE(waitFor([&] { return fileText(nodeLog()).find("stats ", before) != std::string::npos; }, 10s))
            << fileText(nodeLog());
        return nodeStatsFields(fileText(nodeLog()));
    }

    // Waits for the status as the application would: asking for "stats"
    // about once a second (a tunnel whose app stays silent for 20 s ends).
    bool waitStatusAsApp(NETunnelProviderManager& manager, NEVPNStatus status, std::chrono::seconds limit,
                         const std::function<void()>& eachRound = {}) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (manager.connection().status() == status) return true;
            if (manager.connection().status() == NEVPNStatus::connected) (void)message(manager, "stats");
            if (eachRound) eachRound();
            std::this_thread::sleep_for(300ms);
        }
        return manager.connection().status() == status;
    }

    // The stop the app asks for, and what must be left afterwards: no
    // provider, no error, nothing of the tunnel in the kernel.
    void stopAndCheckClean(NETunnelProviderManager& manager, const std::string& before) {
        manager.session()->stopTunnel();
        ASSERT_TRUE(waitStatus(manager, NEVPNStatus::disconnected)) << diagnostics();
        EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s));
        EXPECT_FALSE(lastError(manager));
        EXPECT_TRUE(waitFor([&] { return networkState() == before; }, 10s)) << networkState() << "\nwas\n" << before;
        EXPECT_EQ(fetchThroughTunnel(kTunnelURL, 2), "") << "no way to the node's tunnel side after the stop";
    }

    // Smart routing: addresses of the policy's country (JP, 3.0.0.0/16 in the
    // local backend's policy) leave directly, to a namespace that only the
    // service's own link reaches; the rest goes to the node, which alone has
    // the tunnel's side.
    void sendsTheOwnCountryDirectAndTheRestThroughTheTunnel() {
        backend().serveSignedCountryPolicies();
        direct_ = std::make_unique<lab::Namespace>();
        direct_->ip({"link", "set", "lo", "up"});
        lab::connect({&service().network(), "dir0", "10.91.0.1/24", ""}, {direct_.get(), "dirn0", "10.91.0.2/24", ""});
        direct_->ip({"addr", "add", "3.0.0.7/32", "dev", "lo"});
        service().network().ip({"route", "add", "3.0.0.0/16", "via", "10.91.0.2"});
        const std::string directPage = "straight from home\n";
        serveWebPage(*direct_, "3.0.0.7", directPage, "direct");
        const std::string directURL = "http://3.0.0.7:8080/index.html";
        const std::string before = networkState();

        // Without the tunnel only the direct page is there, and the node has no
        // way to the country's addresses.
        EXPECT_EQ(fetchThroughTunnel(directURL, 5), directPage);
        EXPECT_EQ(fetchThroughTunnel(kTunnelURL, 2), "");
        EXPECT_NE(lab::runCommand({"ip", "-n", node().name(), "route", "get", "3.0.0.7"}).status, 0);

        RoutingSelection selection;
        std::string envelope;
        std::tie(selection, envelope) = lab().countryPolicy("JP");
        const NodeKeys keys = newNodeKeys();
        auto manager = startWireGuard(keys, selection, envelope);
        ASSERT_EQ(manager->connection().status(), NEVPNStatus::connected);

        EXPECT_EQ(fetchThroughTunnel(kTunnelURL), kTunnelPage) << diagnostics();
        EXPECT_EQ(fetchThroughTunnel(directURL), directPage) << diagnostics();

        // On the wire: the direct server saw the service's own link address, the
        // node's server the tunnel address.
        const std::string directLog = fileText(folder_ / "direct.log");
        const std::string tunnelLog = fileText(folder_ / "www.log");
        EXPECT_NE(directLog.find("10.91.0.1 - - ["), std::string::npos) << directLog;
        EXPECT_EQ(directLog.find("10.64.0.2"), std::string::npos) << directLog;
        EXPECT_NE(tunnelLog.find("10.64.0.2 - - ["), std::string::npos) << tunnelLog;

        const json tunnel = stats(*manager);
        EXPECT_EQ(tunnel.value("routing_mode", ""), "smart") << tunnel.dump();
        EXPECT_EQ(tunnel.value("routing_country", ""), "JP") << tunnel.dump();
        EXPECT_EQ(tunnel.value("routing_version", ""), std::to_string(selection.version)) << tunnel.dump();
        EXPECT_NE(tunnel.value("state", ""), "expired") << tunnel.dump();
        EXPECT_GT(counter(tunnel, "direct_rx_bytes"), directPage.size()) << tunnel.dump();
        EXPECT_GT(counter(tunnel, "direct_tx_bytes"), 0u) << tunnel.dump();
        EXPECT_GT(counter(tunnel, "rx_bytes"), kTunnelPage.size()) << tunnel.dump();

        stopAndCheckClean(*manager, before);
        EXPECT_EQ(fetchThroughTunnel(directURL, 5), directPage) << "the direct way stays after the stop";
    }

    VPNSession session_;
    std::unique_ptr<lab::Namespace> direct_;
    testing::NamespaceProgram* nodeProgram_ = nullptr;
};

TEST_F(WireGuardFamilyEndToEnd, HushveilCarriesAPageThroughTheNodeInItsHushveilMode) {
    const std::string before = networkState();
    const NodeKeys keys = newNodeKeys();
    offerWireGuardNode("orvinta_hush", keys);
    const auto opened = lab().open("orvinta_hush");
    session_ = opened.session;
    // The node speaks the parameter set that the backend hands the client.
    const json& config = opened.raw.at("connection").at("engine_config");
    ASSERT_TRUE(config.contains("parameters_text")) << opened.raw.dump();
    const auto parameters = folder_ / "hush.txt";
    std::ofstream(parameters) << config.at("parameters_text").get<std::string>();
    startNode(keys, {"--hushveil-file", parameters.string()});
    serveWebPage(kTunnelPage);

    auto manager = startSession(keys);
    ASSERT_EQ(manager->connection().status(), NEVPNStatus::connected);
    const std::string page = fetchThroughTunnel(kTunnelURL);
    EXPECT_EQ(page, kTunnelPage) << diagnostics();

    const json tunnel = stats(*manager);
    EXPECT_EQ(tunnel.value("state", ""), "running") << tunnel.dump();
    EXPECT_EQ(tunnel.value("session_id", ""), session_.id) << tunnel.dump();
    EXPECT_EQ(tunnel.value("routing_mode", ""), "global") << tunnel.dump();
    EXPECT_EQ(tunnel.value("data_verified", false), true) << tunnel.dump();
    EXPECT_GT(counter(tunnel, "rx_bytes"), page.size()) << tunnel.dump();
    EXPECT_GT(counter(tunnel, "tx_bytes"), 0u) << tunnel.dump();

    // On the wire: junk datagrams (which a node drops unclassified) came
    // before the initiation the node answered; plain WireGuard sends none.
    const auto node = nodeStats();
    ASSERT_TRUE(node.contains("unclassified") && node.contains("responses")) << fileText(nodeLog());
    EXPECT_GE(std::stoul(node.at("responses")), 1u) << fileText(nodeLog());
    EXPECT_GE(std::stoul(node.at("unclassified")), 4u) << "four junk datagrams before each initiation\n" << fileText(nodeLog());

    stopAndCheckClean(*manager, before);
}

// The configuration the app's driver saves for a personal profile: its id and
// environment, the whole profile as the start's "bootstrap"; no backend.
TEST_F(WireGuardFamilyEndToEnd, APersonalWireGuardProfileCarriesAPageWithoutTheBackend) {
    const std::string before = networkState();
    const NodeKeys keys = newNodeKeys();
    startNode(keys);
    serveWebPage(kTunnelPage);
    PersonalProfile profile("Home WireGuard", "[Interface]\nPrivateKey = " + keys.clientPrivate +
                                                  "\nAddress = 10.64.0.2/32\nDNS = 10.64.0.1\n\n[Peer]\nPublicKey = " +
                                                  keys.nodePublic + "\nEndpoint = " + kNodeAddress + ":" +
                                                  std::to_string(kWireGuardPort) + "\nAllowedIPs = 0.0.0.0/0\n");
    profile.dns = PersonalDNS::configuration;

    platform::NETunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(testing::kTunnelBundle);
    protocol.serverAddress = profile.name;
    PropertyValue::Dictionary saved;
    for (const auto& [key, value] : PersonalProviderConfiguration::values(profile.id(), AppEnvironment::local)) {
        saved.emplace(key, PropertyValue(value));
    }
    protocol.providerConfiguration = saved;
    auto manager = save(protocol);
    backend().clearRequests();
    const std::string bootstrap = PersonalProviderBootstrap::encode(profile);
    PropertyValue::Dictionary options;
    options["bootstrap"] = PropertyValue(PropertyValue::Data(bootstrap.begin(), bootstrap.end()));
    manager->session()->startTunnel(options);
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::connected)) << lastErrorText(*manager) << diagnostics();

    const std::string page = fetchThroughTunnel(kTunnelURL);
    EXPECT_EQ(page, kTunnelPage) << diagnostics();
    const std::string resolv = fileText(service().resolvConf());
    EXPECT_NE(resolv.find("nameserver 10.64.0.1"), std::string::npos) << resolv;

    const json tunnel = stats(*manager);
    EXPECT_EQ(tunnel.value("state", ""), "running") << tunnel.dump();
    EXPECT_EQ(tunnel.value("session_id", "?"), "") << "a personal engine has no session\n" << tunnel.dump();
    EXPECT_EQ(tunnel.value("lease_remaining_ms", -1), 0) << tunnel.dump();
    EXPECT_EQ(tunnel.value("data_verified", false), true) << tunnel.dump();
    EXPECT_GT(counter(tunnel, "rx_bytes"), page.size()) << tunnel.dump();

    // Nothing to renew: the tunnel runs past an upkeep cycle without a request.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(manager->connection().status(), NEVPNStatus::connected);
    EXPECT_TRUE(backend().requests().empty()) << backend().requests().front().target;

    stopAndCheckClean(*manager, before);
}

TEST_F(WireGuardFamilyEndToEnd, SmartRoutingSendsTheOwnCountryDirectAndTheRestThroughTheTunnel) {
    sendsTheOwnCountryDirectAndTheRestThroughTheTunnel();
}

// The provider as it is installed: its own user with CAP_NET_ADMIN alone.
// The country split's packet bridge gets its private stack from the service.
class SmartRoutingUnprivilegedEndToEnd : public WireGuardFamilyEndToEnd {
protected:
    void prepareService(tunneld::testing::ServiceUnderTest& service) override { service.runProvidersUnprivileged(); }
};

TEST_F(SmartRoutingUnprivilegedEndToEnd, TheCountrySplitOfAnUnprivilegedProviderRunsOnAStackTheServiceMade) {
    sendsTheOwnCountryDirectAndTheRestThroughTheTunnel();
    EXPECT_NE(service().log().find("a private stack for tunnel"), std::string::npos) << diagnostics();
}

// Another uplink comes and the first goes (a move from one network to
// another): the engine rebinds, the statistics count the tunnel unverified
// until data is back, and the page comes on the new way.
TEST_F(WireGuardFamilyEndToEnd, TrafficGoesOnAfterTheUplinkMoves) {
    auto& ns = service().network();
    const NodeKeys keys = newNodeKeys();
    auto manager = startWireGuard(keys);
    ASSERT_EQ(manager->connection().status(), NEVPNStatus::connected);
    ASSERT_EQ(fetchThroughTunnel(kTunnelURL), kTunnelPage) << diagnostics();
    ASSERT_EQ(stats(*manager).value("data_verified", false), true);
    EXPECT_EQ(nodeStats()["endpoint"].rfind("10.89.0.1:", 0), 0u) << fileText(nodeLog());

    lab::connect({&ns, "up1", "10.90.0.1/24", ""}, {&node(), "node1", "10.90.0.2/24", ""});
    ns.ip({"route", "add", std::string(kNodeAddress) + "/32", "via", "10.90.0.2", "dev", "up1"});
    ns.ip({"link", "set", "up0", "down"});

    // The rebind clears the data proof; nothing has come back since.
    const bool unverified = waitFor(
        [&] {
            return manager->connection().status() == NEVPNStatus::connected && !stats(*manager).value("data_verified", true);
        },
        20s);
    EXPECT_TRUE(unverified) << "no rebind after the move" << diagnostics();
    EXPECT_EQ(manager->connection().status(), NEVPNStatus::connected) << diagnostics();

    std::string page;
    EXPECT_TRUE(waitFor([&] { return (page = fetchThroughTunnel(kTunnelURL, 3)) == kTunnelPage; }, 30s)) << diagnostics();
    const json after = stats(*manager);
    EXPECT_EQ(after.value("data_verified", false), true) << after.dump();
    EXPECT_EQ(after.value("state", ""), "running") << after.dump();
    EXPECT_EQ(nodeStats()["endpoint"].rfind("10.90.0.1:", 0), 0u) << "the node sees the client on the new link\n"
                                                                    << fileText(nodeLog());
    manager->session()->stopTunnel();
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected)) << diagnostics();
    EXPECT_FALSE(lastError(*manager));
}

// A running WireGuard tunnel that goes down: the status and the last error
// the app reads, and nothing of the tunnel left in the kernel.
class WireGuardFailure;
struct Failure {
    const char* name;
    std::function<void(WireGuardFailure&, NETunnelProviderManager&)> cause;
    std::string domain;
    std::int64_t code;
    std::string problemCode;  // "" for an error without one
    double leaseSeconds = 0;  // > 0: the lease new sessions get
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class WireGuardFailure : public WireGuardFamilyEndToEnd, public ::testing::WithParamInterface<Failure> {
public:
    using WireGuardFamilyEndToEnd::backend;
    using WireGuardFamilyEndToEnd::diagnostics;
    using WireGuardFamilyEndToEnd::pingOnce;
    using WireGuardFamilyEndToEnd::service;
    using WireGuardFamilyEndToEnd::session_;
    using WireGuardFamilyEndToEnd::stats;
    using WireGuardFamilyEndToEnd::nodeProgram_;
    using WireGuardFamilyEndToEnd::waitStatusAsApp;
};

TEST_P(WireGuardFailure, TheAppSeesTheTunnelDownWithItsErrorAndNothingIsLeft) {
    const Failure& failure = GetParam();
    const std::string before = networkState();
    if (failure.leaseSeconds > 0) backend().setLeaseLifetime(failure.leaseSeconds);
    const NodeKeys keys = newNodeKeys();
    auto manager = startWireGuard(keys);
    ASSERT_EQ(manager->connection().status(), NEVPNStatus::connected);
    ASSERT_EQ(fetchThroughTunnel(kTunnelURL), kTunnelPage) << diagnostics();
    const std::string running = networkState();
    ASSERT_NE(running, before) << "the tunnel put nothing in place";

    failure.cause(*this, *manager);
    ASSERT_TRUE(waitStatusAsApp(*manager, NEVPNStatus::disconnected, 30s)) << diagnostics();
    EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s)) << diagnostics();
    const auto error = lastError(*manager);
    ASSERT_TRUE(error) << "a tunnel that went down by itself reports why" << diagnostics();
    EXPECT_EQ(error->domain(), failure.domain) << error->what();
    EXPECT_EQ(error->code(), failure.code) << error->what();
    EXPECT_EQ(problemCode(error), failure.problemCode) << error->what() << diagnostics();
    EXPECT_TRUE(waitFor([&] { return networkState() == before; }, 10s))
        << networkState() << "\nwas\n" << before << service().network().ipOutput({"addr"}) << diagnostics();
    EXPECT_EQ(fetchThroughTunnel(kTunnelURL, 2), "");
}

constexpr auto kLeaseExpired = static_cast<std::int64_t>(TunnelProviderError::Code::leaseExpired);

const Failure kFailures[] = {
    // The renewals fail, so the lease the tunnel started with runs out:
    // traffic passes until its deadline and not after it.
    {"lease_end",
     [](WireGuardFailure& t, NETunnelProviderManager& manager) {
         t.backend().script("POST", "/v1/vpn-sessions/" + t.session_.id + "/renew", tools::Answer::error(503, "unavailable"),
                            -1);
         const json first = t.stats(manager);
         ASSERT_TRUE(first.contains("lease_remaining_ms")) << first.dump();
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(first["lease_remaining_ms"].get<std::int64_t>());
         EXPECT_LT(first["lease_remaining_ms"].get<std::int64_t>(), 25'000) << first.dump();
         // When the last echo that came back was sent (no later than it passed).
         std::optional<std::chrono::steady_clock::time_point> lastPass;
         (void)t.waitStatusAsApp(manager, NEVPNStatus::disconnected, std::chrono::seconds(45), [&] {
             const auto sent = std::chrono::steady_clock::now();
             if (t.pingOnce(kNodeTunnelAddress)) lastPass = sent;
         });
         ASSERT_TRUE(lastPass) << "no traffic before the deadline" << t.diagnostics();
         // The upkeep notices the lapse only at its next cycle (up to 5 s
         // later); traffic ends at the deadline itself.
         EXPECT_LT(*lastPass, deadline + 1s) << "traffic passed after the lease's deadline";
         EXPECT_GT(*lastPass, deadline - 8s) << "traffic stopped long before the lease's deadline";
     },
     std::string(TunnelProviderError::domain), kLeaseExpired, "lease_expired", 25},
    // The node's program dies: nothing comes back; the backend, which
    // watches its nodes, marks the session failed and the upkeep ends the
    // tunnel with the session's end.
    {"node_gone",
     [](WireGuardFailure& t, NETunnelProviderManager&) {
         t.nodeProgram_->end(SIGKILL);
         EXPECT_FALSE(t.pingOnce(kNodeTunnelAddress));
         ASSERT_TRUE(t.backend().setVPNSessionState(t.session_.id, "failed", "authorized"));
     },
     std::string(TunnelProviderError::domain), kLeaseExpired, "lease_expired"},
    // The provider process is killed: the service reports the tunnel down
    // with its own error and takes the settings away.
    {"provider_crash",
     [](WireGuardFailure& t, NETunnelProviderManager&) {
         const auto pid = t.service().providerPid();
         ASSERT_TRUE(pid);
         ASSERT_EQ(::kill(*pid, SIGKILL), 0);
     },
     platform::NEVPNErrorDomain, static_cast<std::int64_t>(platform::NEVPNErrorCode::connectionFailed), ""},
};

INSTANTIATE_TEST_SUITE_P(WireGuard, WireGuardFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

}  // namespace wgfamily
}  // namespace
}  // namespace orvinta::tunnel
