/*
 * Covers the wholesale page: how price tiers read in several languages, how loading, failure,
 * retry and reload follow one another, and how the website link opens. serveCatalogue() sets the
 * standing answer, script() puts a failure ahead of it, and hold() with release() keeps a request
 * pending so that the state during a load can be read. Request counts are running totals within a
 * test, so a load added in between shifts the later numbers.
 */
#include <QDesktopServices>
#include <QUrl>
#include <cstdlib>

#include "PassesFixture.hpp"

namespace orvinta::testing {
namespace {

using nlohmann::json;

class WholesaleWindow : public PassesWindowTest {
protected:
    // The handler runs after this call has returned, so it captures both flags by value. Amounts
    // travel as strings in cents, and pay_percent is the share still paid.
    void serveCatalogue(bool enabled, bool payments) {
        backend.route("GET", "/v1/wholesale/catalogue", [=](const tools::RecordedRequest&) {
            const json tiers = json::array({{{"minimum_minor", "50000"}, {"pay_percent", 95}},
                                            {{"minimum_minor", "123456"}, {"pay_percent", 80}},
                                            {{"minimum_minor", "99999999"}, {"pay_percent", 5}}});
            return tools::Answer::json(
                200, json{{"policy", {{"revision", "4"}, {"enabled", enabled}, {"tiers", tiers}}},
                          {"payments_available", payments}}
                         .dump());
        });
    }
};

TEST_F(WholesaleWindow, TiersReadAsPlainAmountsWithDiscountsInTheLanguage) {
    start(true);
    signIn();
    serveCatalogue(true, false);
    openWholesale();
    const std::vector<QString> prices = texts("wholesale-price");
    ASSERT_EQ(prices.size(), 3U) << shown();
    EXPECT_EQ(prices[0], "实付满 USD 500");
    EXPECT_EQ(prices[1], "实付满 USD 1234.56");
    EXPECT_EQ(prices[2], "实付满 USD 999999.99");
    // A pay_percent of 95 reads as 9.5 tenths of the price in Chinese, but as the part taken off
    // in English and German: 100 - 95 = 5.
    EXPECT_EQ(texts("wholesale-discount"), (std::vector<QString>{"9.5 折", "8 折", "0.5 折"}));
    // Dividers above the second and third tier only.
    EXPECT_EQ(texts("wholesale-tier-divider").size(), 2U);
    // The first tier has a divider item too, only hidden, which is why the count above is 2 and
    // not 3.
    EXPECT_FALSE(item("wholesale-tier-0")->findChild<QQuickItem*>("wholesale-tier-divider")->isVisible());
    EXPECT_TRUE(shows("wholesale-tiers-note"));
    // Enabled but without payments: not open for purchase.
    EXPECT_TRUE(shows("wholesale-closed-note"));

    const std::pair<const char*, std::vector<QString>> languages[] = {
        {"zh-Hant", {"9.5 折", "8 折", "0.5 折"}},
        {"en", {"5% off", "20% off", "95% off"}},
        {"de", {"5 % Rabatt", "20 % Rabatt", "95 % Rabatt"}},
    };
    for (const auto& [code, expected] : languages) {
        language(code);
        EXPECT_EQ(texts("wholesale-discount"), expected) << code;
    }
    EXPECT_EQ(texts("wholesale-price").front(), "Ab USD 500 gezahlt");
    language("zh-Hans");
}

TEST_F(WholesaleWindow, AFailedLoadOffersRetryAndTheSceneComingBackReloads) {
    start(true);
    signIn();
    serveCatalogue(true, true);
    // The first request uses this answer up; the retry gets the catalogue served above.
    backend.script("GET", "/v1/wholesale/catalogue", tools::Answer::error(503, "unavailable"));
    openWholesale();
    ASSERT_TRUE(shows("wholesale-failed")) << shown();
    EXPECT_TRUE(texts("wholesale-price").empty());
    EXPECT_EQ(count("GET", "/v1/wholesale/catalogue"), 1U);

    // While the retry's load runs only the progress shows and refresh is off.
    backend.hold("GET", "/v1/wholesale/catalogue");
    click("wholesale-retry");
    ASSERT_TRUE(waitFor([&] { return shows("wholesale-loading"); })) << shown();
    EXPECT_FALSE(shows("wholesale-failed"));
    EXPECT_FALSE(enabled("wholesale-refresh"));
    EXPECT_TRUE(enabled("wholesale-website"));
    backend.release("GET", "/v1/wholesale/catalogue");
    ASSERT_TRUE(waitFor([&] { return texts("wholesale-price").size() == 3U; })) << shown();
    EXPECT_FALSE(shows("wholesale-closed-note"));
    EXPECT_TRUE(enabled("wholesale-refresh"));

    // Going away and coming back cost one load together: the failed one, the retry and this return
    // make 3.
    runtime->controller().setSceneActive(false);
    runtime->controller().setSceneActive(true);
    ASSERT_TRUE(waitFor([&] { return count("GET", "/v1/wholesale/catalogue") == 3U && !shows("wholesale-loading"); }));
    click("wholesale-refresh");
    ASSERT_TRUE(waitFor([&] { return count("GET", "/v1/wholesale/catalogue") == 4U && !shows("wholesale-loading"); }));
    EXPECT_EQ(texts("wholesale-price").size(), 3U);

    // A newer load (the scene came back) replaces one under way; the first
    // one's end is not taken for a failure.
    backend.hold("GET", "/v1/wholesale/catalogue");
    click("wholesale-refresh");
    // The fifth request must have reached the backend first, as only then is there a load under
    // way to be replaced.
    ASSERT_TRUE(waitFor([&] { return count("GET", "/v1/wholesale/catalogue") == 5U; }));
    runtime->controller().setSceneActive(false);
    runtime->controller().setSceneActive(true);
    ASSERT_TRUE(waitFor([&] { return count("GET", "/v1/wholesale/catalogue") == 6U; }));
    EXPECT_TRUE(shows("wholesale-loading"));
    backend.release("GET", "/v1/wholesale/catalogue");
    ASSERT_TRUE(waitFor([&] { return !shows("wholesale-loading") && texts("wholesale-price").size() == 3U; }))
        << shown();
    EXPECT_FALSE(shows("wholesale-failed"));
}

TEST_F(WholesaleWindow, TheWebsiteOpensInTheLanguageAndARefusalIsShown) {
    start(true);
    signIn();
    openWholesale();
    Browser browser;
    // Takes over http links for the whole process: they go to the browser object, which records
    // them, and no real browser starts.
    QDesktopServices::setUrlHandler("http", &browser, "open");
    click("wholesale-website");
    ASSERT_TRUE(waitFor([&] { return browser.opened.size() == 1; }));
    // The path follows the app's language, with its own spelling for Chinese: zh-Hans becomes
    // zh-cn, while de stays de.
    EXPECT_EQ(browser.opened[0], "http://127.0.0.1:15173/zh-cn/#account/wholesale");
    EXPECT_FALSE(shows("wholesale-open-failed"));
    language("de");
    click("wholesale-website");
    ASSERT_TRUE(waitFor([&] { return browser.opened.size() == 2; }));
    EXPECT_EQ(browser.opened[1], "http://127.0.0.1:15173/de/#account/wholesale");
    QDesktopServices::unsetUrlHandler("http");
    language("zh-Hans");

    // No opener can be started (the offscreen platform has none, and nothing is
    // on PATH): the message shows, and goes after a success.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (folder / "no-programs").c_str(), 1);
    // PATH is changed for this click only and restored before the wait, so the launch has to be
    // tried within the click. The old value was copied into a string first, because setenv may
    // invalidate what getenv returned.
    click("wholesale-website");
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(waitFor([&] { return shows("wholesale-open-failed"); })) << shown();
    EXPECT_EQ(text("wholesale-open-failed"), "无法打开浏览器，请稍后重试。");
    // With the handler back the next open succeeds, and that success has to clear the message.
    QDesktopServices::setUrlHandler("http", &browser, "open");
    click("wholesale-website");
    ASSERT_TRUE(waitFor([&] { return !shows("wholesale-open-failed"); }));
    QDesktopServices::unsetUrlHandler("http");
}

}  // namespace
}  // namespace orvinta::testing
