// DNS through systemd-resolved: the link calls as the stand-in resolved on a
// test bus records them, when resolved runs in the configurator's namespace.
#include <cstdlib>

#include "SettingsLab.hpp"
#include "support/SystemBus.hpp"

namespace {

using namespace orvinta::tunneld;
using namespace orvinta::tunneld::settingslab;
using orvinta::platform::NEDNSOverHTTPSSettings;
using orvinta::platform::NEDNSOverTLSSettings;
using orvinta::platform::NEDNSSettings;
using orvinta::tunneld::testing::PrivateSystemBus;
using orvinta::tunneld::testing::StandInResolved;

bool resolvedLabMentions(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class DNSConfiguratorResolvedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = orvinta::lab::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        if (const auto reason = PrivateSystemBus::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        bus = std::make_unique<PrivateSystemBus>();
        // An unset variable leaves `savedAddress` without a value, which is how TearDown knows to
        // unset it again and not to set it to an empty string.
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) savedAddress = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
        ns = std::make_unique<orvinta::lab::Namespace>();
        std::ofstream(resolvConf()) << kOriginalResolvConf;
    }

    void TearDown() override {
        if (savedAddress) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

    std::filesystem::path resolvConf() const { return temp.path() / "resolv.conf"; }
    std::filesystem::path stateDir() const { return temp.path() / "state"; }
    // The backend is left to the configurator to choose. The resolv.conf path is still needed,
    // since that file is the fallback when resolved cannot be used.
    DNSConfigurator::Options automatic() const { return {DNSConfigurator::Backend::automatic, resolvConf(), stateDir()}; }

    orvinta::testing::TempFolder temp;
    std::unique_ptr<PrivateSystemBus> bus;
    std::optional<std::string> savedAddress;
    std::unique_ptr<orvinta::lab::Namespace> ns;
};

TEST_F(DNSConfiguratorResolvedTest, LinkCallsFollowTheSettingsAndTheRevertForgetsTheLink) {
    struct Case {
        const char* what;
        NEDNSSettings settings;
        bool extendedResolved;
        std::vector<std::string> calls;
        std::vector<std::string> notApplied;  // substrings, one per entry
    };
    NEDNSSettings plain({"10.64.0.1", "fd00:64::1"});
    plain.domainName = "vpn.example";
    plain.searchDomains = std::vector<std::string>{"corp.example"};
    NEDNSSettings someNames({"10.64.0.1"});
    someNames.matchDomains = std::vector<std::string>{"corp.example"};
    someNames.matchDomainsNoSearch = true;
    // Without match domains the link takes every name, through the "~." route and the default
    // route. With them it gets only those domains and no default route. A server name goes after
    // the '#' in SetLinkDNSEx; if that call is missing, the plain one is used, TLS stays on and
    // only the name is reported. HTTPS has no link call, so it is reported as a whole.
    const std::vector<Case> cases = {
        {"plain: every name, search domains",
         plain,
         true,
         {"SetLinkDNS 7 10.64.0.1 fd00:64::1", "SetLinkDomains 7 ~.:route vpn.example:search corp.example:search",
          "SetLinkDefaultRoute 7 yes"},
         {}},
        {"match domains only, not searched",
         someNames,
         true,
         {"SetLinkDNS 7 10.64.0.1", "SetLinkDomains 7 corp.example:route", "SetLinkDefaultRoute 7 no"},
         {}},
        {"over TLS with a server name",
         NEDNSOverTLSSettings({"10.64.0.1"}, "dns.example"),
         true,
         {"SetLinkDNSEx 7 10.64.0.1:0#dns.example", "SetLinkDomains 7 ~.:route", "SetLinkDefaultRoute 7 yes",
          "SetLinkDNSOverTLS 7 yes"},
         {}},
        {"over TLS, a resolved without the extended call",
         NEDNSOverTLSSettings({"10.64.0.1"}, "dns.example"),
         false,
         {"SetLinkDNS 7 10.64.0.1", "SetLinkDomains 7 ~.:route", "SetLinkDefaultRoute 7 yes", "SetLinkDNSOverTLS 7 yes"},
         {"DNS over TLS server name dns.example"}},
        {"over HTTPS",
         NEDNSOverHTTPSSettings({"10.64.0.1"}, "https://dns.example/dns-query"),
         true,
         {"SetLinkDNS 7 10.64.0.1", "SetLinkDomains 7 ~.:route", "SetLinkDefaultRoute 7 yes"},
         {"DNS over HTTPS (https://dns.example/dns-query)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandInResolved resolved(*bus, *ns, c.extendedResolved);
        DNSConfigurator dns(automatic(), {});
        const auto result = ns->run([&] { return dns.apply(7, c.settings); });
        EXPECT_EQ(result.method, "systemd-resolved");
        // The lists are compared as a whole, so the order of the calls counts and an extra call
        // fails the case.
        EXPECT_EQ(resolved.calls(), c.calls);
        EXPECT_EQ(result.notApplied.size(), c.notApplied.size());
        for (const auto& text : c.notApplied) EXPECT_TRUE(resolvedLabMentions(result.notApplied, text)) << text;
        // When resolved takes the settings, the file must not be touched as well.
        EXPECT_EQ(readFileText(resolvConf()), kOriginalResolvConf);

        // Drops the calls made by the apply, so that the next comparison sees those of the revert
        // alone.
        resolved.clear();
        dns.revert();
        EXPECT_EQ(resolved.calls(), std::vector<std::string>{"RevertLink 7"});
        EXPECT_TRUE(std::filesystem::is_empty(stateDir()));
    }
}

TEST_F(DNSConfiguratorResolvedTest, TheNextRunRevertsTheLinkOfAKilledOne) {
    StandInResolved resolved(*bus, *ns);
    {
        // Gone without a revert, as a killed run is.
        DNSConfigurator dns(automatic(), {});
        ns->run([&] { dns.apply(9, NEDNSSettings({"10.64.0.1"})); });
    }
    resolved.clear();
    // The number 9 is not passed in here. It has to come from the state folder that the earlier
    // run left behind.
    DNSConfigurator::removeLeftovers(stateDir(), {});
    EXPECT_EQ(resolved.calls(), std::vector<std::string>{"RevertLink 9"});
    EXPECT_TRUE(std::filesystem::is_empty(stateDir()));
    // The calls are not cleared before this second cleanup, so a count of 1 means it sent no
    // further RevertLink.
    DNSConfigurator::removeLeftovers(stateDir(), {});
    EXPECT_EQ(resolved.calls().size(), 1u) << "nothing is left to revert";
}

TEST_F(DNSConfiguratorResolvedTest, AResolvedOfAnotherNamespaceIsNotUsed) {
    StandInResolved resolved(*bus, *ns);
    orvinta::lab::Namespace elsewhere;
    DNSConfigurator dns(automatic(), {});
    const auto result = elsewhere.run([&] { return dns.apply(7, NEDNSSettings({"10.64.0.1"})); });
    EXPECT_EQ(result.method, "resolv.conf");
    EXPECT_NE(readFileText(resolvConf()).find("nameserver 10.64.0.1\n"), std::string::npos);
    EXPECT_TRUE(resolved.calls().empty());
    dns.revert();
    EXPECT_EQ(readFileText(resolvConf()), kOriginalResolvConf);
}

}  // namespace
