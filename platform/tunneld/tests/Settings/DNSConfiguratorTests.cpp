/*
 * Applies DNS settings to a resolv.conf and checks the written text, the report of what such a
 * file cannot express, and the way back to the original. An apply keeps the original in a state
 * folder, and a revert, or removeLeftovers in a later run, puts it back from there and empties the
 * folder. Most tests work on files in a temporary folder; one binds such a file over
 * /etc/resolv.conf in a child process. Settings that fail validation must leave the file as it
 * was.
 */
#include "SettingsLab.hpp"

namespace {

using namespace orvinta::tunneld;
using namespace orvinta::tunneld::settingslab;
using orvinta::platform::NEDNSOverHTTPSSettings;
using orvinta::platform::NEDNSOverTLSSettings;
using orvinta::platform::NEDNSSettings;

// The backend is fixed to the file, so the results do not depend on whether systemd-resolved is
// running on the machine.
DNSConfigurator::Options dnsLabOptions(const std::filesystem::path& resolvConf, const std::filesystem::path& stateDir) {
    return {DNSConfigurator::Backend::resolvConf, resolvConf, stateDir};
}

bool dnsLabMentions(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(DNSConfiguratorResolvConf, WritesServersAndSearchDomainsAndSaysWhatItCannotTake) {
    struct Case {
        const char* what;
        NEDNSSettings settings;
        std::vector<std::string> lines;      // in the written file
        std::vector<std::string> notApplied;  // substrings, one per entry
    };
    // The domain name goes in front of the search domains in the single search line, which is why
    // vpn.example is expected first although it is set last.
    NEDNSSettings plain({"10.64.0.1", "fd00:64::1"});
    plain.searchDomains = std::vector<std::string>{"corp.example", "lab.example"};
    plain.domainName = "vpn.example";
    NEDNSSettings everyName({"10.64.0.1"});
    // An empty string in the match list covers every name. That is what a resolv.conf does anyway,
    // so nothing is reported and no search line is expected.
    everyName.matchDomains = std::vector<std::string>{""};
    NEDNSSettings someNames({"10.64.0.1"});
    // A resolv.conf cannot send only some names to a server, so match domains are reported as not
    // applied. They still become search domains unless matchDomainsNoSearch is set, which is the
    // only difference between this case and the next.
    someNames.matchDomains = std::vector<std::string>{"corp.example"};
    auto someNamesNoSearch = someNames;
    someNamesNoSearch.matchDomainsNoSearch = true;
    // For TLS and HTTPS the servers are still written as ordinary nameserver lines; the encryption
    // is what ends up in the report.
    const std::vector<Case> cases = {
        {"plain, with search domains",
         plain,
         {"nameserver 10.64.0.1", "nameserver fd00:64::1", "search vpn.example corp.example lab.example"},
         {}},
        {"an empty match domain asks for every name", everyName, {"nameserver 10.64.0.1"}, {}},
        {"match domains", someNames, {"nameserver 10.64.0.1", "search corp.example"}, {"match domains (corp.example)"}},
        {"match domains not searched", someNamesNoSearch, {"nameserver 10.64.0.1"}, {"match domains (corp.example)"}},
        {"over TLS", NEDNSOverTLSSettings({"10.64.0.1"}, "dns.example"), {"nameserver 10.64.0.1"}, {"DNS over TLS (dns.example)"}},
        {"over HTTPS",
         NEDNSOverHTTPSSettings({"10.64.0.1"}, "https://dns.example/dns-query"),
         {"nameserver 10.64.0.1"},
         {"DNS over HTTPS (https://dns.example/dns-query)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orvinta::testing::TempFolder temp;
        const auto resolvConf = temp.path() / "resolv.conf";
        std::ofstream(resolvConf) << kOriginalResolvConf;
        std::vector<std::string> logged;
        // The callback collects the log lines, because whatever cannot be applied has to appear
        // both in the result and in the log. `logged` is declared first so that it outlives the
        // configurator that writes to it.
        DNSConfigurator dns(dnsLabOptions(resolvConf, temp.path() / "state"),
                            [&](std::string_view line) { logged.emplace_back(line); });
        const auto result = dns.apply(7, c.settings);
        EXPECT_EQ(result.method, "resolv.conf");
        const auto written = readFileText(resolvConf);
        for (const auto& line : c.lines) EXPECT_NE(written.find(line + "\n"), std::string::npos) << line << " in " << written;
        EXPECT_EQ(written.find("192.0.2.1"), std::string::npos);
        if (c.settings.matchDomainsNoSearch) {
            EXPECT_EQ(written.find("search"), std::string::npos) << written;
        }
        // The equal count together with the substring checks means that an additional, unexpected
        // report also fails the case.
        EXPECT_EQ(result.notApplied.size(), c.notApplied.size());
        for (const auto& text : c.notApplied) {
            EXPECT_TRUE(dnsLabMentions(result.notApplied, text)) << text;
            EXPECT_TRUE(dnsLabMentions(logged, text)) << text;
        }
        dns.revert();
        EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
        // After a revert the state folder still exists but is empty: neither the saved copy nor
        // the record may stay, or a later cleanup would act on them.
        EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "state"));
    }
}

TEST(DNSConfiguratorResolvConf, ALinkComesBackAsALinkAndTheOriginalSurvivesAReapply) {
    orvinta::testing::TempFolder temp;
    const auto target = temp.path() / "stub-resolv.conf";
    std::ofstream(target) << kOriginalResolvConf;
    const auto resolvConf = temp.path() / "resolv.conf";
    // The link is relative on purpose. The revert has to bring back this very text, not the
    // absolute path it resolves to.
    std::filesystem::create_symlink("stub-resolv.conf", resolvConf);
    DNSConfigurator dns(dnsLabOptions(resolvConf, temp.path() / "state"), {});
    dns.apply(7, NEDNSSettings({"10.64.0.1"}));
    dns.apply(7, NEDNSSettings({"10.64.0.2"}));
    EXPECT_FALSE(std::filesystem::is_symlink(resolvConf));
    EXPECT_NE(readFileText(resolvConf).find("nameserver 10.64.0.2"), std::string::npos);
    EXPECT_EQ(readFileText(target), kOriginalResolvConf) << "the link's target is not written through";
    dns.revert();
    ASSERT_TRUE(std::filesystem::is_symlink(resolvConf));
    EXPECT_EQ(std::filesystem::read_symlink(resolvConf), "stub-resolv.conf");
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
}

TEST(DNSConfiguratorResolvConf, BadServersAndEmptyListsChangeNothing) {
    orvinta::testing::TempFolder temp;
    const auto resolvConf = temp.path() / "resolv.conf";
    std::ofstream(resolvConf) << kOriginalResolvConf;
    DNSConfigurator dns(dnsLabOptions(resolvConf, temp.path() / "state"), {});
    // The first server is valid and the second is a name. The list is refused as a whole, so not
    // even the valid address reaches the file.
    EXPECT_THROW(dns.apply(7, NEDNSSettings({"10.64.0.1", "dns.example"})), std::runtime_error);
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
    dns.apply(7, NEDNSSettings({"10.64.0.1"}));
    // No servers: the earlier ones go and the file is as it was.
    const auto result = dns.apply(7, NEDNSOverTLSSettings({}, "dns.example"));
    // With no servers nothing is in force, so the method is empty, and the file is restored
    // without a call to revert. The one report left is for DNS over TLS.
    EXPECT_TRUE(result.method.empty());
    EXPECT_EQ(result.notApplied.size(), 1u);
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
}

using DNSConfiguratorMountTest = SettingsLabTest;

// Inside a child with its own mount namespace, a temp file bound over
// /etc/resolv.conf stands for the system's: it is written in place (a bound
// file cannot be renamed over), and the host's file is never touched.
TEST_F(DNSConfiguratorMountTest, ResolvConfBoundInAPrivateMountNamespaceIsWrittenAndRestored) {
    // Compared again at the end, to show that nothing done in the children reached the host's own
    // file.
    const auto hostBefore = readFileText("/etc/resolv.conf");
    orvinta::lab::ProgramOptions mounts;
    mounts.privateMounts = true;
    mounts.bindMounts = {{resolvConf, "/etc/resolv.conf"}};
    mounts.tmpfsFolders = {"/run/orvinta"};
    const auto settings = [] {
        NEDNSSettings s({"10.64.0.1"});
        s.searchDomains = std::vector<std::string>{"corp.example"};
        return s;
    }();
    // Computed before the forks, so that the children and the parent compare the file with the
    // same complete text.
    const std::string expected = DNSConfigurator::resolvConfText(settings);

    // Applied and reverted in one run; /run/orvinta is the child's own tmpfs.
    auto whole = client->fork(mounts, [&] {
        DNSConfigurator dns(dnsLabOptions("/etc/resolv.conf", "/run/orvinta/state"), {});
        dns.apply(1, settings);
        // A failed expectation in a forked child would not reach the parent's test result, so the
        // child tells what went wrong by its exit status: 3 for a wrong write, 4 for a wrong
        // restore.
        if (readFileText("/etc/resolv.conf") != expected) return 3;
        dns.revert();
        return readFileText("/etc/resolv.conf") == kOriginalResolvConf ? 0 : 4;
    });
    EXPECT_EQ(whole.wait().status, 0);
    // The bind mount shows the same file under two paths, so the parent can read here what the
    // child left in its /etc/resolv.conf.
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);

    // A run that dies with the file written; the next run's cleanup restores it.
    auto killed = client->fork(mounts, [&] {
        // This run uses the fixture's state folder instead of the child's tmpfs, which would
        // vanish with the child and take the saved original along.
        DNSConfigurator dns(dnsLabOptions("/etc/resolv.conf", stateDir), {});
        dns.apply(1, settings);
        return 0;
    });
    EXPECT_EQ(killed.wait().status, 0);
    EXPECT_EQ(readFileText(resolvConf), expected);
    auto cleanup = client->fork(mounts, [&] {
        // Only the state folder is passed in, so the path to restore has to come from the record
        // in it. That path is /etc/resolv.conf, so this child needs the same bind mount for it to
        // mean the test's file.
        DNSConfigurator::removeLeftovers(stateDir, {});
        return 0;
    });
    EXPECT_EQ(cleanup.wait().status, 0);
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
    EXPECT_TRUE(std::filesystem::is_empty(stateDir));
    EXPECT_EQ(readFileText("/etc/resolv.conf"), hostBefore);
}

}  // namespace

namespace {

TEST(DNSConfiguratorResolvConf, RefusesDNSValuesThatAreNotNamesOrAddressesAndLeavesTheFile) {
    struct Case {
        const char* what;
        std::function<void(NEDNSSettings&)> change;
        bool refused;
    };
    // A newline or a space inside a value would begin another line or another word in resolv.conf,
    // so such values are refused and not escaped. Labels may have at most 63 characters, which the
    // 64 letters in one case exceed by one.
    const std::vector<Case> cases = {
        {"a search domain carrying a nameserver line",
         [](NEDNSSettings& s) { s.searchDomains = std::vector<std::string>{"corp.example\nnameserver 1.2.3.4"}; }, true},
        {"a domain name carrying options", [](NEDNSSettings& s) { s.domainName = "vpn.example\noptions ndots:15"; }, true},
        {"a search domain with a space", [](NEDNSSettings& s) { s.searchDomains = std::vector<std::string>{"a b"}; }, true},
        {"a match domain with an empty label", [](NEDNSSettings& s) { s.matchDomains = std::vector<std::string>{"a..b"}; }, true},
        {"a label over 63", [](NEDNSSettings& s) { s.searchDomains = std::vector<std::string>{std::string(64, 'a') + ".example"}; }, true},
        {"a label ending in a hyphen", [](NEDNSSettings& s) { s.domainName = "bad-.example"; }, true},
        {"a name over 253", [](NEDNSSettings& s) { s.domainName = std::string(120, 'a') + "." + std::string(120, 'b') + "." + std::string(20, 'c'); }, true},
        {"a TLS server name with a newline", [](NEDNSSettings& s) { s.dnsProtocol = orvinta::platform::NEDNSProtocol::tls; s.serverName = "dns.example\n"; }, true},
        {"an HTTPS URL with a newline", [](NEDNSSettings& s) { s.dnsProtocol = orvinta::platform::NEDNSProtocol::https; s.serverURL = "https://dns.example/\nx"; }, true},
        {"a server with a line after it", [](NEDNSSettings& s) { s.servers = {"10.64.0.1\nsearch evil.example"}; }, true},
        {"a server that is a name", [](NEDNSSettings& s) { s.servers = {"dns.example"}; }, true},
        {"names as they come", [](NEDNSSettings& s) {
             s.domainName = "vpn.example.";
             // Punycode labels, labels of digits only and a trailing dot are all accepted. The
             // empty search domain is dropped, so the expected search line shows no gap for it.
             s.searchDomains = std::vector<std::string>{"xn--bcher-kva.example", "10.in-addr.arpa", ""};
             s.matchDomains = std::vector<std::string>{"", "Corp-1.Example"};
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orvinta::testing::TempFolder temp;
        const auto resolvConf = temp.path() / "resolv.conf";
        std::ofstream(resolvConf) << kOriginalResolvConf;
        // Here the log callback is null, and the configurator has to work without one.
        DNSConfigurator dns(dnsLabOptions(resolvConf, temp.path() / "state"), nullptr);
        NEDNSSettings settings({"10.64.0.1"});
        c.change(settings);
        if (c.refused) {
            EXPECT_THROW(dns.apply(7, settings), std::runtime_error);
            // The static validate must refuse the same settings as apply, so a caller can check
            // settings before any file is involved.
            EXPECT_THROW(DNSConfigurator::validate(settings), std::runtime_error);
            EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
        } else {
            EXPECT_NO_THROW(dns.apply(7, settings));
            EXPECT_NE(readFileText(resolvConf).find("search vpn.example. xn--bcher-kva.example 10.in-addr.arpa"), std::string::npos)
                << readFileText(resolvConf);
        }
    }
}

TEST(DNSConfiguratorResolvConf, TheSavedCopySurvivesARecordThatCannotBeReadUntilItIsRestored) {
    struct Case {
        const char* what;
        std::optional<std::string> record;  // written over the record; nothing removes it
        bool restoreFails;
    };
    // The record is missing or useless in each case, while the saved copy beside it is intact.
    // That copy is the only trace of the original, so it may be deleted only after the file has
    // been restored from it.
    const Case cases[] = {
        {"record removed", std::nullopt, false},
        {"record not JSON", "{\"method\":", false},
        {"record nested past the limit", std::string(100, '[') + std::string(100, ']'), false},
        {"record without a path", "{\"method\":\"resolv.conf\"}", false},
        {"record unreadable and the file cannot be written", "garbage", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orvinta::testing::TempFolder temp;
        const auto etc = temp.path() / "etc";
        std::filesystem::create_directories(etc);
        const auto resolvConf = etc / "resolv.conf";
        std::ofstream(resolvConf) << kOriginalResolvConf;
        const auto state = temp.path() / "state";
        DNSConfigurator dns(dnsLabOptions(resolvConf, state), nullptr);
        // This creates both files in the state folder: the saved original and the record dns.json,
        // which the case then removes or overwrites.
        dns.apply(7, NEDNSSettings({"10.64.0.1"}));
        const auto saved = state / "resolv.conf.saved";
        ASSERT_EQ(readFileText(saved), kOriginalResolvConf);
        if (c.record) {
            std::ofstream(state / "dns.json", std::ios::trunc) << *c.record;
        } else {
            std::filesystem::remove(state / "dns.json");
        }
        if (c.restoreFails) {
            // With its folder gone the file cannot be written again. The revert has to throw and
            // still keep the saved copy, so that it can be tried later.
            std::filesystem::remove_all(etc);
            EXPECT_THROW(dns.revert(), std::exception);
            EXPECT_EQ(readFileText(saved), kOriginalResolvConf) << "the saved copy is gone";
        } else {
            // The configurator that made the change can still restore without a usable record,
            // because it was given the path in its options.
            EXPECT_NO_THROW(dns.revert());
            EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
            EXPECT_FALSE(std::filesystem::exists(saved));
        }
    }

    // A killed run's record that cannot be read: the saved copy stays for the
    // next revert, which puts it back.
    orvinta::testing::TempFolder temp;
    const auto resolvConf = temp.path() / "resolv.conf";
    std::ofstream(resolvConf) << kOriginalResolvConf;
    const auto state = temp.path() / "state";
    {
        DNSConfigurator killed(dnsLabOptions(resolvConf, state), nullptr);
        // The configurator goes out of scope without a revert. Destroying it does not restore the
        // file, so this stands for a run that was killed.
        killed.apply(7, NEDNSSettings({"10.64.0.1"}));
    }
    std::ofstream(state / "dns.json", std::ios::trunc) << "{";
    // Unlike a configurator, this call knows only the state folder. Without a readable record it
    // cannot tell where the copy belongs, so it has to leave it in place.
    DNSConfigurator::removeLeftovers(state, nullptr);
    EXPECT_EQ(readFileText(state / "resolv.conf.saved"), kOriginalResolvConf);
    DNSConfigurator next(dnsLabOptions(resolvConf, state), nullptr);
    // At this point the file still has the killed run's server in it. The apply must keep the
    // existing saved copy and not replace it with that text, or the revert below would restore
    // 10.64.0.1.
    next.apply(8, NEDNSSettings({"10.64.0.2"}));
    next.revert();
    EXPECT_EQ(readFileText(resolvConf), kOriginalResolvConf);
}

}  // namespace
