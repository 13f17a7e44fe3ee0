#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvintaCore/Tunnel/PersonalImport.hpp"
#include "Samples.hpp"

using namespace orvinta;
using namespace orvinta::testing;

namespace {

TEST(ProfileLines, SplittingTrimmingAndDropping) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"a\nb", {"a", "b"}},
        {"\xEF\xBB\xBF" "a\r\nb\r\n", {"a", "b"}},
        {"a\rb\vc\fd\u0085e\u2028f\u2029g", {"a", "b", "c", "d", "e", "f", "g"}},
        {" \t a b \u00A0\u3000\n", {"a b"}},
        {"# c\n; c\n  # indented comment\nx # kept\n\n\n", {"x # kept"}},
        {"\xEF\xBB\xBF", {}},
        {"\n \n", {}},
        // Only a leading mark is dropped.
        {"a\n\xEF\xBB\xBF" "b", {"a", "\xEF\xBB\xBF" "b"}},
    };
    for (const auto& [text, lines] : cases) {
        EXPECT_EQ(PersonalImport::profileLines(text), lines) << text;
    }
    for (const std::string& bad : std::vector<std::string>{std::string(), std::string("a\0b", 3), std::string("\xFF"), std::string("\xE2\x80"),
                                  std::string(PersonalImport::maxBytes + 1, 'a')}) {
        EXPECT_EQ(outcome([&] { PersonalImport::profileLines(bad); }), "invalid") << bad.size();
    }
    EXPECT_EQ(PersonalImport::profileLines(std::string(PersonalImport::maxBytes, 'a')).size(), 1u);
}

TEST(CommaList, SplitsDropsEmptyPiecesAndTrims) {
    EXPECT_EQ(PersonalImport::commaList(" a , b,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(PersonalImport::commaList(""), std::vector<std::string>{});
    EXPECT_EQ(PersonalImport::commaList("a, ,b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(CheckKey, CanonicalThirtyTwoByteBase64) {
    const std::vector<std::tuple<std::string, bool, std::string>> cases{
        {alicePrivate, true, "ok"},
        {zeroKey, false, "ok"},
        {zeroKey, true, "invalid"},
        {alicePrivate.substr(0, 43), false, "invalid"},
        {alicePrivate.substr(0, 42) + "p=", false, "invalid"},
        {" " + alicePrivate, false, "invalid"},
        {base64::encode(std::string(33, 'x')), false, "invalid"},
        {base64::encode(std::string(31, 'x')), false, "invalid"},
        {"", false, "invalid"},
    };
    for (const auto& [key, nonZero, result] : cases) {
        EXPECT_EQ(outcome([&key = key, &nonZero = nonZero] { PersonalImport::checkKey(key, nonZero); }), result) << key;
    }
}

TEST(CanonicalPrefix, SystemTextFormWithOptionalMasking) {
    const std::vector<std::tuple<std::string, bool, std::string>> cases{
        {"10.0.0.5/24", true, "10.0.0.0/24"},
        {"10.0.0.5/24", false, "10.0.0.5/24"},
        {"10.0.0.5/+24", false, "10.0.0.5/24"},
        {"10.255.255.255/0", true, "0.0.0.0/0"},
        {"10.1.2.3/32", true, "10.1.2.3/32"},
        {"FD00:0:0::0001/64", false, "fd00::1/64"},
        {"2001:db8:ffff::1/33", true, "2001:db8:8000::/33"},
        {"::ffff:10.0.0.1/128", false, "::ffff:10.0.0.1/128"},
        // RFC 5952, as the engine checks the texts it is given: only the
        // mapped form keeps the dotted quad.
        {"::1.2.3.4/128", false, "::102:304/128"},
        {"2001:db8:0:0:1:0:0:1/128", false, "2001:db8::1:0:0:1/128"},
    };
    for (const auto& [text, mask, result] : cases) {
        EXPECT_EQ(PersonalImport::canonicalPrefix(text, mask), result) << text;
    }
    for (const std::string& bad : std::vector<std::string>{"10.0.0.1", "10.0.0.1/33", "10.0.0.0/8/1", "010.0.0.1/8", "host/24", "/24"}) {
        EXPECT_EQ(outcome([&] { PersonalImport::canonicalPrefix(bad, true); }), "problem:config_unsupported") << bad;
    }
}

TEST(CanonicalAddresses, BareAddressesOnly) {
    EXPECT_EQ(PersonalImport::canonicalAddresses({"1.1.1.1", "2606:4700:4700:0::1111", "::FFFF:1.2.3.4"}),
              (std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111", "::ffff:1.2.3.4"}));
    for (const std::string& bad : std::vector<std::string>{"1.1.1.1/32", "fd00::1/128", "dns.example.com", "", "1.1.1"}) {
        EXPECT_EQ(outcome([&] { PersonalImport::canonicalAddresses({bad}); }), "problem:config_unsupported") << bad;
    }
}

TEST(HostRule, AddressesAndPlainDNSNames) {
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    for (const std::string& good : std::vector<std::string>{"vpn.example.com", "VPN-1.Example.COM", "10.0.0.1", "2001:db8::1", "::ffff:1.2.3.4",
                                   "localhost", "1.2.3", label63, name253}) {
        EXPECT_EQ(outcome([&] { PersonalImport::host(good); }), "ok") << good;
    }
    for (const std::string& bad : std::vector<std::string>{"", "vpn.example.com.", ".example.com", "a..b", "my_vpn.example.com", "-a.example",
                                  "a-.example", "fe80::1%eth0", "[2001:db8::1]", "10.0.0.1/32", "exämple.com",
                                  "a b", label63 + "a", name253 + "c", std::string("a\0b", 3)}) {
        EXPECT_EQ(outcome([&] { PersonalImport::host(bad); }), "invalid") << bad;
    }
}

}  // namespace
