/*
 * Checks the rules a wholesale catalogue must meet while it is decoded, and the web addresses
 * built for the wholesale page and for invitation codes. The catalogue tests feed hand-built JSON
 * to the decoder, first directly and then through a client and a scripted backend answer, so the
 * same rules are seen to hold for a real request.
 */
#include <gtest/gtest.h>

#include "LiveAccount.hpp"
#include "OrvintaCore/API/WebLinks.hpp"
#include "support/ThrownProblem.hpp"

namespace orvinta {
namespace {

// Builds the JSON by plain joining, without escaping, so malformed revisions and thresholds go
// into the body exactly as given. Thresholds are written as strings and shares as numbers: {"100",
// 100} becomes {"minimum_minor":"100","pay_percent":100}.
std::string catalogue(const std::string& revision, const std::vector<std::pair<std::string, int>>& tiers,
                      bool payments = true, bool enabled = true) {
    std::string out = R"({"policy":{"revision":")" + revision + R"(","enabled":)" + (enabled ? "true" : "false") + R"(,"tiers":[)";
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        out += (i ? "," : "") + std::string(R"({"minimum_minor":")") + tiers[i].first + R"(","pay_percent":)" +
               std::to_string(tiers[i].second) + "}";
    }
    return out + R"(]},"payments_available":)" + (payments ? "true" : "false") + "}";
}

// The outer thresholds are the limits themselves: 100 and 99999999 pass, while 99 and 100000000
// are refused below. The first share, 100, is likewise the highest allowed.
const std::vector<std::pair<std::string, int>> valid = {{"100", 100}, {"50000", 90}, {"99999999", 80}};

TEST(WholesaleCatalogue, AcceptsOnlyThreeRisingThresholdsWithFallingShares) {
    // A catalogue with the policy disabled and payments unavailable still decodes; the two flags
    // are data, not grounds for refusal.
    const auto decoded = JSON::decoder().decode<WholesaleCatalogue>(catalogue("12", valid, false, false));
    EXPECT_EQ(decoded.policy.revision, "12");
    EXPECT_FALSE(decoded.payments_available);
    EXPECT_FALSE(decoded.policy.enabled);
    EXPECT_EQ(decoded.policy.tiers[2].minimumMinor(), 99999999);

    struct Case {
        const char* name;
        std::string body;
    };
    // Each row breaks one rule and keeps the rest valid, so a failure points at that rule. For
    // example, 9223372036854775808 is one more than a signed 64-bit integer can hold, and "0100"
    // would be a valid threshold without its leading zero.
    const std::vector<Case> refused = {
        {"revision 0", catalogue("0", valid)},
        {"revision with leading zero", catalogue("07", valid)},
        {"revision with sign", catalogue("+7", valid)},
        {"negative revision", catalogue("-7", valid)},
        {"revision with spaces", catalogue(" 7", valid)},
        {"empty revision", catalogue("", valid)},
        {"revision out of range", catalogue("9223372036854775808", valid)},
        {"two tiers", catalogue("1", {{"100", 100}, {"200", 90}})},
        {"four tiers", catalogue("1", {{"100", 100}, {"200", 90}, {"300", 80}, {"400", 70}})},
        {"threshold 99", catalogue("1", {{"99", 100}, {"200", 90}, {"300", 80}})},
        {"threshold 100000000", catalogue("1", {{"100", 100}, {"200", 90}, {"100000000", 80}})},
        {"threshold with leading zero", catalogue("1", {{"0100", 100}, {"200", 90}, {"300", 80}})},
        {"equal thresholds", catalogue("1", {{"100", 100}, {"100", 90}, {"300", 80}})},
        {"falling thresholds", catalogue("1", {{"100", 100}, {"300", 90}, {"200", 80}})},
        {"equal shares", catalogue("1", {{"100", 90}, {"200", 90}, {"300", 80}})},
        {"rising shares", catalogue("1", {{"100", 80}, {"200", 90}, {"300", 70}})},
        {"share 0", catalogue("1", {{"100", 100}, {"200", 90}, {"300", 0}})},
        {"share 101", catalogue("1", {{"100", 101}, {"200", 90}, {"300", 80}})},
    };
    for (const auto& c : refused) {
        // Broken rules surface as the local problem "invalid_response", thrown from inside the
        // decoding.
        EXPECT_EQ(testing::problemOf([&] { JSON::decoder().decode<WholesaleCatalogue>(c.body); }),
                  APIProblem::local("invalid_response"))
            << c.name;
    }
    // A missing key is the decoder's own failure, not a problem.
    const std::string missingKey = testing::problemCode(
        [] { JSON::decoder().decode<WholesaleCatalogue>(R"({"policy":{"revision":"1","enabled":true,"tiers":[]}})"); });
    // The tiers list is empty as well, yet the absent payments_available key decides the outcome,
    // so callers must expect an exception that is not an APIProblem too.
    EXPECT_TRUE(missingKey.starts_with("<other: ")) << missingKey;
}

TEST(WebLinks, WholesalePageByLanguageFolder) {
    const std::string origin = appenvironments::webOrigin(AppEnvironment::prod);
    // Language tags are matched exactly. "JA", "it", "system" and no language at all yield no
    // folder, and the link then points at the site's root page. The Chinese tags map by script to
    // a region folder, zh-Hans to zh-cn and zh-Hant to zh-tw.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"zh-Hans", "zh-cn/"}, {"zh-Hant", "zh-tw/"}, {"ja", "ja/"}, {"en", "en/"}, {"ko", "ko/"},
        {"system", ""},        {"JA", ""},            {"it", ""},    {std::nullopt, ""},
    };
    for (const auto& [language, folder] : cases) {
        EXPECT_EQ(WholesaleLink::url(AppEnvironment::prod, language), origin + folder + "#account/wholesale")
            << language.value_or("none");
    }
    EXPECT_EQ(WholesaleLink::url(AppEnvironment::local, "de"), "http://127.0.0.1:15173/de/#account/wholesale");
}

TEST(WebLinks, InvitationCodes) {
    // Surrounding white space is trimmed and letters are raised to upper case before the code is
    // checked.
    EXPECT_EQ(InvitationLink::url(" abcdefgh2345\n", AppEnvironment::local), "http://127.0.0.1:15173/?ref=ABCDEFGH2345");
    EXPECT_EQ(InvitationLink::url("ABCDEFGH2345", AppEnvironment::prod),
              appenvironments::webOrigin(AppEnvironment::prod) + "?ref=ABCDEFGH2345");
    // A code has twelve characters. The first four rows have the right length but end in O, I, 0
    // or 1, which are refused; the next two have eleven and thirteen. "ABCDEF GH234" counts twelve
    // with its inner space, which trimming does not remove.
    for (const char* code : {"ABCDEFGH234O", "ABCDEFGH234I", "ABCDEFGH2340", "ABCDEFGH2341", "ABCDEFGH234",
                             "ABCDEFGH23456", "ABCDEF GH234", "ABCDEFGH234&", ""}) {
        EXPECT_EQ(InvitationLink::url(code, AppEnvironment::prod), std::nullopt) << code;
    }
}

class WholesaleLive : public testing::LiveAccount {};

TEST_F(WholesaleLive, ReadsTheCatalogue) {
    const auto terms = io.run(client->get<WholesaleCatalogue>("/v1/wholesale/catalogue"));
    EXPECT_EQ(terms.policy.revision, "3");
    ASSERT_EQ(terms.policy.tiers.size(), 3u);
    EXPECT_EQ(terms.policy.tiers[0].minimumMinor(), 10000);

    // The scripted answer has status 200 but two tiers instead of three, so it is the decoding
    // that makes the request fail.
    backend.script("GET", "/v1/wholesale/catalogue", tools::Answer::json(200, catalogue("1", {{"100", 100}, {"200", 90}})));
    EXPECT_THROW(io.run(client->get<WholesaleCatalogue>("/v1/wholesale/catalogue")), APIProblem);
}

}  // namespace
}  // namespace orvinta
