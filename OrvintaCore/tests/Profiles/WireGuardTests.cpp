#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "OrvintaCore/Core/BuildSettings.hpp"
#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "Samples.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

// A WireGuard file; an absent field leaves its line out.
struct WG {
    std::optional<std::string> privateKey = alicePrivate;
    std::optional<std::string> address = "10.7.0.2/32";
    std::string interfaceExtra;
    std::optional<std::string> publicKey = bobPublic;
    std::optional<std::string> endpoint = "vpn.example.com:51820";
    std::optional<std::string> allowedIPs = "0.0.0.0/0";
    std::string peerExtra;

    template <class Member, class Value>
    WG set(Member WG::*member, Value value) const {
        WG copy = *this;
        copy.*member = std::move(value);
        return copy;
    }
    WG without(std::optional<std::string> WG::*member) const {
        WG copy = *this;
        copy.*member = std::nullopt;
        return copy;
    }

    std::string text() const {
        std::string out = "[Interface]\n";
        if (privateKey) out += "PrivateKey = " + *privateKey + "\n";
        if (address) out += "Address = " + *address + "\n";
        out += interfaceExtra;
        out += "\n[Peer]\n";
        if (publicKey) out += "PublicKey = " + *publicKey + "\n";
        if (endpoint) out += "Endpoint = " + *endpoint + "\n";
        if (allowedIPs) out += "AllowedIPs = " + *allowedIPs + "\n";
        out += peerExtra;
        return out;
    }
};

PersonalWireGuard baseWireGuard() {
    PersonalWireGuard out;
    out.privateKey = alicePrivate;
    out.publicKey = bobPublic;
    out.endpointHost = "vpn.example.com";
    out.endpointPort = 51820;
    out.addresses = {"10.7.0.2/32"};
    out.routes = {"0.0.0.0/0"};
    out.mtu = 1420;
    out.keepalive = 0;
    return out;
}

struct WireGuardAccepted {
    std::string label;
    std::string text;
    std::function<void(PersonalWireGuard&)> expect;
};

TEST(WireGuardParser, AcceptedFiles) {
    const std::string sameAsBase =
        "\xEF\xBB\xBF# exported\r\n"
        "[Peer]\r\n"
        "\tPublicKey=" + bobPublic + "\r\n"
        "Endpoint = vpn.example.com:51820 # home\r\n"
        "AllowedIPs = 0.0.0.0/0\u00A0\r\n"
        "; note\r\n"
        "\r\n"
        "[Interface]\r\n"
        "SaveConfig = TRUE\r\n"
        "PrivateKey = " + alicePrivate + "\u2028"
        "Address = 10.7.0.2/32\r\n";
    const std::vector<WireGuardAccepted> cases{
        {"plain", WG().text(), [](PersonalWireGuard&) {}},
        {"BOM, CR LF, comments, peer first, SaveConfig, Unicode spaces", sameAsBase, [](PersonalWireGuard&) {}},
        {"dual stack on two Address lines",
         WG().set(&WG::address, "10.7.0.5/24").set(&WG::interfaceExtra, "Address = FD00::0002/64\nMTU = 1280\n").set(&WG::allowedIPs, "0.0.0.0/0, ::/0")
             .text(),
         [](PersonalWireGuard& r) {
             r.addresses = {"10.7.0.5/24", "fd00::2/64"};
             r.routes = {"0.0.0.0/0", "::/0"};
             r.mtu = 1280;
         }},
        {"routes lose their host bits, in file order",
         WG().set(&WG::allowedIPs, "10.0.0.5/24,0.0.0.0/0").set(&WG::peerExtra, "AllowedIPs = 2001:db8::7/32\n").text(),
         [](PersonalWireGuard& r) { r.routes = {"10.0.0.0/24", "0.0.0.0/0", "2001:db8::/32"}; }},
        {"IPv6 endpoint in brackets", WG().set(&WG::endpoint, "[2001:DB8::1]:443").text(),
         [](PersonalWireGuard& r) {
             r.endpointHost = "2001:DB8::1";
             r.endpointPort = 443;
         }},
        {"IPv4 endpoint", WG().set(&WG::endpoint, "203.0.113.9:1").text(),
         [](PersonalWireGuard& r) {
             r.endpointHost = "203.0.113.9";
             r.endpointPort = 1;
         }},
        {"DNS servers canonical, joined over lines",
         WG().set(&WG::interfaceExtra, "DNS = 1.1.1.1, 2606:4700:4700:0:0:0:0:1111\nDNS = 10.7.0.1\n").set(&WG::allowedIPs, "0.0.0.0/0, ::/0")
             .text(),
         [](PersonalWireGuard& r) {
             r.routes = {"0.0.0.0/0", "::/0"};
             r.dnsServers = {"1.1.1.1", "2606:4700:4700::1111", "10.7.0.1"};
         }},
        {"zero preshared key, keep-alive off in capitals",
         WG().set(&WG::peerExtra, "PresharedKey = " + zeroKey + "\nPersistentKeepalive = OFF\n").text(),
         [](PersonalWireGuard& r) { r.presharedKey = zeroKey; }},
        {"keep-alive and MTU limits", WG().set(&WG::interfaceExtra, "MTU = 9000\n").set(&WG::peerExtra, "PersistentKeepalive = 65535\n").text(),
         [](PersonalWireGuard& r) {
             r.mtu = 9000;
             r.keepalive = 65535;
         }},
        {"smallest MTU, signed numbers", WG().set(&WG::interfaceExtra, "MTU = +576\n").set(&WG::peerExtra, "PersistentKeepalive = +25\n").text(),
         [](PersonalWireGuard& r) {
             r.mtu = 576;
             r.keepalive = 25;
         }},
        {"SaveConfig false", WG().set(&WG::interfaceExtra, "SaveConfig = false\n").text(), [](PersonalWireGuard&) {}},
    };
    for (const auto& c : cases) {
        PersonalWireGuard expected = baseWireGuard();
        c.expect(expected);
        try {
            EXPECT_EQ(PersonalImport::wireGuard(c.text), expected) << c.label;
        } catch (const std::exception& error) {
            ADD_FAILURE() << c.label << ": " << error.what();
        }
    }
}

struct WireGuardRefused {
    std::string label;
    std::string text;
    std::string error;
};

TEST(WireGuardParser, RefusedFiles) {
    std::string routes17 = "0.0.0.0/0";
    for (int i = 1; i <= 16; ++i) routes17 += ", 10." + std::to_string(i) + ".0.0/16";
    const std::vector<WireGuardRefused> cases{
        // Text rules.
        {"empty", "", "invalid"},
        {"NUL", WG().text() + std::string(1, '\0'), "invalid"},
        {"not UTF-8", WG().text() + "# \xC3\x28\n", "invalid"},
        {"over the size limit", WG().text() + std::string(PersonalImport::maxBytes, '#'), "invalid"},
        // Sections and keys.
        {"listen port", WG().set(&WG::interfaceExtra, "ListenPort = 51820\n").text(), "unsupportedOption(ListenPort)"},
        {"hook command", WG().set(&WG::interfaceExtra, "PostUp = iptables -A FORWARD\n").text(), "unsupportedOption(PostUp)"},
        {"firewall mark", WG().set(&WG::interfaceExtra, "FwMark = 0x1\n").text(), "unsupportedOption(FwMark)"},
        {"peer key in the interface", WG().set(&WG::interfaceExtra, "PersistentKeepalive = 25\n").text(),
         "unsupportedOption(PersistentKeepalive)"},
        {"SaveConfig in the peer", WG().set(&WG::peerExtra, "SaveConfig = true\n").text(), "unsupportedOption(SaveConfig)"},
        {"key before any section", "PrivateKey = " + alicePrivate + "\n" + WG().without(&WG::privateKey).text(),
         "unsupportedOption(PrivateKey)"},
        {"key names are case-sensitive", WG().set(&WG::interfaceExtra, "mtu = 1400\n").text(), "unsupportedOption(mtu)"},
        {"repeated key", WG().set(&WG::peerExtra, "PublicKey = " + bobPublic + "\n").text(), "unsupportedOption(PublicKey)"},
        {"key material where a key name belongs", WG().set(&WG::peerExtra, alicePrivate + " extra\n").text(), "invalid"},
        {"second peer", WG().text() + "[Peer]\n", "unsupported"},
        {"second interface", WG().text() + "[Interface]\n", "unsupported"},
        {"other section", WG().text() + "[Peers]\n", "unsupported"},
        {"header in lower case", "[interface]\n" + WG().text(), "unsupported"},
        {"line without '='", WG().set(&WG::interfaceExtra, "Address\n").text(), "invalid"},
        {"empty value", WG().set(&WG::interfaceExtra, "DNS =\n").text(), "invalid"},
        {"value that is only a comment", WG().set(&WG::interfaceExtra, "DNS = # none\n").text(), "invalid"},
        {"bad SaveConfig", WG().set(&WG::interfaceExtra, "SaveConfig = yes\n").text(), "invalid"},
        // Required keys and keys.
        {"no private key", WG().without(&WG::privateKey).text(), "invalid"},
        {"no public key", WG().without(&WG::publicKey).text(), "invalid"},
        {"no endpoint", WG().without(&WG::endpoint).text(), "invalid"},
        {"no address", WG().without(&WG::address).text(), "invalid"},
        {"no allowed IPs", WG().without(&WG::allowedIPs).text(), "invalid"},
        {"private key too short", WG().set(&WG::privateKey, alicePrivate.substr(0, 40) + "A=").text(), "invalid"},
        {"private key without padding", WG().set(&WG::privateKey, alicePrivate.substr(0, 43)).text(), "invalid"},
        {"private key not canonical", WG().set(&WG::privateKey, alicePrivate.substr(0, 42) + "p=").text(), "invalid"},
        {"zero public key", WG().set(&WG::publicKey, zeroKey).text(), "invalid"},
        {"zero private key", WG().set(&WG::privateKey, zeroKey).text(), "invalid"},
        {"peer is the interface itself", WG().set(&WG::publicKey, alicePublic).text(), "invalid"},
        {"short preshared key", WG().set(&WG::peerExtra, "PresharedKey = AAAA\n").text(), "invalid"},
        // Endpoint.
        {"endpoint without port", WG().set(&WG::endpoint, "vpn.example.com").text(), "invalid"},
        {"endpoint with empty port", WG().set(&WG::endpoint, "vpn.example.com:").text(), "invalid"},
        {"endpoint port 0", WG().set(&WG::endpoint, "vpn.example.com:0").text(), "invalid"},
        {"endpoint port 65536", WG().set(&WG::endpoint, "vpn.example.com:65536").text(), "invalid"},
        {"endpoint with path", WG().set(&WG::endpoint, "vpn.example.com:51820/x").text(), "invalid"},
        {"endpoint with a slash", WG().set(&WG::endpoint, "vpn.example.com:51820/").text(), "invalid"},
        {"endpoint with user", WG().set(&WG::endpoint, "me@vpn.example.com:51820").text(), "invalid"},
        {"endpoint with query", WG().set(&WG::endpoint, "vpn.example.com:51820?a=1").text(), "invalid"},
        {"IPv6 endpoint without brackets", WG().set(&WG::endpoint, "2001:db8::1:51820").text(), "invalid"},
        {"endpoint with zone", WG().set(&WG::endpoint, "[fe80::1%25eth0]:51820").text(), "invalid"},
        {"endpoint host with '_'", WG().set(&WG::endpoint, "my_vpn.example.com:51820").text(), "invalid"},
        {"endpoint host with trailing dot", WG().set(&WG::endpoint, "vpn.example.com.:51820").text(), "invalid"},
        {"endpoint host with escape", WG().set(&WG::endpoint, "vpn.ex%61mple.com:51820").text(), "invalid"},
        {"endpoint with white space", WG().set(&WG::endpoint, "vpn example.com:51820").text(), "invalid"},
        // Addresses and routes.
        {"address without length", WG().set(&WG::address, "10.7.0.2").text(), "problem:config_unsupported"},
        {"route that is no prefix", WG().set(&WG::allowedIPs, "0.0.0.0/0, vpn.example.com/32").text(),
         "problem:config_unsupported"},
        {"empty list piece", WG().set(&WG::allowedIPs, "0.0.0.0/0, ,::/0").text(), "problem:config_unsupported"},
        {"bad address before full-tunnel check", WG().set(&WG::address, "10.7.0.2").set(&WG::allowedIPs, "10.0.0.0/8").text(),
         "problem:config_unsupported"},
        {"two IPv4 addresses", WG().set(&WG::address, "10.7.0.2/32, 10.7.0.3/32").text(), "invalid"},
        {"three addresses", WG().set(&WG::address, "10.7.0.2/32, fd00::2/128, 10.7.0.3/32").set(&WG::allowedIPs, "0.0.0.0/0, ::/0").text(),
         "invalid"},
        {"same address twice", WG().set(&WG::address, "10.7.0.2/32,10.7.0.2/32").text(), "invalid"},
        {"routes equal after masking", WG().set(&WG::allowedIPs, "10.0.0.1/24, 10.0.0.2/24, 0.0.0.0/0").text(), "invalid"},
        {"17 routes", WG().set(&WG::allowedIPs, routes17).text(), "invalid"},
        {"split default route", WG().set(&WG::allowedIPs, "0.0.0.0/1, 128.0.0.0/1").text(), "fullTunnel"},
        {"IPv6 address alone", WG().set(&WG::address, "fd00::2/128").set(&WG::allowedIPs, "0.0.0.0/0, ::/0").text(), "fullTunnel"},
        {"IPv6 address without ::/0", WG().set(&WG::address, "10.7.0.2/32, fd00::2/128").set(&WG::interfaceExtra, "MTU = 1280\n").text(),
         "fullTunnel"},
        // MTU and keep-alive.
        {"MTU 575", WG().set(&WG::interfaceExtra, "MTU = 575\n").text(), "invalid"},
        {"MTU 9001", WG().set(&WG::interfaceExtra, "MTU = 9001\n").text(), "invalid"},
        {"MTU not a number", WG().set(&WG::interfaceExtra, "MTU = auto\n").text(), "invalid"},
        {"MTU 1279 with IPv6",
         WG().set(&WG::address, "10.7.0.2/32, fd00::2/128").set(&WG::interfaceExtra, "MTU = 1279\n").set(&WG::allowedIPs, "0.0.0.0/0, ::/0")
             .text(),
         "invalid"},
        {"IPv6 with the default MTU", WG().set(&WG::address, "10.7.0.2/32, fd00::2/128").set(&WG::allowedIPs, "0.0.0.0/0, ::/0").text(),
         "ok"},
        {"keep-alive -1", WG().set(&WG::peerExtra, "PersistentKeepalive = -1\n").text(), "invalid"},
        {"keep-alive 65536", WG().set(&WG::peerExtra, "PersistentKeepalive = 65536\n").text(), "invalid"},
        {"keep-alive word", WG().set(&WG::peerExtra, "PersistentKeepalive = never\n").text(), "invalid"},
        // DNS.
        {"DNS with length", WG().set(&WG::interfaceExtra, "DNS = 1.1.1.1/32\n").text(), "problem:config_unsupported"},
        {"DNS host name", WG().set(&WG::interfaceExtra, "DNS = dns.example.com\n").text(), "problem:config_unsupported"},
        {"five DNS servers", WG().set(&WG::interfaceExtra, "DNS = 1.1.1.1, 1.0.0.1, 8.8.8.8, 8.8.4.4, 9.9.9.9\n").text(),
         "problem:config_unsupported"},
        {"loopback DNS", WG().set(&WG::interfaceExtra, "DNS = 127.0.0.1\n").text(), "problem:config_unsupported"},
        {"IPv6 DNS outside the routes", WG().set(&WG::interfaceExtra, "DNS = 2606:4700:4700::1111\n").text(),
         "problem:config_unsupported"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { PersonalImport::wireGuard(c.text); }), c.error) << c.label;
    }
}

TEST(WireGuardParser, LargestFileIsRead) {
    std::string text = WG().text();
    text += std::string(PersonalImport::maxBytes - text.size() - 1, '#') + "\n";
    ASSERT_EQ(text.size(), PersonalImport::maxBytes);
    EXPECT_EQ(PersonalImport::wireGuard(text), baseWireGuard());
}

TEST(WireGuardParser, ErrorsNeverCarryKeyMaterial) {
    const std::string text = WG().set(&WG::peerExtra, "PrivateKey: " + alicePrivate + " x = y\n").text();
    try {
        PersonalImport::wireGuard(text);
        FAIL() << "accepted";
    } catch (const PersonalVPNError& error) {
        EXPECT_EQ(error.kind(), PersonalVPNError::Kind::invalid);
        EXPECT_EQ(std::string(error.what()).find(alicePrivate.substr(0, 16)), std::string::npos);
        EXPECT_EQ(error.errorDescription().find(alicePrivate.substr(0, 16)), std::string::npos);
    }
}

TEST(WireGuardParser, ConnectionRecord) {
    auto profile = baseWireGuard();
    profile.addresses = {"10.7.0.5/24", "fd00::2/64"};
    profile.routes = {"0.0.0.0/0", "::/0"};
    profile.dnsServers = {"10.7.0.1"};
    profile.presharedKey = zeroKey;
    profile.keepalive = 25;

    Connection expected;
    expected.protocol = "wireguard";
    expected.endpoint_host = "vpn.example.com";
    expected.endpoint_port = 51820;
    expected.server_public_key = bobPublic;
    expected.tunnel_addresses = {"10.7.0.5/32", "fd00::2/128"};
    expected.allowed_ips = {"0.0.0.0/0", "::/0"};
    expected.dns_servers = {"10.7.0.1"};
    expected.mtu = 1420;
    EXPECT_EQ(profile.connection(PersonalDNS::configuration), expected);

    expected.dns_servers = {std::string(BuildSettings::personalDNSServers[0]),
                            std::string(BuildSettings::personalDNSServers[1])};
    EXPECT_EQ(profile.connection(PersonalDNS::encrypted), expected);
}

TEST(WireGuardParser, CodedFormOmitsAnAbsentPresharedKey) {
    const auto coded = JSON::encoder().encode(baseWireGuard());
    EXPECT_EQ(coded.find("presharedKey"), std::string::npos);
    EXPECT_EQ(JSON::decoder().decode<PersonalWireGuard>(coded), baseWireGuard());
}

}  // namespace
