// The tunnel settings the runtime builds from a session's connection.

#include <gtest/gtest.h>

#include "OrvintaCore/Core/APIProblem.hpp"
#include "OrvintaMacTunnel/TunnelRuntime.hpp"
#include "support/RuntimeFixtures.hpp"

namespace orvinta::tunnel {
namespace {

using platform::NEIPv4Route;
using platform::NEIPv6Route;

// The addresses and routes are the variable part. The endpoint, DNS servers and MTU are fixed, and
// the expectations below repeat them as constants, so a change here has to be made there too.
Connection connectionWith(std::vector<std::string> addresses, std::vector<std::string> routes) {
    Connection connection;
    connection.protocol = "wireguard";
    connection.endpoint_host = "203.0.113.9";
    connection.tunnel_addresses = std::move(addresses);
    connection.allowed_ips = std::move(routes);
    connection.dns_servers = {"10.64.0.1", "10.64.0.2"};
    connection.mtu = 1380;
    return connection;
}

class NetworkSettingsOfAConnection : public ::testing::Test {
protected:
    testing::IOThread io;
    std::shared_ptr<TunnelRuntime> runtime = TunnelRuntime::create(io.executor());
};

TEST_F(NetworkSettingsOfAConnection, IPv6SettingsFollowTheAddressesTheRoutesAndThePolicy) {
    const std::vector<NEIPv6Route> defaultV6{NEIPv6Route::defaultRoute()};
    const std::vector<NEIPv6Route> halves{{"::", 1}, {"8000::", 1}};
    // A nullopt in v6Addresses means that no IPv6 settings are expected at all. v6Routes is then
    // not compared.
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        std::vector<std::string> routes;
        bool policy;
        std::optional<std::vector<std::string>> v6Addresses;
        std::optional<std::vector<NEIPv6Route>> v6Routes;
        std::vector<NEIPv4Route> v4Routes;
    };
    // The first two rows differ in the policy alone: the same placeholder address gets ::/0
    // without a policy, and ::/1 plus 8000::/1, which together cover the same range, with one. The
    // IPv4 default route stays whole in both.
    const Case cases[] = {
        {"full IPv4 tunnel: placeholder with the IPv6 default route", {"10.64.0.2/32"}, {"0.0.0.0/0"}, false,
         std::vector<std::string>{"fd7c:41e2:9a3b:5c00::2"}, defaultV6, {{"0.0.0.0", "0.0.0.0"}}},
        {"under a country policy: placeholder with the two halves", {"10.64.0.2/32"}, {"0.0.0.0/0"}, true,
         std::vector<std::string>{"fd7c:41e2:9a3b:5c00::2"}, halves, {{"0.0.0.0", "0.0.0.0"}}},
        {"a split tunnel without policy: no IPv6 settings", {"10.64.0.2/32"}, {"10.0.0.0/8", "192.168.4.0/24"}, false,
         std::nullopt, std::nullopt, {{"10.0.0.0", "255.0.0.0"}, {"192.168.4.0", "255.255.255.0"}}},
        {"an IPv6 tunnel address: its own routes, no placeholder",
         {"10.64.0.2/32", "fd00:64::2/128"},
         {"0.0.0.0/0", "2001:db8::/32", "::/0"},
         true,
         std::vector<std::string>{"fd00:64::2"},
         std::vector<NEIPv6Route>{{"2001:db8::", 32}, {"::", 0}},
         {{"0.0.0.0", "0.0.0.0"}}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // One runtime serves all rows. Without the clearing, the policy installed for the second
        // row would still be active in the third, which expects no IPv6 settings.
        runtime->countryPolicy().clear();
        if (entry.policy) runtime->countryPolicy().install(TunnelRuntime::ActiveCountryPolicy{"local", "JP", 1, {}}, std::nullopt, std::nullopt);
        const auto settings = runtime->makeNetworkSettings(connectionWith(entry.addresses, entry.routes));
        EXPECT_EQ(settings.tunnelRemoteAddress, "203.0.113.9");
        EXPECT_EQ(settings.mtu, 1380);
        ASSERT_TRUE(settings.ipv4Settings);
        EXPECT_EQ(settings.ipv4Settings->addresses, std::vector<std::string>{"10.64.0.2"});
        EXPECT_EQ(settings.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.255"});
        EXPECT_EQ(settings.ipv4Settings->includedRoutes, entry.v4Routes);
        // A fatal check, because the block below dereferences the IPv6 settings whenever the row
        // expects them.
        ASSERT_EQ(settings.ipv6Settings.has_value(), entry.v6Addresses.has_value());
        if (entry.v6Addresses) {
            EXPECT_EQ(settings.ipv6Settings->addresses, *entry.v6Addresses);
            // The placeholder and the session's own address, given as fd00:64::2/128, both end up
            // with the full prefix length.
            EXPECT_EQ(settings.ipv6Settings->networkPrefixLengths, std::vector<int>{128});
            EXPECT_EQ(settings.ipv6Settings->includedRoutes, entry.v6Routes);
        }
        ASSERT_TRUE(settings.dnsSettings);
        EXPECT_EQ(settings.dnsSettings->servers, (std::vector<std::string>{"10.64.0.1", "10.64.0.2"}));
        EXPECT_EQ(settings.dnsSettings->matchDomains, std::vector<std::string>{""});
    }
}

TEST_F(NetworkSettingsOfAConnection, AnEmptyRouteListGivesEmptyIncludedRoutes) {
    const auto settings = runtime->makeNetworkSettings(connectionWith({"10.64.0.2/32"}, {}));
    ASSERT_TRUE(settings.ipv4Settings && settings.ipv4Settings->includedRoutes);
    EXPECT_TRUE(settings.ipv4Settings->includedRoutes->empty());
    EXPECT_FALSE(settings.ipv6Settings);
}

// Each row has one bad prefix among otherwise valid ones: a route or an address without a length,
// 33 where IPv4 ends at 32, or 129 where IPv6 ends at 128. Leaving out the bad entry and going on
// would count as acceptance.
TEST_F(NetworkSettingsOfAConnection, OneMalformedPrefixFailsTheWholeOperation) {
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"10.64.0.2/32"}, {"0.0.0.0/0", "10.0.0.0"}},
        {{"10.64.0.2/32"}, {"10.0.0.0/33"}},
        {{"10.64.0.2"}, {"0.0.0.0/0"}},
        {{"10.64.0.2/32", "fd00::2/129"}, {"0.0.0.0/0"}},
    };
    for (const auto& [addresses, routes] : cases) {
        try {
            (void)runtime->makeNetworkSettings(connectionWith(addresses, routes));
            // Reached when the call returns normally. The malformed text is the last entry of its
            // list in all four rows, so printing both last entries names it.
            ADD_FAILURE() << "accepted " << addresses.back() << " / " << routes.back();
        } catch (const APIProblem& problem) {
            EXPECT_EQ(problem.code, "config_unsupported");
            EXPECT_EQ(problem.status, 0);
        }
    }
}

}  // namespace
}  // namespace orvinta::tunnel
