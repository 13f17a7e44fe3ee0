// Pictures of every page of the passes tab, light and dark, in Chinese and
// German, taken from the window on the X server it runs on (xvfb-run), into
// $ORVINTA_PASSES_PICTURES.

#include <QImage>
#include <filesystem>

#include "Appearance.hpp"
#include "PassesFixture.hpp"

namespace orvinta::testing {
namespace {

using nlohmann::json;

// Replaces the backend's answers with fixed ones, so that the pictures show a chosen mix of passes
// and orders, and saves the window as numbered PNG files.
class PassesPictures : public PassesWindowTest {
protected:
    // Has to run before the window is opened, so that its first refresh already reads these
    // answers.
    void fixtures() {
        const auto pass = [](const std::string& id, const std::string& status, std::int64_t duration,
                             const json& origin) {
            json out = {{"id", id}, {"status", status}, {"duration_seconds", duration}, {"device_limit", 5}};
            // The origin is merged in as it is, so each pass can bring keys of its own, such as
            // reward_id for a referral or order_id for a purchase.
            out.update(origin);
            return out;
        };
        // The handler runs long after this method has returned, so it keeps its own copy of the
        // pass helper; a reference to it would dangle.
        backend.route("GET", "/v1/passes", [=, this](const tools::RecordedRequest&) {
            return tools::Answer::json(
                200, pageJSON({pass("pass_now", "activated", 2592000, {{"source", "marketing"}}),
                               pass("pass_week", "available", 604800, {{"source", "referral"}, {"reward_id", "rw"}}),
                               pass("pass_paid", "available", 7776000, {{"source", "purchase"}, {"order_id", "ord_x"}}),
                               pass("pass_old", "activated", 86400, {{"source", "marketing"}}),
                               pass("pass_void", "revoked", 172800, {{"source", "marketing"}})}));
        });
        // Only pass_now is named by the entitlement; pass_old is activated too, but is not the
        // running one.
        backend.route("GET", "/v1/entitlements/current", [this](const tools::RecordedRequest&) {
            // The times are worked out anew for each request, from whole seconds. The pass always
            // has 12 days and 3723 s left, that is 12 days, 1 hour, 2 minutes and 3 seconds,
            // however long the run has taken.
            const double now = std::floor(backend.now());
            const json entitlement = {{"id", "ent_1"}, {"pass_id", "pass_now"}, {"status", "active"},
                                      {"starts_at", tools::LocalBackend::rfc3339(now - 3600)},
                                      {"expires_at", tools::LocalBackend::rfc3339(now + 12 * 86400 + 3723)},
                                      {"device_limit", 5}, {"revision", "1"}};
            return tools::Answer::json(
                200, json{{"server_time", tools::LocalBackend::rfc3339(now)}, {"entitlement", entitlement}}.dump());
        });
        const auto order = [](const std::string& id, const std::string& status, const std::string& amount,
                              const std::string& created) {
            return json{{"id", id}, {"status", status}, {"amount_minor", amount}, {"currency", "USD"},
                        {"currency_minor_unit", 2}, {"quantity", 1}, {"provider", "local"},
                        {"environment", "local"}, {"created_at", created}};
        };
        // Two pages: four orders, each with a different status, and the cursor "c2", then a single
        // order without a cursor, which makes page 2 the last.
        backend.route("GET", "/v1/orders", [=, this](const tools::RecordedRequest& request) {
            if (request.queryValue("cursor"))
                return tools::Answer::json(200, pageJSON(json::array({order("7c1d0e55-aa", "paid", "999", "2026-01-02T08:30:00Z")})));
            return tools::Answer::json(
                200, pageJSON({order("3f2b8c1e-9d4a-4b6e", "pending", "1999", "2026-03-05T14:07:09Z"),
                               order("a81c44d0-77e1-4c2b", "paid", "4999", "2026-02-11T09:41:00Z"),
                               order("c0ffee12-0b1d", "cancelled", "1999", "2026-01-20T21:15:00Z"),
                               order("e9d8c7b6-a5f4", "refunded", "12900", "2025-12-24T18:00:00Z")},
                              "c2"));
        });
        backend.route("GET", "/v1/orders/{id}", [](const tools::RecordedRequest&) {
            return tools::Answer::error(404, "not_found");
        });
    }

    void save(const std::string& name) {
        // The condition never holds, so the window gets the full 300 ms to finish drawing and
        // moving before the grab.
        waitFor([] { return false; }, 300);
        const QImage picture = runtime->window()->grabWindow();
        // A failed assertion here returns from save() only; the test is marked as failed and goes
        // on to the next picture.
        ASSERT_FALSE(picture.isNull());
        ASSERT_TRUE(picture.save(QString::fromStdString((std::filesystem::path(out) / (name + ".png")).string())));
    }

    // The target folder; the test sets it before the first save().
    std::string out;
};

TEST_F(PassesPictures, EveryPageLightAndDarkInChineseAndGerman) {
    const char* folder = std::getenv("ORVINTA_PASSES_PICTURES");
    // Without the variable the test is skipped, so an ordinary run writes no files.
    if (!folder) GTEST_SKIP() << "ORVINTA_PASSES_PICTURES names no folder";
    out = folder;
    std::filesystem::create_directories(out);
    start(true);
    signIn();
    fixtures();
    openPasses();
    for (const char* code : {"zh-Hans", "de"}) {
        language(code);
        // Two languages by two appearances by six pages give 24 files, named like
        // dark-de-4-orders.png.
        for (const bool dark : {false, true}) {
            ui::Appearance::shared().setDark(dark);
            const std::string prefix = std::string(dark ? "dark-" : "light-") + code + "-";
            // The round before ended on the account tab, so each round goes back to the passes
            // first.
            click("mac-tab-passes");
            ASSERT_TRUE(waitFor([&] { return shows("plans-page") && !model->busy(); })) << shown();
            save(prefix + "1-passes");
            click("plans-history-toggle");
            QQuickItem* scroll = item("plans-scroll");
            // Scrolls to the end of the page; max keeps the offset at 0 if everything fits in the
            // view.
            scroll->setProperty("contentY", std::max(0.0, scroll->property("contentHeight").toDouble() -
                                                                scroll->height()));
            save(prefix + "2-passes-history");
            // Its button is off while a pass runs: the confirmation is opened directly.
            item("plans-page")->setProperty(
                "activate", QVariantMap{{"id", "pass_week"}, {"duration", 604800}});
            ASSERT_TRUE(waitFor([&] { return shows("pass-activate-confirm"); }));
            save(prefix + "3-start-confirmation");
            // Cancelled, not confirmed, so no pass is started and the later rounds find the same
            // state.
            click("pass-activate-cancel");
            ASSERT_TRUE(waitFor([&] { return !shows("pass-activate-confirm"); }));
            click("orders-link");
            ASSERT_TRUE(waitFor([&] { return shows("orders-page") && !shows("orders-loading"); })) << shown();
            save(prefix + "4-orders");
            // Set just before the click, so that the request for page 2 takes the error; the retry
            // then gets the routed page.
            backend.script("GET", "/v1/orders", tools::Answer::error(500, "internal_error"));
            click("orders-next-page");
            ASSERT_TRUE(waitFor([&] { return shows("orders-error") && !shows("orders-loading"); })) << shown();
            save(prefix + "5-orders-failed");
            click("orders-retry");
            // Looks for the digit only, because the words around the page number change with the
            // language.
            ASSERT_TRUE(waitFor([&] { return text("orders-page-number").contains("2"); })) << shown();
            click("orders-previous-page");
            // Page 2 has no next page, so an enabled next button means that page 1 is back. The
            // history keeps its page when it is left, and the next round's picture is to start
            // from page 1.
            ASSERT_TRUE(waitFor([&] { return !shows("orders-loading") && enabled("orders-next-page"); }));
            click("mac-detail-back");
            click("mac-tab-account");
            click("account-wholesale");
            // Waits for the three prices as well as the page, so that the picture is not taken
            // before its rows are there.
            ASSERT_TRUE(waitFor([&] { return shows("wholesale-page") && texts("wholesale-price").size() == 3; }))
                << shown();
            save(prefix + "6-wholesale");
            click("mac-detail-back");
            ASSERT_TRUE(waitFor([&] { return !shows("wholesale-page"); }));
        }
    }
    // The appearance is one shared object that outlives the test, so it is put back to light for
    // whatever runs after it.
    ui::Appearance::shared().setDark(false);
    language("zh-Hans");
}

}  // namespace
}  // namespace orvinta::testing
