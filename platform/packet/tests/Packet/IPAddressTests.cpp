// Address and prefix texts: what parses, how it prints, masking and
// containment.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "packet/IPAddress.hpp"

using orvinta::packet::IPAddress;
using orvinta::packet::IPPrefix;
using namespace std::string_literals;

TEST(IPAddressText, ParsesAndPrintsInCanonicalForm) {
    struct Case {
        std::string text;
        std::optional<std::string> printed;  // nullopt: refused
        bool isV6 = false;
        std::string zone;
    };
    const auto v4 = [](std::string text, std::string printed) { return Case{std::move(text), std::move(printed), false, ""}; };
    // The zone is given apart from the printed form because it is checked twice, as part of text()
    // and as a field of its own.
    const auto v6 = [](std::string text, std::string printed, std::string zone = "") {
        return Case{std::move(text), std::move(printed), true, std::move(zone)};
    };
    const auto bad = [](std::string text) { return Case{std::move(text), std::nullopt, false, ""}; };
    // One more z, in the refused case below, makes 65 characters.
    const std::string zone56(56, 'z');  // "fe80::1%" and 56 make 64 characters
    const std::vector<Case> cases{
        v4("192.0.2.1", "192.0.2.1"),
        v4("0.0.0.0", "0.0.0.0"),
        v4("255.255.255.255", "255.255.255.255"),
        bad("010.0.0.1"),
        bad("10.0.0.01"),
        bad("1.2.3"),
        bad("1.2.3.4.5"),
        bad("256.0.0.1"),
        bad(" 1.2.3.4"),
        bad("1.2.3.4 "),
        bad("0x7f.0.0.1"),
        // RFC 5952: lower case, no leading zeros, the longest run of two or
        // more zero words as "::", the first of equal runs, a lone zero kept.
        v6("2001:DB8::1", "2001:db8::1"),
        v6("2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"),
        v6("2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"),
        v6("2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"),
        v6("2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"),
        v6("::", "::"),
        v6("::1", "::1"),
        v6("1::", "1::"),
        v6("0:0:0:0:0:0:0:0", "::"),
        // Only the IPv4-mapped form keeps the dotted quad.
        v6("::ffff:192.0.2.1", "::ffff:192.0.2.1"),
        v6("::FFFF:c000:201", "::ffff:192.0.2.1"),
        v6("::1.2.3.4", "::102:304"),
        v6("64:ff9b::192.0.2.1", "64:ff9b::c000:201"),
        v6("fe80::1%eth0", "fe80::1%eth0", "eth0"),
        v6("fe80::1%" + zone56, "fe80::1%" + zone56, zone56),
        bad("fe80::1%" + zone56 + "z"),
        bad("fe80::1%"),
        bad("192.0.2.1%eth0"),
        bad(""),
        bad("host.example"),
        bad(":::"),
        bad("1:2:3:4:5:6:7:8:9"),
        bad("[::1]"),
        // Nothing after a NUL goes unread.
        bad("192.0.2.1\0junk"s),
        bad("192.0.2.1\0"s),
        bad("fe80::1\0junk"s),
        bad("fe80::1%eth\0x"s),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = IPAddress::parse(c.text);
        // Stops the test on a mismatch, so that past the next line both the address and c.printed
        // hold a value and can be dereferenced.
        ASSERT_EQ(address.has_value(), c.printed.has_value());
        if (!address) continue;
        EXPECT_EQ(address->text(), *c.printed);
        EXPECT_EQ(address->isV6, c.isV6);
        EXPECT_EQ(address->zone, c.zone);
        EXPECT_EQ(address->bitLength(), c.isV6 ? 128 : 32);
        // The printed form reads back as the same address.
        EXPECT_EQ(IPAddress::parse(address->text()), address);
    }
}

TEST(IPPrefixText, ParsesWithEitherLengthRule) {
    struct Case {
        // The whole input, address and length together; it may contain a NUL, so it is a
        // std::string and not a C string.
        std::string text;
        std::optional<int> decimal;  // bits under Length::decimal; nullopt: refused
        std::optional<int> integer;  // under Length::integer
        std::string printed;         // text() when parsed
    };
    const auto both = [](std::string text, int bits, std::string printed) {
        return Case{std::move(text), bits, bits, std::move(printed)};
    };
    // For lengths the strict rule refuses and the lenient one reads. The printed form has the
    // plain number, so /+064 comes back as /64.
    const auto integerOnly = [](std::string text, int bits, std::string printed) {
        return Case{std::move(text), std::nullopt, bits, std::move(printed)};
    };
    const auto bad = [](std::string text) { return Case{std::move(text), std::nullopt, std::nullopt, ""}; };
    // The integer rule takes one sign at most and any number of leading zeros, but the value must
    // still fit the family: /+033 is refused for IPv4. In the last case the escape ends before the
    // 8, which is no octal digit, so the text is a NUL followed by an 8.
    const std::vector<Case> cases{
        both("10.0.0.0/8", 8, "10.0.0.0/8"),
        both("10.0.0.1/24", 24, "10.0.0.1/24"),  // host bits kept
        both("0.0.0.0/0", 0, "0.0.0.0/0"),
        both("255.255.255.255/32", 32, "255.255.255.255/32"),
        bad("10.0.0.0/33"),
        both("::/0", 0, "::/0"),
        both("FD00:0::/64", 64, "fd00::/64"),
        both("2001:db8::1/128", 128, "2001:db8::1/128"),
        bad("::/129"),
        both("::ffff:10.0.0.1/32", 32, "::ffff:10.0.0.1/32"),  // IPv6 of length 32, not IPv4
        // Only the integer rule takes a sign or leading zeros.
        integerOnly("10.0.0.0/08", 8, "10.0.0.0/8"),
        integerOnly("10.0.0.0/0008", 8, "10.0.0.0/8"),
        integerOnly("10.0.0.0/00", 0, "10.0.0.0/0"),
        integerOnly("10.0.0.0/+8", 8, "10.0.0.0/8"),
        integerOnly("10.0.0.0/-0", 0, "10.0.0.0/0"),
        integerOnly("fd00::/+064", 64, "fd00::/64"),
        bad("10.0.0.0/-1"),
        bad("10.0.0.0/+-1"),
        bad("10.0.0.0/+"),
        bad("10.0.0.0/+033"),
        bad("10.0.0.0/99999999999999999999"),
        integerOnly("::/00000000000000000000128", 128, "::/128"),
        bad("10.0.0.0/0x8"),
        bad("10.0.0.0/8.0"),
        bad("10.0.0.0/ 8"),
        bad("10.0.0.0/8 "),
        bad(" 10.0.0.0/8"),
        bad("10.0.0.0/"),
        bad("/8"),
        bad("10.0.0.0"),
        bad("10.0.0.0/8/1"),
        bad("10.0.0.0//8"),
        bad("10.0.0/8"),
        bad("010.0.0.0/8"),
        bad("host.example/32"),
        bad("fe80::1%eth0/64"),  // a prefix has no zone
        bad("[fd00::]/64"),
        // A NUL anywhere refuses the text.
        bad("10.0.0.0/8\0junk"s),
        bad("10.0.0.0/8\0"s),
        bad("10.0.0.0\0junk/8"s),
        bad("10.0.0.0\0/8"s),
        bad("fd00::\0:1/64"s),
        bad("10.0.0.0/\08"s),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each text goes through both rules, so a row also proves that the stricter rule refuses
        // what only the lenient one accepts.
        for (const auto rule : {IPPrefix::Length::decimal, IPPrefix::Length::integer}) {
            const bool isDecimal = rule == IPPrefix::Length::decimal;
            SCOPED_TRACE(isDecimal ? "decimal" : "integer");
            const auto expected = isDecimal ? c.decimal : c.integer;
            const auto prefix = IPPrefix::parse(c.text, rule);
            ASSERT_EQ(prefix.has_value(), expected.has_value());
            if (!prefix) continue;
            EXPECT_EQ(prefix->bits, *expected);
            EXPECT_EQ(prefix->text(), c.printed);
            EXPECT_TRUE(prefix->address.zone.empty());
            // Parsed here without a rule, so the printed form must satisfy the default even when
            // the input needed the integer rule.
            EXPECT_EQ(IPPrefix::parse(prefix->text()), prefix);
        }
    }
    // The default is the plain decimal rule.
    EXPECT_FALSE(IPPrefix::parse("10.0.0.0/+8"));
}

TEST(IPPrefixMasking, ClearsTheBitsPastTheLength) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"10.255.255.255/0", "0.0.0.0/0"},
        {"10.1.2.3/32", "10.1.2.3/32"},
        {"10.1.2.255/31", "10.1.2.254/31"},
        {"10.1.255.3/20", "10.1.240.0/20"},
        {"192.168.1.1/1", "128.0.0.0/1"},
        {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
        {"fe80::1/10", "fe80::/10"},
        {"febf:ffff::1/10", "fe80::/10"},
        {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
        {"ff::ff/128", "ff::ff/128"},
        {"ff::ff/0", "::/0"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto prefix = IPPrefix::parse(text);
        ASSERT_TRUE(prefix);
        // The result is a separate prefix; the original keeps its host bits and is needed for the
        // comparisons below.
        const auto masked = prefix->masked();
        EXPECT_EQ(masked.text(), expected);
        // Masking twice must change nothing more, so masked prefixes can be compared with each
        // other directly.
        EXPECT_EQ(masked.masked(), masked);
        EXPECT_EQ(masked.bits, prefix->bits);
        // Masking moves no address out of the prefix.
        EXPECT_TRUE(masked.contains(prefix->address));
        // The other direction: host bits left in a prefix that was not masked must not keep the
        // network address out.
        EXPECT_TRUE(prefix->contains(masked.address));
    }
}

TEST(IPPrefixContainment, ComparesTheLeadingBitsOfOneFamily) {
    // Family is settled before any bits are compared, so even a /0 refuses the other family.
    // Within one family only the leading bits count: febf and fe80 share their first ten, fec0
    // differs in the tenth.
    struct Case {
        const char* prefix;
        const char* address;
        bool contained;
    };
    // The bit boundaries themselves are the next test's; these are the
    // family rules and what plays no part.
    const std::vector<Case> cases{
        {"10.1.2.3/8", "10.9.9.9", true},  // the prefix's own host bits
        {"10.1.2.3/8", "11.1.2.3", false},
        {"0.0.0.0/0", "::", false},
        {"0.0.0.0/0", "::ffff:10.0.0.1", false},  // a mapped address is IPv6
        {"::/0", "0.0.0.0", false},
        {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
        {"::ffff:10.0.0.0/104", "10.0.0.1", false},
        {"fe80::/10", "fe80::1%eth0", true},  // the zone
        {"febf::/10", "fe80::1", true},
        {"fe80::/10", "fec0::1", false},
        {"2001:db8::/127", "2001:db8::1", true},
        {"2001:db8::/128", "2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " > " + c.address);
        const auto prefix = IPPrefix::parse(c.prefix);
        const auto address = IPAddress::parse(c.address);
        // Both must have parsed before they are dereferenced; a typing error in a row then stops
        // here under its trace.
        ASSERT_TRUE(prefix && address);
        EXPECT_EQ(prefix->contains(*address), c.contained);
        // The overload for raw bytes gets the family as a flag and must agree with the one taking
        // an IPAddress.
        EXPECT_EQ(prefix->contains(address->raw(), address->isV6), c.contained);
    }
}

TEST(IPPrefixContainment, AnAddressDifferingAtOneBitLiesInEveryShorterPrefix) {
    // All zeros, all ones and mixed values, so that the flipped bit is cleared in some bases and
    // set in others.
    for (const char* base : {"0.0.0.0", "255.255.255.255", "10.20.30.40", "::", "2001:db8:1234:5678:9abc:def0:ffff:1"}) {
        const auto address = *IPAddress::parse(base);
        const int length = address.bitLength();
        for (int bit = 0; bit < length; ++bit) {
            auto other = address;
            // Bits count from the most significant bit of the first byte: bit 10 is 0x20 in byte
            // 1.
            other.bytes[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
            // Runs up to and including the full length, so /0 and the single-address prefix are
            // both covered.
            for (int bits = 0; bits <= length; ++bits) {
                // Built directly and not masked, so the address's own bits past the length stay in
                // and have to be ignored.
                const IPPrefix prefix{address, bits};
                // A prefix of n bits looks at bits 0 to n - 1. With bit 10 flipped, /10 still
                // contains the address and /11 no longer does.
                ASSERT_EQ(prefix.contains(other), bits <= bit) << base << " bit " << bit << " /" << bits;
                ASSERT_TRUE(prefix.contains(address)) << base << " /" << bits;
            }
        }
    }
}

TEST(IPPrefixContainment, ShortRawAddressesLieInNoPrefix) {
    const std::uint8_t bytes[16] = {10, 0, 0, 1};
    // A /0 compares no bits, so each refusal below can come only from the span's size or the
    // family flag.
    const auto v4 = *IPPrefix::parse("0.0.0.0/0");
    const auto v6 = *IPPrefix::parse("::/0");
    EXPECT_TRUE(v4.contains(std::span(bytes, 4), false));
    EXPECT_FALSE(v4.contains(std::span(bytes, 3), false));
    // Four bytes said to be IPv6 are refused, and so are sixteen said to be IPv4 further down:
    // size, flag and prefix family must all agree.
    EXPECT_FALSE(v4.contains(std::span(bytes, 4), true));
    EXPECT_TRUE(v6.contains(std::span(bytes, 16), true));
    EXPECT_FALSE(v6.contains(std::span(bytes, 15), true));
    EXPECT_FALSE(v6.contains(std::span(bytes, 16), false));
}
