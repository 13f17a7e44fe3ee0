#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "CorvaneCore/CoreConfiguration.hpp"
#include "CorvaneCore/SecureRandom.hpp"
#include "CorvaneOpenVPNCore/Configuration.hpp"
#include "CorvaneOpenVPNCore/Credentials.hpp"
#include "JSONTesting.hpp"
#include "support/TestSupport.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;
using corvane::testing::LogCapture;
using orvinta::DecodingError;
using orvinta::testing::decode;
using orvinta::testing::encode;

namespace {

Endpoint endpoint(std::string text) { return *Endpoint::fromRawValue(text); }

// A configuration with every field set.
Configuration everything() {
    ConfigurationBuilder b(false);
    b.cipher = Cipher::aes256gcm;
    b.dataCiphers = std::vector{Cipher::aes256gcm, Cipher::aes128cbc};
    b.digest = Digest::sha256;
    b.compressionFraming = CompressionFraming::compressV2;
    b.compressionAlgorithm = CompressionAlgorithm::other;
    b.ca = CryptoContainer("-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n");
    b.clientCertificate = CryptoContainer("-----BEGIN CERTIFICATE-----\nC\n-----END CERTIFICATE-----\n");
    b.clientKey = CryptoContainer("-----BEGIN PRIVATE KEY-----\nK\n-----END PRIVATE KEY-----\n");
    b.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, *StaticKey::fromLines(corvane::testing::staticKeyLines(), StaticKey::Direction::client));
    b.tlsSecurityLevel = 2;
    b.keepAliveInterval = 10;
    b.keepAliveTimeout = 60.5;
    b.renegotiatesAfter = 3600;
    b.remotes = std::vector{endpoint("a.example:UDP:1194"), endpoint("2001:db8::1:TCP6:443")};
    b.checksEKU = true;
    b.peerCommonName = "server";
    b.checksSANHost = true;
    b.sanHost = "vpn.example";
    b.randomizeEndpoint = false;
    b.randomizeHostnames = false;
    b.usesProviderPatches = true;
    b.mtu = 1400;
    b.authUserPass = true;
    b.authToken = "token";
    b.peerId = 4294967295u;
    b.ipv4 = IPv4Settings{"10.8.0.2", "255.255.255.0", "10.8.0.1"};
    b.ipv6 = IPv6Settings{"fd00::2", 64, "fd00::1"};
    b.routes4 = std::vector{IPv4Settings::Route("10.0.0.0", std::string("255.0.0.0"), std::nullopt)};
    b.routes6 = std::vector{IPv6Settings::Route("fd01::", std::uint8_t{48}, std::string("fd00::1"))};
    b.isDNSEnabled = true;
    b.dnsProtocol = DNSProtocol::plain;
    b.dnsServers = std::vector<std::string>{"10.8.0.1", "fd00::1"};
    b.dnsHTTPSURL = URL::string("https://dns.example/dns-query");
    b.dnsTLSServerName = "dns.example";
    b.dnsDomain = "corp.example";
    b.searchDomains = std::vector<std::string>{"a.example", "b.example"};
    b.isProxyEnabled = false;
    b.httpProxy = Proxy("proxy", 8080);
    b.httpsProxy = Proxy("proxy", 8443);
    b.proxyAutoConfigurationURL = URL::string("http://proxy/wpad.dat");
    b.proxyBypassDomains = std::vector<std::string>{"local"};
    b.routingPolicies = std::vector{RoutingPolicy::IPv4, RoutingPolicy::blockLocal};
    b.noPullMask = std::vector{PullMask::dns};
    b.xorMethod = XORMethod::obfuscate(Data{'k'});
    return b.build();
}

TEST(ConfigurationBuilderTest, FallbacksAndEmptyBuilds) {
    EXPECT_EQ(ConfigurationBuilder(false).build(), Configuration());
    ConfigurationBuilder expected(false);
    expected.cipher = Cipher::aes128cbc;
    expected.digest = Digest::sha1;
    expected.compressionFraming = CompressionFraming::disabled;
    expected.compressionAlgorithm = CompressionAlgorithm::disabled;
    EXPECT_EQ(ConfigurationBuilder(true).build(), expected.build());
    const Configuration empty;
    EXPECT_EQ(empty.fallbackCipher(), Cipher::aes128cbc);
    EXPECT_EQ(empty.fallbackDigest(), Digest::sha1);
    EXPECT_EQ(empty.fallbackCompressionFraming(), CompressionFraming::disabled);
    EXPECT_EQ(empty.fallbackCompressionAlgorithm(), CompressionAlgorithm::disabled);
}

TEST(ConfigurationBuilderTest, SearchDomainDrivesSearchDomains) {
    ConfigurationBuilder b(false);
    b.setSearchDomain("a");
    EXPECT_EQ(b.searchDomains, std::vector<std::string>{"a"});
    b.setSearchDomain(std::nullopt);
    EXPECT_EQ(b.searchDomains, std::nullopt);
    b.setSearchDomain("a");
    b.searchDomains = std::vector<std::string>{"b", "c"};
    EXPECT_EQ(b.build().searchDomains(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(b.build().builder(false).searchDomain(), std::nullopt);
}

TEST(ConfigurationBuilderTest, RoundTripsThroughABuilder) {
    const Configuration full = everything();
    EXPECT_EQ(full.builder(false).build(), full);
    EXPECT_EQ(Configuration().builder(false).build(), Configuration());

    ConfigurationBuilder b(false);
    b.digest = Digest::sha512;
    const Configuration partial = b.build();
    EXPECT_EQ(partial.builder(true).cipher, Cipher::aes128cbc);
    EXPECT_EQ(partial.builder(true).digest, Digest::sha512);
    EXPECT_EQ(partial.builder(false).cipher, std::nullopt);
}

TEST(ConfigurationTest, EnumerationProperties) {
    EXPECT_EQ(fromRawValue<Cipher>("AES-256-GCM"), Cipher::aes256gcm);
    EXPECT_EQ(fromRawValue<Cipher>("aes-256-gcm"), std::nullopt);
    EXPECT_EQ(keySize(Cipher::aes256gcm), 256);
    EXPECT_TRUE(embedsDigest(Cipher::aes256gcm));
    EXPECT_FALSE(embedsDigest(Cipher::aes192cbc));
    EXPECT_EQ(genericName(Cipher::aes128gcm), "AES-GCM");
    EXPECT_EQ(genericName(Cipher::aes128cbc), "AES-CBC");
    EXPECT_EQ(description(Digest::sha256), "HMAC-SHA256");
    EXPECT_EQ(genericName(Digest::sha384), "HMAC");
    EXPECT_EQ(compressionFramingFromRawValue(4), std::nullopt);
    EXPECT_EQ(compressionFramingFromRawValue(3), CompressionFraming::compressV2);
    EXPECT_EQ(description(CompressionFraming::compressV2), "compress");
    EXPECT_EQ(description(CompressionFraming::compress), "compress");
    EXPECT_EQ(description(CompressionAlgorithm::LZO), "lzo");
}

std::set<PullMask> asSet(const std::optional<std::vector<PullMask>>& list) {
    return list ? std::set<PullMask>(list->begin(), list->end()) : std::set<PullMask>{};
}

TEST(ConfigurationTest, PullMask) {
    EXPECT_EQ(Configuration().pullMask(), (std::vector{PullMask::routes, PullMask::dns, PullMask::proxy}));
    ConfigurationBuilder b(false);
    b.noPullMask = std::vector{PullMask::dns, PullMask::dns};
    EXPECT_EQ(asSet(b.build().pullMask()), (std::set{PullMask::routes, PullMask::proxy}));
    b.noPullMask = std::vector<PullMask>{};
    EXPECT_EQ(asSet(b.build().pullMask()), (std::set{PullMask::routes, PullMask::dns, PullMask::proxy}));
    b.noPullMask = std::vector{PullMask::routes, PullMask::dns, PullMask::proxy};
    EXPECT_EQ(b.build().pullMask(), std::nullopt);
}

bool failingSource(std::uint8_t*, std::size_t) { return false; }

TEST(ConfigurationTest, ProcessedRemotes) {
    EXPECT_EQ(Configuration().processedRemotes(), std::nullopt);
    ConfigurationBuilder b(false);
    b.remotes = std::vector<Endpoint>{};
    EXPECT_EQ(b.build().processedRemotes(), std::vector<Endpoint>{});

    std::vector<Endpoint> ordered;
    for (int i = 0; i < 8; ++i) ordered.push_back(endpoint("h" + std::to_string(i) + ":UDP:1194"));
    b.remotes = ordered;
    EXPECT_EQ(b.build().processedRemotes(), ordered);
    b.randomizeEndpoint = false;
    EXPECT_EQ(b.build().processedRemotes(), ordered);

    // A shuffle keeps every remote; over many reads the order changes.
    b.randomizeEndpoint = true;
    bool reordered = false;
    for (int i = 0; i < 20 && !reordered; ++i) {
        auto shuffled = *b.build().processedRemotes();
        reordered = shuffled != ordered;
        std::sort(shuffled.begin(), shuffled.end(), [](const Endpoint& x, const Endpoint& y) { return x.address < y.address; });
        EXPECT_EQ(shuffled, ordered);
    }
    EXPECT_TRUE(reordered);

    ConfigurationBuilder h(false);
    h.remotes = std::vector{endpoint("10.0.0.1:UDP:1"), endpoint("host:TCP:443"), endpoint("::1:UDP6:5")};
    h.randomizeHostnames = true;
    const auto first = *h.build().processedRemotes();
    const auto second = *h.build().processedRemotes();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], endpoint("10.0.0.1:UDP:1"));
    EXPECT_EQ(first[2], endpoint("::1:UDP6:5"));
    EXPECT_EQ(first[1].address.size(), 12u + 5);
    EXPECT_TRUE(first[1].address.ends_with(".host"));
    EXPECT_EQ(first[1].proto, EndpointProtocol(SocketType::tcp, 443));
    EXPECT_NE(first[1], second[1]);

    // A host name whose label cannot be drawn is left out with a warning.
    LogCapture log(LogLevel::warning);
    testhooks::setSecureRandomSource(failingSource);
    const auto withoutRandom = *h.build().processedRemotes();
    testhooks::setSecureRandomSource(nullptr);
    EXPECT_EQ(withoutRandom, (std::vector{endpoint("10.0.0.1:UDP:1"), endpoint("::1:UDP6:5")}));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "Could not prepend random prefix: secureRandom(randomGenerator)");
}

TEST(ConfigurationTest, EqualityIsFieldByFieldAndOrdered) {
    ConfigurationBuilder a(false);
    a.remotes = std::vector{endpoint("a:UDP:1"), endpoint("b:UDP:1")};
    ConfigurationBuilder b(false);
    b.remotes = std::vector{endpoint("b:UDP:1"), endpoint("a:UDP:1")};
    EXPECT_NE(a.build(), b.build());
    b.remotes = std::vector{Endpoint("a", EndpointProtocol(SocketType::udp, 1)), endpoint("b:UDP:1")};
    EXPECT_EQ(a.build(), b.build());
    b.remotes = std::vector<Endpoint>{};
    ConfigurationBuilder c(false);
    EXPECT_NE(b.build(), c.build());
}

class ConfigurationLogTest : public ::testing::Test {
protected:
    void TearDown() override { CoreConfiguration::setMasksPrivateData(true); }
};

TEST_F(ConfigurationLogTest, LocalFormWithOnlyRemotes) {
    ConfigurationBuilder b(false);
    b.remotes = std::vector{endpoint("host:UDP:1194"), endpoint("10.0.0.1:TCP:443")};
    LogCapture log;
    b.build().print(true);
    const std::vector<std::string> expected{
        "\tRemotes: [<masked>:UDP:1194, <masked>:TCP:443]",
        "\tCipher: AES-128-CBC",
        "\tDigest: HMAC-SHA1",
        "\tCompression framing: disabled",
        "\tCompression algorithm: disabled",
        "\tUsername authentication: false",
        "\tClient verification: disabled",
        "\tTLS wrapping: disabled",
        "\tTLS security level: default",
        "\tKeep-alive interval: never",
        "\tKeep-alive timeout: never",
        "\tRenegotiation: never",
        "\tServer EKU verification: disabled",
        "\tHost SAN verification: disabled",
        "\tGateway: not configured",
        "\tDNS: not configured",
        "\tMTU: default",
    };
    EXPECT_EQ(log.messages(), expected);
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, LogLevel::info);
        EXPECT_EQ(line.function, "print(isLocal:)");
    }
}

TEST_F(ConfigurationLogTest, PushedFormShowsOnlyWhatWasSent) {
    EXPECT_EQ(Configuration().logLines(false), (std::vector<std::string>{"\tIPv4: not configured", "\tIPv6: not configured"}));
    ConfigurationBuilder b(false);
    b.keepAliveInterval = 0;
    b.keepAliveTimeout = 90;
    b.dnsProtocol = DNSProtocol::https;
    b.dnsServers = std::vector<std::string>{"10.8.0.1"};
    EXPECT_EQ(b.build().logLines(false), (std::vector<std::string>{"\tIPv4: not configured", "\tIPv6: not configured",
                                                                   "\tKeep-alive timeout: 1m30s"}));
    b.remotes = std::vector{endpoint("h:UDP:1")};
    const auto local = b.build().logLines(true);
    EXPECT_NE(std::find(local.begin(), local.end(), "\tKeep-alive interval: never"), local.end());
    EXPECT_NE(std::find(local.begin(), local.end(), "\tDNS: not configured"), local.end());
}

TEST_F(ConfigurationLogTest, EverythingMaskedAndUnmasked) {
    const Configuration full = everything();
    const std::vector<std::string> masked{
        "\tRemotes: [<masked>:UDP:1194, <masked>:TCP6:443]",
        "\tRoutes (IPv4): [{10.0.0.0/255.0.0.0 *}]",
        "\tRoutes (IPv6): [{<masked>/48 <masked>}]",
        "\tCipher: AES-256-GCM",
        "\tDigest: HMAC-SHA256",
        "\tCompression framing: compress",
        "\tCompression algorithm: other",
        "\tUsername authentication: true",
        "\tClient verification: enabled",
        "\tTLS wrapping: crypt",
        "\tTLS security level: 2",
        "\tKeep-alive interval: 10s",
        "\tKeep-alive timeout: 1m",
        "\tRenegotiation: 1h",
        "\tServer EKU verification: enabled",
        "\tHost SAN verification: enabled (vpn.example)",
        "\tGateway: [\"IPv4\", \"blockLocal\"]",
        "\tDNS: <masked>",
        "\tDNS domain: <masked>",
        "\tSearch domains: <masked>",
        "\tHTTP proxy: <masked>",
        "\tHTTPS proxy: <masked>",
        "\tPAC: <masked>",
        "\tProxy bypass domains: <masked>",
        "\tMTU: 1400",
        "\tNot pulled: [\"dns\"]",
    };
    EXPECT_EQ(full.logLines(true), masked);
    const std::string all = [&] {
        std::string text;
        for (const auto& line : full.logLines(true)) text += line;
        return text;
    }();
    for (std::string_view secret : {"token", "BEGIN", "000102", "wpad.dat"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;

    CoreConfiguration::setMasksPrivateData(false);
    const auto unmasked = full.logLines(true);
    EXPECT_EQ(unmasked[0], "\tRemotes: [a.example:UDP:1194, 2001:db8::1:TCP6:443]");
    EXPECT_EQ(unmasked[2], "\tRoutes (IPv6): [{fd01::/48 fd00::1}]");
    EXPECT_EQ(unmasked[17], "\tDNS: [\"10.8.0.1\", \"fd00::1\"]");
    EXPECT_EQ(unmasked[19], "\tSearch domains: [\"a.example\", \"b.example\"]");
    EXPECT_EQ(unmasked[20], "\tHTTP proxy: proxy:8080");
    EXPECT_EQ(unmasked[22], "\tPAC: http://proxy/wpad.dat");

    auto b = full.builder(false);
    b.dnsProtocol = DNSProtocol::tls;
    b.proxyBypassDomains = std::vector<std::string>{};
    b.searchDomains = std::vector<std::string>{"quote\"and\\tab\t"};
    const auto tls = b.build().logLines(true);
    EXPECT_EQ(tls[17], "\tDNS over TLS: dns.example");
    EXPECT_EQ(tls[19], "\tSearch domains: [\"quote\\\"and\\\\tab\\t\"]");
    EXPECT_EQ(tls[23], "\tProxy bypass domains: []");
    b.dnsProtocol = DNSProtocol::https;
    EXPECT_EQ(b.build().logLines(true)[17], "\tDNS over HTTPS: https://dns.example/dns-query");
    CoreConfiguration::setMasksPrivateData(true);
    EXPECT_EQ(b.build().logLines(true)[17], "\tDNS over HTTPS: <masked>");
    EXPECT_EQ(b.build().logLines(true)[23], "\tProxy bypass domains: <masked>");

    ConfigurationBuilder san(false);
    san.remotes = std::vector{endpoint("h:UDP:1")};
    san.checksSANHost = true;
    EXPECT_EQ(san.build().logLines(true)[13], "\tHost SAN verification: enabled (-)");
    san.tlsWrap = TLSWrap(TLSWrap::Strategy::cryptV2, full.tlsWrap()->key(), Data{1});
    EXPECT_EQ(san.build().logLines(true)[7], "\tTLS wrapping: cryptV2");
}

TEST_F(ConfigurationLogTest, DurationsBeyondTheRangeDoNotStopTheProcess) {
    ConfigurationBuilder b(false);
    b.remotes = std::vector{endpoint("h:UDP:1")};
    b.keepAliveInterval = 1e20;
    b.renegotiatesAfter = std::numeric_limits<double>::infinity();
    const auto lines = b.build().logLines(true);
    EXPECT_EQ(lines[9], "\tKeep-alive interval: 2562047788015215h13m4s");
    EXPECT_EQ(lines[11], "\tRenegotiation: 2562047788015215h13m4s");
}

TEST(ConfigurationLogDeathTest, LocalFormNeedsRemotes) { EXPECT_DEATH(Configuration().print(true), "No remotes set"); }

// --- Coding ----------------------------------------------------------------------

TEST(ConfigurationCodingTest, RoundTrips) {
    EXPECT_EQ(encode(Configuration()), "{}");
    EXPECT_EQ(decode<Configuration>("{}"), Configuration());
    const Configuration full = everything();
    EXPECT_EQ(decode<Configuration>(encode(full)), full);
}

TEST(ConfigurationCodingTest, ReadsKeysLeniently) {
    EXPECT_EQ(decode<Configuration>(R"({"cipher":null})"), Configuration());
    const auto unknown = decode<Configuration>(R"({"searchDomain":"x","future":[1,2],"mtu":1300})");
    EXPECT_EQ(unknown.mtu(), 1300);
    EXPECT_EQ(unknown.searchDomains(), std::nullopt);
    EXPECT_EQ(decode<Configuration>(R"({"compressionFraming":3})").compressionFraming(), CompressionFraming::compressV2);
    EXPECT_EQ(decode<Configuration>(R"({"keepAliveInterval":10})").keepAliveInterval(), 10.0);
    EXPECT_EQ(decode<Configuration>(R"({"remotes":[]})").remotes(), std::vector<Endpoint>{});
    EXPECT_EQ(decode<Configuration>(R"({"peerId":4294967295})").peerId(), 4294967295u);
    EXPECT_EQ(decode<Configuration>(R"({"routes4":[{"destination":"10.0.0.0","mask":"255.0.0.0"}]})").routes4()->front().gateway,
              std::nullopt);
    EXPECT_EQ(decode<Configuration>(R"({"remotes":["2001:db8::1:UDP:1194"]})").remotes()->front().address, "2001:db8::1");
}

TEST(ConfigurationCodingTest, RefusesMalformedValues) {
    const char* refused[] = {
        R"({"cipher":"aes-128-cbc"})",
        R"({"dataCiphers":"AES-128-CBC"})",
        R"({"compressionFraming":"3"})",
        R"({"compressionFraming":4})",
        R"({"compressionAlgorithm":-1})",
        R"({"compressionAlgorithm":1.5})",
        R"({"checksEKU":1})",
        R"({"checksEKU":"true"})",
        R"({"peerId":-1})",
        R"({"peerId":4294967296})",
        R"({"peerId":1.5})",
        R"({"mtu":1.5})",
        R"({"mtu":9223372036854775808})",
        R"({"tlsSecurityLevel":"1"})",
        R"({"keepAliveInterval":"10"})",
        R"({"ipv6":{"address":"a","addressPrefixLength":256,"defaultGateway":"g"}})",
        R"({"ipv4":{"address":"a","addressMask":"m"}})",
        R"({"routes4":[{"destination":"10.0.0.0"}]})",
        R"({"routes6":[{"destination":"fd00::","prefixLength":-1}]})",
        R"({"remotes":["host"]})",
        R"({"remotes":{}})",
        R"({"httpProxy":"::1:80"})",
        R"({"dnsHTTPSURL":"http://[::1"})",
        R"({"dnsHTTPSURL":""})",
        R"({"dnsProtocol":"PLAIN"})",
        R"({"routingPolicies":["ipv4"]})",
        R"({"noPullMask":["all"]})",
        R"({"xorMethod":{}})",
        R"({"tlsWrap":{"strategy":"auth"}})",
        R"({"ca":1})",
        R"([])",
        R"({"mtu":1300)",
    };
    for (const char* json : refused) EXPECT_THROW(decode<Configuration>(json), DecodingError) << json;
}

TEST(ConfigurationCodingTest, NonFiniteNumbersDoNotEncode) {
    ConfigurationBuilder b(false);
    b.keepAliveInterval = std::numeric_limits<double>::infinity();
    EXPECT_THROW(encode(b.build()), orvinta::EncodingError);
}

TEST(CredentialsTest, Coding) {
    const Credentials credentials("user", "secret");
    EXPECT_EQ(decode<Credentials>(encode(credentials)), credentials);
    EXPECT_THROW(orvinta::JSON::decoder().decode<Credentials>(R"({"username":"user"})"), DecodingError);
    EXPECT_NE(credentials, Credentials("user", "other"));
}

}  // namespace
