/*
 * Checks the text helpers of the passes screens against tables of input and expected text:
 * amounts, discounts, short order numbers and dates. No window or model takes part. The
 * table-driven cases stream their input on failure, so the row that broke can be read from the
 * test output.
 */
#include <gtest/gtest.h>

#include "ui/PassesScreens.hpp"

namespace orvinta::testing {
namespace {

using namespace ui::passtexts;

TEST(PassesTexts, WholesaleAmountsArePlainDollarsAndCents) {
    // Input is in cents: 50000 gives USD 500 because a zero remainder drops the decimals, while
    // 100005 keeps both digits as 1000.05. No thousands separator appears.
    const std::pair<std::int64_t, const char*> cases[] = {
        {50000, "USD 500"},     {123456, "USD 1234.56"}, {100005, "USD 1000.05"},
        {100, "USD 1"},         {199, "USD 1.99"},       {99999999, "USD 999999.99"},
        {100000000, "USD 1000000"},
    };
    for (const auto& [minor, expected] : cases) EXPECT_EQ(wholesaleAmount(minor), expected) << minor;
}

TEST(PassesTexts, ChineseDiscountIsTenthsWithoutTrailingZeros) {
    // The input is the share still paid, so 85 percent reads 8.5 and 100 reads 10.
    const std::pair<std::int64_t, const char*> cases[] = {
        {85, "8.5"}, {80, "8"}, {5, "0.5"}, {95, "9.5"}, {100, "10"}, {1, "0.1"}, {10, "1"},
    };
    for (const auto& [percent, expected] : cases) EXPECT_EQ(chineseDiscount(percent), expected) << percent;
}

TEST(PassesTexts, ShortOrderNumberKeepsEightCharacters) {
    EXPECT_EQ(shortOrderNumber("ab12c"), "ab12c");
    EXPECT_EQ(shortOrderNumber("3f2b8c1e-9d4a-4b6e-8f00-123456789abc"), "3f2b8c1e");
    EXPECT_EQ(shortOrderNumber("12345678"), "12345678");
    EXPECT_EQ(shortOrderNumber(""), "");
    // Characters, not bytes.
    EXPECT_EQ(shortOrderNumber("订单一二三四五六七八"), "订单一二三四五六");
}

// 2026-03-05 14:07:09 UTC.
TEST(PassesTexts, OrderDatesFollowTheLanguage) {
    // The nine seconds are dropped in the formats below.
    const Date date = Date::fromEpochSeconds(1772719629);
    const std::pair<const char*, const char*> cases[] = {
        {"zh-Hans", "2026年3月5日 14:07"},
        {"zh-Hant", "2026年3月5日 下午2:07"},
        {"de", "5. März 2026, 14:07"},
        {"en", "Mar 5, 2026, 2:07\u202fPM"},
        {"fr", "5 mars 2026, 14:07"},
        {"ja", "2026年3月5日 14:07"},
        {"ko", "2026년 3월 5일 오후 2:07"},
    };
    for (const auto& [language, expected] : cases) EXPECT_EQ(orderDate(date, language, "UTC"), expected) << language;
    // The zone decides the hour.
    EXPECT_EQ(orderDate(date, "de", "Europe/Berlin"), "5. März 2026, 15:07");
}

}  // namespace
}  // namespace orvinta::testing
