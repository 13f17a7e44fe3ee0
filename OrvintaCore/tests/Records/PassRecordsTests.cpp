/*
 * Checks the JSON form of orders, passes, entitlements and referrals, then the logic built on the
 * decoded values: formatting money and deciding what a pass is and whether it can be activated.
 * The record tests start from sorted-key fixtures and edit them by path to get refusals. The rule
 * tests skip JSON and build values directly, running tables of cases in which neighbouring rows
 * differ in few inputs. A failing row prints its name or its amount, so the table entry can be
 * found.
 */
#include <gtest/gtest.h>

#include "OrvintaCore/Core/Entitlement.hpp"
#include "OrvintaCore/Core/Money.hpp"
#include "OrvintaCore/Core/Order.hpp"
#include "OrvintaCore/Core/Pass.hpp"
#include "OrvintaCore/Core/Referral.hpp"
#include "Records/RecordTesting.hpp"

using namespace orvinta;
using namespace orvinta::fixture;
using namespace orvinta::testing;
using Kind = DecodingError::Kind;

namespace {

// Amounts travel as text and quantities as numbers; the refusal rows below depend on that
// difference.
const std::string order = R"({"amount_minor":"1999","created_at":"2026-03-01T12:00:00Z","currency":"USD",)"
                          R"("currency_minor_unit":2,"environment":"prod","id":"o1","provider":"stripe",)"
                          R"("quantity":1,"status":"paid"})";

const std::string pass = R"({"activated_at":"2026-03-01T12:00:00Z","device_limit":3,"duration_seconds":2592000,)"
                         R"("entitlement_id":"e1","id":"p1","order_id":"o1","reward_id":"r1","source":"purchase",)"
                         R"("status":"activated"})";

const std::string entitlement = R"({"device_limit":3,"expires_at":"2026-03-31T12:00:00Z","id":"e1","pass_id":"p1",)"
                                R"("revision":"12","starts_at":"2026-03-01T12:00:00Z","status":"active"})";

const std::string summary = R"({"code":"ABC123","pending_invites":2,"qualification":"First paid order",)"
                            R"("reward_device_limit":1,"reward_duration_seconds":604800,"rewarded_passes":4,)"
                            R"("successful_invites":4})";

const std::string invitation = R"({"created_at":"2026-03-01T12:00:00Z","id":"i1","invitee_hint":"a***@b.example",)"
                               R"("qualified_at":"2026-03-02T12:00:00Z","status":"qualified"})";

// Takes the inputs that vary between rows and gives the pass a fixed id. Members not set here keep
// their defaults, so a rule that starts to read another one needs a new parameter.
Pass makePass(std::string status, std::optional<std::string> source, std::optional<std::string> reward,
              std::optional<std::string> order) {
    Pass p;
    p.id = "p";
    p.status = std::move(status);
    p.source = std::move(source);
    p.reward_id = std::move(reward);
    p.order_id = std::move(order);
    return p;
}

}  // namespace

TEST(PassRecords, RoundTripWithSortedKeys) {
    expectRoundTrip<Money>(R"({"amount_minor":"1999","currency":"USD","currency_minor_unit":2})");
    expectRoundTrip<Order>(order);
    expectRoundTrip<Pass>(pass);
    // Shows the smallest pass: with source, reward, order and activation absent, the encoder must
    // not write them as null.
    expectRoundTrip<Pass>(R"({"device_limit":1,"duration_seconds":86400,"id":"p2","status":"available"})");
    expectRoundTrip<Entitlement>(entitlement);
    expectRoundTrip<CurrentEntitlement>(R"({"entitlement":)" + entitlement + R"(,"server_time":"2026-03-01T12:00:00Z"})");
    expectRoundTrip<ReferralSummary>(summary);
    expectRoundTrip<ReferralInvitation>(invitation);
    expectRoundTrip<ReferralInvitation>(without(invitation, "qualified_at"));

    // The price is put together from three members of the order. The extra parentheses in the
    // check keep the preprocessor from splitting the braced commas into macro arguments.
    const auto price = decode<Order>(order).price();
    EXPECT_EQ(price, (Money{"1999", "USD", 2}));
}

TEST(PassRecords, RequiredFieldsAndKinds) {
    const std::string current = R"({"entitlement":)" + entitlement + R"(,"server_time":"2026-03-01T12:00:00Z"})";
    // Null and absent both mean that there is no current entitlement; server_time stays required
    // either way.
    EXPECT_FALSE(decode<CurrentEntitlement>(with(current, "entitlement", "null")).entitlement);
    EXPECT_FALSE(decode<CurrentEntitlement>(without(current, "entitlement")).entitlement);

    // The revision fixture is the text "12". The bare number 12 has the same digits but is
    // refused, and the path leads through the nested object.
    expectRefused<CurrentEntitlement>({
        {"no server_time", without(current, "server_time"), Kind::keyNotFound, ""},
        {"revision as a number", with(current, "entitlement.revision", "12"), Kind::typeMismatch,
         "entitlement.revision"},
    });
    expectRefused<Money>({
        {"amount as a number", R"({"amount_minor":1999,"currency":"USD","currency_minor_unit":2})", Kind::typeMismatch,
         "amount_minor"},
        {"no minor unit", R"({"amount_minor":"1999","currency":"USD"})", Kind::keyNotFound, ""},
    });
    expectRefused<Order>({
        {"quantity with a fraction", with(order, "quantity", "1.5"), Kind::typeMismatch, "quantity"},
        {"no created_at", without(order, "created_at"), Kind::keyNotFound, ""},
    });
    expectRefused<Pass>({
        {"null status", with(pass, "status", "null"), Kind::valueNotFound, "status"},
        {"no duration", without(pass, "duration_seconds"), Kind::keyNotFound, ""},
    });
    expectRefused<ReferralSummary>({
        {"no qualification", without(summary, "qualification"), Kind::keyNotFound, ""},
    });
    // The timestamp lacks its seconds and zone. The key may be left out, as the round trips show,
    // but may not hold half a timestamp.
    expectRefused<ReferralInvitation>({
        {"qualified_at malformed", with(invitation, "qualified_at", R"("2026-03-02T12:00")"), Kind::dataCorrupted,
         "qualified_at"},
    });
}

TEST(Money, FormatsInEnglishUSCurrencyStyle) {
    struct Case {
        const char* amount;
        const char* currency;
        std::int64_t minorUnit;
        const char* expected;
    };
    const Case cases[] = {
        {"1999", "USD", 2, "$19.99"},
        {"1999", "JPY", 0, "¥1,999"},
        {"5", "USD", 2, "$0.05"},
        {"0", "USD", 2, "$0.00"},
        {"199900", "EUR", 2, "€1,999.00"},
        {"-250", "USD", 2, "-$2.50"},
        {"000123", "USD", 2, "$1.23"},
        {"1999", "CNY", 2, "CN¥19.99"},
        {"1999", "usd", 2, "$19.99"},
        {"1500", "BHD", 3, "BHD\u00a01.500"},
        {"1999", "XYZ", 2, "XYZ\u00a019.99"},
        {"1999", "JPY", 2, "¥19.99"},
        {"1234567", "USD", 6, "$1.234567"},
        // Beyond what a double holds exactly.
        {"1234567890123456789012", "USD", 2, "$12,345,678,901,234,567,890.12"},
        {"9007199254740993", "USD", 0, "$9,007,199,254,740,993"},
        // Fractions of a minor unit are rounded half to even by the formatter.
        {"1999.5", "USD", 2, "$20.00"},
        {"1998.5", "USD", 2, "$19.98"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((Money{c.amount, c.currency, c.minorUnit}.formatted()), c.expected)
            << c.amount << " " << c.currency << " " << c.minorUnit;
    }
}

TEST(Money, UnusableAmountsFormatAsUnavailable) {
    // The fallback text depends on the preferred language, so it is pinned for this scope. The
    // guard needs a name: an unnamed temporary would be destroyed, and the language reset, before
    // the loop runs.
    const fixture::SourceLanguage sourceLanguage;
    // Each entry spoils one part. Minor units 7 and -1 fail, while 0 to 6 include values that
    // format above. Amounts must be numeric to the last character, so 12abc and 12. fail. The €
    // entry is three bytes long in UTF-8, so counting bytes alone would take it for a three-letter
    // code.
    const Money unusable[] = {
        {"1999", "USD", 7}, {"1999", "USD", -1},  {"abc", "USD", 2},  {"", "USD", 2},     {"12abc", "USD", 2},
        {" 12", "USD", 2},  {"1,999", "USD", 2},  {"1e3", "USD", 2},  {"12.", "USD", 2},  {"-", "USD", 2},
        {"1999", "", 2},    {"1999", "US", 2},    {"1999", "USDX", 2}, {"1999", "U$D", 2}, {"1999", "€", 2},
    };
    for (const auto& money : unusable) {
        EXPECT_EQ(money.formatted(), "金额不可用") << money.amount_minor << " " << money.currency << " "
                                                   << money.currency_minor_unit;
    }
}

TEST(PassRules, ReferralRewardAndMarketingGift) {
    struct Case {
        const char* name;
        std::optional<std::string> source;
        std::optional<std::string> reward;
        std::optional<std::string> order;
        bool referral;
        bool gift;
    };
    // A referral reward needs the exact source "referral", a reward and no order. A gift needs
    // "marketing" and neither of the two. Adding order o1 to the first row turns its result to
    // false.
    const Case cases[] = {
        {"referral with reward, no order", "referral", "r1", std::nullopt, true, false},
        {"referral with reward and order", "referral", "r1", "o1", false, false},
        {"referral without reward", "referral", std::nullopt, std::nullopt, false, false},
        {"marketing, nothing else", "marketing", std::nullopt, std::nullopt, false, true},
        {"marketing with reward", "marketing", "r1", std::nullopt, false, false},
        {"marketing with order", "marketing", std::nullopt, "o1", false, false},
        {"source in other case", "Referral", "r1", std::nullopt, false, false},
        {"no source", std::nullopt, "r1", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        const Pass p = makePass("available", c.source, c.reward, c.order);
        EXPECT_EQ(p.isReferralReward(), c.referral) << c.name;
        EXPECT_EQ(p.isMarketingGift(), c.gift) << c.name;
    }
}

TEST(PassRules, CanActivate) {
    // Sets the two members that vary between the order lists and leaves the rest at their
    // defaults.
    const auto orderWith = [](std::string id, std::string status) {
        Order o;
        o.id = std::move(id);
        o.status = std::move(status);
        return o;
    };
    const std::vector<Order> none;
    const std::vector<Order> paid{orderWith("o1", "paid")};
    // Here o1 is pending and the paid order is o2, so looking for the id and for a paid status
    // separately would wrongly succeed. Both must hold for the same order.
    const std::vector<Order> pendingOnly{orderWith("o1", "pending"), orderWith("o2", "paid")};
    // The same id appears twice with the paid entry last, so a search that stops at the first
    // matching id would miss it.
    const std::vector<Order> pendingThenPaid{orderWith("o1", "pending"), orderWith("o1", "paid")};
    const std::vector<Order> paidInOtherCase{orderWith("o1", "Paid")};

    struct Case {
        const char* name;
        const char* status;
        std::optional<std::string> source;
        std::optional<std::string> reward;
        std::optional<std::string> order;
        // A reference, so the lists must be declared before the table and outlive it.
        const std::vector<Order>& orders;
        bool expected;
    };
    // Rewards and gifts activate without looking for an order. A purchase, or a pass with no
    // source, needs an order id that matches a paid order and must carry no reward. A pass that is
    // already activated is turned down on each of these routes, even with o1 paid.
    const Case cases[] = {
        {"referral reward, no orders", "available", "referral", "r1", std::nullopt, none, true},
        {"referral with an order too", "available", "referral", "r1", "o1", paid, false},
        {"marketing gift, no orders", "available", "marketing", std::nullopt, std::nullopt, none, true},
        {"marketing with a reward", "available", "marketing", "r1", std::nullopt, none, false},
        {"unknown source", "available", "promo", std::nullopt, "o1", paid, false},
        {"purchase, paid order", "available", "purchase", std::nullopt, "o1", paid, true},
        {"no source, paid order", "available", std::nullopt, std::nullopt, "o1", paid, true},
        {"purchase, only a pending order with its id", "available", "purchase", std::nullopt, "o1", pendingOnly, false},
        {"purchase, pending then paid", "available", "purchase", std::nullopt, "o1", pendingThenPaid, true},
        {"purchase, status in other case", "available", "purchase", std::nullopt, "o1", paidInOtherCase, false},
        {"purchase with a reward", "available", "purchase", "r1", "o1", paid, false},
        {"purchase without an order id", "available", "purchase", std::nullopt, std::nullopt, paid, false},
        {"purchase, empty order list", "available", "purchase", std::nullopt, "o1", none, false},
        {"activated referral reward", "activated", "referral", "r1", std::nullopt, none, false},
        {"activated gift", "activated", "marketing", std::nullopt, std::nullopt, none, false},
        {"activated purchase", "activated", "purchase", std::nullopt, "o1", paid, false},
    };
    for (const auto& c : cases) {
        const Pass p = makePass(c.status, c.source, c.reward, c.order);
        EXPECT_EQ(p.canActivate(c.orders), c.expected) << c.name;
    }
}
