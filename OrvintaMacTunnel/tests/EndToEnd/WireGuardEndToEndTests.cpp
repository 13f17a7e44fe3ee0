// The whole chain for WireGuard: the local backend's session, the tunnel
// service with orvinta-tunnel, the engine and the WireGuard test node with a
// web server behind it, all in lab namespaces.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "OrvintaMacTunnel/EngineReply.hpp"
#include "lab/NetworkLab.hpp"
#include "platform/netext/NETunnelProviderManager.hpp"
#include "support/EndToEndLab.hpp"

namespace orvinta::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NEVPNStatus;
using testing::fileText;
using testing::waitFor;

// Fetches a page that is served only behind the node, once with the service's default provider and
// once with an unprivileged one. Both tests follow the same order: start the node and web server,
// offer the node at the backend, open a session, save a configuration for it and start the tunnel.
// One set of node keys runs through all of these steps. Each test ends with a stop the app asks
// for, which must leave no error behind.
class WireGuardEndToEnd : public testing::EndToEndLab {};

TEST_F(WireGuardEndToEnd, APageFromTheNodeComesThroughTheTunnelAndStatsCountIt) {
    const testing::NodeKeys keys = startWireGuardNode();
    serveWebPage("orvinta end to end\n");
    offerWireGuardNode("wireguard", keys);
    const VPNSession session = lab().open("wireguard").session;
    auto manager = saveServiceConfiguration(session.id);
    // The client's private key comes from the same NodeKeys the node was started with, so the two
    // ends match. No routing selection is passed, hence the "global" mode expected in the stats
    // below.
    ASSERT_TRUE(startServiceConnected(*manager, [&] { return lab().bootstrapFor(session, std::nullopt, keys.clientPrivate); }))
        << service().log() << fileText(nodeLog());

    const std::string page = fetchThroughTunnel("http://10.64.0.1:8080/index.html");
    EXPECT_EQ(page, "orvinta end to end\n") << service().log() << fileText(nodeLog());

    const auto reply = message(*manager, "stats");
    ASSERT_TRUE(reply);
    const json stats = json::parse(std::string(reply->begin(), reply->end()));
    EXPECT_EQ(stats.value("routing_mode", ""), "global") << stats.dump();
    // The byte counters travel as JSON strings, so this must hold before std::stoull reads them.
    ASSERT_TRUE(stats.contains("rx_bytes") && stats["rx_bytes"].is_string()) << stats.dump();
    // Strictly more than the page: its 19 bytes arrive with HTTP and packet headers around them.
    EXPECT_GT(std::stoull(stats["rx_bytes"].get<std::string>()), page.size()) << stats.dump();
    EXPECT_GT(std::stoull(stats["tx_bytes"].get<std::string>()), 0u) << stats.dump();

    manager->session()->stopTunnel();
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
    // The provider process may outlive the disconnected status for a moment, so its exit is polled
    // for.
    EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s));
    EXPECT_FALSE(lastError(*manager));
    EXPECT_EQ(fetchThroughTunnel("http://10.64.0.1:8080/index.html", 2), "") << "no way to the node's tunnel side after the stop";
}

// The provider as it is installed: its own user, CAP_NET_ADMIN alone.
class WireGuardUnprivilegedEndToEnd : public WireGuardEndToEnd {
protected:
    void prepareService(tunneld::testing::ServiceUnderTest& service) override { service.runProvidersUnprivileged(); }
};

TEST_F(WireGuardUnprivilegedEndToEnd, AnUnprivilegedProviderCarriesThePage) {
    const testing::NodeKeys keys = startWireGuardNode();
    serveWebPage("orvinta end to end, unprivileged\n");
    offerWireGuardNode("wireguard", keys);
    const VPNSession session = lab().open("wireguard").session;
    auto manager = saveServiceConfiguration(session.id);
    ASSERT_TRUE(startServiceConnected(*manager, [&] { return lab().bootstrapFor(session, std::nullopt, keys.clientPrivate); }))
        << service().log() << fileText(nodeLog());
    const auto provider = service().providerPid();
    ASSERT_TRUE(provider);
    const std::string status = tunneld::testing::procFile(*provider, "status");
    const std::string id = std::to_string(tunneld::testing::ServiceUnderTest::kProviderUID);
    // The four ids are real, effective, saved and filesystem. The newlines at both ends make the
    // whole line match, so a longer id can't pass.
    EXPECT_NE(status.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"), std::string::npos) << status;
    // CAP_NET_ADMIN is capability 12, and 1 << 12 is 0x1000; a further capability would change the
    // mask.
    EXPECT_NE(status.find("\nCapEff:\t0000000000001000\n"), std::string::npos) << status;
    // With this flag set, an execve can't gain privileges, for example through a setuid program.
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;

    EXPECT_EQ(fetchThroughTunnel("http://10.64.0.1:8080/index.html"), "orvinta end to end, unprivileged\n")
        << service().log() << fileText(nodeLog());
    manager->session()->stopTunnel();
    ASSERT_TRUE(waitStatus(*manager, NEVPNStatus::disconnected));
    // A stop the app asked for is not a failure, so no last error may be recorded.
    EXPECT_FALSE(lastError(*manager));
}

}  // namespace
}  // namespace orvinta::tunnel
