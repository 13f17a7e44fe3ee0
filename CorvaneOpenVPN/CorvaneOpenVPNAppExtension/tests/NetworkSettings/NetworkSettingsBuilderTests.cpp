/*
 * Checks how local options and those pushed by the server are merged into the settings of the
 * tunnel. Small edit functions fill the two configurations, the builder receives both with a fixed
 * remote address, and its result is compared with settings put together by hand from the same
 * platform types. The no-pull mask runs through the routing, DNS and proxy cases: it takes the
 * pushed share of one option group out of the merge. Several tests also capture the log, because
 * the lines and their order are checked as well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "CorvaneOpenVPNAppExtension/NetworkSettingsBuilder.hpp"
#include "support/TestSupport.hpp"

namespace corvane {
namespace {

namespace ne = orvinta::platform;
using OpenVPN::ConfigurationBuilder;
using OpenVPN::PullMask;
using OpenVPN::RoutingPolicy;
using testing::LogCapture;
using Edit = std::function<void(ConfigurationBuilder&)>;

// A null edit leaves the builder's defaults, so nullptr in the tables below stands for a side that
// sets nothing.
OpenVPN::Configuration configuration(const Edit& edit) {
    ConfigurationBuilder builder(false);
    if (edit) edit(builder);
    return builder.build();
}

// Local comes first, pushed second. Both have the same type, so swapped arguments would compile
// and quietly test the reverse precedence.
NetworkSettingsBuilder builderFor(const Edit& local, const Edit& pushed) {
    return NetworkSettingsBuilder("203.0.113.5", configuration(local), configuration(pushed));
}

// The third value is the gateway that routes without one of their own fall back to.
const IPv4Settings pushedIPv4{"10.8.0.2", "255.255.255.0", "10.8.0.1"};
const IPv6Settings pushedIPv6{"fd00::1000", 64, "fd00::1"};

// The gateway is always passed, even when absent, because an absent one is a result of its own:
// the host routes of DNS servers are expected without it.
ne::NEIPv4Route route4(std::string destination, std::string mask, std::optional<std::string> gateway) {
    ne::NEIPv4Route route(std::move(destination), std::move(mask));
    route.gatewayAddress = std::move(gateway);
    return route;
}

ne::NEIPv6Route route6(std::string destination, int prefix, std::optional<std::string> gateway) {
    ne::NEIPv6Route route(std::move(destination), prefix);
    route.gatewayAddress = std::move(gateway);
    return route;
}

ne::NEIPv4Settings ipv4With(std::vector<ne::NEIPv4Route> routes) {
    ne::NEIPv4Settings settings({"10.8.0.2"}, {"255.255.255.0"});
    settings.includedRoutes = std::move(routes);
    // An excluded list that is present but empty is part of the expected result, so it is set
    // explicitly and not left at its default.
    settings.excludedRoutes = std::vector<ne::NEIPv4Route>{};
    return settings;
}

// The IPv6 counterpart, with the address and prefix length of pushedIPv6; the two have to change
// together.
ne::NEIPv6Settings ipv6With(std::vector<ne::NEIPv6Route> routes) {
    ne::NEIPv6Settings settings({"fd00::1000"}, {64});
    settings.includedRoutes = std::move(routes);
    settings.excludedRoutes = std::vector<ne::NEIPv6Route>{};
    return settings;
}

// What the builder is expected to produce when a full tunnel has no pushed IPv6: a fixed address
// of its own with prefix 128 and a default route. IPv6 traffic is thus drawn into the tunnel and
// doesn't leave past it. Unlike in the helpers above, the excluded routes aren't touched.
ne::NEIPv6Settings blocking() {
    ne::NEIPv6Settings settings({"fd7c:41e2:9a3b:5c00::2"}, {128});
    settings.includedRoutes = std::vector<ne::NEIPv6Route>{ne::NEIPv6Route::defaultRoute()};
    return settings;
}

// Compares the encoded forms as well as the objects, so a difference visible in either one fails
// the test.
void expectSettings(const ne::NEPacketTunnelNetworkSettings& actual, const ne::NEPacketTunnelNetworkSettings& expected) {
    EXPECT_EQ(ne::encodeNetworkSettings(actual), ne::encodeNetworkSettings(expected));
    EXPECT_TRUE(actual == expected);
}

TEST(NetworkSettingsBuilderTest, GatewayDecision) {
    // The flags v4 and v6 say that a policy asks for the family. hasGateway asks for more: at
    // least one such family must also have pushed address settings.
    struct Case {
        const char* name;
        Edit local;
        Edit pushed;
        bool v4, v6, hasGateway;
    };
    const std::vector<Case> cases{
        {"pushed IPv4 policy without ipv4", nullptr,
         [](auto& b) { b.routingPolicies = std::vector{RoutingPolicy::IPv4}; }, true, false, false},
        {"pushed IPv4 policy with ipv4", nullptr,
         [](auto& b) {
             b.routingPolicies = std::vector{RoutingPolicy::IPv4};
             b.ipv4 = pushedIPv4;
         },
         true, false, true},
        {"pushed IPv4 policy with only ipv6", nullptr,
         [](auto& b) {
             // Settings of the other family don't help: the policy asks for IPv4 and only IPv6 has
             // a gateway, so hasGateway stays false.
             b.routingPolicies = std::vector{RoutingPolicy::IPv4};
             b.ipv6 = pushedIPv6;
         },
         true, false, false},
        {"both policies, only ipv6 pushed", nullptr,
         [](auto& b) {
             // The IPv4 policy has nothing behind it here, but the IPv6 one does, and one complete
             // family is enough.
             b.routingPolicies = std::vector{RoutingPolicy::IPv4, RoutingPolicy::IPv6};
             b.ipv6 = pushedIPv6;
         },
         true, true, true},
        {"local policy when the push has none", [](auto& b) { b.routingPolicies = std::vector{RoutingPolicy::IPv4}; },
         [](auto& b) { b.ipv4 = pushedIPv4; }, true, false, true},
        {"an empty pushed list wins over the local policy",
         [](auto& b) { b.routingPolicies = std::vector{RoutingPolicy::IPv4}; },
         [](auto& b) {
             // A list that is set but empty differs from one that is unset. The pushed list
             // replaces the local one and isn't added to it, so the local IPv4 policy is lost.
             b.routingPolicies = std::vector<RoutingPolicy>{};
             b.ipv4 = pushedIPv4;
         },
         false, false, false},
        {"masked routes: local policies alone",
         [](auto& b) {
             b.routingPolicies = std::vector{RoutingPolicy::IPv6};
             // The mask removes the pushed IPv4 policy and leaves the local IPv6 one. As no IPv6
             // settings were pushed, there is still no gateway.
             b.noPullMask = std::vector{PullMask::routes};
         },
         [](auto& b) {
             b.routingPolicies = std::vector{RoutingPolicy::IPv4};
             b.ipv4 = pushedIPv4;
         },
         false, true, false},
        {"masked routes without local policies", [](auto& b) { b.noPullMask = std::vector{PullMask::routes}; },
         [](auto& b) {
             // With the pushed policies masked and no local ones, neither family is left, although
             // a gateway address was pushed.
             b.routingPolicies = std::vector{RoutingPolicy::IPv4, RoutingPolicy::IPv6};
             b.ipv4 = pushedIPv4;
         },
         false, false, false},
        {"masked dns leaves policies pushed", [](auto& b) { b.noPullMask = std::vector{PullMask::dns}; },
         [](auto& b) {
             // Each mask entry covers its own group only: masking DNS must not touch routing.
             b.routingPolicies = std::vector{RoutingPolicy::IPv4};
             b.ipv4 = pushedIPv4;
         },
         true, false, true},
        {"blockLocal is not a gateway", nullptr,
         [](auto& b) {
             b.routingPolicies = std::vector{RoutingPolicy::blockLocal};
             b.ipv4 = pushedIPv4;
         },
         false, false, false},
        {"no policies", nullptr, [](auto& b) { b.ipv4 = pushedIPv4; }, false, false, false},
    };
    for (const auto& c : cases) {
        // Names the table row in a failure message, since the checks below are the same for all
        // rows.
        SCOPED_TRACE(c.name);
        const auto builder = builderFor(c.local, c.pushed);
        EXPECT_EQ(builder.isIPv4Gateway(), c.v4);
        EXPECT_EQ(builder.isIPv6Gateway(), c.v6);
        EXPECT_EQ(builder.hasGateway(), c.hasGateway);
    }
}

TEST(NetworkSettingsBuilderTest, FullIPv4TunnelWithoutPushedIPv6) {
    LogCapture log;
    const auto builder = builderFor(
        [](auto& b) {
            // This route names its own gateway and has to keep it; the pushed ones below have none
            // and take 10.8.0.1.
            b.routes4 = std::vector{IPv4Settings::Route("192.168.50.0", "255.255.255.0", "10.8.0.99")};
            b.mtu = 1400;
        },
        [](auto& b) {
            b.routingPolicies = std::vector{RoutingPolicy::IPv4};
            b.ipv4 = pushedIPv4;
            // The same route twice on purpose: both copies are expected in the result and in the
            // log, so repeated routes are not merged.
            b.routes4 = std::vector{IPv4Settings::Route("172.16.0.0", "255.240.0.0", std::nullopt),
                                    IPv4Settings::Route("172.16.0.0", "255.240.0.0", std::nullopt)};
            b.dnsServers = std::vector<std::string>{"10.8.0.1"};
            b.mtu = 1200;
        });
    ASSERT_TRUE(builder.hasGateway());

    ne::NEPacketTunnelNetworkSettings expected("203.0.113.5");
    // The order matters for the comparison: default route first, then local routes, then pushed
    // ones.
    expected.ipv4Settings = ipv4With({route4("0.0.0.0", "0.0.0.0", "10.8.0.1"),
                                      route4("192.168.50.0", "255.255.255.0", "10.8.0.99"),
                                      route4("172.16.0.0", "255.240.0.0", "10.8.0.1"),
                                      route4("172.16.0.0", "255.240.0.0", "10.8.0.1")});
    // Only IPv4 was asked for, yet IPv6 isn't left alone: without pushed IPv6 settings it gets
    // blocked.
    expected.ipv6Settings = blocking();
    expected.dnsSettings = ne::NEDNSSettings({"10.8.0.1"});  // full tunnel: no match domains, no host route
    // The local value, not the pushed 1200.
    expected.mtu = 1400;
    expectSettings(builder.build(), expected);

    // The complete log in order. Neither the blocked IPv6 nor the MTU has a line, so a new message
    // in the builder makes this check fail.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "Routing.IPv4: Setting default gateway to 10.8.0.1",
                                  "Routing.IPv4: Adding route 192.168.50.0/255.255.255.0 -> 10.8.0.99",
                                  "Routing.IPv4: Adding route 172.16.0.0/255.240.0.0 -> 10.8.0.1",
                                  "Routing.IPv4: Adding route 172.16.0.0/255.240.0.0 -> 10.8.0.1",
                                  "DNS: Using servers [\"10.8.0.1\"]",
                              }));
    for (const auto& line : log.lines()) EXPECT_EQ(line.level, LogLevel::info) << line.message;

    // The same result on every call.
    expectSettings(builder.build(), expected);
}

TEST(NetworkSettingsBuilderTest, MaskedRoutesKeepOnlyLocalRoutes) {
    const auto builder = builderFor(
        [](auto& b) {
            // Masks pushed routes and policies, but not the pushed addresses. The local routes,
            // which name no gateway, still get theirs from the pushed settings.
            b.noPullMask = std::vector{PullMask::routes};
            b.routes4 = std::vector{IPv4Settings::Route("192.168.50.0", "255.255.255.0", std::nullopt)};
            b.routes6 = std::vector{IPv6Settings::Route("2001:db8:50::", 48, std::nullopt)};
        },
        [](auto& b) {
            b.routingPolicies = std::vector{RoutingPolicy::IPv4, RoutingPolicy::IPv6};
            b.ipv4 = pushedIPv4;
            b.ipv6 = pushedIPv6;
            b.routes4 = std::vector{IPv4Settings::Route("172.16.0.0", "255.240.0.0", std::nullopt)};
            b.routes6 = std::vector{IPv6Settings::Route("2001:db8:99::", 48, std::nullopt)};
        });
    ne::NEPacketTunnelNetworkSettings expected("203.0.113.5");
    // No default route in either family, as the pushed policies are gone, and no trace of the
    // pushed routes.
    expected.ipv4Settings = ipv4With({route4("192.168.50.0", "255.255.255.0", "10.8.0.1")});
    expected.ipv6Settings = ipv6With({route6("2001:db8:50::", 48, "fd00::1")});
    expectSettings(builder.build(), expected);
}

TEST(NetworkSettingsBuilderTest, SplitTunnelRoutesAndDNSHostRoutes) {
    LogCapture log;
    const auto builder = builderFor(
        [](auto& b) { b.dnsServers = std::vector<std::string>{"192.0.2.53"}; },
        [](auto& b) {
            b.ipv4 = pushedIPv4;
            b.ipv6 = pushedIPv6;
            b.routes4 = std::vector{IPv4Settings::Route("172.16.0.0", "255.240.0.0", std::nullopt)};
            b.routes6 = std::vector{IPv6Settings::Route("2001:db8:99::", 48, std::nullopt),
                                    IPv6Settings::Route("2001:db8:77::", 64, "fd00::77")};
            b.dnsServers = std::vector<std::string>{"10.8.0.1", "fd00::53"};
        });
    // With no default route, the DNS servers would not be reached through the tunnel unless each
    // had a route; hence the host routes below.
    ASSERT_FALSE(builder.isIPv4Gateway() || builder.isIPv6Gateway());

    ne::NEPacketTunnelNetworkSettings expected("203.0.113.5");
    // A pushed route without a gateway takes the pushed one, also when split;
    // the DNS servers' host routes come last, without a gateway.
    expected.ipv4Settings = ipv4With({route4("172.16.0.0", "255.240.0.0", "10.8.0.1"),
                                      route4("192.0.2.53", "255.255.255.255", std::nullopt),
                                      route4("10.8.0.1", "255.255.255.255", std::nullopt)});
    expected.ipv6Settings = ipv6With({route6("2001:db8:99::", 48, "fd00::1"), route6("2001:db8:77::", 64, "fd00::77"),
                                      route6("fd00::53", 128, std::nullopt)});
    // Servers are merged with the local one first, in the same order as the IPv4 host routes
    // above.
    ne::NEDNSSettings dns({"192.0.2.53", "10.8.0.1", "fd00::53"});
    // A split tunnel without search domains gets this one-entry match list; a full tunnel leaves
    // the list unset as long as DNS isn't masked.
    dns.matchDomains = std::vector<std::string>{""};
    expected.dnsSettings = dns;
    expectSettings(builder.build(), expected);
    EXPECT_NE(log.joined().find("Routing.IPv6: Adding route 2001:db8:77::/64 -> fd00::77\n"), std::string::npos);
}

TEST(NetworkSettingsBuilderTest, SplitTunnelWithoutPushedIPv6AddsNoIPv6HostRoute) {
    const auto builder = builderFor(nullptr, [](auto& b) {
        b.ipv4 = pushedIPv4;
        // The server stays in the DNS settings, but with no pushed IPv6 address there is nothing
        // to attach its host route to. IPv6 isn't blocked either, because no policy asks for a
        // full tunnel.
        b.dnsServers = std::vector<std::string>{"fd00::53"};
    });
    ne::NEPacketTunnelNetworkSettings expected("203.0.113.5");
    // The IPv4 settings exist for the address alone; their route list is empty.
    expected.ipv4Settings = ipv4With({});
    ne::NEDNSSettings dns({"fd00::53"});
    dns.matchDomains = std::vector<std::string>{""};
    expected.dnsSettings = dns;
    expectSettings(builder.build(), expected);
}

TEST(NetworkSettingsBuilderTest, FullIPv6TunnelWithoutPushedIPv6Blocks) {
    const auto builder = builderFor(nullptr, [](auto& b) {
        // Asking for IPv6 without pushing settings for it gives no default route through a gateway
        // but the same blocking as in the test with only an IPv4 policy.
        b.routingPolicies = std::vector{RoutingPolicy::IPv4, RoutingPolicy::IPv6};
        b.ipv4 = pushedIPv4;
    });
    ASSERT_TRUE(builder.hasGateway());
    ne::NEPacketTunnelNetworkSettings expected("203.0.113.5");
    expected.ipv4Settings = ipv4With({route4("0.0.0.0", "0.0.0.0", "10.8.0.1")});
    expected.ipv6Settings = blocking();
    expectSettings(builder.build(), expected);

    // Full IPv6 only, with a pushed ipv6: default route through its gateway, no blocking.
    const auto six = builderFor(nullptr, [](auto& b) {
        b.routingPolicies = std::vector{RoutingPolicy::IPv6};
        b.ipv4 = pushedIPv4;
        b.ipv6 = pushedIPv6;
    });
    ne::NEPacketTunnelNetworkSettings expectedSix("203.0.113.5");
    // The reverse isn't symmetrical: IPv4 has an address but no policy, and it is neither routed
    // nor blocked.
    expectedSix.ipv4Settings = ipv4With({});
    expectedSix.ipv6Settings = ipv6With({route6("::", 0, "fd00::1")});
    expectSettings(six.build(), expectedSix);
}

TEST(NetworkSettingsBuilderTest, DNSSettings) {
    // Pushes the policy but no IPv4 settings, so hasGateway is false for these cases. The DNS
    // rules still treat them as a full tunnel, which shows that they go by the policy alone.
    const Edit full = [](auto& b) { b.routingPolicies = std::vector{RoutingPolicy::IPv4}; };
    auto fullWith = [full](Edit more) {
        // Both edits are captured by value, because the returned function is stored in the table
        // and outlives this call. The full edit runs first, so the extra one could override it.
        return [full, more](ConfigurationBuilder& b) {
            full(b);
            more(b);
        };
    };
    // The match list has no default argument, so every case has to state it: it is the part that
    // differs between split, full and masked setups.
    auto plain = [](std::vector<std::string> servers, std::optional<std::vector<std::string>> match,
                    std::optional<std::vector<std::string>> search = std::nullopt,
                    std::optional<std::string> domain = std::nullopt) {
        ne::NEDNSSettings settings(std::move(servers));
        settings.matchDomains = std::move(match);
        settings.searchDomains = std::move(search);
        settings.domainName = std::move(domain);
        return settings;
    };
    const auto url = *URL::string("https://dns.example/dns-query");
    using Strings = std::vector<std::string>;
    // An unset expected value means no DNS settings at all, which is independent of the log: a
    // case may expect lines without settings.
    struct Case {
        const char* name;
        Edit local;
        Edit pushed;
        std::optional<ne::NEDNSSettings> expected;
        std::vector<std::string> logs;  // DNS lines, in order
    };
    const std::vector<Case> cases{
        {"https without a URL is plain with the merged servers",
         [](auto& b) {
             // The protocol alone isn't enough. Without a URL the builder falls back to plain DNS
             // and merges the servers, local first.
             b.dnsProtocol = DNSProtocol::https;
             b.dnsServers = Strings{"192.0.2.1"};
         },
         fullWith([](auto& b) { b.dnsServers = Strings{"10.8.0.1"}; }), plain({"192.0.2.1", "10.8.0.1"}, std::nullopt),
         {"DNS: Using servers [\"192.0.2.1\", \"10.8.0.1\"]"}},
        {"https with a URL takes only local servers",
         [url](auto& b) {
             b.dnsProtocol = DNSProtocol::https;
             b.dnsHTTPSURL = url;
             b.dnsServers = Strings{"192.0.2.1"};
         },
         fullWith([](auto& b) { b.dnsServers = Strings{"10.8.0.1"}; }),
         ne::NEDNSOverHTTPSSettings({"192.0.2.1"}, "https://dns.example/dns-query"),
         {"DNS over HTTPS: Using servers [\"192.0.2.1\"]", "\tHTTPS URL: https://dns.example/dns-query"}},
        {"tls takes only local servers",
         [](auto& b) {
             // The same rule as for HTTPS, with the server name in the role of the URL.
             b.dnsProtocol = DNSProtocol::tls;
             b.dnsTLSServerName = std::string("dns.example");
             b.dnsServers = Strings{"192.0.2.1", "192.0.2.2"};
         },
         fullWith([](auto& b) { b.dnsServers = Strings{"10.8.0.1"}; }),
         ne::NEDNSOverTLSSettings({"192.0.2.1", "192.0.2.2"}, "dns.example"),
         {"DNS over TLS: Using servers [\"192.0.2.1\", \"192.0.2.2\"]", "\tTLS server name: dns.example"}},
        {"tls without a name is plain", [](auto& b) { b.dnsProtocol = DNSProtocol::tls; },
         fullWith([](auto& b) { b.dnsServers = Strings{"10.8.0.1"}; }), plain({"10.8.0.1"}, std::nullopt),
         {"DNS: Using servers [\"10.8.0.1\"]"}},
        {"no servers in a full tunnel", nullptr, full, std::nullopt, {"DNS: No settings provided"}},
        {"no servers in a split tunnel", nullptr, nullptr, std::nullopt,
         {"DNS: No settings provided, using current network settings"}},
        {"split: match domains are the merged search domains",
         [](auto& b) { b.searchDomains = Strings{"corp.example"}; },
         [](auto& b) {
             b.dnsServers = Strings{"10.8.0.1"};
             // The domain corp.example is in both lists and is expected twice. The merged list
             // serves as match list and as search list.
             b.searchDomains = Strings{"vpn.example", "corp.example"};
         },
         plain({"10.8.0.1"}, Strings{"corp.example", "vpn.example", "corp.example"},
               Strings{"corp.example", "vpn.example", "corp.example"}),
         {"DNS: Using servers [\"10.8.0.1\"]",
          "DNS: Using search domains: [\"corp.example\", \"vpn.example\", \"corp.example\"]"}},
        {"full: search domains but no match domains", [](auto& b) { b.searchDomains = Strings{"corp.example"}; },
         fullWith([](auto& b) { b.dnsServers = Strings{"10.8.0.1"}; }),
         plain({"10.8.0.1"}, std::nullopt, Strings{"corp.example"}),
         {"DNS: Using servers [\"10.8.0.1\"]", "DNS: Using search domains: [\"corp.example\"]"}},
        {"split, dns masked: pushed servers, domain and search domains left out",
         [](auto& b) {
             // Takes out all three pushed DNS values. It also changes the match list: the local
             // search domain remains a search domain but isn't used for matching, unlike in the
             // unmasked split case.
             b.noPullMask = std::vector{PullMask::dns};
             b.dnsServers = Strings{"192.0.2.1"};
             b.dnsDomain = std::string("local.example");
             b.searchDomains = Strings{"corp.example"};
         },
         [](auto& b) {
             b.dnsServers = Strings{"10.8.0.1"};
             b.dnsDomain = std::string("pushed.example");
             b.searchDomains = Strings{"vpn.example"};
         },
         plain({"192.0.2.1"}, Strings{""}, Strings{"corp.example"}, std::string("local.example")),
         {"DNS: Using servers [\"192.0.2.1\"]", "DNS: Using domain: local.example",
          "DNS: Using search domains: [\"corp.example\"]"}},
        {"full, dns masked: match everything",
         [](auto& b) {
             // The one full tunnel here whose match list is set; the same setup without the mask
             // leaves it unset.
             b.noPullMask = std::vector{PullMask::dns};
             b.dnsServers = Strings{"192.0.2.1"};
         },
         full, plain({"192.0.2.1"}, Strings{""}), {"DNS: Using servers [\"192.0.2.1\"]"}},
        {"the pushed domain wins", [](auto& b) { b.dnsDomain = std::string("local.example"); },
         [](auto& b) {
             b.dnsServers = Strings{"10.8.0.1"};
             // A single value can't be merged as the lists are, so the pushed one replaces the
             // local one.
             b.dnsDomain = std::string("pushed.example");
         },
         plain({"10.8.0.1"}, Strings{""}, std::nullopt, std::string("pushed.example")),
         {"DNS: Using servers [\"10.8.0.1\"]", "DNS: Using domain: pushed.example"}},
        {"dns disabled: nothing, not even log lines",
         [](auto& b) {
             // Switches off the whole step, logging included. That differs from having no servers,
             // which still writes a line.
             b.isDNSEnabled = false;
             b.dnsServers = Strings{"192.0.2.1"};
             b.dnsDomain = std::string("local.example");
             b.searchDomains = Strings{"corp.example"};
         },
         [](auto& b) { b.dnsServers = Strings{"10.8.0.1"}; }, std::nullopt, {}},
        {"no servers but domains: no settings, the lines still logged",
         [](auto& b) {
             // Domains without a server don't make DNS settings, but they are logged before the
             // builder gives up on the result.
             b.dnsDomain = std::string("local.example");
             b.searchDomains = Strings{"corp.example"};
         },
         nullptr, std::nullopt,
         {"DNS: No settings provided, using current network settings", "DNS: Using domain: local.example",
          "DNS: Using search domains: [\"corp.example\"]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, so that lines of earlier rows don't count.
        LogCapture log;
        const auto builder = builderFor(c.local, c.pushed);
        const auto settings = builder.build();
        EXPECT_EQ(settings.dnsSettings, c.expected);
        std::vector<std::string> dnsLines;
        for (const auto& line : log.lines()) {
            // The build also logs routes, which this test ignores. The detail lines of HTTPS and
            // TLS begin with a tab and not with "DNS", hence the second prefix.
            if (line.message.rfind("DNS", 0) == 0 || line.message.rfind("\t", 0) == 0) {
                dnsLines.push_back(line.message);
                // Missing servers are the only DNS message expected at warning level.
                const bool warning = line.message.rfind("DNS: No settings", 0) == 0;
                EXPECT_EQ(line.level, warning ? LogLevel::warning : LogLevel::info) << line.message;
            }
        }
        EXPECT_EQ(dnsLines, c.logs);
    }
}

TEST(NetworkSettingsBuilderTest, ProxySettings) {
    const Proxy pushedHTTPS("proxy.vpn.example", 8443);
    const Proxy localHTTP("proxy.local.example", 3128);
    const Proxy localHTTPS("secure.local.example", 443);
    const auto pac = *URL::string("http://wpad.vpn.example/proxy.pac");
    using Strings = std::vector<std::string>;
    struct Case {
        const char* name;
        Edit local;
        Edit pushed;
        std::optional<ne::NEProxySettings> expected;
    };
    // Derives the enabled flags from the presence of a value, so an expected proxy can't be given
    // without its flag.
    auto settings = [](std::optional<ne::NEProxyServer> https, std::optional<ne::NEProxyServer> http,
                       std::optional<std::string> pacURL, std::optional<Strings> exceptions) {
        ne::NEProxySettings s;
        s.httpsEnabled = https.has_value();
        s.httpsServer = https;
        s.httpEnabled = http.has_value();
        s.httpServer = http;
        s.autoProxyConfigurationEnabled = pacURL.has_value();
        s.proxyAutoConfigurationURL = pacURL;
        s.exceptionList = exceptions;
        return s;
    };
    // HTTPS, HTTP and PAC are chosen separately, so one may come from the push and another from
    // the local side. A bypass list alone isn't enough to create proxy settings.
    const std::vector<Case> cases{
        {"pushed HTTPS and local HTTP", [&](auto& b) { b.httpProxy = localHTTP; },
         [&](auto& b) { b.httpsProxy = pushedHTTPS; },
         settings(ne::NEProxyServer{"proxy.vpn.example", 8443}, ne::NEProxyServer{"proxy.local.example", 3128},
                  std::nullopt, std::nullopt)},
        {"masked: only the local HTTP proxy",
         [&](auto& b) {
             // Without the mask this would equal the first case; with it the pushed HTTPS proxy
             // goes and the local HTTP one stays.
             b.httpProxy = localHTTP;
             b.noPullMask = std::vector{PullMask::proxy};
         },
         [&](auto& b) { b.httpsProxy = pushedHTTPS; },
         settings(std::nullopt, ne::NEProxyServer{"proxy.local.example", 3128}, std::nullopt, std::nullopt)},
        {"pushed wins over local", [&](auto& b) { b.httpsProxy = localHTTPS; },
         [&](auto& b) { b.httpsProxy = pushedHTTPS; },
         settings(ne::NEProxyServer{"proxy.vpn.example", 8443}, std::nullopt, std::nullopt, std::nullopt)},
        {"a bypass list without a proxy", [](auto& b) { b.proxyBypassDomains = Strings{"intranet.example"}; },
         [](auto& b) { b.proxyBypassDomains = Strings{"vpn.example"}; }, std::nullopt},
        {"PAC with the merged bypass list", [](auto& b) { b.proxyBypassDomains = Strings{"intranet.example"}; },
         [&](auto& b) {
             // A PAC URL is enough to create settings without any proxy server. The bypass lists
             // are joined, local entries first.
             b.proxyAutoConfigurationURL = pac;
             b.proxyBypassDomains = Strings{"vpn.example"};
         },
         settings(std::nullopt, std::nullopt, std::string("http://wpad.vpn.example/proxy.pac"),
                  Strings{"intranet.example", "vpn.example"})},
        {"masked: pushed PAC and bypass domains left out",
         [&](auto& b) {
             // The mask covers the PAC URL and the bypass domains as well as the servers, so what
             // remains is purely local.
             b.noPullMask = std::vector{PullMask::proxy};
             b.httpsProxy = localHTTPS;
             b.proxyBypassDomains = Strings{"intranet.example"};
         },
         [&](auto& b) {
             b.proxyAutoConfigurationURL = pac;
             b.proxyBypassDomains = Strings{"vpn.example"};
         },
         settings(ne::NEProxyServer{"secure.local.example", 443}, std::nullopt, std::nullopt,
                  Strings{"intranet.example"})},
        {"proxies disabled",
         [&](auto& b) {
             // A local switch that also turns off what the server pushes.
             b.isProxyEnabled = false;
             b.httpProxy = localHTTP;
         },
         [&](auto& b) { b.httpsProxy = pushedHTTPS; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(builderFor(c.local, c.pushed).build().proxySettings, c.expected);
    }

    // Created after the loop, so that it holds only the lines of the one build that follows.
    LogCapture log;
    builderFor([&](auto& b) { b.httpProxy = localHTTP; },
               [&](auto& b) {
                   b.httpsProxy = pushedHTTPS;
                   b.proxyAutoConfigurationURL = pac;
                   b.proxyBypassDomains = Strings{"vpn.example"};
               })
        .build();
    // The built settings are discarded; this checks the order of the lines: HTTPS, HTTP, PAC, then
    // the bypass list. The DNS line comes first because proxies are handled after DNS.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "DNS: No settings provided, using current network settings",
                                  "Routing: Setting HTTPS proxy proxy.vpn.example:8443",
                                  "Routing: Setting HTTP proxy proxy.local.example:3128",
                                  "Routing: Setting PAC http://wpad.vpn.example/proxy.pac",
                                  "Routing: Setting proxy by-pass list: [\"vpn.example\"]",
                              }));
}

TEST(NetworkSettingsBuilderTest, OnlyALocalMTUOfAtLeastOneIsSet) {
    struct Case {
        std::optional<std::int64_t> local, pushed;
        std::optional<int> expected;
    };
    // A local 0 or -5 counts as not set, and the pushed 1300 isn't used in its place: the MTU then
    // stays unset. The value 1 is the lowest that passes, and 1400 wins over 1300.
    for (const auto& c : std::vector<Case>{{0, 1300, std::nullopt},
                                           {std::nullopt, 1300, std::nullopt},
                                           {1, std::nullopt, 1},
                                           {1400, 1300, 1400},
                                           {-5, std::nullopt, std::nullopt}}) {
        const auto builder = builderFor([&](auto& b) { b.mtu = c.local; }, [&](auto& b) { b.mtu = c.pushed; });
        // The message prints the local value of the failing row, with -1 standing for an unset
        // one.
        EXPECT_EQ(builder.build().mtu, c.expected) << c.local.value_or(-1);
    }
}

TEST(NetworkSettingsBuilderTest, NothingPushedGivesOnlyTheRemoteAddress) {
    // With defaults on both sides no address, route, DNS, proxy or MTU setting may appear, so the
    // result equals an object made from the remote address alone.
    const auto settings = builderFor(nullptr, nullptr).build();
    expectSettings(settings, ne::NEPacketTunnelNetworkSettings("203.0.113.5"));
}

}  // namespace
}  // namespace corvane
