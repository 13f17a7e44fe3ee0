#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <unistd.h>

#include "CorvaneCore/LZOFactory.hpp"
#include "CorvaneOpenVPNCore/ConfigurationParser.hpp"
#include "TempFolder.hpp"
#include "support/TestSupport.hpp"

using namespace corvane;
using namespace corvane::OpenVPN;
using corvane::testing::caPEM;
using corvane::testing::LogCapture;
using corvane::testing::staticKeyLines;
using Case = ConfigurationError::Case;

namespace {

std::string lines(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& line : list) out += line + "\n";
    return out;
}

std::string caBlock() { return "<ca>\n" + caPEM() + "\n</ca>\n"; }
std::string block(const std::string& name, const std::vector<std::string>& body) {
    return "<" + name + ">\n" + lines(body) + "</" + name + ">\n";
}

Configuration parseClient(const std::string& body) {
    return ConfigurationParser::parsedFromContents(caBlock() + body, std::nullopt, std::nullopt, false).configuration;
}

Endpoint endpoint(std::string text) { return *Endpoint::fromRawValue(text); }

StaticKey testKey(std::optional<StaticKey::Direction> direction) { return *StaticKey::fromLines(staticKeyLines(), direction); }

std::string cryptV2Key() {
    Data blob(256 + 300, 0x5a);
    blob[blob.size() - 2] = 0x01;
    blob[blob.size() - 1] = 0x2c;  // 300
    const std::string encoded = orvinta::base64::encode(blob);
    std::string text = "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n";
    for (std::size_t i = 0; i < encoded.size(); i += 64) text += encoded.substr(i, 64) + "\n";
    return text + "-----END OpenVPN tls-crypt-v2 client key-----";
}

struct Accepted {
    const char* name;
    std::string body;
    std::function<void(ConfigurationBuilder&)> expect;
};

TEST(ProfileParserTest, AcceptedProfilesGiveTheirExactConfiguration) {
    using B = ConfigurationBuilder;
    const auto remotes = [](std::vector<std::string> texts) {
        std::vector<Endpoint> list;
        for (auto& t : texts) list.push_back(endpoint(t));
        return list;
    };
    const Accepted cases[] = {
        {"only a ca", "", [](B&) {}},
        {"defaults of proto and port", "client\ndev tun\nremote host\n", [&](B& b) { b.remotes = remotes({"host:UDP:1194"}); }},
        {"proto then remote with port", "proto tcp\nremote host 443\n", [&](B& b) { b.remotes = remotes({"host:TCP:443"}); }},
        {"remote's own socket type", "proto tcp\nremote host 443 udp\n", [&](B& b) { b.remotes = remotes({"host:UDP:443"}); }},
        {"port out of range", "port 99999\nremote host\n", [&](B& b) { b.remotes = remotes({"host:UDP:1194"}); }},
        {"several remotes", "port 8443\nproto udp6\nremote host\nremote other 1 tcp4\n",
         [&](B& b) { b.remotes = remotes({"host:UDP6:8443", "other:TCP4:1"}); }},
        {"positional remote arguments", "remote host udp\n", [&](B& b) { b.remotes = remotes({"host:UDP:1194"}); }},
        {"proto prefix only", "proto tcp-client\nremote h\n", [&](B& b) { b.remotes = remotes({"h:TCP:1194"}); }},
        {"IPv6 literal remote", "remote 2001:db8::1 443 tcp6\n", [&](B& b) { b.remotes = remotes({"2001:db8::1:TCP6:443"}); }},
        {"fallback cipher wins", "cipher AES-128-CBC\ndata-ciphers-fallback AES-256-CBC\n",
         [](B& b) { b.cipher = Cipher::aes256cbc; }},
        {"cipher upper-cased", "cipher aes-256-gcm\n", [](B& b) { b.cipher = Cipher::aes256gcm; }},
        {"unknown cipher clears", "cipher AES-256-GCM\ncipher BF-CBC\n", [](B&) {}},
        {"data ciphers", "data-ciphers AES-256-GCM:CHACHA20-POLY1305:aes-128-gcm\n",
         [](B& b) { b.dataCiphers = std::vector{Cipher::aes256gcm, Cipher::aes128gcm}; }},
        {"ncp ciphers", "ncp-ciphers AES-256-GCM\n", [](B& b) { b.dataCiphers = std::vector{Cipher::aes256gcm}; }},
        {"no cipher at all", "data-ciphers-fallback AES-192-GCM\n", [](B& b) { b.cipher = Cipher::aes192gcm; }},
        {"digest", "auth sha256\n", [](B& b) { b.digest = Digest::sha256; }},
        {"comp-lzo no", "comp-lzo no\n", [](B& b) { b.compressionFraming = CompressionFraming::compLZO; }},
        {"compress", "compress\n", [](B& b) { b.compressionFraming = CompressionFraming::compress; }},
        {"tls-auth with direction", "key-direction 1\n" + block("tls-auth", staticKeyLines()),
         [](B& b) { b.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, testKey(StaticKey::Direction::client)); }},
        {"tls-auth without direction", block("tls-auth", staticKeyLines()),
         [](B& b) { b.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, testKey(std::nullopt)); }},
        {"one digit of key-direction", "key-direction 10\n" + block("tls-auth", staticKeyLines()),
         [](B& b) { b.tlsWrap = TLSWrap(TLSWrap::Strategy::auth, testKey(StaticKey::Direction::client)); }},
        {"tls-crypt is always client", "key-direction 0\n" + block("tls-crypt", staticKeyLines()),
         [](B& b) { b.tlsWrap = TLSWrap(TLSWrap::Strategy::crypt, testKey(StaticKey::Direction::client)); }},
        {"tls-crypt-v2", "<tls-crypt-v2>\n" + cryptV2Key() + "\n</tls-crypt-v2>\n",
         [](B& b) { b.tlsWrap = *TLSWrap::fromCryptV2PEM(cryptV2Key()); }},
        {"invalid tls-auth key is no error", block("tls-auth", {"not a key"}), [](B&) {}},
        {"tls-crypt-v2 file is not caught", "tls-crypt-v2 client.key\n", [](B&) {}},
        {"timers", "ping 10\nping-restart 60\nreneg-sec 0\n",
         [](B& b) {
             b.keepAliveInterval = 10;
             b.keepAliveTimeout = 60;
             b.renegotiatesAfter = 0;
         }},
        {"keepalive", "keepalive 10   120\n",
         [](B& b) {
             b.keepAliveInterval = 10;
             b.keepAliveTimeout = 120;
         }},
        {"random hostname also randomises endpoints", "remote-random-hostname\n",
         [](B& b) {
             b.randomizeEndpoint = true;
             b.randomizeHostnames = true;
         }},
        {"flags", "remote-cert-tls server\ntun-mtu 1400\nauth-user-pass creds.txt\n",
         [](B& b) {
             b.checksEKU = true;
             b.mtu = 1400;
             b.authUserPass = true;
         }},
        {"scramble obfuscate", "scramble obfuscate key\n", [](B& b) { b.xorMethod = XORMethod::obfuscate(Data{'k', 'e', 'y'}); }},
        {"scramble xormask without mask", "scramble xormask\n", [](B&) {}},
        {"scramble keeps the last", "scramble reverse\nscramble xorptrpos extra\n", [](B& b) { b.xorMethod = XORMethod::xorptrpos(); }},
        {"redirect def1 bypass-dhcp", "redirect-gateway def1 bypass-dhcp\n", [](B& b) { b.routingPolicies = std::vector{RoutingPolicy::IPv4}; }},
        {"redirect ipv6 !ipv4", "redirect-gateway ipv6 !ipv4\n", [](B& b) { b.routingPolicies = std::vector{RoutingPolicy::IPv6}; }},
        {"redirect block-local", "redirect-gateway block-local\n",
         [](B& b) { b.routingPolicies = std::vector{RoutingPolicy::IPv4, RoutingPolicy::blockLocal}; }},
        {"redirect local", "redirect-gateway local\n", [](B& b) { b.routingPolicies = std::vector{RoutingPolicy::IPv4}; }},
        {"route-nopull", "route-nopull\n",
         [](B& b) { b.noPullMask = std::vector{PullMask::routes, PullMask::dns, PullMask::proxy}; }},
        {"dns options",
         "dhcp-option DNS 10.8.0.1\ndhcp-option DNS6 fd00::1\ndhcp-option DOMAIN corp.example\n"
         "dhcp-option DOMAIN-SEARCH a.example\ndhcp-option DOMAIN-SEARCH b.example\n",
         [](B& b) {
             b.dnsServers = std::vector<std::string>{"10.8.0.1", "fd00::1"};
             b.dnsDomain = "corp.example";
             b.searchDomains = std::vector<std::string>{"a.example", "b.example"};
         }},
        {"proxy options",
         "dhcp-option PROXY_HTTP 10.0.0.1 8080\ndhcp-option PROXY_HTTPS p 8443\n"
         "dhcp-option PROXY_AUTO_CONFIG_URL http://p/wpad.dat\ndhcp-option PROXY_BYPASS a.example b.example\n",
         [](B& b) {
             b.httpProxy = Proxy("10.0.0.1", 8080);
             b.httpsProxy = Proxy("p", 8443);
             b.proxyAutoConfigurationURL = URL::string("http://p/wpad.dat");
             b.proxyBypassDomains = std::vector<std::string>{"a.example", "b.example"};
         }},
        {"proxy port out of range", "dhcp-option PROXY_HTTP 10.0.0.1 99999\n", [](B&) {}},
        {"routes",
         "route 10.0.0.0 255.0.0.0 vpn_gateway\nroute 10.0.0.1\nroute 10.1.0.0 255.255.0.0 10.8.0.1\n"
         "route-ipv6 fd00::/300\nroute-ipv6 fd01::/48 fd00::1 100\nroute-ipv6 fd02::/64 vpn_gateway\n",
         [](B& b) {
             b.routes4 = std::vector{IPv4Settings::Route("10.0.0.0", std::string("255.0.0.0"), std::nullopt),
                                     IPv4Settings::Route("10.0.0.1", std::nullopt, std::nullopt),
                                     IPv4Settings::Route("10.1.0.0", std::string("255.255.0.0"), std::string("10.8.0.1"))};
             b.routes6 = std::vector{IPv6Settings::Route("fd01::", std::uint8_t{48}, std::string("fd00::1")),
                                     IPv6Settings::Route("fd02::", std::uint8_t{64}, std::nullopt)};
         }},
        {"subnet topology", "topology subnet\nifconfig 10.8.0.2 255.255.255.0\nroute-gateway 10.8.0.1\n",
         [](B& b) { b.ipv4 = IPv4Settings{"10.8.0.2", "255.255.255.0", "10.8.0.1"}; }},
        {"point to point", "ifconfig 10.8.0.2 255.255.255.0\n",
         [](B& b) { b.ipv4 = IPv4Settings{"10.8.0.2", "255.255.255.255", "255.255.255.0"}; }},
        {"ifconfig-ipv6", "ifconfig-ipv6 fd00::2/64 fd00::1\n", [](B& b) { b.ipv6 = IPv6Settings{"fd00::2", 64, "fd00::1"}; }},
        {"pushed values", "peer-id 7\nauth-token SESS_ID_AT_abc-def_ghi==\n",
         [](B& b) {
             b.peerId = 7;
             b.authToken = "SESS_ID_AT_abc-def_ghi==";
         }},
        {"peer-id out of range", "peer-id 4294967296\n", [](B&) {}},
        {"ignored lines", "# comment\n; comment\npush-continuation 1\nunknown-directive x\nmssfix 1400\n", [](B&) {}},
        {"whitespace normalised", "  remote   host   443  \r\n\tcipher\tAES-256-GCM\r\nifconfig 10.0.0.2\t\t10.0.0.1\n",
         [&](B& b) {
             b.remotes = remotes({"host:UDP:443"});
             b.cipher = Cipher::aes256gcm;
         }},
        {"later block replaces earlier", "<cert>\n-----BEGIN A-----\n</cert>\n<cert>\n-----BEGIN B-----\n</cert>\n",
         [](B& b) { b.clientCertificate = CryptoContainer("-----BEGIN B-----"); }},
        {"unclosed block is dropped", "remote h\n<cert>\n-----BEGIN C-----\nremote other\n",
         [&](B& b) { b.remotes = remotes({"h:UDP:1194"}); }},
        {"unknown block is dropped", "<secret>\n" + lines(staticKeyLines()) + "</secret>\n", [](B&) {}},
        {"closing tag of another block stays inside", "<cert>\n-----BEGIN C-----\n</ca>\n</cert>\n",
         [](B& b) { b.clientCertificate = CryptoContainer("-----BEGIN C-----\n</ca>"); }},
        {"block contents are opaque", "<cert>\n-----BEGIN C-----\nfragmentXYZ\n<connection>\n</cert>\nremote h\n",
         [&](B& b) {
             b.clientCertificate = CryptoContainer("-----BEGIN C-----\nfragmentXYZ\n<connection>");
             b.remotes = remotes({"h:UDP:1194"});
         }},
    };
    for (const auto& c : cases) {
        ConfigurationBuilder expected(false);
        expected.ca = CryptoContainer(caPEM());
        c.expect(expected);
        try {
            EXPECT_EQ(parseClient(c.body), expected.build()) << c.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}

struct Refused {
    const char* name;
    std::string profile;
    ConfigurationError error;
};

TEST(ProfileParserTest, RefusedProfilesGiveTheExactError) {
    const auto unsupported = ConfigurationError::unsupportedConfiguration;
    const auto malformed = ConfigurationError::malformed;
    const auto missing = ConfigurationError::missingConfiguration;
    const std::string ca = caBlock();
    const Refused cases[] = {
        {"connection block", ca + "<connection>\nremote h\n</connection>\n", unsupported("<connection> blocks")},
        {"fragment", ca + "fragment 1300\n", unsupported("fragment")},
        {"http proxy", ca + "http-proxy host 8080\n", unsupported("proxy: \"http-proxy host 8080\"")},
        {"socks proxy", ca + "socks-proxy h\n", unsupported("proxy: \"socks-proxy h\"")},
        {"last error of a line wins", ca + "fragment-proxy x\n", unsupported("proxy: \"fragment-proxy x\"")},
        {"first error line ends the parse", ca + "fragment\nauth none\n", unsupported("fragment")},
        {"external ca", "ca ca.crt\n", unsupported("external file: \"ca ca.crt\"")},
        {"external tls-auth", ca + "tls-auth ta.key 1\n", unsupported("external file: \"tls-auth ta.key 1\"")},
        {"auth none", ca + "auth none\n", unsupported("auth none")},
        {"unknown digest as written", ca + "auth Sha3\n", unsupported("auth Sha3")},
        {"comp-lzo yes", ca + "comp-lzo yes\n", unsupported("comp-lzo yes")},
        {"compress lzo", ca + "compress lzo\n", unsupported("compress lzo")},
        {"compress stub-v2", ca + "compress stub-v2\n", unsupported("compress stub-v2")},
        {"malformed PAC", ca + "dhcp-option PROXY_AUTO_CONFIG_URL http://[::1\n",
         malformed("dhcp-option PROXY_AUTO_CONFIG_URL has malformed URL")},
        {"continuation", ca + "push-continuation 2\n", ConfigurationError::continuationPushReply()},
        {"subnet without route-gateway", ca + "topology subnet\nifconfig 10.8.0.2 255.255.255.0\n",
         malformed("route-gateway takes 1 argument")},
        {"IPv6 prefix too long", ca + "ifconfig-ipv6 fd00::2/300 fd00::1\n",
         malformed("ifconfig-ipv6 address prefix must be a 8-bit number")},
        {"broken tls-crypt-v2", ca + block("tls-crypt-v2", {"garbage"}), malformed("tls-crypt-v2")},
        {"no known data cipher", ca + "data-ciphers CHACHA20-POLY1305\n", missing("cipher or data-ciphers")},
        {"empty profile", "", missing("ca")},
        {"ca block never closed", "<ca>\n" + caPEM() + "\n", missing("ca")},
    };
    for (const auto& c : cases) {
        try {
            ConfigurationParser::parsedFromContents(c.profile, std::nullopt, std::nullopt, false);
            ADD_FAILURE() << c.name << ": parsed";
        } catch (const ConfigurationError& error) {
            EXPECT_EQ(error, c.error) << c.name << ": " << error.what();
        }
    }
}

TEST(ProfileParserTest, PushedOptionLists) {
    const auto push = [](std::vector<std::string> list) {
        return ConfigurationParser::parsedFromLines(list, false, std::nullopt, std::nullopt, false).configuration;
    };
    EXPECT_EQ(push({}), Configuration());
    EXPECT_EQ(push({"data-ciphers CHACHA20-POLY1305"}).dataCiphers(), std::vector<Cipher>{});
    const auto reply = push({"route-gateway 10.8.0.1", "topology subnet", "ping 10", "ping-restart 120",
                             "ifconfig 10.8.0.2 255.255.255.0", "peer-id 3", "cipher AES-256-GCM", "auth-token tok"});
    EXPECT_EQ(reply.ipv4(), (IPv4Settings{"10.8.0.2", "255.255.255.0", "10.8.0.1"}));
    EXPECT_EQ(reply.peerId(), 3u);
    EXPECT_EQ(reply.authToken(), "tok");
    EXPECT_THROW(push({"push-continuation 2"}), ConfigurationError);
    // Lines are taken as given: a tab is no space here.
    EXPECT_EQ(push({"cipher\tAES-256-GCM"}).cipher(), std::nullopt);
}

TEST(ProfileParserTest, LZOWarningAndSupport) {
    const auto result = ConfigurationParser::parsedFromContents(caBlock() + "comp-lzo\ncomp-lzoX\n", std::nullopt,
                                                                std::nullopt, false);
    ASSERT_TRUE(result.warning);
    EXPECT_EQ(*result.warning, ConfigurationError::unsupportedConfiguration("comp-lzo"));
    EXPECT_EQ(result.configuration.compressionFraming(), CompressionFraming::compLZO);
    EXPECT_EQ(result.configuration.compressionAlgorithm(), std::nullopt);

    struct Fake : CompressionProvider {
        std::optional<Data> compressedData(ByteView) override { return std::nullopt; }
        Data decompressedData(ByteView data) override { return Data(data.begin(), data.end()); }
    };
    LZOFactory::registerStandardLZO([] { return std::make_unique<Fake>(); });
    const struct {
        const char* line;
        CompressionFraming framing;
        CompressionAlgorithm algorithm;
    } cases[] = {{"comp-lzo", CompressionFraming::compLZO, CompressionAlgorithm::LZO},
                 {"comp-lzo no", CompressionFraming::compLZO, CompressionAlgorithm::disabled},
                 {"comp-lzo yes", CompressionFraming::compLZO, CompressionAlgorithm::LZO},
                 {"compress", CompressionFraming::compress, CompressionAlgorithm::disabled},
                 {"compress lzo", CompressionFraming::compress, CompressionAlgorithm::LZO},
                 {"compress stub", CompressionFraming::compress, CompressionAlgorithm::disabled},
                 {"compress stub-v2", CompressionFraming::compressV2, CompressionAlgorithm::disabled},
                 {"compress lz4", CompressionFraming::compress, CompressionAlgorithm::other}};
    for (const auto& c : cases) {
        const auto parsed = ConfigurationParser::parsedFromContents(caBlock() + c.line, std::nullopt, std::nullopt, false);
        EXPECT_FALSE(parsed.warning) << c.line;
        EXPECT_EQ(parsed.configuration.compressionFraming(), c.framing) << c.line;
        EXPECT_EQ(parsed.configuration.compressionAlgorithm(), c.algorithm) << c.line;
    }
    LZOFactory::registerStandardLZO(nullptr);
}

TEST(ProfileParserTest, StrippedLines) {
    const std::string profile = "client\ndev tun\n" + caBlock() +
                                "<cert>\n-----BEGIN CERTIFICATE-----\nAAmtuAA\n-----END CERTIFICATE-----\n</cert>\n"
                                "remote host 443 tcp\nremote other\nauth-token abc\nroute 10.0.0.0\n"
                                "dhcp-option DNS 10.0.0.1\ncipher AES-256-GCM\ntun-mtu 1400\nmssfix 1300\n";
    const auto result = ConfigurationParser::parsedFromContents(profile, std::nullopt, std::nullopt, true);
    const std::vector<std::string> expected{"<ca>",
                                            "</ca>",
                                            "<cert>",
                                            "</cert>",
                                            "remote <hostname> 443 tcp",
                                            "remote <hostname>",
                                            "cipher AES-256-GCM",
                                            "tun-mtu 1400",
                                            "mssfix 1300"};
    EXPECT_EQ(result.strippedLines, expected);
    EXPECT_FALSE(ConfigurationParser::parsedFromContents(profile, std::nullopt, std::nullopt, false).strippedLines);
}

TEST(ProfileParserTest, LogShowsNoSecrets) {
    LogCapture log;
    const std::string profile = caBlock() + block("key", {"-----BEGIN PRIVATE KEY-----", "KEYLINEmtu", "-----END PRIVATE KEY-----"}) +
                                "auth-token SESS_ID_AT_abc-def\n-----BEGIN OpenVPN Static key V1-----\nSTRAYKEY\n"
                                "-----END OpenVPN Static key V1-----\nremote host\n";
    ConfigurationParser::parsedFromContents(profile, std::nullopt, std::nullopt, false);
    ConfigurationParser::parsedFromLines({"auth-token PUSHEDTOKEN", "ping 10"}, false, std::nullopt, std::nullopt, false);
    const std::string text = log.joined();
    EXPECT_NE(text.find("Configuration file:"), std::string::npos);
    EXPECT_NE(text.find("remote host"), std::string::npos);
    EXPECT_NE(text.find("ping 10"), std::string::npos);
    EXPECT_NE(text.find("auth-token\n"), std::string::npos);
    for (std::string_view secret : {"SESS_ID", "abc-def", "-def", "KEYLINE", "STRAYKEY", "PUSHEDTOKEN", "MIIB"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.level, LogLevel::verbose);
}

TEST(ProfileParserTest, MaskingAuthTokensHidesWholeTokens) {
    const struct {
        std::string_view text;
        std::string_view masked;
    } cases[] = {
        {"auth-token abc", "auth-token"},
        {"auth-token SESS_ID_AT_a-b_c==", "auth-token"},
        {"PUSH_REPLY,route 10.0.0.0,auth-token SESS-ID x,ping 10", "PUSH_REPLY,route 10.0.0.0,auth-token,ping 10"},
        {"auth-token-user dXNlcg==,auth-token t", "auth-token-user,auth-token"},
        {"a\nauth-token t\r\nb", "a\nauth-token\r\nb"},
        {"remote auth-token 1194", "remote auth-token 1194"},
    };
    for (const auto& c : cases) EXPECT_EQ(ConfigurationParser::maskingAuthTokens(c.text), c.masked) << c.text;
}

TEST(ProfileParserTest, SplitLines) {
    EXPECT_EQ(ConfigurationParser::splitLines("\xEF\xBB\xBF" "client\r\n\r\n  a\tb  c \xC2\xA0\n" "x\xE2\x80\xA8y\vz\f\n\n"),
              (std::vector<std::string>{"client", "a b  c", "x", "y", "z"}));
    EXPECT_EQ(ConfigurationParser::splitLines("bad\xff"), std::vector<std::string>{"bad\xEF\xBF\xBD"});
    EXPECT_TRUE(ConfigurationParser::splitLines(" \t\r\n").empty());
}

std::string encryptedKey(const char* passphrase, bool traditional) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase));
    const int len = static_cast<int>(std::strlen(passphrase));
    if (traditional) {
        PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_128_cbc(), pass, len, nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(bio.get(), key.get(), EVP_aes_128_cbc(), pass, len, nullptr, nullptr);
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

TEST(ProfileParserTest, EncryptedClientKeys) {
    for (bool traditional : {false, true}) {
        // The profile text loses the blank line of a traditional key; the parser restores it.
        const std::string profile = caBlock() + "<key>\n" + encryptedKey("secret", traditional) + "</key>\n";
        const auto parsed = ConfigurationParser::parsedFromContents(profile, std::string("secret"), std::nullopt, false);
        ASSERT_TRUE(parsed.configuration.clientKey()) << traditional;
        EXPECT_TRUE(parsed.configuration.clientKey()->pem.starts_with("-----BEGIN PRIVATE KEY-----")) << traditional;

        for (const std::optional<std::string>& passphrase : {std::optional<std::string>(), std::optional<std::string>("")}) {
            try {
                ConfigurationParser::parsedFromContents(profile, passphrase, std::nullopt, false);
                ADD_FAILURE();
            } catch (const ConfigurationError& error) {
                EXPECT_EQ(error.kind(), Case::encryptionPassphrase);
            }
        }
        try {
            ConfigurationParser::parsedFromContents(profile, std::string("wrong"), std::nullopt, false);
            ADD_FAILURE();
        } catch (const ConfigurationError& error) {
            EXPECT_EQ(error.kind(), Case::unableToDecrypt);
            EXPECT_TRUE(error.underlyingError());
        }
    }
    // A key that is not encrypted is taken as it is, whatever the passphrase.
    const std::string plain = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----";
    const auto parsed =
        ConfigurationParser::parsedFromContents(caBlock() + "<key>\n" + plain + "\n</key>\n", std::string("x"), std::nullopt, false);
    EXPECT_EQ(parsed.configuration.clientKey(), CryptoContainer(plain));
}

TEST(ProfileParserTest, ParsesFiles) {
    const orvinta::testing::TempFolder temporary;
    const auto& folder = temporary.path();
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return folder / name;
    };
    const auto utf8 = write("profile.ovpn", caBlock() + "remote host 1\n");
    const auto result = ConfigurationParser::parsedFromURL(utf8, std::nullopt, false);
    EXPECT_EQ(result.configuration.remotes(), std::vector{endpoint("host:UDP:1")});
    ASSERT_TRUE(result.url);
    EXPECT_EQ(result.url->absoluteString(), "file://" + utf8.string());

    std::string utf16 = "\xFF\xFE";
    for (char c : caBlock() + "remote h16\n") {
        utf16 += c;
        utf16 += '\0';
    }
    EXPECT_EQ(ConfigurationParser::parsedFromURL(write("utf16.ovpn", utf16), std::nullopt, false).configuration.remotes(),
              std::vector{endpoint("h16:UDP:1194")});
    EXPECT_THROW(ConfigurationParser::parsedFromURL(write("latin1.ovpn", caBlock() + "# caf\xe9\n"), std::nullopt, false),
                 std::runtime_error);
    EXPECT_THROW(ConfigurationParser::parsedFromURL(folder / "missing.ovpn", std::nullopt, false), std::system_error);
}

TEST(ProfileParserTest, ParsedProfilesRoundTripThroughJSON) {
    const std::string profile = caBlock() + block("tls-crypt", staticKeyLines()) +
                                "remote a.example 1194 udp\nremote 10.0.0.1 443 tcp\ncipher AES-256-GCM\nauth SHA512\n"
                                "ping 10\nscramble xormask k\nredirect-gateway def1 ipv6\ndhcp-option DNS 1.1.1.1\n";
    const auto configuration = ConfigurationParser::parsedFromContents(profile, std::nullopt, std::nullopt, false).configuration;
    EXPECT_EQ(orvinta::JSON::decoder().decode<Configuration>(orvinta::JSON::encoder().encode(configuration)), configuration);
}

}  // namespace
