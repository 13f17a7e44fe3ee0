/*
 * Checks what a settings applier really does to a Linux network stack, by applying settings in a
 * client namespace and comparing kernel state and files with expected text. The fixture supplies
 * the namespaces, a TUN and a temporary resolv.conf. Tests drive the applier through
 * applyBlocking, apply, setReasserting and remove, then read back table 20522, the policy rules
 * and the TUN's addresses, and some also send datagrams to see which way they leave. The last
 * tests cover undoing: by remove, by the destructor, and by removeLeftovers after a process ended
 * without cleaning up.
 */
#include "SettingsLab.hpp"

namespace {

using namespace orvinta::tunneld;
using namespace orvinta::tunneld::settingslab;
using orvinta::platform::NEDNSSettings;
using orvinta::platform::NEIPv4Route;
using orvinta::platform::NEIPv4Settings;
using orvinta::platform::NEIPv6Route;
using orvinta::platform::NEIPv6Settings;
using orvinta::platform::NEPacketTunnelNetworkSettings;
using Strings = std::set<std::string>;

// The text spells out kLabMark and kLabTable, so a change to either constant has to be made here
// too. Rules are tried in rising priority: a marked packet meets 10520 and uses main, an unmarked
// one meets 10521 and uses the tunnel's table. When that table has no match, or a throw route
// matches, lookup goes on to later rules and so to main at 32766.
const Strings kApplierLabRulesV4 = {"10520 fwmark 0x4f52 lookup main", "10521 not fwmark 0x4f52 lookup 20522"};
const Strings kApplierLabRulesV6 = kApplierLabRulesV4;

using NetworkSettingsApplierTest = SettingsLabTest;

// Each case gets a new applier and ends with remove(), so its expectations start from an empty
// table and no leftover address can pass for a new one.
TEST_F(NetworkSettingsApplierTest, AppliesAddressesRoutesRulesAndMTUAsAsked) {
    struct Case {
        // The sets are expected results, not input. Addresses of both families share one set
        // because tunAddresses() reports them together, while routes are kept per family.
        const char* what;
        NEPacketTunnelNetworkSettings settings;
        Strings addresses, routesV4, routesV6;
        int mtu;
    };
    std::vector<Case> cases;
    cases.push_back({"IPv4 only", labSettings(true, false), {"10.64.0.2/24"}, {"unicast default dev orvtun0 metric 100"}, {}, 1500});
    // Even with one family configured, the loop below expects rules in both. The other family's
    // table is empty, so its lookups fall through to main.
    cases.push_back({"IPv6 only", labSettings(false, true), {"fd00:64::2/64"}, {}, {"unicast default dev orvtun0 metric 100"}, 1500});
    {
        auto both = labSettings(true, true);
        both.ipv4Settings->addresses.push_back("10.65.0.9");
        both.ipv4Settings->subnetMasks.push_back("255.255.255.255");
        both.ipv4Settings->includedRoutes = std::vector{NEIPv4Route("10.0.0.0", "255.0.0.0"),
                                                        NEIPv4Route("172.16.9.9", "255.240.0.0")};
        both.ipv4Settings->excludedRoutes = std::vector{NEIPv4Route("10.1.0.0", "255.255.0.0")};
        both.ipv6Settings->includedRoutes = std::vector{NEIPv6Route("2001:db8:100::", 48)};
        both.ipv6Settings->excludedRoutes = std::vector{NEIPv6Route("2001:db8:100:5::", 64)};
        // 1280 is the smallest MTU IPv6 allows on a link, so it is the lowest value that fits
        // settings with an IPv6 address.
        both.mtu = 1280;
        cases.push_back({"both families, included and excluded routes, MTU",
                         both,
                         {"10.64.0.2/24", "10.65.0.9/32", "fd00:64::2/64"},
                         {"unicast 10.0.0.0/8 dev orvtun0 metric 100", "unicast 172.16.0.0/12 dev orvtun0 metric 100",
                          "throw 10.1.0.0/16 metric 50"},
                         {"unicast 2001:db8:100::/48 dev orvtun0 metric 100", "throw 2001:db8:100:5::/64 metric 50"},
                         1280});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto applier = makeApplier();
        const auto report = applier->apply(c.settings);
        EXPECT_TRUE(report.notApplied.empty());
        EXPECT_EQ(tunAddresses(), c.addresses);
        EXPECT_EQ(tableRoutes(AF_INET), c.routesV4);
        EXPECT_EQ(tableRoutes(AF_INET6), c.routesV6);
        EXPECT_EQ(extraRules(AF_INET), kApplierLabRulesV4);
        EXPECT_EQ(extraRules(AF_INET6), kApplierLabRulesV6);
        const auto link = tunLink();
        EXPECT_EQ(link.value("mtu", 0), c.mtu);
        const auto flags = link["flags"].get<std::vector<std::string>>();
        EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end());
        // The record exists exactly as long as settings are applied: it is expected here and must
        // be gone after remove().
        EXPECT_TRUE(std::filesystem::exists(stateDir / "network.json"));
        applier->remove();
        EXPECT_TRUE(tunAddresses().empty());
        EXPECT_TRUE(tableRoutes(AF_INET).empty());
        EXPECT_TRUE(extraRules(AF_INET6).empty());
        EXPECT_FALSE(std::filesystem::exists(stateDir / "network.json"));
    }
}

// The second settings drop IPv6, DNS and the excluded route, and change the included route and the
// MTU, so anything the applier only adds and never takes away shows up as an extra line.
TEST_F(NetworkSettingsApplierTest, ReapplyingReplacesWhatIsNoLongerAskedFor) {
    auto applier = makeApplier();
    auto first = labSettings(true, true);
    first.ipv4Settings->includedRoutes = std::vector{NEIPv4Route("10.0.0.0", "255.0.0.0")};
    first.ipv4Settings->excludedRoutes = std::vector{NEIPv4Route("10.1.0.0", "255.255.0.0")};
    first.dnsSettings = NEDNSSettings({"10.64.0.1"});
    applier->apply(first);

    NEPacketTunnelNetworkSettings second("203.0.113.1");
    second.ipv4Settings = NEIPv4Settings({"10.66.0.2", "10.64.0.2"}, {"255.255.0.0", "255.255.255.0"});
    second.ipv4Settings->includedRoutes = std::vector{NEIPv4Route::defaultRoute()};
    second.mtu = 1400;
    applier->apply(second);
    EXPECT_EQ(tunAddresses(), (Strings{"10.64.0.2/24", "10.66.0.2/16"}));
    EXPECT_EQ(tableRoutes(AF_INET), Strings{"unicast default dev orvtun0 metric 100"});
    EXPECT_TRUE(tableRoutes(AF_INET6).empty());
    EXPECT_EQ(tunLink().value("mtu", 0), 1400);
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf) << "no DNS asked for any more";
    EXPECT_EQ(extraRules(AF_INET), kApplierLabRulesV4);
}

// Refusal has to be all or nothing: apply() throws std::runtime_error and the namespace stays
// exactly as the last accepted settings left it.
TEST_F(NetworkSettingsApplierTest, RefusesSettingsItCannotTakeAndKeepsWhatItHad) {
    auto applier = makeApplier();
    // Good settings go in first so that "unchanged" means still configured. An applier that tore
    // down the old state before checking the new would fail the comparison.
    applier->apply(labSettings(true, false));
    const auto before = snapshot();
    std::vector<std::pair<const char*, NEPacketTunnelNetworkSettings>> bad;
    {
        auto s = labSettings(true, false);
        s.ipv4Settings->subnetMasks = {"255.0.255.0"};
        bad.emplace_back("a mask with a hole", s);
    }
    {
        auto s = labSettings(true, false);
        s.ipv4Settings->addresses = {"10.64.0.300"};
        bad.emplace_back("no IPv4 address", s);
    }
    {
        auto s = labSettings(true, false);
        // This leaves one address and no masks, so the pairing by index has nothing for the
        // address.
        s.ipv4Settings->subnetMasks.clear();
        bad.emplace_back("an address without a mask", s);
    }
    {
        auto s = labSettings(false, true);
        s.ipv6Settings->includedRoutes = std::vector{NEIPv6Route("2001:db8::", 129)};
        bad.emplace_back("prefix longer than 128", s);
    }
    {
        auto s = labSettings(true, false);
        // A nameserver line takes an IP address, since looking up a name would need the very
        // resolver being configured.
        s.dnsSettings = NEDNSSettings({"dns.example"});
        bad.emplace_back("a DNS server that is a name", s);
    }
    {
        auto s = labSettings(true, false);
        // The limit holds for IPv4-only settings too, as these are. The first test shows that 1280
        // is accepted.
        s.mtu = 100;
        bad.emplace_back("an MTU too small for IP", s);
    }
    for (const auto& [what, settings] : bad) {
        // All cases run against the same applier, so after each refusal it must still be usable
        // and still hold the first settings.
        EXPECT_THROW(applier->apply(settings), std::runtime_error) << what;
        EXPECT_EQ(snapshot(), before) << what;
    }
    // The snapshot covers rules, routes and the TUN but no files, so resolv.conf needs its own
    // check.
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
}

// A TUN hands packets to the process that reads it, so a next hop means nothing there. The route
// is still installed, just without the gateway, and the caller learns of it through the report and
// the log.
TEST_F(NetworkSettingsApplierTest, GatewaysOfRoutesAreIgnoredAndSaidSo) {
    auto applier = makeApplier();
    auto s = labSettings(true, false);
    NEIPv4Route viaGateway("10.0.0.0", "255.0.0.0");
    viaGateway.gatewayAddress = "10.64.0.1";
    s.ipv4Settings->includedRoutes = std::vector{viaGateway};
    const auto report = applier->apply(s);
    // Fatal on purpose: the next line reads element 0, which must exist.
    ASSERT_EQ(report.notApplied.size(), 1u);
    EXPECT_NE(report.notApplied[0].find("gateway 10.64.0.1"), std::string::npos) << report.notApplied[0];
    EXPECT_EQ(tableRoutes(AF_INET), Strings{"unicast 10.0.0.0/8 dev orvtun0 metric 100"});
    EXPECT_FALSE(logLines.empty());
}

// Both sockets send to the same peer, which is directly connected over the veth. Only the mark
// tells them apart: it selects main, where the veth subnet is, while the plain socket meets the
// TUN's default route first.
TEST_F(NetworkSettingsApplierTest, MarkedSocketsReachThePeerWhileTheRestGoesIntoTheTun) {
    auto applier = makeApplier();
    applier->apply(labSettings(true, true));
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        const std::string peerAddress = family == AF_INET ? kPeerV4 : kPeerV6;
        const auto listener = LabUDPSocket::open(*peer, family, {}, kPeerPort);
        const auto marked = LabUDPSocket::open(*client, family, kLabMark);
        const auto plain = LabUDPSocket::open(*client, family);

        ASSERT_GT(plain.sendTo(peerAddress, kPeerPort, "plain to peer"), 0);
        ASSERT_GT(marked.sendTo(peerAddress, kPeerPort, "marked to peer"), 0);
        // The two leave through the same link in order when both go there.
        EXPECT_EQ(listener.receive(), "marked to peer");
        EXPECT_EQ(readTunUDP(), "plain to peer");
        // Nobody needs to own these addresses, because the packet is read from the TUN's
        // descriptor and never travels further.
        ASSERT_GT(plain.sendTo(family == AF_INET ? "198.51.100.9" : "2001:db8:99::9", 53, "plain elsewhere"), 0);
        EXPECT_EQ(readTunUDP(), "plain elsewhere");
    }
}

TEST_F(NetworkSettingsApplierTest, ExcludeLocalNetworksSendsTheOtherLinksSubnetsToMainAndRefreshes) {
    auto applier = makeApplier({.includeAllNetworks = false, .excludeLocalNetworks = true, .enforceRoutes = false});
    applier->apply(labSettings(true, true));
    EXPECT_EQ(tableRoutes(AF_INET),
              (Strings{"unicast default dev orvtun0 metric 100", "throw 10.90.0.0/24 metric 50"}));
    EXPECT_EQ(tableRoutes(AF_INET6),
              (Strings{"unicast default dev orvtun0 metric 100", "throw 2001:db8:90::/64 metric 50"}));

    const auto listener = LabUDPSocket::open(*peer, AF_INET, {}, kPeerPort);
    const auto plain = LabUDPSocket::open(*client, AF_INET);
    ASSERT_GT(plain.sendTo(kPeerV4, kPeerPort, "local"), 0);
    EXPECT_EQ(listener.receive(), "local");

    // The new address is added before the old one goes, so the link is never without an IPv4
    // address.
    client->ip({"addr", "add", "10.91.0.1/24", "dev", "orvup0"});
    client->ip({"addr", "del", "10.90.0.1/24", "dev", "orvup0"});
    applier->apply(labSettings(true, true));
    EXPECT_EQ(tableRoutes(AF_INET),
              (Strings{"unicast default dev orvtun0 metric 100", "throw 10.91.0.0/24 metric 50"}));
}

// Either flag alone must be enough to block, so the whole sequence of starting, connected,
// reasserting and connected again runs once for each.
TEST_F(NetworkSettingsApplierTest, BlocksWhileStartingAndReassertingWhenAllNetworksGoThroughTheTunnel) {
    for (const bool enforceRoutes : {false, true}) {
        SCOPED_TRACE(enforceRoutes ? "enforceRoutes" : "includeAllNetworks");
        auto applier = makeApplier({.includeAllNetworks = !enforceRoutes, .excludeLocalNetworks = false,
                                    .enforceRoutes = enforceRoutes});
        const auto listener = LabUDPSocket::open(*peer, AF_INET, {}, kPeerPort);
        const auto marked = LabUDPSocket::open(*client, AF_INET, kLabMark);
        const auto plain = LabUDPSocket::open(*client, AF_INET);
        // Metric 1 matters once the tunnel's default with metric 100 is in the same table: for
        // equal prefixes the lower metric wins, so the blackhole can be added and removed without
        // touching the tunnel's route.
        const Strings blackholes = {"blackhole default metric 1"};

        applier->applyBlocking();
        EXPECT_EQ(tableRoutes(AF_INET), blackholes);
        EXPECT_EQ(tableRoutes(AF_INET6), blackholes);
        EXPECT_EQ(extraRules(AF_INET), kApplierLabRulesV4);
        // A blackhole route makes sendto itself fail, so a negative result proves the block
        // without waiting for a datagram that never comes.
        EXPECT_LT(plain.sendTo(kPeerV4, kPeerPort, "leak while starting"), 0);
        // Marked traffic must get out during the block, since the tunnel's own connection could
        // not be set up otherwise. It uses main and never sees the blackhole.
        ASSERT_GT(marked.sendTo(kPeerV4, kPeerPort, "provider while starting"), 0);
        EXPECT_EQ(listener.receive(), "provider while starting");

        // Applying settings ends the starting block, so the blackhole must be gone from the table.
        applier->apply(labSettings(true, true));
        EXPECT_EQ(tableRoutes(AF_INET), Strings{"unicast default dev orvtun0 metric 100"});
        ASSERT_GT(plain.sendTo("198.51.100.9", 53, "connected"), 0);
        EXPECT_EQ(readTunUDP(), "connected");

        applier->setReasserting(true);
        EXPECT_EQ(tableRoutes(AF_INET), (Strings{"unicast default dev orvtun0 metric 100", "blackhole default metric 1"}));
        // One destination is on the veth's subnet and one is reachable only through a default
        // route; both have to fail.
        EXPECT_LT(plain.sendTo(kPeerV4, kPeerPort, "leak while reasserting"), 0);
        EXPECT_LT(plain.sendTo("198.51.100.9", 53, "tunnel while reasserting"), 0);
        ASSERT_GT(marked.sendTo(kPeerV4, kPeerPort, "provider while reasserting"), 0);
        EXPECT_EQ(listener.receive(), "provider while reasserting");
        // Settings that come while reasserting keep the block.
        applier->apply(labSettings(true, true));
        EXPECT_EQ(tableRoutes(AF_INET6), (Strings{"unicast default dev orvtun0 metric 100", "blackhole default metric 1"}));

        applier->setReasserting(false);
        EXPECT_EQ(tableRoutes(AF_INET), Strings{"unicast default dev orvtun0 metric 100"});
        ASSERT_GT(plain.sendTo("198.51.100.9", 53, "after reasserting"), 0);
        EXPECT_EQ(readTunUDP(), "after reasserting") << "nothing blocked went into the TUN either";
        applier->remove();
    }
}

// Combines the starting block with excluded local networks, where the more specific route decides.
TEST_F(NetworkSettingsApplierTest, TheLocalNetworksStayReachableWhileStartingBlocks) {
    auto applier = makeApplier({.includeAllNetworks = true, .excludeLocalNetworks = true, .enforceRoutes = false});
    const auto listener = LabUDPSocket::open(*peer, AF_INET, {}, kPeerPort);
    const auto plain = LabUDPSocket::open(*client, AF_INET);
    applier->applyBlocking();
    EXPECT_EQ(tableRoutes(AF_INET), (Strings{"blackhole default metric 1", "throw 10.90.0.0/24 metric 50"}));
    EXPECT_EQ(tableRoutes(AF_INET6), (Strings{"blackhole default metric 1", "throw 2001:db8:90::/64 metric 50"}));
    ASSERT_GT(plain.sendTo(kPeerV4, kPeerPort, "local while starting"), 0);
    EXPECT_EQ(listener.receive(), "local while starting");
    EXPECT_LT(plain.sendTo("198.51.100.9", 53, "leak while starting"), 0);
    applier->remove();
    EXPECT_TRUE(tableRoutes(AF_INET).empty());
}

// A blackhole names no device, so blocking can start before the interface exists, whereas
// addresses and tunnel routes need it.
TEST_F(NetworkSettingsApplierTest, BlockingNeedsNoTunYet) {
    auto o = options({.includeAllNetworks = true, .excludeLocalNetworks = false, .enforceRoutes = false});
    o.interfaceName = "orvnotyet0";
    // Built by hand because makeApplier() fills in the fixture's own TUN name. It still has to run
    // in the client namespace for its netlink socket to belong there.
    auto applier = client->run([&] { return std::make_unique<NetworkSettingsApplier>(o); });
    ASSERT_NO_THROW(applier->applyBlocking());
    EXPECT_EQ(tableRoutes(AF_INET), Strings{"blackhole default metric 1"});
    EXPECT_THROW(applier->apply(labSettings(true, false)), std::runtime_error) << "settings need the TUN";
    // The failed apply() must not lift the block, or traffic would leak after settings that never
    // took effect.
    EXPECT_EQ(tableRoutes(AF_INET6), Strings{"blackhole default metric 1"});
    applier->remove();
    EXPECT_TRUE(tableRoutes(AF_INET).empty());
    EXPECT_TRUE(extraRules(AF_INET).empty());
}

// With default flags both calls must leave the table and the rules empty, so plain traffic keeps
// following main to the peer.
TEST_F(NetworkSettingsApplierTest, WithoutAllNetworksNothingIsBlocked) {
    auto applier = makeApplier();
    applier->applyBlocking();
    applier->setReasserting(true);
    EXPECT_TRUE(tableRoutes(AF_INET).empty());
    EXPECT_TRUE(extraRules(AF_INET).empty());
    const auto listener = LabUDPSocket::open(*peer, AF_INET, {}, kPeerPort);
    const auto plain = LabUDPSocket::open(*client, AF_INET);
    ASSERT_GT(plain.sendTo(kPeerV4, kPeerPort, "not blocked"), 0);
    EXPECT_EQ(listener.receive(), "not blocked");
}

// Covers the two ways of cleaning up: an explicit remove() in the first block, the destructor
// alone in the second. IPv6, DNS and an excluded route are all set so that each kind of change has
// to be undone.
TEST_F(NetworkSettingsApplierTest, RemoveAndTheDestructorLeaveTheNamespaceAsItWas) {
    const auto before = snapshot();
    auto s = labSettings(true, true);
    s.ipv4Settings->excludedRoutes = std::vector{NEIPv4Route("10.1.0.0", "255.255.0.0")};
    s.dnsSettings = NEDNSSettings({"10.64.0.1", "fd00:64::1"});
    {
        auto applier = makeApplier({.includeAllNetworks = true, .excludeLocalNetworks = true, .enforceRoutes = false});
        applier->applyBlocking();
        applier->apply(s);
        applier->setReasserting(true);
        // Without this check the equality below would prove little, as it would also hold if
        // nothing had been applied.
        EXPECT_NE(snapshot(), before);
        EXPECT_NE(readFileText(resolvConf), kOriginalResolvConf);
        applier->remove();
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
        // The folder itself stays and only its contents go; is_empty would throw if the folder
        // were missing.
        EXPECT_TRUE(std::filesystem::is_empty(stateDir));
    }
    {
        auto applier = makeApplier({.includeAllNetworks = true, .excludeLocalNetworks = false, .enforceRoutes = false});
        applier->apply(s);
        EXPECT_NE(snapshot(), before);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
}

// Rules and routes belong to the namespace and outlive the process that made them, so a later run
// has to be able to remove them from what was recorded in stateDir.
TEST_F(NetworkSettingsApplierTest, RemoveLeftoversUndoesAKilledRun) {
    // Taken without the TUN's own entry, because the TUN is recreated below and a new device gets
    // a new interface index.
    const auto before = snapshot(false);
    auto s = labSettings(true, true);
    s.dnsSettings = NEDNSSettings({"10.64.0.1"});
    // A run that dies with its settings applied: the applier is never
    // destroyed and the child ends without exit handlers.
    orvinta::lab::ProgramOptions noMounts;
    auto killed = client->fork(noMounts, [&] {
        auto* applier = new NetworkSettingsApplier(options({.includeAllNetworks = true, .excludeLocalNetworks = false,
                                                            .enforceRoutes = false}));
        applier->applyBlocking();
        applier->apply(s);
        applier->setReasserting(true);
        return 0;
    });
    ASSERT_EQ(killed.wait().status, 0);
    // These checks show that the child's work really outlived it. The route through the TUN
    // survives because the fixture still holds the TUN's descriptor.
    EXPECT_EQ(extraRules(AF_INET), kApplierLabRulesV4);
    EXPECT_EQ(tableRoutes(AF_INET), (Strings{"unicast default dev orvtun0 metric 100", "blackhole default metric 1"}));
    EXPECT_NE(readFileText(resolvConf).find("nameserver 10.64.0.1"), std::string::npos);

    std::vector<std::string> lines;
    // A static call with just the state folder and a log: no applier, flags or options from the
    // dead run are at hand. It runs in the client namespace because that is where the rules and
    // routes are.
    client->run([&] { NetworkSettingsApplier::removeLeftovers(stateDir, [&](std::string_view l) { lines.emplace_back(l); }); });
    // The TUN's addresses and link state stay with the TUN, which tunneld
    // closes; everything in tables, rules and files is gone.
    EXPECT_TRUE(extraRules(AF_INET).empty());
    EXPECT_TRUE(extraRules(AF_INET6).empty());
    EXPECT_TRUE(tableRoutes(AF_INET).empty());
    EXPECT_TRUE(tableRoutes(AF_INET6).empty());
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
    EXPECT_TRUE(std::filesystem::is_empty(stateDir));
    EXPECT_FALSE(lines.empty());
    // Closed before reopening, as a plain assignment would open the new TUN while the old one
    // still held the name.
    tun.reset();
    tun = client->openTun(kLabTun);
    EXPECT_EQ(snapshot(false), before) << "with a fresh TUN of the same name";

    // Nothing recorded: nothing to do.
    EXPECT_NO_THROW(client->run([&] { NetworkSettingsApplier::removeLeftovers(stateDir); }));
}

}  // namespace
