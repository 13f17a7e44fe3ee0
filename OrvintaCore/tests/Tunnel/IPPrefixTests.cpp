/*
 * Pins down how IPPrefix reads "address/length" text, compares two prefixes and writes a netmask.
 * Parsing happens in the constructor, which either yields a usable value or throws a problem with
 * the code config_unsupported, so the later tests call contains and mask straight on a constructed
 * prefix. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "OrvintaCore/Tunnel/IPPrefix.hpp"
#include "support/TunnelFixtures.hpp"
#include "support/ThrownProblem.hpp"

using namespace orvinta;
using orvinta::testing::problemCode;

TEST(IPPrefix, ParsesAddressAndLengthKeepingTheAddressAsWritten) {
    struct Case {
        const char* text;
        const char* address;
        int bits;
        bool ipv6;
    };
    const Case cases[] = {
        {"10.0.0.1/24", "10.0.0.1", 24, false},
        {"0.0.0.0/0", "0.0.0.0", 0, false},
        {"255.255.255.255/32", "255.255.255.255", 32, false},
        {"fe80::1/64", "fe80::1", 64, true},
        {"::/0", "::", 0, true},
        {"2001:DB8::1/128", "2001:DB8::1", 128, true},
        {"::ffff:10.0.0.1/32", "::ffff:10.0.0.1", 32, true},
        {"10.0.0.0/+8", "10.0.0.0", 8, false},
        {"10.0.0.0/-0", "10.0.0.0", 0, false},
        {"10.0.0.0/008", "10.0.0.0", 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const IPPrefix prefix(c.text);
        EXPECT_EQ(prefix.address(), c.address);
        EXPECT_EQ(prefix.bits(), c.bits);
        EXPECT_EQ(prefix.ipv6(), c.ipv6);
    }
}

TEST(IPPrefix, RefusesMalformedTexts) {
    const std::vector<std::string> texts{"10.0.0.1/33", "10.0.0.1", "10.0.0.0/8/1", "10.0.0.0/", "/8", "10.0.0/8",
                                   "10.0.0.01/8", "010.0.0.1/8", "1.2.3.4.5/8", "10.0.0.1/-1", "10.0.0.1/+-1",
                                   "10.0.0.1/ 8", " 10.0.0.1/8", "10.0.0.1/8 ", "fe80::1/129", "fe80::1%eth0/64",
                                   "node.example/32", "10.0.0.1/99999999999999999999", std::string("10.0.0.1\0x/8", 12)};
    for (const auto& text : texts) {
        EXPECT_EQ(problemCode([&] { (void)IPPrefix(text); }), "config_unsupported") << text;
    }
}

TEST(IPPrefix, ContainmentComparesThePrefixBitsOfTheSameFamily) {
    struct Case {
        const char* outer;
        const char* inner;
        bool contained;
    };
    // The /10 rows turn on the tenth bit: fe80 begins 1111111010 and fec0 begins 1111111011. The
    // /9 row does the same with the top bit of the second byte, 0 against 128.
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.0.1/32", true},
        {"10.0.0.0/8", "11.0.0.1/32", false},
        {"10.1.2.3/8", "10.9.9.9/32", true},  // host bits of the outer prefix play no part
        {"10.0.0.0/31", "10.0.0.1/32", true},
        {"10.0.0.0/32", "10.0.0.1/32", false},
        {"10.0.0.0/9", "10.128.0.1/32", false},
        {"0.0.0.0/0", "198.51.100.7/32", true},
        {"0.0.0.0/0", "::1/128", false},
        {"::/0", "10.0.0.1/32", false},
        {"::/0", "2001:db8::1/128", true},
        {"fe80::/10", "fe80::1/128", true},
        {"fe80::/10", "fec0::1/128", false},
        {"::ffff:0:0/96", "::ffff:10.0.0.1/128", true},
        {"10.0.0.0/8", "10.0.0.0/1", true},  // the inner length plays no part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.outer) + " ⊇ " + c.inner);
        EXPECT_EQ(IPPrefix(c.outer).contains(IPPrefix(c.inner)), c.contained);
    }
}

TEST(IPPrefix, MaskIsTheDottedQuadOfTheLength) {
    // For /20 the third byte keeps four bits, 11110000 = 240. /0 is an edge case because shifting
    // a 32-bit value by 32 is undefined in C++.
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.0/0", "0.0.0.0"},          {"10.0.0.0/1", "128.0.0.0"},      {"10.0.0.0/8", "255.0.0.0"},
        {"10.0.0.0/20", "255.255.240.0"},   {"10.0.0.0/24", "255.255.255.0"}, {"10.0.0.0/31", "255.255.255.254"},
        {"10.0.0.0/32", "255.255.255.255"},
    };
    for (const auto& [text, mask] : cases) EXPECT_EQ(IPPrefix(text).mask(), mask) << text;
}
