#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "Samples.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

const std::string baseDirectives = "client\ndev tun\nremote vpn.example.com\nauth-user-pass\n";
const std::string caBlock = block("ca", certificatePEM);
const std::string certificateLogin = block("cert", certificatePEM) + block("key", clientKeyPEM);

// A profile of the base directives with more lines, and the CA block.
std::string profile(const std::string& extra = "", const std::string& blocks = caBlock,
                    const std::string& directives = baseDirectives) {
    return directives + extra + blocks;
}

PersonalOpenVPN baseOpenVPN() {
    PersonalOpenVPN out;
    out.configuration = baseDirectives + caBlock;
    out.remoteCount = 1;
    out.serverPollTimeout = 10;
    out.endpointHost = "vpn.example.com";
    out.endpointPort = 1194;
    out.transport = "udp";
    out.peerName = "vpn.example.com";
    out.commonName = false;
    out.needsCredentials = true;
    return out;
}

struct OpenVPNAccepted {
    std::string label;
    std::string text;
    std::function<void(PersonalOpenVPN&)> expect;
};

TEST(OpenVPNImport, AcceptedProfiles) {
    std::string remotes32;
    for (int i = 0; i < 32; ++i) remotes32 += "remote vpn" + std::to_string(i) + ".example.com\n";

    // Comments and blank lines everywhere, blocks before and between
    // directives, trailing white space, a comment inside a block.
    const std::string interleaved =
        "# exported profile\r\n"
        "<ca>\r\n" + certificatePEM.substr(0, 28) + "# inside a block\n; also\n" + certificatePEM.substr(28) +
        "</ca>\n"
        "tls-client  \n"
        "\n"
        "dev\ttun\n"
        "<cert>\n" + certificatePEM + "</cert>\n"
        "; remark\n"
        "remote 203.0.113.9 443 tcp-client \n"
        "remote 2001:db8::9 1194 udp6\n"
        "server-poll-timeout 5\n"
        "push-peer-info\n"
        "<tls-auth>\n" + staticKey() + "</tls-auth>\n"
        "key-direction 1\n"
        "verify-x509-name server.example.com name\n"
        "<key>\n" + clientKeyPEM + "</key>\n"
        "dhcp-option DNS 10.8.0.1\n"
        "dhcp-option\tDNS\tFD00::0053\n"
        "cipher AES-256-GCM:AES-128-GCM\n"
        "data-ciphers AES-256-GCM:AES-128-GCM:AES-256-CBC\n"
        "data-ciphers-fallback AES-128-CBC\n"
        "ncp-ciphers AES-192-GCM:AES-192-CBC:\n"
        "auth SHA512\n"
        "tls-version-min 1.2\n"
        "allow-compression no\n"
        "remote-cert-tls server\n"
        "dev-type tun\n"
        "nobind\npersist-key\npersist-tun\nauth-nocache\nremote-random\n"
        "resolv-retry infinite\nverb 3\nmute 20\nexplicit-exit-notify 1\nredirect-gateway def1 bypass-dhcp\n"
        "ping 10\nping-restart 60\nkeepalive 10 60\nreneg-sec 0\ntun-mtu 1500\nsndbuf 0\nrcvbuf 0\n";
    const std::string normalised =
        "tls-client\n"
        "dev\ttun\n"
        "remote 203.0.113.9 443 tcp-client\n"
        "remote 2001:db8::9 1194 udp6\n"
        "key-direction 1\n"
        "verify-x509-name server.example.com name\n"
        "dhcp-option DNS 10.8.0.1\n"
        "dhcp-option\tDNS\tFD00::0053\n"
        "cipher AES-256-GCM:AES-128-GCM\n"
        "data-ciphers AES-256-GCM:AES-128-GCM:AES-256-CBC\n"
        "data-ciphers-fallback AES-128-CBC\n"
        "ncp-ciphers AES-192-GCM:AES-192-CBC:\n"
        "auth SHA512\n"
        "tls-version-min 1.2\n"
        "allow-compression no\n"
        "remote-cert-tls server\n"
        "dev-type tun\n"
        "nobind\npersist-key\npersist-tun\nauth-nocache\nremote-random\n"
        "resolv-retry infinite\nverb 3\nmute 20\nexplicit-exit-notify 1\nredirect-gateway def1 bypass-dhcp\n"
        "ping 10\nping-restart 60\nkeepalive 10 60\nreneg-sec 0\ntun-mtu 1500\nsndbuf 0\nrcvbuf 0\n" +
        caBlock + block("cert", certificatePEM) + block("key", clientKeyPEM) + block("tls-auth", staticKey());

    const std::vector<OpenVPNAccepted> cases{
        {"minimal", profile(), [](PersonalOpenVPN&) {}},
        {"remote with port and TCP", profile("", caBlock, "client\ndev tun\nremote vpn.example.com 443 tcp-client\nauth-user-pass\n"),
         [](PersonalOpenVPN& r) {
             r.configuration = "client\ndev tun\nremote vpn.example.com 443 tcp-client\nauth-user-pass\n" + caBlock;
             r.endpointPort = 443;
             r.transport = "tcp";
         }},
        {"transport from proto", profile("proto tcp4\n"),
         [](PersonalOpenVPN& r) {
             r.configuration = baseDirectives + "proto tcp4\n" + caBlock;
             r.transport = "tcp";
         }},
        {"remote protocol wins over proto", profile("proto tcp\n", caBlock, "client\ndev tun\nremote h.example 1 udp4\nauth-user-pass\n"),
         [](PersonalOpenVPN& r) {
             r.configuration = "client\ndev tun\nremote h.example 1 udp4\nauth-user-pass\nproto tcp\n" + caBlock;
             r.endpointHost = r.peerName = "h.example";
             r.endpointPort = 1;
         }},
        {"interleaved comments and blocks", interleaved,
         [&](PersonalOpenVPN& r) {
             r.configuration = normalised;
             r.remoteCount = 2;
             r.serverPollTimeout = 5;
             r.endpointHost = "203.0.113.9";
             r.endpointPort = 443;
             r.transport = "tcp";
             r.peerName = "server.example.com";
             r.commonName = true;
             r.needsCredentials = false;
             r.dnsServers = {"10.8.0.1", "fd00::53"};
         }},
        {"certificate with credentials too", profile("", caBlock + certificateLogin),
         [](PersonalOpenVPN& r) { r.configuration = baseDirectives + caBlock + certificateLogin; }},
        {"32 remotes, longest poll timeout", profile("server-poll-timeout 120\n", caBlock, "client\ndev tun\nauth-user-pass\n" + remotes32),
         [&](PersonalOpenVPN& r) {
             r.configuration = "client\ndev tun\nauth-user-pass\n" + remotes32 + caBlock;
             r.remoteCount = 32;
             r.serverPollTimeout = 120;
             r.endpointHost = r.peerName = "vpn0.example.com";
         }},
        {"tls-crypt", profile("", caBlock + block("tls-crypt", staticKey())),
         [](PersonalOpenVPN& r) { r.configuration = baseDirectives + caBlock + block("tls-crypt", staticKey()); }},
        {"tls-crypt-v2, smallest and largest", profile("", caBlock + block("tls-crypt-v2", cryptV2Key(547, 291))),
         [](PersonalOpenVPN& r) { r.configuration = baseDirectives + caBlock + block("tls-crypt-v2", cryptV2Key(547, 291)); }},
        {"tls-crypt-v2 of 1280 bytes", profile("", caBlock + block("tls-crypt-v2", cryptV2Key(1280, 1024))),
         [](PersonalOpenVPN& r) { r.configuration = baseDirectives + caBlock + block("tls-crypt-v2", cryptV2Key(1280, 1024)); }},
        {"key direction is not examined without tls-auth", profile("key-direction both ways\n"),
         [](PersonalOpenVPN& r) { r.configuration = baseDirectives + "key-direction both ways\n" + caBlock; }},
    };
    for (const auto& c : cases) {
        PersonalOpenVPN expected = baseOpenVPN();
        c.expect(expected);
        try {
            EXPECT_EQ(PersonalImport::openVPN(c.text), expected) << c.label;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.label << ": " << error.what();
        }
    }
}

struct OpenVPNRefused {
    std::string label;
    std::string text;
    std::string error;
};

TEST(OpenVPNImport, RefusedProfiles) {
    std::string remotes33;
    for (int i = 0; i < 33; ++i) remotes33 += "remote vpn" + std::to_string(i) + ".example.com\n";
    const std::string encryptedKey =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\nbm90\n-----END RSA PRIVATE KEY-----\n";
    const std::string unknownHeaderKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90\n-----END OPENSSH PRIVATE KEY-----\n";
    const std::string certificateWith = block("cert", certificatePEM);

    const std::vector<OpenVPNRefused> cases{
        // Reading pass.
        {"empty", "", "invalid"},
        {"only comments", "# nothing\n; here\n", "invalid"},
        {"NUL", profile() + std::string(1, '\0'), "invalid"},
        {"compression directive", profile("compress lz4\n"), "unsupportedOption(compress)"},
        {"proxy directive", profile("http-proxy proxy.example 8080\n"), "unsupportedOption(http-proxy)"},
        {"directive names are case-sensitive", profile("Verb 3\n"), "unsupportedOption(Verb)"},
        {"WireGuard section", "[Peer]\n" + profile(), "unsupportedOption([Peer])"},
        {"PEM line outside its block", profile("MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\n"), "invalid"},
        {"static key line outside its block", profile("0f1e2d3c4b5a69788796a5b4c3d2e1f0\n"), "invalid"},
        {"double quote", profile("verb \"3\"\n"), "unsupportedOption(verb)"},
        {"apostrophe", profile("remote-cert-tls 'server'\n"), "unsupportedOption(remote-cert-tls)"},
        {"backslash", profile("resolv-retry in\\finite\n"), "unsupportedOption(resolv-retry)"},
        {"repeated directive", profile("verb 3\nverb 4\n"), "unsupportedOption(verb)"},
        {"repeated flag", profile("client\n"), "unsupportedOption(client)"},
        {"connection block", profile("<connection>\nremote a.example\n</connection>\n"), "unsupported"},
        {"block repeated", profile("", caBlock + caBlock), "unsupported"},
        {"closing tag outside a block", profile("</ca>\n"), "unsupported"},
        {"malformed tag line", profile("<ca\n"), "unsupported"},
        {"tag line with more", profile("", "<ca> x\n" + certificatePEM + "</ca>\n"), "unsupported"},
        {"tag inside a block", profile("", "<ca>\n" + certificatePEM + "<key>\n</ca>\n"), "invalid"},
        {"block left open", profile("", "<ca>\n" + certificatePEM), "invalid"},
        // Checks.
        {"no CA", profile("", ""), "invalid"},
        {"no client", profile("", caBlock, "dev tun\nremote vpn.example.com\nauth-user-pass\n"), "invalid"},
        {"no remote", profile("", caBlock, "client\ndev tun\nauth-user-pass\n"), "invalid"},
        {"33 remotes", profile("", caBlock, "client\ndev tun\nauth-user-pass\n" + remotes33), "invalid"},
        {"first remote without host", profile("", caBlock, "client\ndev tun\nremote\nauth-user-pass\n"), "invalid"},
        {"trailing comment on a remote", profile("", caBlock, "client\ndev tun\nremote vpn.example.com 1194 udp # office\nauth-user-pass\n"),
         "invalid"},
        {"CA that is no certificate", profile("", block("ca", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")),
         "problem:config_unsupported"},
        {"CA bundle", profile("", block("ca", certificatePEM + certificatePEM)), "problem:config_unsupported"},
        {"credentials from a file", profile("", caBlock, "client\ndev tun\nremote vpn.example.com\nauth-user-pass creds.txt\n"),
         "unsupported"},
        {"certificate without key", profile("", caBlock + certificateWith), "invalid"},
        {"key without certificate", profile("", caBlock + block("key", clientKeyPEM)), "invalid"},
        {"no client authentication", profile("", caBlock, "client\ndev tun\nremote vpn.example.com\n"), "invalid"},
        {"client certificate that is no certificate",
         profile("", caBlock + block("cert", clientKeyPEM) + block("key", clientKeyPEM)), "problem:config_unsupported"},
        {"encrypted private key", profile("", caBlock + certificateWith + block("key", encryptedKey)), "unsupported"},
        {"PKCS#8 encrypted key",
         profile("", caBlock + certificateWith +
                         block("key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nbm90\n-----END ENCRYPTED PRIVATE KEY-----\n")),
         "unsupported"},
        {"other key header", profile("", caBlock + certificateWith + block("key", unknownHeaderKey)), "unsupported"},
        {"key over 32 KiB",
         profile("", caBlock + certificateWith +
                         block("key", "-----BEGIN PRIVATE KEY-----\n" + std::string(32768, 'A') + "\n-----END PRIVATE KEY-----\n")),
         "unsupported"},
        {"no dev", profile("", caBlock, "client\nremote vpn.example.com\nauth-user-pass\n"), "unsupported"},
        {"dev tap", profile("", caBlock, "client\ndev tap\nremote vpn.example.com\nauth-user-pass\n"), "unsupported"},
        {"dev tun0", profile("", caBlock, "client\ndev tun0\nremote vpn.example.com\nauth-user-pass\n"), "unsupported"},
        {"dev-type tap", profile("dev-type tap\n"), "unsupported"},
        {"remote-cert-tls client", profile("remote-cert-tls client\n"), "unsupported"},
        {"bad proto", profile("proto sctp\n"), "unsupportedOption(proto)"},
        {"proto with two arguments", profile("proto udp tcp\n"), "unsupportedOption(proto)"},
        {"remote with four arguments", profile("remote b.example 1 udp x\n"), "invalid"},
        {"remote host with '_'", profile("remote b_c.example\n"), "invalid"},
        {"remote port 0", profile("remote b.example 0\n"), "invalid"},
        {"remote port 65536", profile("remote b.example 65536\n"), "invalid"},
        {"remote port signed", profile("remote b.example +443\n"), "invalid"},
        {"remote protocol", profile("remote b.example 443 sctp\n"), "unsupportedOption(remote)"},
        {"server-poll-timeout 121", profile("server-poll-timeout 121\n"), "invalid"},
        {"server-poll-timeout 0", profile("server-poll-timeout 0\n"), "invalid"},
        {"server-poll-timeout without value", profile("server-poll-timeout\n"), "invalid"},
        {"cipher outside the list", profile("cipher BF-CBC\n"), "unsupported"},
        {"one bad cipher among good", profile("data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"), "unsupported"},
        {"empty cipher list", profile("data-ciphers :\n"), "unsupported"},
        {"two cipher arguments", profile("cipher AES-256-GCM AES-128-GCM\n"), "unsupported"},
        {"auth MD5", profile("auth MD5\n"), "unsupported"},
        {"tls-version-min with fallback", profile("tls-version-min 1.2 or-highest\n"), "unsupported"},
        {"tls-version-min 1.3", profile("tls-version-min 1.3\n"), "unsupported"},
        {"allow-compression yes", profile("allow-compression yes\n"), "unsupported"},
        {"flag with argument", profile("nobind 1\n"), "unsupported"},
        {"push-peer-info with argument", profile("push-peer-info yes\n"), "unsupported"},
        {"short static key", profile("key-direction 1\n", caBlock + block("tls-auth", staticKey(510))), "invalid"},
        {"static key without end line",
         profile("", caBlock + block("tls-crypt", staticKey().substr(0, staticKey().size() - 36))), "invalid"},
        {"verify-x509-name with one argument", profile("verify-x509-name server.example.com\n"), "unsupported"},
        {"verify-x509-name by subject", profile("verify-x509-name server.example.com subject\n"), "unsupported"},
        {"verify-x509-name too long", profile("verify-x509-name " + std::string(254, 'a') + " name\n"), "unsupported"},
        {"DHCP option other than DNS", profile("dhcp-option DOMAIN example.com\n"), "unsupported"},
        {"DHCP option with tabs", profile("dhcp-option\tDOMAIN-SEARCH\texample.com\n"), "unsupported"},
        {"DNS with two addresses", profile("dhcp-option DNS 10.8.0.1 10.8.0.2\n"), "unsupported"},
        {"DNS host name", profile("dhcp-option DNS dns.example.com\n"), "problem:config_unsupported"},
        {"DNS loopback", profile("dhcp-option DNS 127.0.0.53\n"), "problem:config_unsupported"},
        {"five DNS servers",
         profile("dhcp-option DNS 1.1.1.1\ndhcp-option DNS 1.0.0.1\ndhcp-option DNS 8.8.8.8\ndhcp-option DNS 8.8.4.4\n"
                 "dhcp-option DNS 9.9.9.9\n"),
         "problem:config_unsupported"},
        {"two wrappers", profile("key-direction 1\n", caBlock + block("tls-auth", staticKey()) + block("tls-crypt", staticKey())),
         "unsupported"},
        {"tls-crypt-v2 trailer wrong", profile("", caBlock + block("tls-crypt-v2", cryptV2Key(600, 600))), "invalid"},
        {"tls-crypt-v2 too short", profile("", caBlock + block("tls-crypt-v2", cryptV2Key(546, 290))), "invalid"},
        {"tls-crypt-v2 too long", profile("", caBlock + block("tls-crypt-v2", cryptV2Key(1281, 1025))), "invalid"},
        {"tls-auth without key-direction", profile("", caBlock + block("tls-auth", staticKey())), "unsupported"},
        {"tls-auth with key-direction 2", profile("key-direction 2\n", caBlock + block("tls-auth", staticKey())), "unsupported"},
        {"tls-auth with key-direction 1", profile("key-direction 1\n", caBlock + block("tls-auth", staticKey())), "ok"},
        // The first failing check decides.
        {"dev before proto", profile("proto sctp\n", caBlock, "client\ndev tap\nremote vpn.example.com\nauth-user-pass\n"),
         "unsupported"},
        {"remote before cipher", profile("cipher BF-CBC\nremote b.example 0\n"), "invalid"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { PersonalImport::openVPN(c.text); }), c.error) << c.label;
    }
}

TEST(OpenVPNImport, StartupTimeout) {
    PersonalOpenVPN profile;
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases{
        {1, 10, 46}, {2, 10, 62}, {1, 120, 156}, {32, 120, 180}, {9, 10, 174}, {10, 10, 180}};
    for (const auto& [remotes, poll, seconds] : cases) {
        profile.remoteCount = remotes;
        profile.serverPollTimeout = poll;
        EXPECT_EQ(profile.startupTimeout(), seconds) << remotes << " " << poll;
    }
}

TEST(OpenVPNImport, NormalisedTextReadsBackTheSame) {
    const std::string text =
        profile("server-poll-timeout 7\npush-peer-info\n# c\ndhcp-option DNS 10.8.0.1\n",
                caBlock + block("tls-crypt", staticKey()));
    const auto first = PersonalImport::openVPN(text);
    const auto second = PersonalImport::openVPN(first.configuration);
    EXPECT_EQ(second.configuration, first.configuration);
    EXPECT_EQ(second.serverPollTimeout, 10);
}

}  // namespace
