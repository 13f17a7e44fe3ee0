/*
 * Checks the JSON form in which tunnel network settings are handed to the service. One test
 * encodes and decodes whole settings and compares them, and another looks at the written members
 * by name. The last two feed hand-written documents to the decoder: ones it must refuse with a
 * single kind of error, and ones that sit exactly on the limits it accepts. A shared builder
 * supplies settings with the address, DNS and proxy parts filled in.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/PlatformError.hpp"
#include "platform/netext/NEPacketTunnelNetworkSettings.hpp"
#include "platform/netext/NEVPNError.hpp"

using namespace orvinta::platform;

namespace {

// Builds the richest case for the tests below. The coding test checks some of these values by
// position, so a change to the order of masks or routes here has to be matched there.
NEPacketTunnelNetworkSettings fullSettingsForCoding() {
    NEPacketTunnelNetworkSettings settings("198.51.100.7");
    NEIPv4Settings v4({"10.8.0.2", "10.9.0.2"}, {"255.255.255.0", "255.255.0.0"});
    NEIPv4Route viaGateway("192.0.2.0", "255.255.255.0");
    viaGateway.gatewayAddress = "10.8.0.1";
    // One route without a gateway and one with it, so both states of the optional field pass
    // through the coding.
    v4.includedRoutes = std::vector<NEIPv4Route>{NEIPv4Route::defaultRoute(), viaGateway};
    v4.excludedRoutes = std::vector<NEIPv4Route>{{"198.51.100.7", "255.255.255.255"}};
    settings.ipv4Settings = v4;
    NEIPv6Settings v6({"fd00::2"}, {64});
    NEIPv6Route v6Gateway("2001:db8::", 32);
    v6Gateway.gatewayAddress = "fd00::1";
    v6.includedRoutes = std::vector<NEIPv6Route>{NEIPv6Route::defaultRoute(), v6Gateway};
    // Set to an empty list on purpose, which is not the same as leaving it unset; the decoded
    // value must still be an empty list.
    v6.excludedRoutes = std::vector<NEIPv6Route>{};
    settings.ipv6Settings = v6;
    NEDNSSettings dns({"10.8.0.1", "fd00::1"});
    dns.searchDomains = std::vector<std::string>{"corp.example"};
    dns.matchDomains = std::vector<std::string>{""};
    dns.matchDomainsNoSearch = true;
    dns.domainName = "corp.example";
    settings.dnsSettings = dns;
    NEProxySettings proxy;
    proxy.autoProxyConfigurationEnabled = true;
    proxy.proxyAutoConfigurationURL = "http://wpad.example/wpad.dat";
    proxy.httpEnabled = true;
    // The two proxy ports differ, 3128 and 3129, so swapping the HTTP and HTTPS servers would
    // show.
    proxy.httpServer = NEProxyServer{"10.8.0.1", 3128};
    proxy.httpsEnabled = true;
    proxy.httpsServer = NEProxyServer{"10.8.0.1", 3129};
    proxy.excludeSimpleHostnames = true;
    proxy.exceptionList = std::vector<std::string>{"*.local", "169.254/16"};
    proxy.matchDomains = std::vector<std::string>{"example"};
    settings.proxySettings = proxy;
    settings.mtu = 1420;
    settings.tunnelOverheadBytes = 80;
    return settings;
}

TEST(NetworkSettingsCoding, RoundTripsEverySetting) {
    struct Case {
        const char* what;
        NEPacketTunnelNetworkSettings settings;
    };
    NEPacketTunnelNetworkSettings overHTTPS("203.0.113.5");
    // The same member holds plain, HTTPS or TLS settings, so the text has to record which kind it
    // was for the decoder to rebuild it.
    overHTTPS.dnsSettings = NEDNSOverHTTPSSettings({"1.1.1.1"}, "https://dns.example/dns-query");
    NEPacketTunnelNetworkSettings overTLS("203.0.113.5");
    overTLS.dnsSettings = NEDNSOverTLSSettings({"9.9.9.9"}, "dns.example");
    // Neither family has a route list here. The IPv6 part has no addresses either, yet it is
    // present and must not vanish on the way.
    NEPacketTunnelNetworkSettings noRoutes("203.0.113.5");
    noRoutes.ipv4Settings = NEIPv4Settings({"10.0.0.2"}, {"255.255.255.255"});
    noRoutes.ipv6Settings = NEIPv6Settings({}, {});
    const Case cases[] = {
        {"remote address only", NEPacketTunnelNetworkSettings("203.0.113.5")},
        {"every field set", fullSettingsForCoding()},
        {"DNS over HTTPS", overHTTPS},
        {"DNS over TLS", overTLS},
        {"addresses without route lists", noRoutes},
    };
    for (const auto& c : cases) {
        const auto text = encodeNetworkSettings(c.settings);
        const auto decoded = decodeNetworkSettings(text);
        EXPECT_EQ(decoded, c.settings) << c.what << ": " << text;
        // Absent route lists stay absent, not empty: the service tells "no
        // routes" from "no change".
        if (c.settings.ipv4Settings) {
            // Checked apart from the equality above, so the difference between absent and empty is
            // tested whatever that comparison makes of it.
            EXPECT_EQ(decoded.ipv4Settings->includedRoutes.has_value(), c.settings.ipv4Settings->includedRoutes.has_value())
                << c.what;
        }
    }
}

TEST(NetworkSettingsCoding, WritesTheDocumentTheServiceReads) {
    // Parsed with the plain JSON library and not with the decoder. A member name misspelt in both
    // encoder and decoder would survive a round trip but fail here.
    const auto document = nlohmann::json::parse(encodeNetworkSettings(fullSettingsForCoding()));
    EXPECT_EQ(document["tunnelRemoteAddress"], "198.51.100.7");
    // The second element is checked because a first element alone would not show whether the order
    // is kept.
    EXPECT_EQ(document["ipv4Settings"]["subnetMasks"][1], "255.255.0.0");
    EXPECT_EQ(document["ipv4Settings"]["includedRoutes"][1]["gatewayAddress"], "10.8.0.1");
    // The default route has no gateway, and an unset value has to be left out of the text, not
    // written as null. The decoder refuses null for the IPv4 settings, as a case further down
    // shows.
    EXPECT_FALSE(document["ipv4Settings"]["includedRoutes"][0].contains("gatewayAddress"));
    EXPECT_EQ(document["ipv6Settings"]["includedRoutes"][1]["destinationNetworkPrefixLength"], 32);
    // Plain DNS settings are labelled too, so the reader need not infer the kind from which other
    // members are present.
    EXPECT_EQ(document["dnsSettings"]["dnsProtocol"], "cleartext");
    EXPECT_EQ(document["proxySettings"]["httpsServer"]["port"], 3129);
    EXPECT_EQ(document["mtu"], 1420);

    NEPacketTunnelNetworkSettings overHTTPS("203.0.113.5");
    overHTTPS.dnsSettings = NEDNSOverHTTPSSettings({"1.1.1.1"}, "https://dns.example/dns-query");
    const auto https = nlohmann::json::parse(encodeNetworkSettings(overHTTPS));
    EXPECT_EQ(https["dnsSettings"]["dnsProtocol"], "https");
    EXPECT_EQ(https["dnsSettings"]["serverURL"], "https://dns.example/dns-query");
    // Parts that were not set leave no member behind, which is how a reader can tell them from
    // parts set to something empty.
    EXPECT_FALSE(https.contains("ipv4Settings"));
    EXPECT_FALSE(https.contains("mtu"));
}

// Covers broken JSON, wrong types, missing and unknown members, lists of unequal length and
// numbers outside their range.
TEST(NetworkSettingsCoding, RefusesDocumentsOfTheWrongForm) {
    struct Case {
        const char* what;
        std::string text;
    };
    // Left open on purpose: it has the addresses and masks but no closing brace. The cases that
    // use it append a route list and then two braces, one for the IPv4 settings and one for the
    // document.
    const std::string v4 = R"("ipv4Settings":{"addresses":["10.0.0.2"],"subnetMasks":["255.0.0.0"])";
    // Numeric cases sit just past a limit where there is one: 67 and 65536 for the MTU, 129 for an
    // IPv6 prefix, 65536 for a port. The MTU beyond 64 bits is ten times the largest unsigned
    // 64-bit value; the JSON library can hold it only as a floating-point number, so it must be
    // refused and not cut down to fit.
    const Case cases[] = {
        {"empty text", ""},
        {"not JSON", "{tunnelRemoteAddress"},
        {"truncated", R"({"tunnelRemoteAddress":"1.2.3.4")"},
        {"array", R"(["1.2.3.4"])"},
        {"null", "null"},
        {"missing remote address", R"({"mtu":1400})"},
        {"remote address a number", R"({"tunnelRemoteAddress":1})"},
        {"unknown top-level member", R"({"tunnelRemoteAddress":"1.2.3.4","mtus":1400})"},
        {"mtu a text", R"({"tunnelRemoteAddress":"1.2.3.4","mtu":"1400"})"},
        {"mtu a fraction", R"({"tunnelRemoteAddress":"1.2.3.4","mtu":1400.5})"},
        {"mtu too small", R"({"tunnelRemoteAddress":"1.2.3.4","mtu":67})"},
        {"mtu too large", R"({"tunnelRemoteAddress":"1.2.3.4","mtu":65536})"},
        {"mtu beyond 64 bits", R"({"tunnelRemoteAddress":"1.2.3.4","mtu":184467440737095516150})"},
        {"negative overhead", R"({"tunnelRemoteAddress":"1.2.3.4","tunnelOverheadBytes":-1})"},
        {"ipv4 settings null", R"({"tunnelRemoteAddress":"1.2.3.4","ipv4Settings":null})"},
        {"ipv4 without masks", R"({"tunnelRemoteAddress":"1.2.3.4","ipv4Settings":{"addresses":["10.0.0.2"]}})"},
        {"ipv4 mask count differs",
         R"({"tunnelRemoteAddress":"1.2.3.4","ipv4Settings":{"addresses":["10.0.0.2"],"subnetMasks":[]}})"},
        {"ipv4 address a number",
         R"({"tunnelRemoteAddress":"1.2.3.4","ipv4Settings":{"addresses":[10],"subnetMasks":["255.0.0.0"]}})"},
        {"ipv4 routes an object", R"({"tunnelRemoteAddress":"1.2.3.4",)" + v4 + R"(,"includedRoutes":{}}})"},
        {"ipv4 route without mask",
         R"({"tunnelRemoteAddress":"1.2.3.4",)" + v4 + R"(,"includedRoutes":[{"destinationAddress":"0.0.0.0"}]}})"},
        {"ipv4 route with an unknown member",
         R"({"tunnelRemoteAddress":"1.2.3.4",)" + v4 +
             R"(,"excludedRoutes":[{"destinationAddress":"0.0.0.0","destinationSubnetMask":"0.0.0.0","metric":1}]}})"},
        {"ipv6 prefix length count differs",
         R"({"tunnelRemoteAddress":"1.2.3.4","ipv6Settings":{"addresses":["fd00::2"],"networkPrefixLengths":[64,64]}})"},
        {"ipv6 prefix length too long",
         R"({"tunnelRemoteAddress":"1.2.3.4","ipv6Settings":{"addresses":["fd00::2"],"networkPrefixLengths":[129]}})"},
        {"ipv6 route prefix negative",
         R"({"tunnelRemoteAddress":"1.2.3.4","ipv6Settings":{"addresses":[],"networkPrefixLengths":[],)"
         R"("includedRoutes":[{"destinationAddress":"::","destinationNetworkPrefixLength":-1}]}})"},
        {"dns without servers", R"({"tunnelRemoteAddress":"1.2.3.4","dnsSettings":{}})"},
        {"dns unknown protocol", R"({"tunnelRemoteAddress":"1.2.3.4","dnsSettings":{"servers":[],"dnsProtocol":"quic"}})"},
        {"dns over https without URL",
         R"({"tunnelRemoteAddress":"1.2.3.4","dnsSettings":{"servers":[],"dnsProtocol":"https"}})"},
        {"dns no-search flag a text",
         R"({"tunnelRemoteAddress":"1.2.3.4","dnsSettings":{"servers":[],"matchDomainsNoSearch":"yes"}})"},
        {"proxy port out of range",
         R"({"tunnelRemoteAddress":"1.2.3.4","proxySettings":{"httpServer":{"address":"p","port":65536}}})"},
        {"proxy server without address", R"({"tunnelRemoteAddress":"1.2.3.4","proxySettings":{"httpServer":{"port":80}}})"},
        {"proxy exception list of numbers",
         R"({"tunnelRemoteAddress":"1.2.3.4","proxySettings":{"exceptionList":[1]}})"},
    };
    for (const auto& c : cases) {
        // Written out as try and catch because the error's domain and code are checked as well as
        // its type, and each message has to name its case.
        try {
            decodeNetworkSettings(c.text);
            // Reached only when the decoder returned normally, that is, accepted the bad document.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.domain(), NEVPNErrorDomain) << c.what;
            EXPECT_EQ(error.code(), static_cast<std::int64_t>(NEVPNErrorCode::configurationInvalid)) << c.what;
        } catch (const std::exception& error) {
            // An exception of the JSON library that escapes the decoder ends up here. Callers are
            // meant to see a PlatformError for malformed text as well as for wrong content.
            ADD_FAILURE() << c.what << ": threw another error: " << error.what();
        }
    }
}

TEST(NetworkSettingsCoding, TakesTheBoundsOfEachRange) {
    // The counterpart of the refused numbers above: 68 passes where 67 did not, and 65535 where
    // 65536 did not. Two IPv6 addresses let one document carry both prefix limits, 0 and 128.
    const auto low = decodeNetworkSettings(
        R"({"tunnelRemoteAddress":"1.2.3.4","mtu":68,"tunnelOverheadBytes":0,)"
        R"("ipv6Settings":{"addresses":["fd00::2","fd00::3"],"networkPrefixLengths":[0,128]},)"
        R"("proxySettings":{"httpServer":{"address":"p","port":65535}}})");
    EXPECT_EQ(low.mtu, 68);
    // A zero overhead has to come back as a set value of 0, not as an absent one.
    EXPECT_EQ(low.tunnelOverheadBytes, 0);
    EXPECT_EQ(low.ipv6Settings->networkPrefixLengths, (std::vector<int>{0, 128}));
    EXPECT_EQ(low.proxySettings->httpServer->port, 65535);
    // A document has room for one MTU, so the upper limit needs a document of its own.
    EXPECT_EQ(decodeNetworkSettings(R"({"tunnelRemoteAddress":"1.2.3.4","mtu":65535})").mtu, 65535);
}

}  // namespace
