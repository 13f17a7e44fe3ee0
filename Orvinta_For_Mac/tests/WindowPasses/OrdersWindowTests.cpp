/*
 * Drives the order history in the window against the local backend: paging, retry after a failed
 * page, refresh, the loading and empty states, and the texts on the cards. A test starts the
 * window, signs in and puts the backend's orders or answers in place before it opens the page, so
 * that the first load already finds them. Input goes in as clicks and keys on named items; results
 * are read from the visible items, the model and the backend's list of requests. Answers arrive
 * while the event loop runs, so a test waits for a state before it checks the details.
 */
#include "PassesFixture.hpp"

namespace orvinta::testing {
namespace {

using nlohmann::json;

class OrdersWindow : public PassesWindowTest {
protected:
    double scrollY() const { return item("orders-scroll")->property("contentY").toDouble(); }
    // Jumps to the end by setting contentY: content 1800 high in a view 700 high gives 1100.
    // Content shorter than the view would give a negative offset, which max turns into 0.
    void scrollDown() {
        QQuickItem* scroll = item("orders-scroll");
        const double end = scroll->property("contentHeight").toDouble() - scroll->height();
        scroll->setProperty("contentY", std::max(0.0, end));
    }
};

TEST_F(OrdersWindow, PagesForwardAndBackRetryAFailedPageAndRefreshToTheFirst) {
    start(true);
    signIn();
    // At 20 orders a page, 45 orders make pages of 20, 20 and 5, so page 3 is the last one and its
    // next button must be off.
    const std::vector<std::string> ids = backend.addOrders(user, 45, "paid");  // newest first: ids.back()
    openOrders();
    EXPECT_EQ(text("orders-page-number"), "第 1 页");
    EXPECT_EQ(texts("orders-amount").size(), 20U);
    EXPECT_FALSE(enabled("orders-previous-page"));
    EXPECT_TRUE(enabled("orders-next-page"));
    EXPECT_FALSE(shows("orders-empty"));

    // The list is moved off the top first and that is asserted; otherwise the check for 0 after
    // paging would pass even if nothing reset the position.
    scrollDown();
    ASSERT_GT(scrollY(), 0);
    click("orders-next-page");
    ASSERT_TRUE(waitFor([&] { return text("orders-page-number") == "第 2 页"; })) << shown();
    EXPECT_EQ(scrollY(), 0) << "a new page starts at the top";
    EXPECT_TRUE(enabled("orders-previous-page"));

    // Page 3 fails: page 2 stays with the error card above it; retry loads page 3.
    backend.script("GET", "/v1/orders", tools::Answer::error(500, "internal_error"));
    // Page 2's numbers are kept before the click, to show that the failed load left the same cards
    // in place and not just the same page number.
    const std::vector<QString> page2 = texts("orders-number");
    click("orders-next-page");
    // The error card alone is not enough: the loading line must be gone too, so that the checks
    // below see the finished state.
    ASSERT_TRUE(waitFor([&] { return shows("orders-error") && !shows("orders-loading"); })) << shown();
    EXPECT_EQ(text("orders-page-number"), "第 2 页");
    EXPECT_EQ(texts("orders-number"), page2);
    EXPECT_FALSE(text("orders-error-text").isEmpty());
    ASSERT_TRUE(enabled("orders-retry"));
    click("orders-retry");
    ASSERT_TRUE(waitFor([&] { return text("orders-page-number") == "第 3 页" && !shows("orders-error"); })) << shown();
    EXPECT_EQ(texts("orders-amount").size(), 5U);
    EXPECT_FALSE(enabled("orders-next-page"));
    // The last request is the retry's. Two full pages lie before page 3, so its cursor is the one
    // for 2 x 20 = 40 orders.
    EXPECT_EQ(backend.requests("GET", "/v1/orders").back().queryValue("cursor"), tools::LocalBackend::cursorFor(40));

    // Leaving and coming back shows page 3 again, with no new request.
    const std::size_t requests = count("GET", "/v1/orders");
    click("mac-detail-back");
    ASSERT_TRUE(waitFor([&] { return !shows("orders-page") && shows("plans-page"); }));
    click("orders-link");
    ASSERT_TRUE(waitFor([&] { return shows("orders-page"); }));
    EXPECT_EQ(text("orders-page-number"), "第 3 页");
    EXPECT_EQ(count("GET", "/v1/orders"), requests);

    click("orders-previous-page");
    ASSERT_TRUE(waitFor([&] { return text("orders-page-number") == "第 2 页"; })) << shown();

    // The bar's refresh reloads the account and shows page 1; so does F5.
    click("orders-refresh");
    // Waits for the model to be idle as well as for page 1, because the next-page button clicked
    // below is off while the model is busy.
    ASSERT_TRUE(waitFor([&] { return text("orders-page-number") == "第 1 页" && !model->busy(); })) << shown();
    // The list is newest first, so the first card is the order added last. A card shows only the
    // first 8 characters of the id.
    EXPECT_EQ(texts("orders-number").front(), "订单 " + QString::fromStdString(ids.back()).left(8));
    click("orders-next-page");
    ASSERT_TRUE(waitFor([&] { return text("orders-page-number") == "第 2 页"; }));
    key(Qt::Key_F5);
    ASSERT_TRUE(waitFor([&] { return text("orders-page-number") == "第 1 页" && !model->busy(); })) << shown();
}

TEST_F(OrdersWindow, WhileTheModelIsBusyPagingAndRetryAreOffAndTheBarRefreshDoesNothing) {
    start(true);
    signIn();
    // 25 orders leave a second page, so the next button is on when the model is idle and can only
    // be off here because the model is busy.
    backend.addOrders(user, 25, "paid");
    openOrders();
    // Opening the window has already read the entitlement, so the refresh is recognised by one
    // request more than this count.
    const std::size_t earlier = count("GET", "/v1/entitlements/current");
    // Holding the answer for the devices keeps the refresh unfinished, and the model busy, until
    // the release below.
    backend.hold("GET", "/v1/devices");
    ASSERT_TRUE(model->perform([m = model]() -> boost::asio::awaitable<void> { co_await m->refresh(); }));
    // The refresh's own read of the entitlement, sent beside the held one, is in first.
    ASSERT_TRUE(waitFor([&] {
        return model->busy() && backend.heldCount("GET", "/v1/devices") == 1 &&
               count("GET", "/v1/entitlements/current") == earlier + 1;
    }));
    ASSERT_TRUE(waitFor([&] { return !enabled("orders-next-page"); }));
    // Taken after the refresh's own read has come in, so that any further request could only come
    // from the click.
    const std::size_t before = count("GET", "/v1/entitlements/current");
    click("orders-refresh");
    // The condition never holds, so this runs the event loop for the full 100 ms and gives a
    // request wrongly sent by the click time to reach the backend.
    waitFor([] { return false; }, 100);
    EXPECT_EQ(count("GET", "/v1/entitlements/current"), before);
    backend.release("GET", "/v1/devices");
    ASSERT_TRUE(waitFor([&] { return !model->busy() && enabled("orders-next-page"); })) << shown();
}

// Until the first page is installed only the loading line shows; an empty
// page after page 1 keeps the paging bar so that the way back stays.
TEST_F(OrdersWindow, LoadingShowsOnlyTheLineAndAnEmptyLaterPageKeepsThePagingBar) {
    start(true);
    signIn();
    const auto order = [&](int i) {
        return json{{"id", "ord_" + std::to_string(i)}, {"status", "paid"}, {"amount_minor", "1999"},
                    {"currency", "USD"}, {"currency_minor_unit", 2}, {"quantity", 1}, {"provider", "local"},
                    {"environment", "local"}, {"created_at", "2026-03-05T14:07:09Z"}};
    };
    // Without a cursor the answer is 20 orders and the cursor "c2"; with any cursor it is an empty
    // list and no further cursor. That makes page 2 exist and be empty.
    backend.route("GET", "/v1/orders", [&](const tools::RecordedRequest& request) {
        if (request.queryValue("cursor")) return tools::Answer::json(200, pageJSON(json::array()));
        json items = json::array();
        for (int i = 0; i < 20; ++i) items.push_back(order(i));
        return tools::Answer::json(200, pageJSON(items, "c2"));
    });
    openPasses();
    // The history is emptied and the answer held before the click, so that the page opens with
    // nothing to show and stays in its loading state until the release.
    model->orderHistory().reset();
    backend.hold("GET", "/v1/orders");
    click("orders-link");
    ASSERT_TRUE(waitFor([&] { return shows("orders-loading"); })) << shown();
    // An empty list that is still loading must not be taken for an empty history.
    EXPECT_FALSE(shows("orders-empty"));
    EXPECT_FALSE(shows("orders-paging"));
    EXPECT_TRUE(texts("orders-amount").empty());
    backend.release("GET", "/v1/orders");
    ASSERT_TRUE(waitFor([&] { return texts("orders-amount").size() == 20U && !shows("orders-loading"); }));

    click("orders-next-page");
    ASSERT_TRUE(waitFor([&] { return text("orders-page-number") == "第 2 页" && !shows("orders-loading"); }))
        << shown();
    EXPECT_TRUE(shows("orders-empty"));
    EXPECT_TRUE(shows("orders-paging"));
    EXPECT_TRUE(enabled("orders-previous-page"));
    // The empty page brought no next cursor, so the only way on is back.
    EXPECT_FALSE(enabled("orders-next-page"));
    click("orders-previous-page");
    ASSERT_TRUE(waitFor([&] { return text("orders-page-number") == "第 1 页" && !shows("orders-empty"); }));
}

TEST_F(OrdersWindow, EmptyHistoryShowsTheEmptyCardWithoutPaging) {
    start(true);
    signIn();
    // The user is new and no orders were added, so the first page comes back empty.
    openOrders();
    EXPECT_TRUE(shows("orders-empty")) << shown();
    EXPECT_EQ(textIn("orders-empty", "vask-entry-title"), "暂无订单");
    EXPECT_EQ(textIn("orders-empty", "vask-entry-detail"), "购买记录会显示在这里。");
    EXPECT_FALSE(shows("orders-paging"));
}

TEST_F(OrdersWindow, CardsShowAmountStatusDateAndShortNumberInTheLanguage) {
    start(true);
    signIn();
    const auto order = [](const std::string& id, const std::string& status, const std::string& amount,
                          const std::string& currency, int digits) {
        return json{{"id", id}, {"status", status}, {"amount_minor", amount}, {"currency", currency},
                    {"currency_minor_unit", digits}, {"quantity", 1}, {"provider", "local"}, {"environment", "local"},
                    {"created_at", "2026-03-05T14:07:09Z"}};
    };
    // A fixed answer instead of addOrders, because each card needs its own status, currency and
    // number of minor digits.
    backend.route("GET", "/v1/orders", [&](const tools::RecordedRequest&) {
        return tools::Answer::json(
            200, pageJSON({order("ord01", "pending", "1999", "USD", 2),
                           order("3f2b8c1e-9d4a-4b6e-8f00-123456789abc", "cancelled", "500", "JPY", 0),
                           order("ord03abcdef", "paid", "123456", "USD", 2),
                           order("ord04abcdef", "disputed", "abc", "USD", 2),
                           order("ord05abcdef", "refunded", "5", "EUR", 2)}));
    });
    openOrders();
    struct Card {
        const char* amount;
        const char* status;
        const char* number;
    };
    // Amounts are minor units shifted by the currency's digits: "1999" with 2 is $19.99, "5" with
    // 2 is €0.05, "500" with 0 is ¥500. An amount that is no number gets a fixed text, and a
    // status without a translation, like "disputed", is shown as it came. Ids longer than 8
    // characters are cut; "ord01" stays whole.
    const Card cards[] = {
        {"$19.99", "待支付", "订单 ord01"},
        {"¥500", "已取消", "订单 3f2b8c1e"},
        {"$1,234.56", "已支付", "订单 ord03abc"},
        {"金额不可用", "disputed", "订单 ord04abc"},
        {"€0.05", "已退款", "订单 ord05abc"},
    };
    // texts() walks the items in tree order, so entry i of the three lists belongs to the same
    // card.
    const auto amounts = texts("orders-amount"), statuses = texts("orders-status"), numbers = texts("orders-number");
    ASSERT_EQ(amounts.size(), std::size(cards)) << shown();
    for (std::size_t i = 0; i < std::size(cards); ++i) {
        EXPECT_EQ(amounts[i], QString::fromUtf8(cards[i].amount)) << i;
        EXPECT_EQ(statuses[i], QString::fromUtf8(cards[i].status)) << i;
        EXPECT_EQ(numbers[i], QString::fromUtf8(cards[i].number)) << i;
    }
    EXPECT_EQ(texts("orders-date").front(), "2026年3月5日 14:07");
    EXPECT_EQ(text("orders-page-number"), "第 1 页");

    // Another language: dates, statuses and the fixed texts follow; amounts stay en_US.
    const std::pair<const char*, std::vector<const char*>> languages[] = {
        {"de", {"5. März 2026, 14:07", "Zahlung ausstehend", "Bestellung ord01", "Seite 1", "$19.99"}},
        {"en", {"Mar 5, 2026, 2:07\u202fPM", "Awaiting payment", "Order ord01", "Page 1", "$19.99"}},
        {"zh-Hant", {"2026年3月5日 下午2:07", "待付款", "訂單 ord01", "第 1 頁", "$19.99"}},
    };
    // The expected texts are, in order, date, status, number, page and amount, the first card's
    // being ord01, pending, 1999 USD. The page stays open while the language changes, so texts
    // already on screen have to follow.
    for (const auto& [code, expected] : languages) {
        language(code);
        EXPECT_EQ(texts("orders-date").front(), QString::fromUtf8(expected[0])) << code;
        EXPECT_EQ(texts("orders-status").front(), QString::fromUtf8(expected[1])) << code;
        EXPECT_EQ(texts("orders-number").front(), QString::fromUtf8(expected[2])) << code;
        EXPECT_EQ(text("orders-page-number"), QString::fromUtf8(expected[3])) << code;
        EXPECT_EQ(texts("orders-amount").front(), QString::fromUtf8(expected[4])) << code;
    }
    language("zh-Hans");
}

}  // namespace
}  // namespace orvinta::testing
