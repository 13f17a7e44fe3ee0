// Rushline through the whole chain: the local backend's session, the tunnel
// service with orvinta-tunnel, the Rushline engine and the Rushline test node
// relaying to a web server, all in lab namespaces; the grant renewals the
// runtime makes while the tunnel runs, refused ones and one after a move of
// the uplink.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/netext/NETunnelProviderManager.hpp"
#include "support/EndToEndRushline.hpp"

namespace orvinta::tunnel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::NEVPNStatus;
using testing::kRushlinePage;
using testing::kRushlinePageURL;
using testing::waitFor;

class RushlineEndToEnd : public testing::RushlineEndToEndLab {
protected:
    static std::string renewalPath(const VPNSession& session) { return "/v1/vpn-sessions/" + session.id + "/renew"; }
    static std::string credentialsPath(const VPNSession& session) {
        return "/v1/vpn-sessions/" + session.id + "/rushline-credentials";
    }
    std::size_t requestCount(const std::string& path) { return backend().requests("POST", path).size(); }
};

TEST_F(RushlineEndToEnd, APageComesThroughTheNodeAndTheGrantIsRenewedWhileTrafficGoesOn) {
    // A lease short enough that the runtime renews it at its first pass; the
    // renewal waits at the backend until traffic runs, and gets the usual
    // lease, so it happens once.
    backend().setLeaseLifetime(91);
    const VPNSession session = openRushlineSession();
    backend().hold("POST", renewalPath(session));
    backend().setLeaseLifetime(600);

    auto manager = startRushline(session);
    ASSERT_EQ(manager->connection().status(), NEVPNStatus::connected) << diagnostics();
    ASSERT_TRUE(rushNode().process().waitFor("auth accepted", 10s)) << diagnostics();

    EXPECT_EQ(fetchThroughTunnel(kRushlinePageURL), kRushlinePage) << diagnostics();
    EXPECT_TRUE(rushNode().process().waitFor("tcp 10.64.0.1:8080 connected", 10s)) << "the page came through the node";
    json first;
    EXPECT_TRUE(waitAsApp(*manager, [&] {
        first = stats(*manager);
        return first.value("data_verified", false);
    })) << first.dump();
    EXPECT_EQ(first.value("state", ""), "running") << first.dump();
    EXPECT_EQ(first.value("routing_mode", ""), "global") << first.dump();
    EXPECT_GT(counter(first, "rx_bytes"), std::string(kRushlinePage).size()) << first.dump();
    EXPECT_GT(counter(first, "tx_bytes"), 0u) << first.dump();
    EXPECT_LT(first.value("lease_remaining_ms", 0), 91'000) << first.dump();
    EXPECT_EQ(requestCount(credentialsPath(session)), 1u) << "the driver's fetch before the start";
    EXPECT_FALSE(tunnelRouting().empty()) << "the tunnel's settings are in place";

    // Traffic runs, then the renewal goes through: the runtime fetches the
    // new revision's credentials and hands the grant to the engine, which
    // moves to a connection authenticated with it.
    testing::RushlineFetchLoop traffic([this] { return fetchThroughTunnel(kRushlinePageURL, 5); });
    ASSERT_TRUE(waitAsApp(*manager, [&] { return traffic.since({}).second >= 2; })) << diagnostics();
    ASSERT_TRUE(backend().waitForHeld("POST", renewalPath(session), 1, 30s)) << diagnostics();
    backend().release("POST", renewalPath(session));
    ASSERT_TRUE(waitAsApp(*manager, [&] { return rushNode().process().waitFor("auth accepted", 200ms).has_value(); }))
        << diagnostics();
    ASSERT_TRUE(waitAsApp(*manager, [&] { return rushNode().process().waitFor("peer-closed", 200ms).has_value(); }))
        << "the engine leaves the connection of the old grant\n"
        << diagnostics();
    const auto swapped = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitAsApp(*manager, [&] { return traffic.since(swapped).first >= 3; })) << diagnostics();
    traffic.finish();
    const auto [afterSwap, cameAfterSwap] = traffic.since(swapped);
    EXPECT_EQ(cameAfterSwap, afterSwap) << "every fetch after the new grant took over comes\n" << diagnostics();
    EXPECT_EQ(requestCount(renewalPath(session)), 1u);
    EXPECT_EQ(requestCount(credentialsPath(session)), 2u) << "the runtime's fetch for the renewed session";
    EXPECT_EQ(rushNode().grants(), 2);

    json second;
    EXPECT_TRUE(waitAsApp(*manager, [&] {
        second = stats(*manager);
        return second.value("data_verified", false) && second.value("lease_remaining_ms", 0) > 300'000;
    })) << "the renewed lease is the tunnel's now: "
        << second.dump();
    EXPECT_EQ(second.value("state", ""), "running") << second.dump();
    EXPECT_GT(counter(second, "rx_bytes"), counter(first, "rx_bytes")) << second.dump();

    ASSERT_TRUE(stopRushline(*manager)) << diagnostics();
    expectNoTunnelError(*manager);
    EXPECT_EQ(tunnelRouting(), "") << "the service removed the tunnel's settings";
    EXPECT_TRUE(rushNode().process().waitFor("peer-closed", 10s)) << "the engine closed its connection at the stop";
}

// A renewal the backend refuses, at a pass the backend's clock makes due,
// and the problem code the application then reads from the tunnel's error.
struct RefusedRenewal {
    const char* name;
    bool atCredentials;  // the credentials of the renewed session, else the renewal itself
    int status;
    const char* code;
    const char* appCode;
};
void PrintTo(const RefusedRenewal& refusal, std::ostream* out) { *out << refusal.name; }

class RushlineRefusedRenewal : public RushlineEndToEnd, public ::testing::WithParamInterface<RefusedRenewal> {};

TEST_P(RushlineRefusedRenewal, EndsTheTunnelWithTheBackendsProblemInTheAppsStatus) {
    const RefusedRenewal& refusal = GetParam();
    const VPNSession session = openRushlineSession();
    auto manager = startRushline(session);
    ASSERT_EQ(manager->connection().status(), NEVPNStatus::connected) << diagnostics();
    ASSERT_TRUE(pageComes(*manager)) << diagnostics();

    backend().script("POST", refusal.atCredentials ? credentialsPath(session) : renewalPath(session),
                     tools::Answer::error(refusal.status, refusal.code), -1);
    // 80 s of the lease left in the backend's time: the next pass renews.
    backend().advance(520);
    ASSERT_TRUE(waitAsApp(*manager, [&] { return manager->connection().status() == NEVPNStatus::disconnected; }))
        << diagnostics();
    const auto error = lastError(*manager);
    ASSERT_TRUE(error) << diagnostics();
    EXPECT_EQ(problemCode(error), refusal.appCode) << error->what();
    EXPECT_EQ(requestCount(renewalPath(session)), 1u);
    EXPECT_EQ(requestCount(credentialsPath(session)), refusal.atCredentials ? 2u : 1u);
    EXPECT_TRUE(waitFor([&] { return !service().providerPid(); }, 10s)) << diagnostics();
    EXPECT_EQ(tunnelRouting(), "") << "the service removed the tunnel's settings";
    EXPECT_TRUE(rushNode().process().waitFor("peer-closed", 10s)) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Backend, RushlineRefusedRenewal,
                         ::testing::Values(
                             RefusedRenewal{"RenewalDeviceRevoked", false, 403, "device_revoked", "device_revoked"},
                             RefusedRenewal{"RenewalLeaseExpired", false, 409, "lease_expired", "lease_expired"},
                             // A code the tunnel's error does not carry through.
                             RefusedRenewal{"RenewalForbidden", false, 403, "forbidden", "tunnel_unavailable"},
                             RefusedRenewal{"CredentialsEntitlementExpired", true, 403, "entitlement_expired",
                                            "entitlement_expired"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RushlineEndToEnd, AMoveOfTheUplinkRenewsTheGrantEarlyAndTrafficGoesOnOverTheNewLink) {
    const VPNSession session = openRushlineSession();
    auto manager = startRushline(session);
    ASSERT_EQ(manager->connection().status(), NEVPNStatus::connected) << diagnostics();
    ASSERT_TRUE(rushNode().process().waitFor("auth accepted", 10s)) << diagnostics();
    ASSERT_TRUE(pageComes(*manager)) << diagnostics();
    json before;
    EXPECT_TRUE(waitAsApp(*manager, [&] {
        before = stats(*manager);
        return before.value("data_verified", false);
    })) << before.dump();
    // Ten minutes of lease: nothing is due. Each upkeep pass reads the
    // session first; two more reads mean a whole pass went by.
    const std::string sessionPath = "/v1/vpn-sessions/" + session.id;
    const std::size_t reads = backend().requests("GET", sessionPath).size();
    EXPECT_TRUE(waitAsApp(*manager, [&] { return backend().requests("GET", sessionPath).size() >= reads + 2; }))
        << diagnostics();
    EXPECT_EQ(requestCount(renewalPath(session)), 0u);

    moveUplink();
    // The path change makes the next pass renew at once; the new revision's
    // grant brings the engine up on the new link.
    EXPECT_TRUE(waitAsApp(*manager, [&] { return requestCount(renewalPath(session)) >= 1; })) << diagnostics();
    EXPECT_TRUE(waitAsApp(*manager, [&] {
        return rushNode().process().waitFor("connection from 10.90.0.1", 200ms).has_value();
    })) << diagnostics();
    EXPECT_GE(requestCount(credentialsPath(session)), 2u) << diagnostics();
    EXPECT_TRUE(pageComes(*manager)) << diagnostics();
    json after;
    EXPECT_TRUE(waitAsApp(*manager, [&] {
        after = stats(*manager);
        return after.value("data_verified", false);
    })) << after.dump() << diagnostics();
    EXPECT_EQ(after.value("state", ""), "running") << after.dump();
    EXPECT_GT(counter(after, "rx_bytes"), counter(before, "rx_bytes")) << after.dump();

    ASSERT_TRUE(stopRushline(*manager)) << diagnostics();
    expectNoTunnelError(*manager);
    EXPECT_EQ(tunnelRouting(), "") << "the service removed the tunnel's settings";
}

// The provider as it is installed: its own user with CAP_NET_ADMIN alone,
// which makes no network namespace. The packet bridge's private stack comes
// from the service, and the page's TCP goes through it.
class RushlineUnprivilegedEndToEnd : public RushlineEndToEnd {
protected:
    void prepareService(tunneld::testing::ServiceUnderTest& service) override { service.runProvidersUnprivileged(); }
};

TEST_F(RushlineUnprivilegedEndToEnd, APageComesThroughTheBridgeOnAStackTheServiceMade) {
    const VPNSession session = openRushlineSession();
    auto manager = startRushline(session);
    ASSERT_EQ(manager->connection().status(), NEVPNStatus::connected) << diagnostics();
    const auto provider = service().providerPid();
    ASSERT_TRUE(provider);
    const std::string status = tunneld::testing::procFile(*provider, "status");
    const std::string id = std::to_string(tunneld::testing::ServiceUnderTest::kProviderUID);
    EXPECT_NE(status.find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapEff:\t0000000000001000\n"), std::string::npos) << status;
    EXPECT_NE(service().log().find("a private stack for tunnel"), std::string::npos) << diagnostics();

    EXPECT_TRUE(pageComes(*manager)) << diagnostics();
    EXPECT_TRUE(rushNode().process().waitFor("tcp 10.64.0.1:8080 connected", 10s)) << "the page came through the node";
    ASSERT_TRUE(stopRushline(*manager)) << diagnostics();
    expectNoTunnelError(*manager);
}

}  // namespace
}  // namespace orvinta::tunnel
