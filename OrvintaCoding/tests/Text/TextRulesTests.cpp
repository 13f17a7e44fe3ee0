/*
 * Checks the shared rules for short texts: UUIDs, decimal numbers, plain names, URLs and SHA-256
 * digests. Accepted and refused inputs sit close together, so a loosened rule shows up as a
 * failing case.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "OrvintaCoding/TextRules.hpp"

using namespace orvinta::text;

namespace {

TEST(TextRulesTest, UUIDsInEitherCase) {
    EXPECT_TRUE(isUUID("0f8b2e64-1D3C-4a5b-9E7f-0123456789ab"));
    EXPECT_EQ(canonicalUUID("0F8B2E64-1D3C-4A5B-9E7F-0123456789AB"), "0f8b2e64-1d3c-4a5b-9e7f-0123456789ab");
    // Moving a hyphen to the end keeps the length at 36, so that case fails on position alone. The
    // last one fails on the letter g.
    for (const std::string bad : {"", "0f8b2e64-1d3c-4a5b-9e7f-0123456789a", "0f8b2e64-1d3c-4a5b-9e7f-0123456789abc",
                                  "0f8b2e641d3c-4a5b-9e7f-0123456789ab-", "0f8b2e64-1d3c-4a5b-9e7f-0123456789ag"}) {
        EXPECT_FALSE(isUUID(bad)) << bad;
        EXPECT_EQ(canonicalUUID(bad), std::nullopt) << bad;
    }
}

TEST(TextRulesTest, DecimalNumbers) {
    EXPECT_EQ(parseDigits("0042"), 42u);
    EXPECT_EQ(parseDigits("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    // This is 2^64, one past the largest value, and it must fail instead of wrapping to 0.
    EXPECT_EQ(parseDigits("18446744073709551616"), std::nullopt);
    for (const std::string bad : {"", "+1", "-0", "1 ", "0x1"}) EXPECT_EQ(parseDigits(bad), std::nullopt) << bad;
    // Unlike parseDigits, parseUnsigned takes one leading sign, but a minus passes here only
    // before zero.
    EXPECT_EQ(parseUnsigned("+7"), 7u);
    EXPECT_EQ(parseUnsigned("-000"), 0u);
    EXPECT_EQ(parseUnsigned("-1"), std::nullopt);
    EXPECT_EQ(parseUnsigned("++1"), std::nullopt);
}

TEST(TextRulesTest, NamesURLsAndDigests) {
    EXPECT_TRUE(isPlainName("node-7.example.com"));
    EXPECT_TRUE(isPlainName(std::string(253, 'a')));
    EXPECT_FALSE(isPlainName(std::string(254, 'a')));
    EXPECT_FALSE(isPlainName(""));
    EXPECT_FALSE(isPlainName("a\u00A0b"));
    EXPECT_FALSE(isPlainName("a\xFF"));

    EXPECT_TRUE(isURL("https://api.example.com/v1?x=%2F#top"));
    EXPECT_TRUE(isURL("relative/path"));
    // "%2" lacks its second hex digit, and a scheme may neither start with a digit nor contain an
    // underscore.
    for (const std::string bad : {"", "https://a b", "https://a/%2", "1http://a", "ht_tp://a", "https://\xC3\xA4"}) {
        EXPECT_FALSE(isURL(bad)) << bad;
    }

    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
